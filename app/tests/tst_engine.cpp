#include <signal.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QtTest>

#include "AppDelegate.h"
#include "Engine.h"
#include "SystemLog.h"
#include "TestHome.h"

// Supervision of a stand-in engine inside a temporary bundle. The stand-in
// records each start (pid, arguments, HOME) and writes to both streams.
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
    Engine engine(bundle);
    QSignalSpy launched(&engine, &Engine::launched);
    QSignalSpy exited(&engine, &Engine::exited);
    QElapsedTimer clock;
    clock.start();
    QList<qint64> exitAt, launchAt;
    connect(&engine, &Engine::exited, this, [&] { exitAt << clock.elapsed(); });
    connect(&engine, &Engine::launched, this, [&] { launchAt << clock.elapsed(); });
    engine.start();
    // Three launches: two relaunches, each 3.0–3.3 s after the exit before it.
    QTRY_VERIFY_WITH_TIMEOUT(launched.count() == 3, 9000);
    for (int i = 0; i < 2; ++i) {
      const qint64 gap = launchAt[i + 1] - exitAt[i];
      QVERIFY2(gap >= 3000 && gap <= 3300, qPrintable(QString::number(gap)));
      QVERIFY(exited[i][1].toBool());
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
    Engine engine(bundle);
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
    QTest::qWait(3500);
    QCOMPARE(launched.count(), 1);
    QCOMPARE(launchLines().filter("TERM").size(), 1);
  }

  // The sign-in restart: the stopped engine's exit comes after the new
  // start and must not add a second engine.
  void signInRestartLeavesExactlyOneEngine() {
    writeHelper("trap 'sleep 0.5; exit 0' TERM\nwhile :; do sleep 0.05; done\n");
    AppDelegate app(bundle);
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
    QTest::qWait(3500);
    QCOMPARE(launched.count(), 2);
    QVERIFY(alive(second));
    engine->stop();
    QVERIFY(exited.wait(3000));
  }

  // A stop during the 3 s wait cancels the relaunch; a start launches at
  // once and the pending one does not follow.
  void stopOrStartDuringTheWait() {
    writeHelper("exit 1\n");
    Engine engine(bundle);
    QSignalSpy launched(&engine, &Engine::launched);
    QSignalSpy exited(&engine, &Engine::exited);
    engine.start();
    QVERIFY(exited.wait(2000));
    engine.stop();
    QTest::qWait(3400);
    QCOMPARE(launched.count(), 1);

    writeHelper("while :; do sleep 0.05; done\n");
    engine.start();  // Running again
    QCOMPARE(launched.count(), 2);
    engine.stop();
    QVERIFY(exited.wait(2000));
    QTest::qWait(3400);
    QCOMPARE(launched.count(), 2);
  }

  void missingHelperLogsOnceWithoutALoop() {
    QStringList lines;
    SystemLog::setObserver([&](const QString& l) { lines << l; });
    Engine engine(bundle);
    QSignalSpy launched(&engine, &Engine::launched);
    engine.start();
    QTest::qWait(3500);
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
    Engine engine(bundle);
    QSignalSpy launched(&engine, &Engine::launched);
    engine.start();
    QTest::qWait(3300);
    SystemLog::setObserver({});
    QCOMPARE(launched.count(), 0);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith("VOLKEN: failed to start engine: "), qPrintable(lines[0]));
  }

  void logFolderIsCreatedAndAnUnopenableLogIsInherited() {
    writeHelper("exit 0\n");
    QDir(home.logs()).removeRecursively();
    {
      Engine engine(bundle);
      QSignalSpy exited(&engine, &Engine::exited);
      engine.start();
      QVERIFY(exited.wait(2000));
      engine.stop();
    }
    QVERIFY(home.read(home.logs() + "/zentrakeep.log").startsWith("out "));

    // A folder in place of the log: the engine still starts.
    QFile::remove(home.logs() + "/zentrakeep.log");
    QDir().mkpath(home.logs() + "/zentrakeep.log");
    Engine engine(bundle);
    QSignalSpy launched(&engine, &Engine::launched);
    engine.start();
    QCOMPARE(launched.count(), 1);
    engine.stop();
    QDir(home.logs() + "/zentrakeep.log").removeRecursively();
  }
};

QTEST_MAIN(TestEngine)
#include "tst_engine.moc"
