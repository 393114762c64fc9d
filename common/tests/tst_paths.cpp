/*
 * Checks the folders derived from HOME and from an override variable, the mapping from an
 * executable path to its .app bundle, and the reading and writing of a bundle's Info.plist. The
 * plist cases write through Bundle::writePlist and read back through readInfo, shortVersion and
 * executablePath, including truncated files and values of the wrong kind. The last case checks,
 * through an observer hook, that each system log line carries the "VOLKEN: " prefix and stays on
 * one line.
 */
#include <QTemporaryDir>
#include <QtTest>

#include "Bundle.h"
#include "Paths.h"
#include "SystemLog.h"

// Paths, the bundle's Info.plist and the system log.
class TestPaths : public QObject {
  Q_OBJECT
 private slots:
  void foldersFollowHome() {
    QByteArray old = qgetenv("HOME");
    // The trailing slash is given on purpose: the expected paths show it does not double up.
    qputenv("HOME", "/home/ann/");
    QCOMPARE(Paths::supportFolder(), QString("/home/ann/Library/Application Support/VOLKEN"));
    QCOMPARE(Paths::supportFile("status.json"), QString("/home/ann/Library/Application Support/VOLKEN/status.json"));
    QCOMPARE(Paths::logFile("zentrakeep.log"), QString("/home/ann/Library/Logs/VOLKEN/zentrakeep.log"));
    QCOMPARE(Paths::userApplicationsFolder(), QString("/home/ann/Applications"));
    // An empty HOME falls back to the account's home folder, which must differ from the value set
    // above.
    qputenv("HOME", "");  // empty counts as unset: the account's folder
    QVERIFY(!Paths::home().isEmpty());
    QVERIFY(Paths::home() != QString("/home/ann"));
    qputenv("HOME", old);
  }

  void systemApplicationsFolderHasAnOverride() {
    qputenv("VOLKEN_SYSTEM_APPLICATIONS_DIR", "/tmp/apps");
    QCOMPARE(Paths::systemApplicationsFolder(), QString("/tmp/apps"));
    qunsetenv("VOLKEN_SYSTEM_APPLICATIONS_DIR");
  }

  void bundleForExecutable_data() {
    QTest::addColumn<QString>("exe");
    QTest::addColumn<QString>("bundle");
    QTest::newRow("app") << "/Applications/VOLKEN.app/Contents/MacOS/VOLKEN" << "/Applications/VOLKEN.app";
    QTest::newRow("spaces") << "/x/Volken Installer.app/Contents/MacOS/Volken Installer"
                            << "/x/Volken Installer.app";
    // "." and ".." are resolved before the bundle is matched.
    QTest::newRow("dots") << "/x/./VOLKEN.app/Contents/MacOS/../MacOS/VOLKEN" << "/x/VOLKEN.app";
    // In these rows, an empty result follows when the executable is not in Contents/MacOS of a
    // .app, or when its name differs from the .app folder's name.
    QTest::newRow("plain build") << "/work/build/app/VOLKEN" << "";
    QTest::newRow("other name") << "/x/Other.app/Contents/MacOS/VOLKEN" << "";
    QTest::newRow("helper") << "/x/VOLKEN.app/Contents/Helpers/zentrakeep" << "";
  }
  void bundleForExecutable() {
    QFETCH(QString, exe);
    QFETCH(QString, bundle);
    QCOMPARE(Paths::bundleForExecutable(exe), bundle);
  }

  void plistRoundTripAndShortVersion() {
    QTemporaryDir dir;
    const QString bundle = dir.filePath("VOLKEN.app");
    QVERIFY(QDir().mkpath(bundle + "/Contents"));
    // The map covers a string, a bool, an integer, a real and a nested list and map, so the round
    // trip checks each value kind.
    QVariantMap info{{"CFBundleShortVersionString", "1.2.3"},
                     {"CFBundleExecutable", "VOLKEN"},
                     {"LSUIElement", true},
                     {"Count", qint64(42)},
                     {"Ratio", 0.5},
                     {"List", QVariantList{"a", QVariantMap{{"k", "v"}}}}};
    auto w = Bundle::writePlist(Bundle::infoPlistPath(bundle), info);
    QVERIFY2(w.has_value(), qPrintable(w.error()));
    auto r = Bundle::readInfo(bundle);
    QVERIFY(r.has_value());
    QCOMPARE(*r, info);
    QCOMPARE(Bundle::shortVersion(bundle), std::optional<QString>("1.2.3"));
    QCOMPARE(Bundle::executablePath(bundle), bundle + "/Contents/MacOS/VOLKEN");
  }

  void unreadableInfoAndHostileExecutableNames() {
    QTemporaryDir dir;
    const QString bundle = dir.filePath("VOLKEN.app");
    QVERIFY(QDir().mkpath(bundle + "/Contents"));
    QVERIFY(!Bundle::readInfo(bundle).has_value());  // no file
    QFile f(Bundle::infoPlistPath(bundle));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // A truncated XML file reads as no value at all, not as a partial map.
    f.write("<?xml version=\"1.0\"?><plist><dict><key>CFBundleShortVersionString");  // cut off
    f.close();
    QVERIFY(!Bundle::readInfo(bundle).has_value());
    QCOMPARE(Bundle::shortVersion(bundle), std::nullopt);
    // Only a plain name leads to the executable; anything else falls back.
    QVERIFY(Bundle::writePlist(Bundle::infoPlistPath(bundle),
                               {{"CFBundleExecutable", "../../../bin/sh"}, {"CFBundleShortVersionString", 7.0}})
                .has_value());
    // A name with path separators is not followed; the result is the same as for
    // CFBundleExecutable "VOLKEN".
    QCOMPARE(Bundle::executablePath(bundle), bundle + "/Contents/MacOS/VOLKEN");
    // The version is stored as the real 7.0, so shortVersion gives nothing.
    QCOMPARE(Bundle::shortVersion(bundle), std::nullopt);  // not a text
  }

  void systemLogLinesCarryThePrefixAndStayOneLine() {
    QStringList lines;
    SystemLog::setObserver([&](const QString& l) { lines << l; });
    SystemLog::write("engine started (pid 42)");
    // The newline becomes a space, so the forged "VOLKEN:" stays inside the first line instead of
    // starting one of its own.
    SystemLog::write("failed\nVOLKEN: forged");
    // An empty observer stops recording, so "not seen" is missing from lines.
    SystemLog::setObserver({});
    SystemLog::write("not seen");
    QCOMPARE(lines, (QStringList{"VOLKEN: engine started (pid 42)", "VOLKEN: failed VOLKEN: forged"}));
  }
};

QTEST_MAIN(TestPaths)
#include "tst_paths.moc"
