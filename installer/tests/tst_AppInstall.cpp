// Installing VOLKEN.app into temporary Applications folders: where the app
// ends up, the second attempt, the stop of a running copy, the 1.8 s floor
// before the page hears the outcome, and the one launch of the installed app.

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

#include "Alert.h"
#include "InstallerFixture.h"
#include "WebEngineSetup.h"
#include "testsupport/process.h"

namespace {

// True only when the bundle's executable exists as a regular file under `folder`, which these
// tests take as the sign of a complete bundle.
bool hasBundle(const QString& folder) { return QFileInfo(QDir(folder).filePath("VOLKEN.app/Contents/MacOS/VOLKEN")).isFile(); }

}  // namespace

// Each test builds its own InstallerFixture, so folders, the archive and the recorded service
// calls start fresh every time.
class AppInstallTest : public QObject {
  Q_OBJECT

 private slots:
  void installsIntoTheSystemFolderAndRemovesTheUserCopy() {
    InstallerFixture f;
    // A user copy and a stale file inside the system copy, so the test can check that the user
    // copy is removed and that the system copy is replaced whole rather than unpacked over.
    testsupport::write_file((f.env.userApplicationsDir + "/VOLKEN.app/Contents/MacOS/VOLKEN").toStdString(), "old");
    testsupport::write_file((f.env.systemApplicationsDir + "/VOLKEN.app/stale-file").toStdString(), "old");
    const auto bundle = performInstall(f.env);
    QCOMPARE(bundle.value_or("none"), f.env.systemApplicationsDir + "/VOLKEN.app");
    QVERIFY(hasBundle(f.env.systemApplicationsDir));
    QVERIFY(!QFileInfo::exists(f.env.systemApplicationsDir + "/VOLKEN.app/stale-file"));
    QVERIFY(!QFileInfo::exists(f.env.userApplicationsDir + "/VOLKEN.app"));
    // Permission bits survive: the app can be started.
    QVERIFY(QFileInfo(f.env.systemApplicationsDir + "/VOLKEN.app/Contents/MacOS/VOLKEN").isExecutable());
  }

  void missingSystemFolderGoesToTheUserFolderOnce() {
    InstallerFixture f;
    QDir(f.env.systemApplicationsDir).removeRecursively();  // not writable: it is not there
    QStringList targets;
    // Wraps the fixture's unpack to record every destination, which shows the user folder is tried
    // exactly once and the system folder never.
    auto unpack = f.env.unpack;
    f.env.unpack = [&](const QString& a, const QString& d) {
      targets << d;
      return unpack(a, d);
    };
    // The user folder starts absent, so the install has to bring it into being.
    QVERIFY(!QFileInfo::exists(f.env.userApplicationsDir));
    QCOMPARE(performInstall(f.env).value_or("none"), f.env.userApplicationsDir + "/VOLKEN.app");
    QCOMPARE(targets, QStringList{f.env.userApplicationsDir});
  }

  void failedUnpackIntoTheSystemFolderTriesTheUserFolder() {
    InstallerFixture f;
    // A plain file where the folder should be: writable, but nothing unpacks into it.
    QDir(f.env.systemApplicationsDir).removeRecursively();
    testsupport::write_file(f.env.systemApplicationsDir.toStdString(), "not a folder");
    QCOMPARE(performInstall(f.env).value_or("none"), f.env.userApplicationsDir + "/VOLKEN.app");
    QVERIFY(hasBundle(f.env.userApplicationsDir));
  }

