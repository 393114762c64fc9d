// Walks the installer page through every step and saves one screenshot of
// each: installer_screenshots <output folder>. Run under an X server
// (scripts/installer-screenshots.sh starts one); nothing is installed for
// real: the archive is a small stand-in, the Applications folders are
// temporary, the whole run is in a user session of its own
// (testsupport::TestHome: HOME, the XDG folders, buses that lead nowhere) on
// the X server it was given, and no running app is stopped.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QEventLoop>
#include <QTimer>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "AppDelegate.h"
#include "KeyableWindow.h"
#include "WebEngineSetup.h"
#include "platform/archive.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

namespace {

// Waits in a real event loop, as the installer runs. QTest's waits poll
// with sleeps in between, which holds up the web engine's messages to the
// main thread and makes the page take seconds to come up.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  if (done()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(5);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

void pause(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

void shoot(AppDelegate& d, const QString& dir, const QString& name) {
  pause(700);  // let the step's fade-in finish
  const QString path = QDir(dir).filePath(name + ".png");
  const QRect g = d.window->frameGeometry();
  bool ok = false;
  if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
    ok = QProcess::execute(QStringLiteral("import"),
                           {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
                            QStringLiteral("%1x%2+%3+%4").arg(g.width()).arg(g.height()).arg(g.x()).arg(g.y()),
                            path}) == 0;
  }
  if (!ok) ok = d.window->grab().save(path);
  std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
}

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer sinceStart;
  sinceStart.start();
  testsupport::TempDir tmp;
  testsupport::TestHome home(tmp.path());
  if (const char* display = std::getenv("DISPLAY")) home.set("DISPLAY", display);
  if (const char* xauthority = std::getenv("XAUTHORITY")) home.set("XAUTHORITY", xauthority);
  home.apply();

  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  prepareWebEngine();  // as the installer does
  QApplication app(argc, argv);
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  QDir().mkpath(out);

  const QString root = QString::fromStdString(tmp.path().string());
  const QString resources = root + "/Resources";
  QDir().mkpath(resources);
  for (const QString& f : QDir(VOLKEN_INSTALLER_PAGE_DIR).entryList(QDir::Files))
    QFile::copy(QDir(VOLKEN_INSTALLER_PAGE_DIR).filePath(f), QDir(resources).filePath(f));
  testsupport::write_file(tmp.path() / "src/VOLKEN.app/Contents/MacOS/VOLKEN", "#!/bin/sh\n");
  (void)archives::create_zip(tmp.path() / "src/VOLKEN.app", tmp.path() / "Resources/VOLKEN.app.zip");

  InstallEnvironment env = InstallEnvironment::forRunningInstaller();
  env.resourcesDir = resources;
  env.systemApplicationsDir = root + "/Applications";
  env.pkillPath = QStringLiteral("/bin/true");
  QDir().mkpath(env.systemApplicationsDir);

  InstallerServices services;
  services.openApplication = [](const QString&, bool, std::function<void(const QString&)> done) { done({}); };
  services.openURL = [](const QUrl&) {};
  services.showWarning = [](const QString&, const QString&) {};
  services.terminate = [] {};
  services.log = [](const QString&) {};

  AppDelegate d(env, services);
  bool connected = false;
  QObject::connect(&d, &AppDelegate::pageConnected, [&] {
    if (!connected) std::printf("page connected %lld ms after start\n", static_cast<long long>(sinceStart.elapsed()));
    connected = true;
  });
  d.applicationDidFinishLaunching();
  if (!waitFor([&] { return connected; }, 30000)) {
    std::printf("FAILED: the page did not connect\n");
    return 1;
  }
  auto js = [&](const QString& s) { d.webView->page()->runJavaScript(s); };

  shoot(d, out, "1-welcome");
  bool finished = false;
  QObject::connect(&d, &AppDelegate::installFinished, [&](bool) { finished = true; });
  js("document.getElementById('install-button').click()");
  pause(300);
  shoot(d, out, "2-installing");
  if (!waitFor([&] { return finished; }, 10000)) std::fprintf(stderr, "the install did not finish\n");
  shoot(d, out, "3-connect");
  js("document.getElementById('claude-open-button').click()");
  shoot(d, out, "4-paste");
  js("document.getElementById('code-field').value = 'a1b2c3d4e5f6#F00D-STATE'");
  d.reportClaude(false, QStringLiteral("Claude rejected the code. Choose Back, then try once more with a fresh code."));
  shoot(d, out, "5-paste-rejected");
  d.reportClaude(true, QString());
  shoot(d, out, "6-done-signed-in");
  js("document.getElementById('back-button').click()");
  js("window.volkenSetState('connect')");
  js("document.getElementById('skip-button').click()");
  shoot(d, out, "7-done-skipped");
  return 0;
}
