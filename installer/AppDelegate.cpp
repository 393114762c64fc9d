/*
 * Sets up the installer's window around a web page and answers the page's script messages.
 * applicationDidFinishLaunching builds the window, the web view with its PageBridge, the edit and
 * quit shortcuts, the drag strip and the close button, then loads the bundled page and installs an
 * application-wide Escape filter. Messages from the bridge reach didReceiveScriptMessage, which
 * hands them to the install, launch, close and sign-in actions. The install and the sign-in's code
 * exchange run on worker threads and come back as queued calls on the main thread, guarded by
 * QPointer so a destroyed delegate is skipped. Results go back to the page as evaluated scripts
 * and out to observers as signals.
 */
#include "AppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <thread>

#include "Alert.h"
#include "CloseButton.h"
#include "DragStrip.h"
#include "KeyableWindow.h"
#include "PageBridge.h"
#include "SystemLog.h"
#include "platform/workspace.h"

namespace {

// Height of the DragStrip laid across the full width of the window's top edge, above the web view.
constexpr int kDragStripHeight = 54;
// A 24×24 square inset 12 pixels from both edges, so it ends at 12 + 24 = 36 pixels, inside the
// drag strip's 54.
constexpr QRect kCloseButtonFrame{12, 12, 24, 24};  // from the top-left corner

// Escape ends the installer from anywhere, also while the page's text field
// has focus or an install is running; every other key passes on.
class EscapeFilter : public QObject {
 public:
  EscapeFilter(std::function<void()> onEscape, QObject* parent)
      : QObject(parent), onEscape_(std::move(onEscape)) {}

 protected:
  // Returning true swallows the Escape press, so neither the page nor any widget receives it;
  // every other event goes on to the base filter.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      onEscape_();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> onEscape_;
};

// The delegate's log lines are whole ("VOLKEN: …"); the system log adds
// that prefix itself.
void systemLog(const QString& line) {
  // Only a leading prefix is removed, once: the prefix followed by "could not launch" becomes
  // "could not launch", and a line without it is written unchanged.
  static const QString prefix = QStringLiteral("VOLKEN: ");
  SystemLog::write(line.startsWith(prefix) ? line.mid(prefix.size()) : line);
}

}  // namespace

// The bridge gets this list, and didReceiveScriptMessage has one branch for each of these seven
// names; a name added here without a branch there reaches the dispatcher and is ignored.
const QStringList AppDelegate::kMessageNames = {
    QStringLiteral("install"),      QStringLiteral("close"),   QStringLiteral("claudeOpen"),
    QStringLiteral("claudeCode"),   QStringLiteral("claudeCancel"), QStringLiteral("proceed"),
    QStringLiteral("getcodex"),
};

// Binds each service to the real desktop: workspace calls for opening, a modal Alert for warnings,
// QCoreApplication::quit for ending, and the system log with the prefix stripped.
InstallerServices InstallerServices::forDesktop() {
  InstallerServices s;
  s.openApplication = [](const QString& bundle, bool /*activate*/, std::function<void(const QString&)> done) {
    // The bundle's executable starts detached, without arguments. An X11
    // client cannot be raised from outside, so bringing it to the front is
    // left to the app itself.
    auto opened = workspace::open_bundle(bundle.toStdString());
    // done is called before returning, with an empty string for success, so callers test isEmpty,
    // as launchApp's logger does.
    done(opened ? QString() : QString::fromStdString(opened.error()));
  };
  // The result of workspace::open is discarded, so a browser that fails to open is neither logged
  // nor reported to the page.
  s.openURL = [](const QUrl& url) { (void)workspace::open(url.toString(QUrl::FullyEncoded).toStdString()); };
  s.showWarning = [](const QString& message, const QString& informative) {
    Alert alert;
    alert.setAlertStyle(Alert::Style::Warning);
    alert.setMessageText(message);
    alert.setInformativeText(informative);
    alert.addButton(QStringLiteral("OK"));
    AlertPresenter::current().present(alert);
  };
  s.terminate = [] { QCoreApplication::quit(); };
  s.log = systemLog;
  return s;
}

AppDelegate::AppDelegate(InstallEnvironment env, InstallerServices services, QObject* parent)
    : QObject(parent), env_(std::move(env)), services_(std::move(services)) {
  // The sign-in's storage and the install environment share one logger that adds the prefix, which
  // systemLog strips again; the lambda captures a copy of services_.log, not this.
  claudeAuth.storage.log = [log = services_.log](const QString& message) { log(QStringLiteral("VOLKEN: ") + message); };
  // Assigned after the member initialisers, so it replaces any logger the caller put into env.
  env_.log = claudeAuth.storage.log;
}

AppDelegate::~AppDelegate() {
  // The filter's callback captures this, so it is taken off the application before the delegate,
  // and the filter parented to it, go away.
  if (escapeFilter_ != nullptr) qApp->removeEventFilter(escapeFilter_);
  // The window is created without a parent, so the delegate deletes it; the web view, drag strip,
  // close button and actions are its children and go with it. Before launch it is null and the
  // delete does nothing.
  delete window;
}

