#pragma once
// A local HTTP/1.1 server on 127.0.0.1 for the updater's time-outs. Each
// path answers in one of three ways:
//   full     200 with the whole body, then the connection closes;
//   stall    200 with a Content-Length far past what follows, the first
//            bytes of the body, and then nothing, the connection held open;
//   trickle  200 with the body's Content-Length, then one body byte per
//            interval until the body is out.
// Any other path is 404. The server counts the requests of each path and
// the connections open now, so a test sees which requests reached it.
#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

class StallServer : public QObject {
 public:
  enum class Mode { full, stall, trickle };
  struct Route {
    Mode mode = Mode::full;
    QByteArray body;
    qint64 announced = -1;  // stall: the Content-Length sent (default: the body's)
    int intervalMs = 0;     // trickle: between two body bytes
  };

  StallServer() {
    if (!server_.listen(QHostAddress::LocalHost, 0)) qFatal("StallServer: cannot listen on 127.0.0.1");
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) accept(s);
    });
  }

  void route(const QString& path, Route r) { routes_[path] = std::move(r); }
  QString url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }
  QString base() const { return url(QString()); }
  int requests(const QString& path) const { return requests_.value(path); }
  int openConnections() const { return open_; }

 private:
  void accept(QTcpSocket* s) {
    ++open_;
    auto buffer = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    connect(s, &QTcpSocket::disconnected, this, [this, s] {
      --open_;
      s->deleteLater();
    });
    connect(s, &QTcpSocket::readyRead, s, [this, s, buffer, answered] {
      if (*answered) {  // one request per connection: the rest is not read
        s->readAll();
        return;
      }
      buffer->append(s->readAll());
      if (buffer->size() > 64 * 1024) {
        s->abort();
        return;
      }
      const qsizetype end = buffer->indexOf("\r\n\r\n");
      if (end < 0) return;
      const QList<QByteArray> line = buffer->left(buffer->indexOf("\r\n")).split(' ');
      *buffer = QByteArray();
      *answered = true;
      if (line.size() != 3 || line[0] != "GET" || !line[2].startsWith("HTTP/1.")) {
        s->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        s->disconnectFromHost();
        return;
      }
      answer(s, QString::fromLatin1(line[1]));
    });
  }

  void answer(QTcpSocket* s, const QString& path) {
    ++requests_[path];
    if (!routes_.contains(path)) {
      s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
      s->disconnectFromHost();
      return;
    }
    const Route r = routes_.value(path);
    const qint64 length = r.mode == Mode::stall && r.announced >= 0 ? r.announced : r.body.size();
    s->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
             QByteArray::number(length) + "\r\nConnection: close\r\n\r\n");
    switch (r.mode) {
      case Mode::full:
        s->write(r.body);
        s->disconnectFromHost();
        return;
      case Mode::stall:
        s->write(r.body);  // and nothing more
        return;
      case Mode::trickle: {
        auto* timer = new QTimer(s);
        auto next = std::make_shared<qsizetype>(0);
        connect(timer, &QTimer::timeout, s, [s, timer, next, body = r.body] {
          if (*next >= body.size()) {
            timer->stop();
            s->disconnectFromHost();
            return;
          }
          s->write(body.mid((*next)++, 1));
        });
        timer->start(r.intervalMs);
        return;
      }
    }
  }

  QTcpServer server_;
  QHash<QString, Route> routes_;
  QHash<QString, int> requests_;
  int open_ = 0;
};
