// The updater against servers that stall or trickle: every request ends on
// its idle time-out or the check's deadline, a dead download fails with its
// failure text, keeps nothing and frees the checks again; partial images an
// earlier run left are gone after a start. The updater's waits run at
// VOLKEN_UPDATE_TIME_SCALE = 0.05 unless the environment sets another scale
// (1 runs them at full length): the 60 s idle time-out and deadline take
// 3 s, a byte every 20 s comes every 1 s, and "within 90 s" is 4.5 s.
#include <QAction>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QMenu>

#include <chrono>
#include <limits>

#include "AppDelegate.h"
#include "GaugeFirmwareUpdate.h"
#include "ManifestCheck.h"
#include "StallServer.h"
#include "TestHome.h"
#include "UpdateDownload.h"
#include "update_fixture.h"

using State = UpdateController::State;
using Manifest = UpdateController::Manifest;
using namespace fixture;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

const double kScale = qEnvironmentVariableIsSet("VOLKEN_UPDATE_TIME_SCALE") ? updatedownload::timeScale() : 0.05;
qint64 ms(double seconds) { return static_cast<qint64>(seconds * 1000.0 * kScale); }

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

QByteArray manifestBody(const QString& app, const QString& firmware, const QString& firmwareUrl,
                        const QString& md5 = QString(32, '0')) {
  Manifest m;
  m.app = {app, QStringLiteral("http://127.0.0.1:1/app.zip")};  // "0": no newer app, for any version
  m.firmware = {firmware, firmwareUrl, md5};
  return m.encode();
}

QStringList entries(const fs::path& folder) {
  QStringList names;
  for (const auto& e : fs::directory_iterator(folder)) names << QString::fromStdString(e.path().filename().string());
  names.sort();
  return names;
}

QAction* item(QMenu* menu, const QString& label) {
  if (!menu) return nullptr;
  for (QAction* a : menu->actions())
    if (a->text() == label) return a;
  return nullptr;
}

}  // namespace

class TestUpdateTimeouts : public QObject {
  Q_OBJECT
  TestHome home;  // the app-level cases run in it
  StallServer srv;
  const QByteArray image = QByteArray("VOLK");

 private slots:
  void initTestCase() {
    qputenv("VOLKEN_UPDATE_TIME_SCALE", QByteArray::number(kScale));
    QCOMPARE(updatedownload::scaled(updatedownload::kIdleTimeout), milliseconds(ms(60)));
    QCOMPARE(updatedownload::scaled(ManifestCheck::kManifestDeadline), milliseconds(ms(60)));
    // Two bytes of the five million announced, then silence.
    srv.route("/stall", {StallServer::Mode::stall, "PK", 5000000, 0});
    srv.route("/trickle-manifest", {StallServer::Mode::trickle, QByteArray(200, ' ') + "{}", -1,
                                    static_cast<int>(ms(20))});
    // An image whose bytes arrive further apart in total than one idle
    // time-out, each well within it.
    srv.route("/slow-image", {StallServer::Mode::trickle, image, -1, static_cast<int>(ms(60) * 2 / 5)});
    // A byte every 20 s, never idle, 200 bytes: 4000 s in all.
    srv.route("/trickle-file", {StallServer::Mode::trickle, QByteArray(200, 'x'), -1, static_cast<int>(ms(20))});
    // With a bound of 32 KiB a download into a file has 60 s + 1 s in all,
    // and the largest bound cannot overflow the deadline.
    QCOMPARE(updatedownload::scaled(updatedownload::fileDeadline(32 * 1024)), milliseconds(ms(61)));
    QVERIFY(updatedownload::fileDeadline(std::numeric_limits<qint64>::max()) > updatedownload::kIdleTimeout);
    srv.route("/updates/update.json",
              {StallServer::Mode::full, manifestBody("0", "9.9.9", srv.url("/stall")), -1, 0});
  }