void AppDelegate::applicationDidFinishLaunching() {
  // W and H are doubles, 720×520 by default, truncated to int; the same rectangle sizes the
  // window's content and the web view.
  const QRect content(0, 0, static_cast<int>(W), static_cast<int>(H));
  window = new KeyableWindow(content);

  // Linux has no global menu bar: the menu's items are window actions with
  // their usual shortcuts.
  auto* quit = new QAction(QStringLiteral("Quit VOLKEN Installer"), window);
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Ctrl+Q, the close button and Escape all end through services_.terminate directly, so unlike
  // the page's close message none of them opens an installed app first.
  connect(quit, &QAction::triggered, this, [this] { services_.terminate(); });
  window->addAction(quit);

  auto* container = window;  // the window's content view
  webView = new QWebEngineView(container);
  webView->setGeometry(content);
  webView->page()->setBackgroundColor(QColor(0xfb, 0xf9, 0xf7));  // the page's own paper colour
  // The bridge gets the registered names and a callback into didReceiveScriptMessage; it is
  // parented to the delegate, not the window.
  bridge_ = new PageBridge(webView->page(), kMessageNames,
                           [this](const QString& name, const QJsonValue& body) { didReceiveScriptMessage(name, body); },
                           this);
  // Forwarded signal to signal, so observers learn that the page's side connected without reaching
  // into the bridge.
  connect(bridge_, &PageBridge::pageConnected, this, &AppDelegate::pageConnected);

  // Edit actions live on the window, like Quit, and map Ctrl+X, C, V and A to the matching
  // QWebEnginePage actions.
  const struct {
    const char* title;
    QWebEnginePage::WebAction action;
    Qt::Key key;
  } editItems[] = {
      {"Cut", QWebEnginePage::Cut, Qt::Key_X},
      {"Copy", QWebEnginePage::Copy, Qt::Key_C},
      {"Paste", QWebEnginePage::Paste, Qt::Key_V},
      {"Select All", QWebEnginePage::SelectAll, Qt::Key_A},
  };
  for (const auto& item : editItems) {
    auto* a = new QAction(QString::fromLatin1(item.title), window);
    a->setShortcut(QKeySequence(Qt::CTRL | item.key));
    // Copied out of the local array so the lambda captures the enum by value rather than a
    // reference into an array that ends with this function.
    const auto action = item.action;
    connect(a, &QAction::triggered, this, [this, action] { webView->triggerPageAction(action); });
    window->addAction(a);
  }

  dragStrip_ = new DragStrip(container);
  dragStrip_->setGeometry(0, 0, content.width(), kDragStripHeight);
  // raise() puts the strip above the web view created before it; the close button is raised after
  // it, so it stays on top where the two overlap.
  dragStrip_->raise();

  closeButton_ = new CloseButton(container);
  closeButton_->setGeometry(kCloseButtonFrame);
  closeButton_->onClick = [this] { services_.terminate(); };
  closeButton_->raise();

  window->center();
  window->makeKeyAndOrderFront();

  // With no resources folder or no page file the view stays empty, showing only its background
  // colour, and nothing is logged.
  if (!env_.resourcesDir.isEmpty()) {
    const QString page = QDir(env_.resourcesDir).filePath(QStringLiteral("Volken Installer.html"));
    if (QFileInfo(page).isFile()) webView->load(QUrl::fromLocalFile(page));
  }

  escapeFilter_ = new EscapeFilter([this] { services_.terminate(); }, this);
  // Installed on the application object, so it sees key presses for every object in the process,
  // including the web view's focused content.
  qApp->installEventFilter(escapeFilter_);
}

// Names are matched exactly. A claudeCode body that is not a string, or is missing, reaches
// connectClaude as an empty string.
void AppDelegate::didReceiveScriptMessage(const QString& name, const QJsonValue& body) {
  if (name == QLatin1String("install")) {
    runInstall();
  } else if (name == QLatin1String("close")) {
    closeInstaller();
  } else if (name == QLatin1String("claudeOpen")) {
    openClaude();
  } else if (name == QLatin1String("claudeCode")) {
    connectClaude(body.isString() ? body.toString() : QString());
  } else if (name == QLatin1String("claudeCancel")) {
    claudeAuth.cancel();
  } else if (name == QLatin1String("proceed")) {
    // launchApp does nothing before a successful install or after one launch, so a proceed at
    // those times is ignored.
    launchApp(true);
  } else if (name == QLatin1String("getcodex")) {
    services_.openURL(codexURL);
  }
}

void AppDelegate::evaluate(const QString& script) {
  // Before applicationDidFinishLaunching there is no view, and the script is dropped.
  if (webView != nullptr) webView->page()->runJavaScript(script);
}

