#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QtTest>

#include <stdexcept>

#include "CrashLog.h"
#include "LoginItem.h"
#include "Paths.h"
#include "SystemLog.h"
#include "TestHome.h"
#include "VolkenIcon.h"

// The login item, the status-bar glyph and the crash log.
class TestLoginIconCrash : public QObject {
  Q_OBJECT
  TestHome home;

  QString entry() const { return home.path() + "/.config/autostart/VOLKEN.desktop"; }

 private slots:
  void init() {
    QFile::remove(entry());
    home.clearDefaults();
  }

  void firstLaunchRegistersAndStartsThisExecutable() {
    LoginItem::registerAtLaunch();
    QCOMPARE(LoginItem::status(), login_item::Status::Enabled);
    QVERIFY(home.read(entry()).contains("Exec=\"" + Paths::executablePath().toUtf8() + "\"\n"));
  }

  void turningItOffIsRemembered() {
    LoginItem::registerAtLaunch();
    LoginItem::toggle();  // the user turns it off
    QCOMPARE(LoginItem::status(), login_item::Status::NotRegistered);
    QVERIFY(LoginItem::userDisabled());
    LoginItem::registerAtLaunch();  // a later launch
    QCOMPARE(LoginItem::status(), login_item::Status::NotRegistered);
    LoginItem::toggle();  // on again from the menu
    QCOMPARE(LoginItem::status(), login_item::Status::Enabled);
    QVERIFY(!LoginItem::userDisabled());
    QCOMPARE(defaults::standard().boolValue("loginItem.userDisabled"), std::optional<bool>(false));
  }

