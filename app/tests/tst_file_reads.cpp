// The files other programs leave in the support folder are read only when
// they are regular files, and a read never waits: a FIFO at status.json,
// wifi_networks.json, ota-progress, ota-result or the saved manifest reads as
// nothing while the menu stays live, and SIGTERM still ends the app.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QtTest>

#include <filesystem>

#include "AppDelegate.h"
#include "RegularFile.h"
#include "TestHome.h"
#include "UpdateController.h"
#include "WifiSetup.h"
#include "platform/defaults.h"

namespace fs = std::filesystem;

namespace {

// A read that blocks would hang the test: the alarm ends it instead.
struct Watchdog {
  explicit Watchdog(unsigned seconds) { ::alarm(seconds); }
  ~Watchdog() { ::alarm(0); }
};

void fifo(const QString& path) {
  QFile::remove(path);
  QVERIFY2(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0, qPrintable(path));
}

const QStringList kReadFiles = {"status.json", "wifi_networks.json", "ota-progress", "ota-result",
                                "update-manifest.json"};

}  // namespace

class TestFileReads : public QObject {
  Q_OBJECT
  TestHome home;

  // A handed-over gauge update, so that each refresh looks at the ota files.
  void handedOver(defaults::Defaults& d) {
    d.setString("update.pendingFirmware", "2.1");
    d.setDouble("update.attemptAt", QDateTime::currentMSecsSinceEpoch() / 1000.0 - 10);
    d.sync();
  }

 private slots:
  void onlyRegularFilesWithinTheirSize() {
    Watchdog w(20);
    const QString dir = home.path() + "/kinds";
    QDir().mkpath(dir + "/folder");
    home.write(dir + "/file", "12345");
    fifo(dir + "/fifo");
    QFile::link(dir + "/file", dir + "/link-to-file");
    QFile::link(dir + "/fifo", dir + "/link-to-fifo");
    struct Case {
      const char* name;
      qint64 max;
      std::optional<QByteArray> want;
    };
    for (const Case& c : {Case{"file", 5, QByteArray("12345")}, Case{"file", 4, std::nullopt},
                          Case{"link-to-file", 5, QByteArray("12345")}, Case{"missing", 5, std::nullopt},
                          Case{"folder", 5, std::nullopt}, Case{"fifo", 5, std::nullopt},
                          Case{"link-to-fifo", 5, std::nullopt}}) {
      QVERIFY2(regularfile::read(dir + "/" + c.name, c.max) == c.want, c.name);
    }
    QVERIFY(regularfile::read("/dev/zero", 1 << 20) == std::nullopt);
  }

  void fifosKeepTheMenuLive() {
    Watchdog w(60);
    for (const QString& name : kReadFiles) fifo(home.supportFile(name));
    handedOver(defaults::standard());

    AppDelegate app;
    QSignalSpy refreshed(&app, &AppDelegate::refreshed);
    app.refresh();
    QCOMPARE(refreshed.count(), 1);
    QVERIFY(app.menu());
    QVERIFY(app.menu()->actions().size() > 2);
    QCOMPARE(app.menu()->actions().at(1)->text(), QString::fromUtf8("Starting…"));
    app.updates()->continueAfterRelaunch(QStringLiteral("2.0"));  // the saved manifest: a FIFO
    QCOMPARE(app.updates()->state().kind, UpdateController::State::Kind::idle);

    WifiSetup wifi(nullptr, std::chrono::milliseconds(60000));
    wifi.switchToWiFi();
    fifo(home.supportFile("wifi_networks.json"));  // the scan removed the one before
    QTest::qWait(static_cast<int>(WifiSetup::kPollInterval.count()) * 3);
    QVERIFY(wifi.scanning());  // read as "still scanning"
    for (const QString& name : kReadFiles) QVERIFY2(QFileInfo(home.supportFile(name)).exists(), qPrintable(name));
    for (const QString& name : kReadFiles) QFile::remove(home.supportFile(name));
    home.clearDefaults();
  }

  // The real app, its engine a stand-in that only waits.
  void sigtermEndsTheAppWithFifosInPlace() {
    Watchdog w(60);
    const fs::path built = fs::path(VOLKEN_BUILD_DIR) / "VOLKEN.app/Contents/MacOS/VOLKEN";
    QVERIFY(fs::exists(built));
    const fs::path bundle = fs::path(home.path().toStdString()) / "Applications/VOLKEN.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Helpers");
    fs::copy_file(built, bundle / "Contents/MacOS/VOLKEN", fs::copy_options::overwrite_existing);
    home.write(QString::fromStdString((bundle / "Contents/Helpers/zentrakeep").string()), "#!/bin/sh\nexec sleep 60\n");
    fs::permissions(bundle / "Contents/Helpers/zentrakeep", fs::perms(0755));
    for (const QString& name : kReadFiles) fifo(home.supportFile(name));
    {
      defaults::Defaults d(home.path() + "/.config/VOLKEN/VOLKEN.conf");
      handedOver(d);
    }

    QProcess app;
    app.setProgram(QString::fromStdString((bundle / "Contents/MacOS/VOLKEN").string()));
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start();
    QVERIFY(app.waitForStarted(5000));
    // Past the first refreshes and the read of the saved manifest 3 s in.
    QTest::qWait(static_cast<int>(AppDelegate::kRelaunchStatusDelay.count() + 2 * AppDelegate::kRefreshInterval.count()));
    QCOMPARE(app.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    QVERIFY(app.waitForFinished(5000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    for (const QString& name : kReadFiles) QFile::remove(home.supportFile(name));
  }
};

QTEST_MAIN(TestFileReads)
#include "tst_file_reads.moc"