void AppDelegate::runInstall() {
  // The page sends one "install" per click; one arriving while an install
  // runs is dropped so that two never run at once.
  if (installRunning_) return;
  installRunning_ = true;
  // The timer is shared with the worker and the completion, so the start time outlives this call
  // and is read back on the main thread.
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  QPointer<AppDelegate> self(this);
  // The worker gets its own copy of env_ and touches no delegate member; only the QPointer travels
  // with it, and it is dereferenced back on the main thread.
  std::thread([env = env_, started, self] {
    std::optional<QString> bundle = performInstall(env);
    // Queued onto qApp's thread. The wait pads the total to kMinimumInstallShowTime: an install
    // done in 500 ms waits 1800 − 500 = 1300 ms more, and one that took 2500 ms gets max(0, −700)
    // = 0.
    QMetaObject::invokeMethod(qApp, [bundle, started, self] {
      if (self.isNull()) return;
      const qint64 wait = std::max<qint64>(0, kMinimumInstallShowTime.count() - started->elapsed());
      // The timer's context object is the delegate, so if the delegate is destroyed during the
      // wait the result is never delivered.
      QTimer::singleShot(std::chrono::milliseconds(wait), Qt::PreciseTimer, self.data(),
                         [bundle, self] { self->installResult(bundle); });
    }, Qt::QueuedConnection);
  }).detach();
}

// The running flag is cleared first, so the page's next install message is accepted again.
void AppDelegate::installResult(std::optional<QString> bundle) {
  installRunning_ = false;
  if (bundle) {
    // A successful install records the bundle path that launchApp opens; a later failed install
    // leaves an earlier path in place.
    installedAppURL = *bundle;
    evaluate(QStringLiteral("window.volkenSetState('connect')"));
    emit installFinished(true);
    return;
  }
  services_.showWarning(QStringLiteral("Install didn't complete"),
                        QStringLiteral("VOLKEN couldn't finish installing. Try again — if it keeps failing, let us know."));
  evaluate(QStringLiteral("window.volkenSetState('welcome')"));
  emit installFinished(false);
}

void AppDelegate::launchApp(bool activate) {
  // Does nothing before a successful install or once a launch has been attempted; activate is only
  // passed through to openApplication.
  if (!installedAppURL || appLaunched) return;
  // Counted before the request: a failed open is not tried again this run.
  appLaunched = true;
  auto log = services_.log;
  // Only the log function is captured, not the delegate, so the callback stays usable if it runs
  // after the delegate is gone.
  services_.openApplication(*installedAppURL, activate, [log](const QString& error) {
    if (!error.isEmpty()) log(QStringLiteral("VOLKEN: could not launch installed app: ") + error);
  });
}

void AppDelegate::closeInstaller() {
  // Closing after a successful install opens the app once, activated, before ending, unless
  // proceed or a sign-in already launched it.
  if (installedAppURL && !appLaunched) launchApp(true);
  services_.terminate();
}

void AppDelegate::openClaude() {
  // begin makes a fresh flow each time, replacing the one a pasted code must match; if it fails,
  // the page gets the error and no browser opens.
  auto url = claudeAuth.begin();
  if (!url) {
    reportClaude(false, url.error().text());
    return;
  }
  services_.openURL(*url);
}

void AppDelegate::connectClaude(const QString& pasted) {
  // On success the app is opened without activation before the page is told; on failure the reason
  // is both logged and sent to the page.
  QPointer<AppDelegate> self(this);
  claudeAuth.complete(pasted, [self](std::optional<ClaudeAuth::AuthError> error) {
    if (self.isNull()) return;
    if (!error) {
      self->launchApp(false);
      self->reportClaude(true, QString());
      return;
    }
    self->services_.log(QStringLiteral("VOLKEN: Claude sign-in failed: ") + error->text());
    self->reportClaude(false, error->text());
  });
}

// Example: a message He said "hi" serialises to ["He said \"hi\""]; dropping the first and last
// characters leaves "He said \"hi\"", giving window.volkenClaudeResult(false, "He said \"hi\"").
QString AppDelegate::claudeResultScript(bool ok, const QString& message) {
  // A one-element JSON array without its brackets is the message as a
  // JavaScript string literal, quotes and all.
  QString literal = QString::fromUtf8(QJsonDocument(QJsonArray{message}).toJson(QJsonDocument::Compact));
  // A one-string array serialises to at least four characters, [""], so the fallback to an empty
  // literal is only a guard.
  if (literal.size() >= 2) {
    literal = literal.mid(1, literal.size() - 2);
  } else {
    literal = QStringLiteral("\"\"");
  }
  return QStringLiteral("window.volkenClaudeResult(") + (ok ? QStringLiteral("true") : QStringLiteral("false")) +
         QStringLiteral(", ") + literal + QStringLiteral(")");
}

// The page is told before claudeReported is emitted, so observers of the signal see the page
// already updated.
void AppDelegate::reportClaude(bool ok, const QString& message) {
  evaluate(claudeResultScript(ok, message));
  emit claudeReported(ok, message);
}