  void failureLogsOneLineAndStillRecordsTheWish() {
    QStringList lines;
    SystemLog::setObserver([&](const QString& l) { lines << l; });
    QDir(home.path() + "/.config/autostart").removeRecursively();
    home.write(home.path() + "/.config/autostart", "not a folder");
    QVERIFY(!LoginItem::setEnabled(true));
    LoginItem::toggle();
    SystemLog::setObserver({});
    QFile::remove(home.path() + "/.config/autostart");
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].startsWith("VOLKEN: login item toggle failed: "));
    QCOMPARE(defaults::standard().boolValue("loginItem.userDisabled"), std::optional<bool>(false));
    QVERIFY(LoginItem::setEnabled(false));  // nothing to remove is success
  }

  void fontChain_data() {
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QString>("family");
    const QString system = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    QTest::newRow("Didot") << QStringList{"Didot", "Times"} << "Didot";
    QTest::newRow("Times") << QStringList{"Times", "Arial"} << "Times";
    QTest::newRow("neither") << QStringList{"Arial"} << system;
  }
  void fontChain() {
    QFETCH(QStringList, installed);
    QFETCH(QString, family);
    QFont f = VolkenIcon::letterFont([&](const QString& fam) { return installed.contains(fam); });
    QCOMPARE(f.family(), family);
    QVERIFY(f.bold());
    QCOMPARE(f.pointSizeF(), 11.0);
  }

  // Through the real font database: on this system's fonts the chain lands
  // where the database says it should.
  void fontChainOnThisSystem() {
    const QStringList families = QFontDatabase::families();
    QFont f = VolkenIcon::letterFont();
    if (families.contains("Didot")) QCOMPARE(f.family(), QString("Didot"));
    else if (families.contains("Times")) QCOMPARE(f.family(), QString("Times"));
    else QCOMPARE(f.family(), QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
  }

  void glyphPixels() {
    const QColor ink(10, 20, 30);
    QImage img = VolkenIcon::render(2.0, ink, VolkenIcon::letterFont());
    QCOMPARE(img.size(), QSize(36, 36));
    auto inked = [&](int x, int y) { return qAlpha(img.pixel(x, y)) > 128; };
    // The frame: on the inset line (1 pt = 2 px from the edge), mid-side.
    QVERIFY(inked(2, 18) && inked(33, 18) && inked(18, 2) && inked(18, 33));
    // Outside the frame and the corners stay clear.
    QVERIFY(!inked(0, 18) && !inked(0, 0) && !inked(35, 35));
    // The letter is drawn in the given colour inside the frame, centred.
    int minX = 36, maxX = -1, minY = 36, maxY = -1;
    for (int y = 6; y < 30; ++y)
      for (int x = 6; x < 30; ++x)
        if (inked(x, y)) {
          minX = std::min(minX, x);
          maxX = std::max(maxX, x);
          minY = std::min(minY, y);
          maxY = std::max(maxY, y);
          if (qAlpha(img.pixel(x, y)) == 255) QCOMPARE(QColor(img.pixel(x, y)).rgb() & 0xffffff, ink.rgb() & 0xffffff);
        }
    QVERIFY(maxX > minX && maxY > minY);
    QVERIFY2(std::abs((minX + maxX) / 2.0 - 18) <= 2.0, qPrintable(QString("%1..%2").arg(minX).arg(maxX)));
    // Vertically the letter's bounds start at mid-y - cap height / 2 +
    // descender / 2 (from the bottom): its middle sits half the descent above
    // the frame's middle.
    QFont f = VolkenIcon::letterFont();
    f.setPixelSize(11);
    const double wantMid = 2 * (9 - QFontMetricsF(f).descent() / 2);
    QVERIFY2(std::abs((minY + maxY) / 2.0 - wantMid) <= 1.5,
             qPrintable(QString("%1..%2 want %3").arg(minY).arg(maxY).arg(wantMid)));

    QIcon icon = VolkenIcon::statusBarImage(ink);
    QCOMPARE(icon.availableSizes(), (QList<QSize>{QSize(18, 18), QSize(36, 36)}));
  }

  // The symbolic icon panels load by name: written once, mended when it was
  // changed, and nothing but a false result when a folder is in its way.
  void symbolicIconInstall() {
    QTemporaryDir data;
    const QString path = data.path() + "/icons/hicolor/symbolic/apps/volken-symbolic.svg";
    const QByteArray svg = VolkenIcon::symbolicSvg(VolkenIcon::letterFont());
    QVERIFY(svg.startsWith("<svg") && svg.contains("fill=\"#bebebe\"") && svg.contains(" d=\"M"));
    QVERIFY(VolkenIcon::installSymbolicIcon(data.path()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), svg);
    f.close();
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("<svg/>");
    f.close();
    QVERIFY(VolkenIcon::installSymbolicIcon(data.path()));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), svg);
    f.close();

    QTemporaryDir blocked;
    QVERIFY(QDir().mkpath(blocked.path() + "/icons/hicolor/symbolic/apps/volken-symbolic.svg"));
    QVERIFY(!VolkenIcon::installSymbolicIcon(blocked.path()));

    // The tray icon carries that name and the two panel pixmaps.
    const QIcon tray = VolkenIcon::trayIcon();
    QCOMPARE(tray.name(), QString("volken-symbolic"));
    QCOMPARE(tray.availableSizes(), (QList<QSize>{QSize(18, 18), QSize(36, 36)}));
  }

  void crashEntryFormat() {
    const std::string e = CrashLog::entry(1765839706, "std::runtime_error", "boom", {"frame one", "frame two"});
    QCOMPARE(QString::fromStdString(e),
             QString("[2025-12-15 23:01:46 +0000] UNCAUGHT std::runtime_error: boom\nframe one\nframe two\n\n"));
    QCOMPARE(QString::fromStdString(CrashLog::entry(0, "E", "", {})), QString("[1970-01-01 00:00:00 +0000] UNCAUGHT E: \n\n\n"));
  }

  // A child process dies of an uncaught exception: one entry each time,
  // earlier entries kept, the folder created when missing.
  void uncaughtExceptionAppendsOneEntry() {
    const QString path = home.path() + "/crashes/Logs/app-crash.log";
    for (int run = 0; run < 2; ++run) {
      // A process of its own: this test program started with --throw-uncaught.
      QProcess child;
      child.start(QCoreApplication::applicationFilePath(), {"--throw-uncaught", path});
      QVERIFY(child.waitForFinished(10000));
      QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    }
    const QString log = QString::fromUtf8(home.read(path));
    static const QRegularExpression head(
        "^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\+0000\\] UNCAUGHT std::runtime_error: the unit went away\\n");
    const QStringList entries = log.split("\n\n", Qt::SkipEmptyParts);
    QCOMPARE(entries.size(), 2);
    for (const QString& e : entries) {
      QVERIFY2(head.match(e).hasMatch(), qPrintable(e.left(200)));
      QVERIFY(e.count('\n') >= 2);  // call-stack lines follow
    }
    QVERIFY(log.endsWith("\n\n"));
  }
};

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--throw-uncaught") {
    CrashLog::install(argv[2]);
    throw std::runtime_error("the unit went away");
  }
  QApplication app(argc, argv);
  TestLoginIconCrash test;
  return QTest::qExec(&test, argc, argv);
}
#include "tst_login_icon_crash.moc"
