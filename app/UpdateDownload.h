#pragma once
// The updater's downloads, each bounded in size: the manifest into memory,
// the firmware image and the app archive streamed into a file and hashed as
// they arrive. A body past its bound is abandoned at once (the connection is
// dropped) and nothing of it is kept, in memory or on disk.
//
// Every request has an idle time-out: a transfer that receives nothing for
// kIdleTimeout is abandoned as a transport failure (a server that sends a
// header and then stalls cannot keep it open). Against a server that
// trickles, a request into memory may have an overall deadline, and one into
// a file always has one (fileDeadline). Tests shorten them all with
// VOLKEN_UPDATE_TIME_SCALE (a factor in (0, 1]).

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QString>

#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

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

/// How long a transfer may receive nothing before it is abandoned.
inline constexpr std::chrono::milliseconds kIdleTimeout{60000};

/// The slowest average rate a download into a file may keep: 32 KiB/s, which
/// a real slow link (a weak mobile signal, a busy rural line) still manages.
inline constexpr qint64 kMinFileBytesPerSecond = 32 * 1024;
/// The overall deadline, before scaling, of a download into a file of at most
/// `maxBytes`: one idle time-out plus the whole bound at
/// kMinFileBytesPerSecond (16 MiB: 60 s + 512 s; 256 MiB: 60 s + 8192 s).
std::chrono::milliseconds fileDeadline(qint64 maxBytes);

/// The factor from VOLKEN_UPDATE_TIME_SCALE (time_scale::from_env), 1 when
/// unset or not in (0, 1].
double timeScale();
/// `d` times the scale, at least 1 ms.
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

/// A download address as the manifest names it: it must parse, and be absolute.
std::optional<QUrl> parseUrl(const QString& text);

/// Gets `request` into memory, at most `maxBytes` of body, abandoned as a
/// transport failure once `deadline` (already scaled) has passed since the
/// start, when one is given. `done` runs once, unless `context` is gone by
/// then. The reply is returned for the caller to abort (`done` then runs
/// with a transport failure); it deletes itself once finished.
QNetworkReply* toMemory(QNetworkAccessManager& network, const QNetworkRequest& request, qint64 maxBytes,
                        std::optional<std::chrono::milliseconds> deadline, QObject* context,
                        std::function<void(Result)> done);

/// Gets `request` into the file `path` (created, replacing none: it must not
/// exist), at most `maxBytes` of body, abandoned as a transport failure once
/// the scaled fileDeadline(maxBytes) has passed since the start. On every
/// outcome but `done` the file is removed before `done` runs; also when
/// `context` is gone by then.
void toFile(QNetworkAccessManager& network, const QNetworkRequest& request, qint64 maxBytes, const QString& path,
            QObject* context, std::function<void(Result)> done);

}  // namespace updatedownload
