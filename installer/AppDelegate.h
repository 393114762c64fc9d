#pragma once
// The installer's application delegate: builds the window around the page,
// carries the page's messages to their actions and owns the state of one
// run (the installed bundle, whether it was opened, the pending sign-in).

#include <QJsonValue>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "AppInstall.h"
#include "ClaudeAuth.h"

class CloseButton;
class DragStrip;
class KeyableWindow;
class PageBridge;
class QWebEngineView;

/// What the delegate asks of the desktop; tests put their own in.
struct InstallerServices {
  /// Opens an app bundle (no arguments, no extra environment). `done` gets
  /// an empty text on success, otherwise the error's description.
  std::function<void(const QString& bundle, bool activate, std::function<void(const QString& error)> done)>
      openApplication;
  /// Opens an address in the user's default browser.
  std::function<void(const QUrl& url)> openURL;
  /// Shows the modal install-failure alert and returns once it is dismissed.
  std::function<void(const QString& message, const QString& informative)> showWarning;
  /// Ends the installer.
  std::function<void()> terminate;
  /// One line to the system log.
  std::function<void(const QString& line)> log;

  static InstallerServices forDesktop();
};

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  /// The script-message names, in the order they are registered.
  static const QStringList kMessageNames;

  explicit AppDelegate(InstallEnvironment env = InstallEnvironment::forRunningInstaller(),
                       InstallerServices services = InstallerServices::forDesktop(), QObject* parent = nullptr);
  ~AppDelegate() override;

  KeyableWindow* window = nullptr;
  QWebEngineView* webView = nullptr;
  double W = 720.0;
  double H = 520.0;
  std::optional<QString> installedAppURL;
  bool appLaunched = false;
  ClaudeAuth claudeAuth;
  const QUrl codexURL{QStringLiteral("https://openai.com/codex/")};

  void applicationDidFinishLaunching();
  void didReceiveScriptMessage(const QString& name, const QJsonValue& body);
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

  void runInstall();
  void launchApp(bool activate);
  void closeInstaller();
  void openClaude();
  void connectClaude(const QString& pasted);
  void reportClaude(bool ok, const QString& message);

  /// Evaluates a script in the page without looking at its result.
  void evaluate(const QString& script);
  /// The script that calls window.volkenClaudeResult with these arguments.
  static QString claudeResultScript(bool ok, const QString& message);

  bool installRunning() const { return installRunning_; }
  DragStrip* dragStrip() const { return dragStrip_; }
  CloseButton* closeButton() const { return closeButton_; }
  PageBridge* bridge() const { return bridge_; }

 signals:
  /// The page's side of the bridge is connected.
  void pageConnected();
  /// An install has ended and the page was told (after the alert, on failure).
  void installFinished(bool ok);
  /// A sign-in step has ended and the page was told.
  void claudeReported(bool ok, const QString& message);

 private:
  void installResult(std::optional<QString> bundle);

  InstallEnvironment env_;
  InstallerServices services_;
  bool installRunning_ = false;
  DragStrip* dragStrip_ = nullptr;
  CloseButton* closeButton_ = nullptr;
  PageBridge* bridge_ = nullptr;
  QObject* escapeFilter_ = nullptr;
};
