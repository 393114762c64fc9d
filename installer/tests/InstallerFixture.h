#pragma once
// What the installer tests share: a temporary installer bundle (the real
// page and a small VOLKEN.app archive), temporary Applications folders, a
// user session of the test's own (testsupport::TestHome: HOME and every XDG
// folder under root/home, buses that lead nowhere), and desktop services that
// record what the delegate asked for.

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <filesystem>
#include <vector>

#include "AppDelegate.h"
#include "CloseButton.h"
#include "DragStrip.h"
#include "KeyableWindow.h"
#include "platform/archive.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

struct InstallerFixture {
  testsupport::TempDir tmp;
  QString root = QString::fromStdString(tmp.path().string());
  /// The user whose home the installer puts the app into (`root`/home). A
  /// test that runs the installer in this process applies it; a program the
  /// test starts gets `programEnvironment()`.
  testsupport::TestHome session{tmp.path()};
  InstallEnvironment env;

  struct Launch {
    QString bundle;
    bool activate;
  };
  std::vector<Launch> launches;
  std::vector<QUrl> opened;
  std::vector<std::pair<QString, QString>> warnings;
  std::vector<QString> logLines;
  int terminations = 0;
  QString launchError;  // what openApplication reports

  /// A bundle with the page, and an archive holding a VOLKEN.app whose
  /// executable prints `marker`.
  explicit InstallerFixture(bool withArchive = true, const QString& marker = QStringLiteral("fixture")) {
    env.resourcesDir = root + "/Volken Installer.app/Contents/Resources";
    QDir().mkpath(env.resourcesDir);
    const QDir page(QStringLiteral(VOLKEN_INSTALLER_PAGE_DIR));
    for (const QString& f : page.entryList(QDir::Files)) QFile::copy(page.filePath(f), QDir(env.resourcesDir).filePath(f));
    if (withArchive) {
      testsupport::write_script(tmp.path() / "src/VOLKEN.app/Contents/MacOS/VOLKEN",
                                "#!/bin/sh\necho " + marker.toStdString() + "\n");
      auto made = archives::create_zip(tmp.path() / "src/VOLKEN.app",
                                       std::filesystem::path((env.resourcesDir + "/VOLKEN.app.zip").toStdString()));
      if (!made) qFatal("could not make the fixture archive");
    }
    env.systemApplicationsDir = root + "/Applications";
    env.userApplicationsDir = QString::fromStdString((session.home() / "Applications").string());
    QDir().mkpath(env.systemApplicationsDir);
    env.applicationsFolder = QString::fromStdString((session.data_home() / "applications").string());
    env.pkillPath = QStringLiteral("/bin/true");
    env.stopPause = std::chrono::milliseconds(0);
    env.unpack = [](const QString& archive, const QString& dest) {
      return archives::extract_zip(archive.toStdString(), dest.toStdString()).has_value();
    };
  }

  /// This process's environment with the session on top.
  QProcessEnvironment programEnvironment() const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : session.env()) {
      if (value) e.insert(QString::fromStdString(name), QString::fromStdString(*value));
      else e.remove(QString::fromStdString(name));
    }
    return e;
  }

  InstallerServices services() {
    InstallerServices s;
    s.openApplication = [this](const QString& bundle, bool activate, std::function<void(const QString&)> done) {
      launches.push_back({bundle, activate});
      done(launchError);
    };
    s.openURL = [this](const QUrl& url) { opened.push_back(url); };
    s.showWarning = [this](const QString& m, const QString& i) { warnings.emplace_back(m, i); };
    s.terminate = [this] { ++terminations; };
    s.log = [this](const QString& line) { logLines.push_back(line); };
    return s;
  }
};

/// Evaluates `script` in the page and waits for its result.
inline QVariant evalSync(QWebEngineView* view, const QString& script, int timeoutMs = 10000) {
  QVariant result;
  bool done = false;
  view->page()->runJavaScript(script, [&](const QVariant& v) {
    result = v;
    done = true;
  });
  if (!QTest::qWaitFor([&] { return done; }, timeoutMs)) qWarning("script timed out: %s", qPrintable(script));
  return result;
}

/// Waits until `script` evaluates to true in the page.
inline bool waitForPage(QWebEngineView* view, const QString& script, int timeoutMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeoutMs) {
    if (evalSync(view, script, timeoutMs).toBool()) return true;
    QTest::qWait(20);
  }
  return false;
}

/// Starts the delegate's window and waits for the page's side of the bridge.
inline bool launchAndWait(AppDelegate& d, int timeoutMs = 60000) {
  QSignalSpy connected(&d, &AppDelegate::pageConnected);
  d.applicationDidFinishLaunching();
  return connected.count() > 0 || connected.wait(timeoutMs);
}
