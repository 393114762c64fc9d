#pragma once
// The page bridge: the page posts named messages through
// window.webkit.messageHandlers.NAME.postMessage(body), which a script put
// into every page offers for the registered names only and carries over a
// QWebChannel. Bodies travel as JSON text and arrive here as JSON values.

#include <QJsonValue>
#include <QObject>
#include <QStringList>
#include <QWebChannel>
#include <functional>

class QWebEnginePage;

class PageBridge : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const QString& name, const QJsonValue& body)>;

  /// Registers `names` (in that order) on `page` and calls `handler` for each
  /// message with one of them.
  PageBridge(QWebEnginePage* page, QStringList names, Handler handler, QObject* parent = nullptr);

  const QStringList& names() const { return names_; }

  /// The script put into every page before its own scripts run.
  static QString shimScript(const QStringList& names);
  /// Reads a posted body; text that is not JSON counts as null.
  static QJsonValue decodeBody(const QString& jsonText);

  /// Called by the page side only.
  Q_INVOKABLE void post(const QString& name, const QString& jsonBody);
  /// Called by the page side once the channel is up.
  Q_INVOKABLE void ready();

 signals:
  void pageConnected();

 private:
  QStringList names_;
  Handler handler_;
  QWebChannel channel_;
};
