#include <signal.h>
#include <sys/stat.h>

#include <QtTest>

#include "AppDelegate.h"
#include "Engine.h"
#include "SystemLog.h"
#include "TestHome.h"
#include "UpdateClock.h"

// Supervision of a stand-in engine inside a temporary bundle. The stand-in
// records each start (pid, arguments, HOME) and writes to both streams. The
// relaunch waits run on a hand-driven clock; the stand-ins' own exits are
// real.
class TestEngine : public QObject {
  Q_OBJECT
  TestHome home;
  QTemporaryDir bundleDir;
  QString bundle;

  QString helper() const { return bundle + "/Contents/Helpers/zentrakeep"; }
  QString launches() const { return home.path() + "/launches"; }

  void writeHelper(const QByteArray& body) {
    home.write(helper(), "#!/bin/sh\necho \"$$ $# $1 $HOME\" >> '" + launches().toUtf8() +
                             "'\necho \"out $$\"\necho \"err $$\" >&2\n" + body);
    QFile::setPermissions(helper(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QStringList launchLines() const {
    return QString::fromUtf8(home.read(launches())).split('\n', Qt::SkipEmptyParts);
  }
  static bool alive(qint64 pid) { return ::kill(pid_t(pid), 0) == 0; }

 private slots:
  void initTestCase() { bundle = bundleDir.filePath("VOLKEN.app"); }
  void init() {
    QFile::remove(launches());
    QFile::remove(helper());
  }

  void unrequestedExitsRelaunchAfterThreeSeconds() {
    writeHelper("sleep 0.2\nexit 0\n");
    QDir().mkpath(home.logs());
    home.write(home.logs() + "/zentrakeep.log", "earlier run\n");
    ManualUpdateClock clock;
    Engine engine(bundle, nullptr, &clock);
    QSignalSpy launched(&engine, &Engine::launched);
    QSignalSpy exited(&engine, &Engine::exited);
    engine.start();
    // Three launches: two relaunches, each 3 s after the exit before it.
    for (int i = 1; i <= 2; ++i) {
      QTRY_COMPARE_WITH_TIMEOUT(exited.count(), i, 5000);
      QVERIFY(exited[i - 1][1].toBool());
      clock.advance(2.999);
      QCOMPARE(launched.count(), i);
      clock.advance(0.001);
      QCOMPARE(launched.count(), i + 1);
    }
    // The third start has only just been spawned: wait for its output.
    QTRY_VERIFY_WITH_TIMEOUT(launchLines().size() >= 3, 3000);
    const QString logPath = home.logs() + "/zentrakeep.log";
    const QString third = launched[2][0].toString();
    QTRY_VERIFY_WITH_TIMEOUT(home.read(logPath).contains(("err " + third + "\n").toUtf8()), 3000);
    engine.stop();

    const QStringList lines = launchLines();
    QCOMPARE(lines[0].section(' ', 1), QString("1 oauth ") + home.path());
    const QString log = QString::fromUtf8(home.read(logPath));
    QVERIFY(log.startsWith("earlier run\n"));
    for (int i = 0; i < 3; ++i) {
      const QString pid = launched[i][0].toString();
      QVERIFY2(log.contains("out " + pid + "\n") && log.contains("err " + pid + "\n"), qPrintable(log));
    }
  }

  void stopSendsSigtermOnceAndNothingRestarts() {
    writeHelper("trap 'echo TERM >> \"" + launches().toUtf8() + "\"; exit 0' TERM\nwhile :; do sleep 0.05; done\n");
    ManualUpdateClock clock;
    Engine engine(bundle, nullptr, &clock);
    QSignalSpy launched(&engine, &Engine::launched);
    QSignalSpy exited(&engine, &Engine::exited);
    engine.start();
    QCOMPARE(launched.count(), 1);
    const qint64 pid = launched[0][0].toLongLong();
    QTRY_VERIFY_WITH_TIMEOUT(launchLines().size() == 1, 3000);  // the trap is set
    engine.stop();
    QVERIFY(!engine.process());
    QVERIFY(exited.wait(3000));
    QCOMPARE(exited[0][0].toLongLong(), pid);
    QCOMPARE(exited[0][1].toBool(), false);
    clock.advance(3.5);
    QCOMPARE(launched.count(), 1);
    QCOMPARE(launchLines().filter("TERM").size(), 1);
  }

  // The sign-in restart: the stopped engine's exit comes after the new
  // start and must not add a second engine.
  void signInRestartLeavesExactlyOneEngine() {
    writeHelper("trap 'sleep 0.5; exit 0' TERM\nwhile :; do sleep 0.05; done\n");
    ManualUpdateClock clock;
    AppDelegate app(bundle, nullptr, &clock);
    Engine* engine = app.engine();
    QSignalSpy launched(engine, &Engine::launched);
    QSignalSpy exited(engine, &Engine::exited);
    engine->start();
    QTRY_VERIFY_WITH_TIMEOUT(launchLines().size() == 1, 3000);
    const qint64 first = launched[0][0].toLongLong();

    app.signInRestart(false);  // a cancelled sign-in leaves the engine alone
    QCOMPARE(launched.count(), 1);
    QVERIFY(alive(first));

    app.signInRestart(true);
    QCOMPARE(launched.count(), 2);
    const qint64 second = launched[1][0].toLongLong();
    QCOMPARE(engine->process(), std::optional<pid_t>(pid_t(second)));
    QVERIFY(exited.wait(3000));
    QCOMPARE(exited[0][0].toLongLong(), first);
    QCOMPARE(exited[0][1].toBool(), false);
    clock.advance(3.5);
    QCOMPARE(launched.count(), 2);
    QVERIFY(alive(second));
    engine->stop();
    QVERIFY(exited.wait(3000));
  }

  // A stop during the 3 s wait cancels the relaunch; a start launches at
  // once and the pending one does not follow.
  void stopOrStartDuringTheWait() {
    writeHelper("exit 1\n");
    ManualUpdateClock clock;
    Engine engine(bundle, nullptr, &clock);
    QSignalSpy launched(&engine, &Engine::launched);
    QSignalSpy exited(&engine, &Engine::exited);
    engine.start();
    QVERIFY(exited.wait(2000));
    QVERIFY(exited[0][1].toBool());  // the relaunch waits
    clock.advance(1.0);
    engine.stop();
    clock.advance(3.4);
    QCOMPARE(launched.count(), 1);

    engine.start();  // exits at once again: a relaunch waits
    QCOMPARE(launched.count(), 2);
    QVERIFY(exited.wait(2000));
    QVERIFY(exited[1][1].toBool());
    clock.advance(1.0);
    writeHelper("while :; do sleep 0.05; done\n");
    engine.start();  // Running again, at once
    QCOMPARE(launched.count(), 3);
    clock.advance(3.4);
    QCOMPARE(launched.count(), 3);
    engine.stop();
    QVERIFY(exited.wait(2000));
    clock.advance(3.4);
    QCOMPARE(launched.count(), 3);
  }

  void missingHelperLogsOnceWithoutALoop() {
    QStringList lines;
    SystemLog::setObserver([&](const QString& l) { lines << l; });
    ManualUpdateClock clock;
    Engine engine(bundle, nullptr, &clock);
    QSignalSpy launched(&engine, &Engine::launched);
    engine.start();
    clock.advance(3.5);
    QTest::qWait(50);  // nor anything on the event loop
    SystemLog::setObserver({});
    QCOMPARE(launched.count(), 0);
    QCOMPARE(lines, QStringList{"VOLKEN: engine helper missing at " + helper()});

    // Present but not executable counts as missing too.
    home.write(helper(), "#!/bin/sh\n");
    QFile::setPermissions(helper(), QFile::ReadOwner | QFile::WriteOwner);
    lines.clear();
    SystemLog::setObserver([&](const QString& l) { lines << l; });
    engine.start();
    SystemLog::setObserver({});
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines[0].startsWith("VOLKEN: engine helper missing at "));
  }

  void engineThatCannotRunLogsAndDoesNotRetry() {
    home.write(helper(), "#!/nonexistent/interpreter\n");
    QFile::setPermissions(helper(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QStringList lines;
    SystemLog::setObserver([&](const QString& l) { lines << l; });
    ManualUpdateClock clock;
    Engine engine(bundle, nullptr, &clock);
    QSignalSpy launched(&engine, &Engine::launched);
    engine.start();
    clock.advance(3.3);
    QTest::qWait(50);  // nor anything on the event loop
    SystemLog::setObserver({});
    QCOMPARE(launched.count(), 0);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith("VOLKEN: failed to start engine: "), qPrintable(lines[0]));
  }

  void logFolderIsCreatedAndAnUnopenableLogIsInherited() {
    writeHelper("exit 0\n");
    QDir(home.logs()).removeRecursively();
    ManualUpdateClock clock;
    {
      Engine engine(bundle, nullptr, &clock);
      QSignalSpy exited(&engine, &Engine::exited);
      engine.start();
      QVERIFY(exited.wait(2000));
      engine.stop();
    }
    QVERIFY(home.read(home.logs() + "/zentrakeep.log").startsWith("out "));

    // A folder in place of the log: the engine still starts.
    QFile::remove(home.logs() + "/zentrakeep.log");
    QDir().mkpath(home.logs() + "/zentrakeep.log");
    Engine engine(bundle, nullptr, &clock);
    QSignalSpy launched(&engine, &Engine::launched);
    engine.start();
    QCOMPARE(launched.count(), 1);
    engine.stop();
    QDir(home.logs() + "/zentrakeep.log").removeRecursively();
  }
};

QTEST_MAIN(TestEngine)
#include "tst_engine.moc"