  // Each row breaks one input. In every case performInstall returns no value and leaves no bundle
  // in the system folder.
  void failures_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("no resource folder") << "resources";
    QTest::newRow("no archive") << "archive";
    QTest::newRow("archive not a zip") << "garbage";
    QTest::newRow("both folders fail") << "unpack";
  }
  void failures() {
    QFETCH(QString, what);
    InstallerFixture f;
    const QString zip = f.env.resourcesDir + "/VOLKEN.app.zip";
    if (what == "resources") f.env.resourcesDir.clear();
    if (what == "archive") QFile::remove(zip);
    // The file begins with the zip signature letters but holds no zip structure, so extraction
    // fails only after the name and start look right.
    if (what == "garbage") testsupport::write_file(zip.toStdString(), "PK not really");
    // Every unpack fails, so both folders are tried and neither works.
    if (what == "unpack") f.env.unpack = [](const QString&, const QString&) { return false; };
    QVERIFY(!performInstall(f.env).has_value());
    QVERIFY(!QFileInfo::exists(f.env.systemApplicationsDir + "/VOLKEN.app"));
  }

  void stopsTheRunningAppBeforeReplacingIt() {
    InstallerFixture f;
    // A running copy whose command line holds the app's executable path.
    const QString exe = f.env.systemApplicationsDir + "/VOLKEN.app/Contents/MacOS/VOLKEN";
    testsupport::write_script(exe.toStdString(), "while :; do sleep 0.05; done\n");
    testsupport::Background app({"/bin/sh", exe.toStdString()});
    // The stand-in pkill records its arguments and whether the old bundle was
    // still there, then stops only processes below this test's folder.
    const std::string log = (f.tmp.path() / "pkill.log").string();
    testsupport::write_script(f.tmp.path() / "pkill",
                              "#!/bin/sh\n"
                              "printf '%s|' \"$@\" > '" + log + "'\n"
                              "[ -e '" + exe.toStdString() + "' ] && echo old-bundle-present >> '" + log + "'\n"
                              "exec /usr/bin/pkill -f '" + f.root.toStdString() + "/.*'\"$2\"\n");
    f.env.pkillPath = QString::fromStdString((f.tmp.path() / "pkill").string());
    f.env.stopPause = std::chrono::milliseconds(400);
    QVERIFY(app.running());
    QVERIFY(performInstall(f.env).has_value());
    // The log must hold exactly the two arguments, each followed by |, and then the marker. The
    // marker proves the old bundle was still in place when pkill ran, so the stop came before the
    // replacement.
    QCOMPARE(QString::fromStdString(testsupport::read_file(log).value_or("")),
             QStringLiteral("-f|VOLKEN.app/Contents/MacOS/VOLKEN|old-bundle-present\n"));
    QVERIFY(app.wait(std::chrono::milliseconds(5000)) == -1);  // ended by a signal
    QVERIFY(hasBundle(f.env.systemApplicationsDir));
  }

  // The assembled installer bundle: the program, its page, and (once the
  // build has assembled VOLKEN.app) the archive, which installs a working app.
  void builtBundleInstallsTheBuiltApp() {
    // VOLKEN_BUILD_DIR is fixed at compile time. The program and its three page files are checked
    // before anything is installed.
    const QString bundle = QStringLiteral(VOLKEN_BUILD_DIR "/Volken Installer.app/Contents");
    QVERIFY(QFileInfo(bundle + "/MacOS/Volken Installer").isExecutable());
    for (const char* page : {"Volken Installer.html", "installer.js", "installer.css"})
      QVERIFY2(QFileInfo::exists(bundle + "/Resources/" + page), page);
    // The test skips rather than fails when the build has no VOLKEN.app, and does so only after
    // the installer's own files have passed.
    if (!QFileInfo(QStringLiteral(VOLKEN_BUILD_DIR "/VOLKEN.app")).isDir()) QSKIP("VOLKEN.app is not assembled by this build");
    // The fixture makes no archive, and resourcesDir is pointed at the built bundle, so the real
    // archive is the one installed.
    InstallerFixture f(false);
    f.env.resourcesDir = bundle + "/Resources";
    const auto installed = performInstall(f.env);
    QVERIFY(installed.has_value());
    QVERIFY(QFileInfo(*installed + "/Contents/MacOS/VOLKEN").isExecutable());
    QVERIFY(QFileInfo(*installed + "/Contents/Helpers/zentrakeep").isExecutable());
    // The menu entry's icon is the one the built bundle carries.
    const QString entry = QString::fromStdString(testsupport::read_file(
        (f.env.applicationsFolder + "/dev.volken.VOLKEN.desktop").toStdString()).value_or(""));
    // Newlines on both sides make this match only a whole Icon line holding the absolute path
    // inside the installed bundle.
    QVERIFY2(entry.contains("\nIcon=" + *installed + "/Contents/Resources/VOLKEN.svg\n"), qPrintable(entry));
    QVERIFY(QFileInfo(*installed + "/Contents/Resources/VOLKEN.svg").isFile());
  }

  // The installed app gets its entry in the application menu: one that the
  // format's validator accepts and that a desktop launcher (GLib's, as menus
  // use it) starts the installed program with, also from a folder whose
  // name holds white space and the characters an Exec line must quote.
  void installLeavesAMenuEntryThatStartsTheApp() {
    testsupport::TempDir scratch;
    const QString ran = QString::fromStdString((scratch / "ran").string());
    // The fixture executable becomes echo started > 'ran'. The file ran therefore holds "started"
    // and a newline only if the menu entry really started the installed program.
    InstallerFixture f(true, "started > '" + ran + "'");
    // The folder name gathers white space, shell metacharacters, every quote kind, a backslash and
    // a non-ASCII letter, so the Exec line's quoting is exercised end to end.
    f.env.systemApplicationsDir = f.root + QString::fromUtf8("/Apps $x `y` \"q\" \\b 'c' ;&()#~|<>*? \u00e9");
    QVERIFY(QDir().mkpath(f.env.systemApplicationsDir));
    AppDelegate d(f.env, f.services());
    QSignalSpy finished(&d, &AppDelegate::installFinished);
    // runInstall reports later through installFinished, so the test waits on the signal rather
    // than on the call.
    d.runInstall();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished[0][0].toBool(), true);
    QCOMPARE(d.installedAppURL.value_or("none"), f.env.systemApplicationsDir + "/VOLKEN.app");

    const std::string entry = (f.env.applicationsFolder + "/dev.volken.VOLKEN.desktop").toStdString();
    const auto text = testsupport::read_file(entry);
    QVERIFY(text);
    for (const char* line : {"\nType=Application\n", "\nName=VOLKEN\n", "\nCategories=Utility;\n"})
      QVERIFY2(text->find(line) != std::string::npos, line);
    // desktop-file-validate must exit 0 and print nothing at all, so any warning fails the test.
    const auto validated = testsupport::run({"desktop-file-validate", "--no-hints", entry});
    QVERIFY2(validated.exit_code == 0 && validated.out.empty() && validated.err.empty(),
             (validated.out + validated.err).c_str());
    testsupport::RunOptions o;
    o.timeout = std::chrono::milliseconds(20000);
    // gio launch starts the entry the way GLib-based menus do, and the timeout bounds a launcher
    // that hangs.
    const auto launched = testsupport::run({"gio", "launch", entry}, o);
    QVERIFY2(launched.exit_code == 0, launched.err.c_str());
    // The check is retried for up to 10 s because the started program may write its file after gio
    // has returned.
    QTRY_COMPARE_WITH_TIMEOUT(testsupport::read_file(ran.toStdString()), std::optional<std::string>("started\n"), 10000);
    QVERIFY(f.logLines.empty());

    // Where no entry can be written the install still counts, and says so.
    f.env.applicationsFolder = f.root + "/not-a-folder/applications";
    testsupport::write_file((f.root + "/not-a-folder").toStdString(), "a file");
    AppDelegate again(f.env, f.services());
    QSignalSpy finishedAgain(&again, &AppDelegate::installFinished);
    again.runInstall();
    QVERIFY(finishedAgain.wait(10000));
    QCOMPARE(finishedAgain[0][0].toBool(), true);
    // The failure appears only as this one log line naming the folder, while installFinished still
    // reports true.
    QCOMPARE(f.logLines, std::vector<QString>{"VOLKEN: could not add VOLKEN to the application menu: cannot create " +
                                              f.env.applicationsFolder});
  }

  // runTool returns the tool's exit status, and -1 when the program cannot be started at all.
  void runToolReportsStatusOrMinusOne() {
    QCOMPARE(runTool("/bin/sh", {"-c", "exit 3"}), 3);
    QCOMPARE(runTool("/nonexistent/tool", {}), -1);
  }

  // Each row gives the unpack time and the window in ms that the signal must fall in. With 300 ms
  // of work the outcome still waits until 1800 ms. With 2600 ms of work it is already past the
  // floor and reports at once. Each row allows 600 ms of slack.
  void outcomeReachesThePageNoSoonerThan1800ms_data() {
    QTest::addColumn<int>("workMs");
    QTest::addColumn<int>("earliest");
    QTest::addColumn<int>("latest");
    QTest::newRow("quick work waits") << 300 << 1800 << 2400;
    QTest::newRow("slow work reports at once") << 2600 << 2600 << 3200;
  }
  void outcomeReachesThePageNoSoonerThan1800ms() {
    QFETCH(int, workMs);
    QFETCH(int, earliest);
    QFETCH(int, latest);
    InstallerFixture f;
    auto unpack = f.env.unpack;
    // Delays the real unpack by workMs, so the floor is measured against a known amount of work.
    f.env.unpack = [unpack, workMs](const QString& a, const QString& d) {
      std::this_thread::sleep_for(std::chrono::milliseconds(workMs));
      return unpack(a, d);
    };
    AppDelegate d(f.env, f.services());
    QSignalSpy finished(&d, &AppDelegate::installFinished);
    QElapsedTimer t;
    t.start();
    d.runInstall();
    d.runInstall();  // a second click while it runs is dropped
    QVERIFY(finished.wait(10000));
    const qint64 took = t.elapsed();
    QVERIFY2(took >= earliest && took <= latest, qPrintable(QString::number(took)));
    QCOMPARE(finished[0][0].toBool(), true);
    QCOMPARE(d.installedAppURL.value_or("none"), f.env.systemApplicationsDir + "/VOLKEN.app");
    // 2.5 s more is longer than a second run's 1.8 s floor, so a second signal would show up here.
    QVERIFY(!finished.wait(2500));  // only one install ran
  }

  void failedInstallAlertsThenKeepsTheEarlierBundle() {
    InstallerFixture f;
    AppDelegate d(f.env, f.services());
    QSignalSpy finished(&d, &AppDelegate::installFinished);
    // Preset as if an earlier install had succeeded, so the test can check that a failure leaves
    // it unchanged.
    d.installedAppURL = QStringLiteral("/earlier/VOLKEN.app");
    QFile::remove(f.env.resourcesDir + "/VOLKEN.app.zip");
    d.runInstall();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished[0][0].toBool(), false);
    // Exactly one warning reaches showWarning, with this title and this text.
    QCOMPARE(f.warnings.size(), size_t(1));
    QCOMPARE(f.warnings[0].first, QStringLiteral("Install didn't complete"));
    QCOMPARE(f.warnings[0].second,
             QStringLiteral("VOLKEN couldn't finish installing. Try again — if it keeps failing, let us know."));
    QCOMPARE(d.installedAppURL.value_or("none"), QStringLiteral("/earlier/VOLKEN.app"));
  }

  void desktopWarningIsAWarningAlert() {
    // The scripted presenter answers with OK and records each alert, so forDesktop's showWarning
    // runs without anyone at the screen.
    ScriptedAlertPresenter alerts;
    alerts.answerButton("OK");
    InstallerServices::forDesktop().showWarning("Install didn't complete", "VOLKEN couldn't finish installing.");
    QCOMPARE(alerts.shown().size(), size_t(1));
    QCOMPARE(alerts.shown()[0].style, Alert::Style::Warning);
    QCOMPARE(alerts.shown()[0].message, QString("Install didn't complete"));
    QCOMPARE(alerts.shown()[0].buttons, QStringList{"OK"});
  }

  // Only entries matching renderD* count. An empty folder, a card0 file and a missing folder all
  // give false, and renderD128 gives true.
  void gpuRenderNodeDecidesSoftwareDrawing() {
    QTemporaryDir dri;
    QVERIFY(!hasGpuRenderNode(dri.path()));
    QFile card(dri.filePath("card0"));
    QVERIFY(card.open(QIODevice::WriteOnly));
    QVERIFY(!hasGpuRenderNode(dri.path()));
    QFile node(dri.filePath("renderD128"));
    QVERIFY(node.open(QIODevice::WriteOnly));
    QVERIFY(hasGpuRenderNode(dri.path()));
    QVERIFY(!hasGpuRenderNode(dri.filePath("missing")));
  }

  // Events are applied in order: install sets installedAppURL, signin launches without activating,
  // failing makes later launches report an error, and any other word is posted as a page message.
  // The columns give the expected activate flag of each launch and the number of terminate calls.
  void theInstalledAppOpensOnce_data() {
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QList<bool>>("launches");  // activate flag of each launch
    QTest::addColumn<int>("terminations");
    QTest::newRow("proceed, proceed") << QStringList{"install", "proceed", "proceed"} << QList<bool>{true} << 0;
    QTest::newRow("proceed, close") << QStringList{"install", "proceed", "close"} << QList<bool>{true} << 1;
    QTest::newRow("close") << QStringList{"install", "close"} << QList<bool>{true} << 1;
    // After the sign-in's launch, neither proceed nor close launches again, so the single launch
    // keeps activate false.
    QTest::newRow("sign-in, proceed, close") << QStringList{"install", "signin", "proceed", "close"}
                                             << QList<bool>{false} << 1;
    // With no installed bundle, neither proceed nor signin launches anything, and close still
    // terminates.
    QTest::newRow("before install") << QStringList{"proceed", "signin", "close"} << QList<bool>{} << 1;
    QTest::newRow("proceed before, then after") << QStringList{"proceed", "install", "proceed"} << QList<bool>{true}
                                                << 0;
    // A launch that reports an error still counts as the one launch, so proceed does not try
    // again.
    QTest::newRow("failed launch is not retried") << QStringList{"failing", "install", "proceed", "close"}
                                                  << QList<bool>{true} << 1;
  }
  void theInstalledAppOpensOnce() {
    QFETCH(QStringList, events);
    QFETCH(QList<bool>, launches);
    QFETCH(int, terminations);
    InstallerFixture f;
    AppDelegate d(f.env, f.services());
    for (const QString& e : events) {
      if (e == "install") {
        d.installedAppURL = f.env.systemApplicationsDir + "/VOLKEN.app";
      } else if (e == "signin") {
        d.launchApp(false);  // what a successful sign-in does
      } else if (e == "failing") {
        f.launchError = QStringLiteral("no such file");
      } else {
        d.didReceiveScriptMessage(e, QJsonValue());
      }
    }
    // Every recorded launch must point at the installed bundle and carry the expected activate
    // flag.
    QCOMPARE(int(f.launches.size()), launches.size());
    for (int i = 0; i < launches.size(); ++i) {
      QCOMPARE(f.launches[i].activate, launches[i]);
      QCOMPARE(f.launches[i].bundle, f.env.systemApplicationsDir + "/VOLKEN.app");
    }
    QCOMPARE(f.terminations, terminations);
    // Only the failing row sets launchError, and then exactly one log line carries its text.
    if (!f.launchError.isEmpty())
      QCOMPARE(f.logLines, std::vector<QString>{"VOLKEN: could not launch installed app: no such file"});
  }
};

int main(int argc, char** argv) {
  // Shared GL contexts have to be set before QApplication exists, just as prepareWebEngine does
  // for the installer.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  AppInstallTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "tst_AppInstall.moc"
