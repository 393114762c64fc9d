/*
 * Qt Test cases for the typed defaults, each on its own temporary INI file: values written and
 * synced survive into a new instance, values of one type read as absent through the other readers,
 * and hand-written text counts as a Boolean only when it is exactly true or false.
 */
#include <QTemporaryDir>
#include <QtTest>

#include "platform/defaults.h"

class TestDefaults : public QObject {
  Q_OBJECT
 private slots:
  void valuesSurviveANewInstance() {
    QTemporaryDir dir;
    const QString path = dir.filePath("VOLKEN.conf");
    {
      defaults::Defaults d(path);
      d.setBool("loginItem.userDisabled", true);
      d.setBool("audio.confirmationSounds", false);
      d.setDouble("update.attemptAt", 1765843200.25);
      d.setString("update.pendingFirmware", "1.4.0");
      // Syncing before the instance is destroyed puts the values in the file, so the second
      // instance reads them from disk as text.
      d.sync();
    }
    defaults::Defaults d(path);
    QCOMPARE(d.boolValue("loginItem.userDisabled"), std::optional<bool>(true));
    QCOMPARE(d.boolValue("audio.confirmationSounds"), std::optional<bool>(false));
    QCOMPARE(d.doubleValue("update.attemptAt"), std::optional<double>(1765843200.25));
    QCOMPARE(d.stringValue("update.pendingFirmware"), std::optional<QString>("1.4.0"));
    d.remove("update.pendingFirmware");
    QVERIFY(!d.contains("update.pendingFirmware"));
  }

  // A value of another type reads as absent, whatever its text looks like.
  void valuesOfAnotherTypeReadAsAbsent() {
    QTemporaryDir dir;
    defaults::Defaults d(dir.filePath("VOLKEN.conf"));
    d.setString("a", "true");
    // Stored as "d:1", which lacks both the Boolean words and the "s:" prefix, so the Boolean and
    // text readers below give nothing.
    d.setDouble("b", 1);
    d.setBool("c", true);
    QCOMPARE(d.boolValue("a"), std::nullopt);
    QCOMPARE(d.boolValue("b"), std::nullopt);
    QCOMPARE(d.doubleValue("a"), std::nullopt);
    QCOMPARE(d.stringValue("c"), std::nullopt);
    QCOMPARE(d.stringValue("b"), std::nullopt);
    QCOMPARE(d.boolValue("missing"), std::nullopt);
  }

  // A hand-edited file: only the exact Boolean words count.
  void handWrittenValues() {
    QTemporaryDir dir;
    const QString path = dir.filePath("VOLKEN.conf");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The "yes" line fails because boolValue takes only the exact words, and the "false" line has
    // no "s:" prefix, which boolValue never needs.
    f.write("[General]\naudio.confirmationSounds=yes\nloginItem.userDisabled=false\n");
    f.close();
    defaults::Defaults d(path);
    QCOMPARE(d.boolValue("audio.confirmationSounds"), std::nullopt);
    QCOMPARE(d.boolValue("loginItem.userDisabled"), std::optional<bool>(false));
  }
};

QTEST_GUILESS_MAIN(TestDefaults)
#include "tst_defaults.moc"
