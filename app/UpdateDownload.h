#pragma once
// The updater's downloads, each bounded in size: the manifest into memory,
// the firmware image and the app archive streamed into a file and hashed as
// they arrive. A body past its bound is abandoned at once (the connection is
// dropped) and nothing of it is kept, in memory or on disk.

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QString>

#include <QUrl>

#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace updatedownload {

enum class Outcome {
  done,         // a body arrived (also that of an HTTP error status)
  transport,    // no answer: no connection, a time-out, a broken transfer
  tooLarge,     // the body went past the bound
  cannotWrite,  // the file could not be created or written
};

struct Result {
  Outcome outcome = Outcome::transport;
  QByteArray body;  // into memory: the body
  QByteArray md5;   // into a file: the body's MD5 digest, 32 lower-case hex digits
};

/// A download address as the manifest names it: it must parse, and be absolute.
std::optional<QUrl> parseUrl(const QString& text);

/// Gets `request` into memory, at most `maxBytes` of body. `done` runs once,
/// unless `context` is gone by then.
void toMemory(QNetworkAccessManager& network, const QNetworkRequest& request, qint64 maxBytes, QObject* context,
              std::function<void(Result)> done);

/// Gets `request` into the file `path` (created, replacing none: it must not
/// exist), at most `maxBytes` of body. On every outcome but `done` the file
/// is removed before `done` runs; also when `context` is gone by then.
void toFile(QNetworkAccessManager& network, const QNetworkRequest& request, qint64 maxBytes, const QString& path,
            QObject* context, std::function<void(Result)> done);

}  // namespace updatedownload