  // A stalled archive or image ends on the idle time-out with the download's
  // failure text on the card, leaves no partial file, and a forced check
  // reaches the server again.
  void stalledDownloadFailsAndFreesTheCheck_data() {
    QTest::addColumn<bool>("archive");
    QTest::addColumn<QString>("reason");
    QTest::newRow("app archive") << true << "download error";
    QTest::newRow("gauge image") << false << "firmware download error";
  }
  void stalledDownloadFailsAndFreesTheCheck() {
    QFETCH(bool, archive);
    QFETCH(QString, reason);
    Updater u("1.2", [&](UpdateController::Options& o) { o.manifestURL = QUrl(srv.url("/updates/update.json")); });
    Manifest m;
    m.app = {"9.9.9", srv.url("/stall")};
    m.firmware = {"9.9.9", srv.url("/stall"), QString(32, '0')};
    const int stallsBefore = srv.requests("/stall");

    QElapsedTimer took;
    took.start();
    if (archive) u.c->updateApp(m);
    else u.c->stageFirmware(m);
    QCOMPARE(u.c->displayedText(), archive ? text("Downloading VOLKEN 9.9.9…")
                                           : text("Updating your gauge to 9.9.9 — keep it powered on"));
    // While the download hangs, checks wait for it.
    QTRY_COMPARE_WITH_TIMEOUT(srv.requests("/stall"), stallsBefore + 1, 5000);
    QSignalSpy requested(u.c.get(), &UpdateController::manifestRequested);
    u.c->checkIfDue(QStringLiteral("1.0"), true);
    QCOMPARE(requested.count(), 0);

    QTRY_VERIFY_WITH_TIMEOUT(u.c->state().kind == State::Kind::failed, ms(90) + 5000);
    const qint64 elapsed = took.elapsed();
    qInfo("%s: failed after %lld ms", qPrintable(reason), elapsed);
    // Qt's idle timer is a coarse one, which may fire up to 5 % early.
    QVERIFY2(elapsed >= ms(60) * 9 / 10 && elapsed <= ms(90), qPrintable(QString::number(elapsed)));
    QCOMPARE(u.c->state().text, reason);
    u.clock.advance(3.05);
    QCOMPARE(u.c->displayedText(), "Update failed — " + reason + text(". Nothing was changed; try again anytime."));
    // Nothing of the download stays, and the server saw the connection go.
    QCOMPARE(entries(u.support), QStringList());
    QCOMPARE(entries(u.dir / "tmp"), QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(srv.openConnections(), 0, 2000);

    // "Check for Updates…" works again and finds the offer.
    const int checksBefore = srv.requests("/updates/update.json");
    QSignalSpy handled(u.c.get(), &UpdateController::manifestHandled);
    u.c->checkIfDue(QStringLiteral("1.0"), true);
    QVERIFY(handled.wait(5000));
    QCOMPARE(srv.requests("/updates/update.json"), checksBefore + 1);
    QCOMPARE(u.c->menuLine(), std::optional<QString>(text("Gauge update available — firmware 9.9.9")));
  }

  // An archive or image that trickles a byte at a time, never idle, ends on
  // the download's overall deadline (the idle time-out plus the bound at the
  // slowest rate kept) with the failure text, keeps nothing, and "Check for
  // Updates…" reaches the server again.
  void tricklingDownloadEndsOnItsDeadline_data() {
    QTest::addColumn<bool>("archive");
    QTest::addColumn<QString>("reason");
    QTest::newRow("app archive") << true << "download error";
    QTest::newRow("gauge image") << false << "firmware download error";
  }
  void tricklingDownloadEndsOnItsDeadline() {
    QFETCH(bool, archive);
    QFETCH(QString, reason);
    Updater u("1.2", [&](UpdateController::Options& o) {
      o.manifestURL = QUrl(srv.url("/updates/update.json"));
      o.maxAppArchiveBytes = o.maxFirmwareBytes = 32 * 1024;
    });
    Manifest m;
    m.app = {"9.9.9", srv.url("/trickle-file")};
    m.firmware = {"9.9.9", srv.url("/trickle-file"), QString(32, '0')};
    QElapsedTimer took;
    took.start();
    if (archive) u.c->updateApp(m);
    else u.c->stageFirmware(m);
    QTRY_VERIFY_WITH_TIMEOUT(u.c->state().kind == State::Kind::failed, ms(61) + 5000);
    const qint64 elapsed = took.elapsed();
    qInfo("trickled %s failed after %lld ms", qPrintable(reason), elapsed);
    QVERIFY2(elapsed >= ms(61) * 9 / 10 && elapsed <= ms(61) + 2000, qPrintable(QString::number(elapsed)));
    QCOMPARE(u.c->state().text, reason);
    QCOMPARE(entries(u.support), QStringList());
    QCOMPARE(entries(u.dir / "tmp"), QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(srv.openConnections(), 0, 2000);

    const int checksBefore = srv.requests("/updates/update.json");
    QSignalSpy handled(u.c.get(), &UpdateController::manifestHandled);
    u.c->checkIfDue(QStringLiteral("1.0"), true);
    QVERIFY(handled.wait(5000));
    QCOMPARE(srv.requests("/updates/update.json"), checksBefore + 1);
  }

  // The idle time-out restarts with every byte: an image slower in total than
  // one time-out but never idle that long arrives whole.
  void idleTimeOutCountsFromTheLastByte() {
    Updater u;
    Manifest m;
    m.app = {"1.2", "http://127.0.0.1:1/app.zip"};
    m.firmware = {"2.1", srv.url("/slow-image"), QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex()};
    QElapsedTimer took;
    took.start();
    u.c->stageFirmware(m);
    QTRY_VERIFY_WITH_TIMEOUT(u.c->state().kind == State::Kind::failed || u.defs.contains("update.pendingFirmware"),
                             ms(300));
    QVERIFY2(took.elapsed() > ms(60), qPrintable(QString::number(took.elapsed())));
    QCOMPARE(u.c->state().kind, State::Kind::updatingFirmware);
    QCOMPARE(testsupport::read_file(u.support / "firmware-2.1.bin"), std::optional(image.toStdString()));
  }

  // A manifest server that trickles a byte every 20 s: each check ends
  // within its deadline, keeps the state, and every later forced check
  // reaches the server instead of queueing behind the open connections.
  void tricklingManifestCheckEnds() {
    Updater u("1.2", [&](UpdateController::Options& o) { o.manifestURL = QUrl(srv.url("/trickle-manifest")); });
    u.c->setState(State::failed("unzip failed"));
    const int changes = u.changes;
    QSignalSpy handled(u.c.get(), &UpdateController::manifestHandled);
    QElapsedTimer took;
    took.start();
    u.c->checkIfDue(std::nullopt, true);
    QVERIFY(handled.wait(static_cast<int>(ms(90) + 5000)));
    qInfo("trickled check ended after %lld ms", took.elapsed());
    QVERIFY2(took.elapsed() <= ms(90), qPrintable(QString::number(took.elapsed())));
    QCOMPARE(u.changes, changes);
    QCOMPARE(u.c->state().kind, State::Kind::failed);

    // Twenty forced checks in quick succession: all of them reach the server
    // well before any deadline could free a connection, one connection stays
    // open, and the last check ends within its deadline.
    const int before = srv.requests("/trickle-manifest");
    for (int i = 0; i < 20; ++i) {
      u.c->checkIfDue(std::nullopt, true);
      QTest::qWait(20);
    }
    QTRY_COMPARE_WITH_TIMEOUT(srv.requests("/trickle-manifest"), before + 20, static_cast<int>(ms(60) / 3));
    QTRY_VERIFY_WITH_TIMEOUT(srv.openConnections() <= 1, 2000);  // the newest alone
    handled.clear();
    took.restart();
    QVERIFY(handled.wait(static_cast<int>(ms(90) + 5000)));
    QVERIFY2(took.elapsed() <= ms(90), qPrintable(QString::number(took.elapsed())));
    QCOMPARE(handled.count(), 1);  // the superseded checks end without a word
    QTRY_COMPARE_WITH_TIMEOUT(srv.openConnections(), 0, 2000);
  }

  // Partial images of an earlier run go at start; nothing else does, and no
  // link is followed.
  void leftoverDownloadsAreRemoved() {
    testsupport::TempDir dir;
    const fs::path support = dir / "support";
    fs::create_directories(support / ".firmware-folder.download");
    testsupport::write_file(support / ".firmware-folder.download/inside", "x");
    testsupport::write_file(support / ".firmware-0b8f2c1e-3d4a-4f5b-9c6d-7e8f90a1b2c3.download", std::string(4096, 'a'));
    testsupport::write_file(support / ".firmware-x.download", "");
    testsupport::write_file(dir / "outside.download", "keep");
    fs::create_symlink(dir / "outside.download", support / ".firmware-link.download");
    for (const char* keep : {"firmware-2.1.bin", ".firmware-x.download.part", "x.firmware-1.download",
                             ".firmware-.download", "ota-request", "update-manifest.json"}) {
      testsupport::write_file(support / keep, "keep");
    }

    QCOMPARE(GaugeFirmwareUpdate::removeLeftoverDownloads(fixture::q(support)), 2);
    QCOMPARE(entries(support), QStringList({".firmware-.download", ".firmware-folder.download",
                                            ".firmware-link.download", ".firmware-x.download.part", "firmware-2.1.bin",
                                            "ota-request", "update-manifest.json", "x.firmware-1.download"}));
    QCOMPARE(testsupport::read_file(dir / "outside.download"), std::optional<std::string>("keep"));
    QCOMPARE(testsupport::read_file(support / ".firmware-folder.download/inside"), std::optional<std::string>("x"));
    QCOMPARE(GaugeFirmwareUpdate::removeLeftoverDownloads(fixture::q(dir / "missing")), 0);
  }

  // The app as a user runs it: a start removes a planted partial image; the
  // menu's offer starts a download that stalls; the card tells the failure
  // and "Check for Updates…" reaches the server again.
  void stalledImageFromTheMenu() {
    qputenv("VOLKEN_UPDATE_URL", srv.base().toUtf8());
    home.write(home.supportFile("status.json"), QByteArray::fromStdString(statusFixture().dump()));
    const QString planted = home.supportFile(".firmware-5f1d1a52-killed.download");
    home.write(planted, QByteArray(1 << 16, 'x'));

    AppDelegate app;
    app.applicationDidFinishLaunching({QStringLiteral("VOLKEN")});
    QVERIFY(!QFile::exists(planted));
    QStringList shown;
    connect(&app.updates()->card(), &StatusCardQueue::shown, this, [&](const QString& t) {
      if (shown.isEmpty() || shown.back() != t) shown << t;
    });

    const QString offer = text("Gauge update available — firmware 9.9.9");
    QTRY_VERIFY_WITH_TIMEOUT(item(app.menu(), offer), 5000);  // the first refresh checks
    const int stallsBefore = srv.requests("/stall");
    QElapsedTimer took;
    took.start();
    item(app.menu(), offer)->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(srv.requests("/stall"), stallsBefore + 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(item(app.menu(), text("Updating gauge to 9.9.9…")), 5000);
    const int checksBefore = srv.requests("/updates/update.json");
    item(app.menu(), text("Check for Updates…"))->trigger();  // waits for the running update
    QCOMPARE(srv.requests("/updates/update.json"), checksBefore);

    const QString failure = text("Update failed — firmware download error. Nothing was changed; try again anytime.");
    QTRY_VERIFY2_WITH_TIMEOUT(shown.contains(failure), qPrintable(shown.join('\n')), ms(90) + 8000);
    // The failure is decided on the idle time-out; the card shows it after
    // the first message's hold.
    QCOMPARE(app.updates()->state().text, QString("firmware download error"));
    QVERIFY2(took.elapsed() <= ms(90) + 3500, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(shown.front(), text("Updating your gauge to 9.9.9 — keep it powered on"));
    QVERIFY(entries(fs::path(home.support().toStdString())).filter(".download").isEmpty());

    item(app.menu(), text("Check for Updates…"))->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(srv.requests("/updates/update.json"), checksBefore + 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(item(app.menu(), offer), 5000);
    app.applicationWillTerminate();
  }
};

QTEST_MAIN(TestUpdateTimeouts)
#include "tst_update_timeouts.moc"
