#include "UpdateDownload.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <memory>

#include "platform/time_scale.h"

namespace updatedownload {

namespace {

// What Qt buffers of a reply before we take it.
constexpr qint64 kReadBuffer = 256 * 1024;

/// Whether an answer came from the server: a body, even of an HTTP error
/// status, counts; a transport failure (no connection, a time-out, a broken
/// transfer, TLS) does not.
bool answerArrived(QNetworkReply* reply) {
  const int code = static_cast<int>(reply->error());
  if (code == QNetworkReply::NoError) return true;
  const bool httpStatus = (code >= 201 && code <= 299) || (code >= 401 && code <= 499);
  return httpStatus && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

/// One running download and where its bytes go.
struct Sink {
  qint64 maxBytes = 0;
  qint64 received = 0;
  std::optional<Outcome> stopped;  // set when the transfer was abandoned
  QByteArray body;                 // into memory
  std::unique_ptr<QFile> file;     // into a file
  QCryptographicHash md5{QCryptographicHash::Md5};
  bool kept = false;  // the file went to the caller

  // A download that never finished (its network manager went first) leaves
  // no partial file either.
  ~Sink() {
    if (file && !kept) {
      file->close();
      file->remove();
    }
  }

  void take(QNetworkReply* reply) {
    if (stopped) return;
    // A declared length past the bound ends it before any body arrives.
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > maxBytes) {
      stop(reply, Outcome::tooLarge);
      return;
    }
    while (reply->bytesAvailable() > 0) {
      const QByteArray chunk = reply->read(kReadBuffer);
      if (chunk.isEmpty()) break;
      received += chunk.size();
      if (received > maxBytes) {
        stop(reply, Outcome::tooLarge);
        return;
      }
      if (file) {
        md5.addData(chunk);
        if (file->write(chunk) != chunk.size()) {
          stop(reply, Outcome::cannotWrite);
          return;
        }
      } else {
        body.append(chunk);
      }
    }
  }
  void stop(QNetworkReply* reply, Outcome why) {
    stopped = why;
    body = QByteArray();
    reply->abort();  // finished follows
  }
};

QNetworkReply* run(QNetworkAccessManager& network, QNetworkRequest request, std::shared_ptr<Sink> sink,
                  std::optional<std::chrono::milliseconds> deadline, QObject* context,
                  std::function<void(Result)> done) {
  // Qt restarts this timer on every byte that arrives; when it runs out the
  // reply is aborted and finishes with an error (a transport failure).
  request.setTransferTimeout(static_cast<int>(scaled(kIdleTimeout).count()));
  QNetworkReply* reply = network.get(request);
  reply->setReadBufferSize(kReadBuffer);
  if (deadline) {
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply] {
      if (reply->isRunning()) reply->abort();
    });
    timer->start(static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(deadline->count(), 1, INT_MAX)));
  }
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, sink] { sink->take(reply); });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, sink] { sink->take(reply); });
  QPointer<QObject> hold(context);
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, sink, hold, done = std::move(done)] {
    reply->deleteLater();
    sink->take(reply);
    Result result;
    if (sink->stopped) {
      result.outcome = *sink->stopped;
    } else if (!answerArrived(reply)) {
      result.outcome = Outcome::transport;
    } else if (sink->file && !sink->file->flush()) {
      result.outcome = Outcome::cannotWrite;
    } else {
      result.outcome = Outcome::done;
    }
    if (sink->file) {
      sink->file->close();
      sink->kept = result.outcome == Outcome::done && !hold.isNull();
      if (!sink->kept) sink->file->remove();
      if (result.outcome == Outcome::done) result.md5 = sink->md5.result().toHex();
    } else if (result.outcome == Outcome::done) {
      result.body = std::move(sink->body);
    }
    sink->body = QByteArray();
    if (hold) done(std::move(result));
  });
  return reply;
}

}  // namespace

double timeScale() { return time_scale::from_env("VOLKEN_UPDATE_TIME_SCALE"); }

std::chrono::milliseconds fileDeadline(qint64 maxBytes) {
  // Whole seconds first, so even the largest bound cannot overflow.
  const qint64 bytes = std::max<qint64>(0, maxBytes);
  const qint64 ms = bytes / kMinFileBytesPerSecond * 1000 + bytes % kMinFileBytesPerSecond * 1000 / kMinFileBytesPerSecond;
  return kIdleTimeout + std::chrono::milliseconds(ms);
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  const double ms = static_cast<double>(d.count()) * timeScale();
  return std::chrono::milliseconds(std::max<std::chrono::milliseconds::rep>(1, static_cast<std::chrono::milliseconds::rep>(ms)));
}

std::optional<QUrl> parseUrl(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative() || (url.host().isEmpty() && !url.isLocalFile())) return std::nullopt;
  return url;
}

QNetworkReply* toMemory(QNetworkAccessManager& network, const QNetworkRequest& request, qint64 maxBytes,
                        std::optional<std::chrono::milliseconds> deadline, QObject* context,
                        std::function<void(Result)> done) {
  auto sink = std::make_shared<Sink>();
  sink->maxBytes = maxBytes;
  return run(network, request, std::move(sink), deadline, context, std::move(done));
}

void toFile(QNetworkAccessManager& network, const QNetworkRequest& request, qint64 maxBytes, const QString& path,
            QObject* context, std::function<void(Result)> done) {
  auto sink = std::make_shared<Sink>();
  sink->maxBytes = maxBytes;
  sink->file = std::make_unique<QFile>(path);
  if (!sink->file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
    // Reported like every other outcome: after the caller's step returned.
    QPointer<QObject> hold(context);
    QMetaObject::invokeMethod(
        context, [hold, done = std::move(done)] {
          if (hold) done(Result{Outcome::cannotWrite, {}, {}});
        },
        Qt::QueuedConnection);
    return;
  }
  run(network, request, std::move(sink), scaled(fileDeadline(maxBytes)), context, std::move(done));
}

}  // namespace updatedownload
