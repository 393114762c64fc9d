/*
 * Connects a web page to a C++ handler. The constructor registers this object on a QWebChannel as
 * volkenBridge. It then injects the channel library followed by the shim, with the registered
 * names filled in, at document creation in the main frame only. Page calls arrive through post,
 * which filters them by name and decodes the body before the handler runs. ready emits
 * pageConnected once the page side has its channel and the document is parsed.
 */
#include "PageBridge.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace {

// Page side of the bridge. Messages posted before the channel is up are
// queued and sent in order once it is. Names that were not registered stay
// undefined, so a page can test for a handler before it posts.
constexpr const char* kShim = R"JS(
(function () {
  'use strict';
  var names = %1;
  var queue = [];
  var bridge = null;
  function encode(body) {
    var text;
    try { text = JSON.stringify(body === undefined ? null : body); } catch (e) { text = 'null'; }
    return text === undefined ? 'null' : text;
  }
  function send(name, body) {
    var text = encode(body);
    if (bridge) bridge.post(name, text); else queue.push([name, text]);
  }
  var handlers = Object.create(null);
  names.forEach(function (n) {
    handlers[n] = Object.freeze({ postMessage: function (body) { send(n, body); } });
  });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze(handlers) }),
    writable: false, configurable: false
  });
  function connect() {
    if (!(window.qt && window.qt.webChannelTransport)) { setTimeout(connect, 5); return; }
    new QWebChannel(window.qt.webChannelTransport, function (channel) {
      bridge = channel.objects.volkenBridge;
      queue.splice(0).forEach(function (m) { bridge.post(m[0], m[1]); });
      // The page's own scripts have run once the document is parsed.
      if (document.readyState === 'loading') {
        document.addEventListener('DOMContentLoaded', function () { bridge.ready(); });
      } else {
        bridge.ready();
      }
    });
  }
  connect();
})();
)JS";

// Returns an empty string when the resource cannot be opened, so the injected source is then the
// shim alone.
QString webChannelLibrary() {
  QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

}  // namespace

PageBridge::PageBridge(QWebEnginePage* page, QStringList names, Handler handler, QObject* parent)
    : QObject(parent), names_(std::move(names)), handler_(std::move(handler)) {
  // This name must match channel.objects.volkenBridge in the shim.
  channel_.registerObject(QStringLiteral("volkenBridge"), this);
  page->setWebChannel(&channel_, QWebEngineScript::MainWorld);
  QWebEngineScript script;
  script.setName(QStringLiteral("volken-bridge"));
  // DocumentCreation runs the script before any of the page's own scripts, so window.webkit
  // already exists when they first look for it.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(webChannelLibrary() + shimScript(names_));
  page->scripts().insert(script);
}

QString PageBridge::shimScript(const QStringList& names) {
  // The names become a compact JSON array that replaces %1. For example, install and close become
  // ["install","close"], and JSON quoting makes each one a string literal.
  const QByteArray list = QJsonDocument(QJsonArray::fromStringList(names)).toJson(QJsonDocument::Compact);
  return QString::fromLatin1(kShim).arg(QString::fromUtf8(list));
}

QJsonValue PageBridge::decodeBody(const QString& jsonText) {
  // Wrapped in an array so that bare strings and numbers parse too.
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson("[" + jsonText.toUtf8() + "]", &err);
  // Anything other than exactly one element gives a null value. For example, "1,2" becomes [1,2]
  // with two elements, and empty text becomes [] with none.
  if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) return QJsonValue();
  return doc.array().at(0);
}

void PageBridge::post(const QString& name, const QString& jsonBody) {
  // Exact, case-sensitive names; anything else is ignored.
  if (!names_.contains(name, Qt::CaseSensitive)) return;
  if (handler_) handler_(name, decodeBody(jsonBody));
}

void PageBridge::ready() { emit pageConnected(); }
