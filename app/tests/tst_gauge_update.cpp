// The gauge firmware update: staging from the local update server, the
// hand-over through ota-request, and every step of following the engine's
// ota files and the unit's reported version.
#include <QCryptographicHash>
#include <QJsonArray>

#include "update_fixture.h"

using State = UpdateController::State;
using Manifest = UpdateController::Manifest;
using namespace fixture;
namespace fs = std::filesystem;

namespace {

// A fixed 26-byte pattern repeated 100 times, giving 2600 bytes. The explicit length keeps the
// bytes after the embedded zero, which the C-string constructor would otherwise drop. Its MD5 is
// the manifest checksum, and its size sets the bounds in oversizedImageIsAbandoned.
const QByteArray kImage = QByteArray("\xe9\x03\x02" " firmware image bytes\x00\xff", 26).repeated(100);

void setMtime(const fs::path& p, const QDateTime& t) {
  // The file clock and Qt's wall clock differ, so the target is expressed as an offset from now.
  // For example, a time 5 s in the past gives since = -5000 ms, and the mtime becomes the file
  // clock's now minus 5 s. The two now() calls add a few milliseconds of drift.
  const auto since = std::chrono::milliseconds(t.toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch());
  fs::last_write_time(p, fs::file_time_type::clock::now() + since);
}

// An update handed over `ago` seconds before the clock's now.
void handOverAgo(Updater& u, double ago) {
  u.defs.setString("update.pendingFirmware", "2.1");
  // Stored in seconds as a double. With ago = 10, attemptAt is the clock's now in seconds minus
  // 10.
  u.defs.setDouble("update.attemptAt", u.clock.now().toMSecsSinceEpoch() / 1000.0 - ago);
}

// Turns UTF-8 literals with dashes, ellipses and check marks into QStrings.
QString text(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

// Needed so std::optional<DaemonStatus> can be a QTest data column.
Q_DECLARE_METATYPE(std::optional<DaemonStatus>)

class TestGaugeUpdate : public QObject {
  Q_OBJECT
  UpdateServer srv;

  // The app part is fixed and is not fetched in these tests. The firmware fields are filled in the
  // order version, url, md5.
  Manifest manifest(const QString& version, const QString& md5, const QString& url) {
    Manifest m;
    m.app = {"1.2", "http://127.0.0.1:1/app.zip"};
    m.firmware = {version, url, md5};
    return m;
  }

 private slots:
  void initTestCase() {
    testsupport::write_file(srv.dir / "fw.bin", kImage.toStdString());
    // The route keys give a file body, a 404 with an HTML body, a connection close, a delayed
    // short body, and the full image with no_length set. The rows below rely on these routes.
    srv.setRoutes(QJsonArray{
        QJsonObject{{"path", "/fw.bin"}, {"body_file", QString::fromStdString((srv.dir / "fw.bin").string())}},
        QJsonObject{{"path", "/error-page"}, {"status", 404}, {"body", "<html>not found</html>"}},
        QJsonObject{{"path", "/drop"}, {"close", true}},
        QJsonObject{{"path", "/fw-slow.bin"}, {"body", "late"}, {"delay", 0.5}},
        QJsonObject{{"path", "/fw-unannounced.bin"},
                    {"body_file", QString::fromStdString((srv.dir / "fw.bin").string())},
                    {"no_length", true}}});
  }

  // Sorted, so comparisons do not depend on directory iteration order. The list shows whatever a
  // download left behind.
  static QStringList supportFiles(const Updater& u) {
    QStringList names;
    for (const auto& e : fs::directory_iterator(u.support)) names << QString::fromStdString(e.path().filename().string());
    names.sort();
    return names;
  }

  void stageFirmware_data() {
    // toHex gives lower-case digits; the next rows vary that.
    const QString md5 = QCryptographicHash::hash(kImage, QCryptographicHash::Md5).toHex();
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("md5");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("failure");  // empty: staged
    QTest::newRow("staged") << "2.1" << md5 << "/fw.bin" << "";
    // Upper case is accepted, so the checksum comparison ignores case.
    QTest::newRow("upper-case md5") << "2.1" << md5.toUpper() << "/fw.bin" << "";
    // A leading space is not trimmed and counts as a mismatch.
    QTest::newRow("md5 with a space") << "2.1" << (" " + md5) << "/fw.bin" << "firmware checksum mismatch";
    QTest::newRow("other digest") << "2.1" << QString(32, 'a') << "/fw.bin" << "firmware checksum mismatch";
    // The 404 body is downloaded and fails on its checksum, not as a download error.
    QTest::newRow("error page") << "2.1" << md5 << "/error-page" << "firmware checksum mismatch";
    QTest::newRow("dropped connection") << "2.1" << md5 << "/drop" << "firmware download error";
    QTest::newRow("bad url") << "2.1" << md5 << "::not a url" << "bad firmware URL";
    // The version becomes part of the saved file name (firmware-<version>.bin), so a version that
    // climbs out of the folder cannot be saved.
    QTest::newRow("version leaving the folder") << "../../2.1" << md5 << "/fw.bin" << "cannot save firmware";
  }
  void stageFirmware() {
    QFETCH(QString, version);
    QFETCH(QString, md5);
    QFETCH(QString, path);
    QFETCH(QString, failure);
    Updater u;
    // Paths starting with '/' go to the local server; the rest are passed as the URL unchanged.
    const QString url = path.startsWith('/') ? srv.url(path) : path;
    u.c->stageFirmware(manifest(version, md5, url));
    // The card appears at once, before the download finishes.
    QCOMPARE(u.c->displayedText(), "Updating your gauge to " + version + text(" — keep it powered on"));
    // Waits up to 10 s for either outcome: the failed state or the pending-firmware key.
    QTRY_VERIFY_WITH_TIMEOUT(u.c->state().kind == State::Kind::failed || u.defs.contains("update.pendingFirmware"),
                             10000);
    if (failure.isEmpty()) {
      QCOMPARE(u.c->state().kind, State::Kind::updatingFirmware);
      QCOMPARE(u.c->state().text, version);
      QCOMPARE(u.defs.stringValue("update.pendingFirmware"), std::optional<QString>(version));
      // Staging alone does not set attemptAt; that comes with the hand-over.
      QVERIFY(!u.defs.contains("update.attemptAt"));
      QCOMPARE(testsupport::read_file(u.support / "firmware-2.1.bin"), std::optional(kImage.toStdString()));
      // Only the verified image remains, with no leftover download files.
      QCOMPARE(supportFiles(u), QStringList{"firmware-2.1.bin"});
    } else {
      QCOMPARE(u.c->state().text, failure);
      QVERIFY(!u.defs.contains("update.pendingFirmware"));
      QCOMPARE(supportFiles(u), QStringList());  // nothing of the download is kept
    }
  }

  // An image past the bound is abandoned as it arrives: the download's
  // failure on the card and nothing kept, announced length or not.
  void oversizedImageIsAbandoned() {
    for (const QString path : {"/fw.bin", "/fw-unannounced.bin"}) {
      const QString md5 = QCryptographicHash::hash(kImage, QCryptographicHash::Md5).toHex();
      // A bound equal to the image size (2600) still stages, so the limit is inclusive.
      Updater within("1.2", [](UpdateController::Options& o) { o.maxFirmwareBytes = kImage.size(); });
      within.c->stageFirmware(manifest("2.1", md5, srv.url(path)));
      QTRY_VERIFY_WITH_TIMEOUT(within.defs.contains("update.pendingFirmware"), 10000);

      // One byte under the bound (2599) fails.
      Updater u("1.2", [](UpdateController::Options& o) { o.maxFirmwareBytes = kImage.size() - 1; });
      u.c->stageFirmware(manifest("2.1", md5, srv.url(path)));
      QTRY_VERIFY_WITH_TIMEOUT(u.c->state().kind == State::Kind::failed, 10000);
      QCOMPARE(u.c->state().text, QString("firmware download error"));
      // Moves the clock past 3 s so the staging card gives way to the failure card.
      u.clock.advance(3.05);
      QCOMPARE(u.c->displayedText(),
               text("Update failed — firmware download error. Nothing was changed; try again anytime."));
      QCOMPARE(supportFiles(u), QStringList());
      QVERIFY(!u.defs.contains("update.pendingFirmware"));
    }
  }

  void firstHandOver_data() {
    // The status as the app decoded it; none: status.json unreadable.
    QTest::addColumn<std::optional<DaemonStatus>>("status");
    QTest::addColumn<bool>("image");
    QTest::addColumn<QString>("expect");  // "handover", "nothing", "dropped" or the card text
    const QString two = QStringLiteral("2.0");
    QTest::newRow("not connected") << std::optional(unitStatus(two, false, 90)) << true << "nothing";
    // Battery 49 with no power only prompts, while battery 50 hands over, so 50 is the lowest
    // accepted level. The "on power" row hands over even at 5.
    QTest::newRow("battery 49") << std::optional(unitStatus(two, true, 49, false)) << true
                                << text("Gauge update ready — plug your gauge in to start (battery 49%)");
    QTest::newRow("battery 50") << std::optional(unitStatus(two, true, 50)) << true << "handover";
    QTest::newRow("on power, battery 5") << std::optional(unitStatus(two, true, 5, true)) << true << "handover";
    // A missing battery reading is shown as 0%.
    QTest::newRow("no battery reading") << std::optional(unitStatus(two, true)) << true
                                        << text("Gauge update ready — plug your gauge in to start (battery 0%)");
    QTest::newRow("status.json unreadable") << std::optional<DaemonStatus>() << true << "nothing";
    // Without the staged image, the pending update is dropped rather than handed over.
    QTest::newRow("image missing") << std::optional(unitStatus(two, true, 80)) << false << "dropped";
  }
  void firstHandOver() {
    QFETCH(std::optional<DaemonStatus>, status);
    QFETCH(bool, image);
    QFETCH(QString, expect);
    Updater u;
    u.c->setState(State::updatingFirmware("2.1"));
    // Reset so the check at the end counts only changes made by resumePendingFirmware.
    u.changes = 0;
    u.defs.setString("update.pendingFirmware", "2.1");
    // A status.json that says otherwise is not read: the updater uses the status it is given.
    testsupport::write_file(u.support / "status.json", j("{'unit_battery':100,'unit_on_power':true}").toStdString());
    if (image) testsupport::write_file(u.support / "firmware-2.1.bin", "img");
    // Leftovers from an earlier attempt. A hand-over must delete them, so an old "ok" is not read
    // as this attempt's result.
    testsupport::write_file(u.support / "ota-result", "ok from last time");
    testsupport::write_file(u.support / "ota-progress", j("{'pct':100}").toStdString());

    u.c->resumePendingFirmware(status);

    const bool handed = expect == "handover";
    QCOMPARE(fs::exists(u.support / "ota-request"), handed);
    QCOMPARE(u.defs.contains("update.attemptAt"), handed);
    QCOMPARE(u.defs.contains("update.pendingFirmware"), expect != "dropped");
    if (handed) {
      // The request holds the image's absolute path.
      QCOMPARE(testsupport::read_file(u.support / "ota-request"),
               std::optional((fs::absolute(u.support) / "firmware-2.1.bin").string()));
      QVERIFY(!fs::exists(u.support / "ota-result"));
      QVERIFY(!fs::exists(u.support / "ota-progress"));
      // attemptAt is the clock's now in seconds, exactly.
      QCOMPARE(u.defs.doubleValue("update.attemptAt"), std::optional(u.clock.now().toMSecsSinceEpoch() / 1000.0));
      QCOMPARE(u.c->state().kind, State::Kind::updatingFirmware);
    } else {
      // The "nothing" and "dropped" cases show no card, and no case without a hand-over changes
      // state.
      QCOMPARE(u.c->displayedText(), expect == "nothing" || expect == "dropped" ? QString() : expect);
      QCOMPARE(u.changes, 0);
    }
  }

  void handedOver_data() {
    QTest::addColumn<QString>("result");    // "-": none
    QTest::addColumn<QString>("progress");  // "-": none
    QTest::addColumn<double>("written");    // s from the hand-over to the files' time
    QTest::addColumn<bool>("request");      // ota-request still waiting
    QTest::addColumn<double>("ago");
    QTest::addColumn<QString>("expect");    // card text, or "fail: <reason>"
    QTest::addColumn<int>("fill");          // -1 a sweep, -2 a bar at 40 %, 0 no bar
    // An ok result passes at 360 s but fails at 360.5 s, so the wait for the unit's report ends
    // between the two. "stalled" shows the same limit at 361 s with no files at all.
    QTest::newRow("ok, early") << "ok" << "-" << 1.0 << false << 360.0
                               << text("Almost there — your gauge is restarting…") << -1;
    QTest::newRow("ok, late") << "ok done" << "-" << 1.0 << false << 360.5
                              << text("fail: the gauge never reported back — try again, or power-cycle it") << 0;
    // An error result fails the update even when progress was reported.
    QTest::newRow("error") << "error: no reply" << j("{'pct':40}") << 1.0 << false << 10.0
                           << text("fail: the gauge update didn't take — try again anytime") << 0;
    // Cable progress gets its own text. Both this row and the Bluetooth row draw a 40% bar.
    QTest::newRow("cable 40%") << "started" << j("{'pct':40,'via':'usb','bytes':4}") << 1.0 << false << 10.0
                               << text("Updating your gauge to 2.1 over the cable — 40%") << -2;
    QTest::newRow("bluetooth 40%") << "started" << j("{'pct':40,'via':'ble'}") << 1.0 << false << 10.0
                                   << text("Updating your gauge to 2.1 — 40%  ·  keep it powered on") << -2;
    QTest::newRow("100% whatever via") << "-" << j("{'pct':100,'via':'usb'}") << 1.0 << false << 10.0
                                       << text("Almost there — your gauge is verifying and restarting…") << -1;
    // A pct given as a string is ignored, and the generic text and sweep are shown.
    QTest::newRow("pct not an integer") << "-" << j("{'pct':'40'}") << 1.0 << false << 10.0
                                        << text("Updating your gauge…") << -1;
    // While ota-request is still waiting, no time limit fails the update, even after 5000 s.
    QTest::newRow("request waiting, past the limit") << "-" << "-" << 1.0 << true << 5000.0
                                                     << text("Starting the gauge update…") << -1;
    QTest::newRow("taken, nothing heard") << "-" << "-" << 1.0 << false << 100.0
                                          << text("Updating your gauge…") << -1;
    QTest::newRow("stalled") << "-" << "-" << 1.0 << false << 361.0
                             << text("fail: the gauge update stalled — try again anytime") << 0;
    // Files dated 4 ms before the hand-over still count as this attempt's.
    QTest::newRow("error dated a clock tick before the hand-over")
        << "error: no reply" << "-" << -0.004 << false << 10.0
        << text("fail: the gauge update didn't take — try again anytime") << 0;
    // Files dated 5 s before the hand-over are deleted and ignored.
    QTest::newRow("stale files are dropped") << "error old" << j("{'pct':50}") << -5.0 << false << 100.0
                                             << text("Updating your gauge…") << -1;
  }
  void handedOver() {
    QFETCH(QString, result);
    QFETCH(QString, progress);
    QFETCH(double, written);
    QFETCH(bool, request);
    QFETCH(double, ago);
    QFETCH(QString, expect);
    QFETCH(int, fill);
    Updater u;
    u.c->setState(State::updatingFirmware("2.1"));
    handOverAgo(u, ago);
    // For example, with ago = 10 and written = 1, the files are dated 9 s before the clock's now.
    const QDateTime attempt = u.clock.now().addMSecs(static_cast<qint64>(-ago * 1000));
    const QDateTime at = attempt.addMSecs(static_cast<qint64>(written * 1000));
    // Only the -5 s row is dated more than a second before the hand-over.
    const bool stale = written < -1;
    if (result != "-") {
      testsupport::write_file(u.support / "ota-result", result.toStdString());
      setMtime(u.support / "ota-result", at);
    }
    if (progress != "-") {
      testsupport::write_file(u.support / "ota-progress", progress.toStdString());
      setMtime(u.support / "ota-progress", at);
    }
    // An ota-request still present means the engine has not taken it yet.
    if (request) testsupport::write_file(u.support / "ota-request", "/x/firmware-2.1.bin");

    // The unit reports 2.0, so the update is not yet done.
    u.c->resumePendingFirmware(unitStatus("2.0", true));

    if (stale) {
      QVERIFY(!fs::exists(u.support / "ota-result"));
      QVERIFY(!fs::exists(u.support / "ota-progress"));
    }
    if (expect.startsWith("fail: ")) {
      QCOMPARE(u.c->state().kind, State::Kind::failed);
      QCOMPARE(u.c->state().text, expect.mid(6));
      // A failure clears both keys, so the next refresh does not resume it.
      QVERIFY(!u.defs.contains("update.attemptAt"));
      QVERIFY(!u.defs.contains("update.pendingFirmware"));
      return;
    }
    QCOMPARE(u.c->state().kind, State::Kind::updatingFirmware);
    QVERIFY(u.defs.contains("update.attemptAt"));
    QCOMPARE(u.c->displayedText(), expect);
    auto* panel = u.c->statusPanel();
    QVERIFY(panel);
    // isVisibleTo checks visibility relative to the panel, even though the panel is not on screen.
    QVERIFY(panel->barFill()->isVisibleTo(panel));
    if (fill == -1) QVERIFY(panel->sweep() != nullptr);
    // For a panel 336 wide, the bar is qRound(300 × 0.4) = 120.
    if (fill == -2) QCOMPARE(panel->barFill()->width(), qRound((panel->width() - 36) * 0.4));
  }

  // A controller that goes while its image is on the way leaves no part of it.
  void controllerGoneLeavesNoDownload() {
    Updater u;
    // The slow route still has the download open after 100 ms. The wrong checksum means it could
    // never be kept anyway.
    u.c->stageFirmware(manifest("2.1", QString(32, 'a'), srv.url("/fw-slow.bin")));
    QTest::qWait(100);
    QCOMPARE(supportFiles(u).size(), 1);  // the download, under way
    // Destroying the controller mid-download removes the partial file.
    u.c.reset();
    QCOMPARE(supportFiles(u), QStringList());
  }

  void directLinesWaitForTheQueue() {
    Updater u;
    handOverAgo(u, 10);
    u.c->enqueueStatus("queued one", std::nullopt);
    u.c->enqueueStatus("queued two", std::nullopt);
    // Resuming adds its own line, but the queued messages keep the card.
    u.c->resumePendingFirmware(unitStatus("2.0", true));
    QCOMPARE(u.c->displayedText(), QString("queued one"));  // a queued message is never cut short
  }

  void doneWhenTheUnitReportsTheVersion_data() {
    QTest::addColumn<QString>("unit");
    QTest::addColumn<bool>("updating");
    QTest::addColumn<QString>("card");
    QTest::newRow("same version") << "2.1" << true << text("Update complete — your gauge is on 2.1 ✓");
    QTest::newRow("later version") << "2.2" << true << text("Update complete — your gauge is on 2.2 ✓");
    // After a restart there is no updating state, so 2.1.0 finishes the update silently and counts
    // as reaching 2.1.
    QTest::newRow("after an app restart") << "2.1.0" << false << "";
  }
  void doneWhenTheUnitReportsTheVersion() {
    QFETCH(QString, unit);
    QFETCH(bool, updating);
    QFETCH(QString, card);
    Updater u;
    if (updating) u.c->setState(State::updatingFirmware("2.1"));
    // 500 s is past every failure limit, yet the reported version is checked first.
    handOverAgo(u, 500);  // past every limit: done comes first
    testsupport::write_file(u.support / "ota-result", "ok");
    testsupport::write_file(u.support / "ota-progress", "{}");
    testsupport::write_file(u.support / "ota-request", "/x");
    // The second argument false, as in the "not connected" row, still lets the reported version
    // finish the update.
    u.c->resumePendingFirmware(unitStatus(unit, false));
    QVERIFY(!u.defs.contains("update.pendingFirmware"));
    QVERIFY(!u.defs.contains("update.attemptAt"));
    QVERIFY(!fs::exists(u.support / "ota-result"));
    QVERIFY(!fs::exists(u.support / "ota-progress"));
    // Finishing deletes ota-result and ota-progress but leaves ota-request in place.
    QVERIFY(fs::exists(u.support / "ota-request"));
    QCOMPARE(u.c->state().kind, State::Kind::idle);
    QCOMPARE(u.c->displayedText(), card);
    if (!card.isEmpty()) {
      // 9.8 s later, the completion card and its panel are gone.
      u.clock.advance(9.0 + 0.8);
      QVERIFY(u.c->statusPanel() == nullptr);
    }
  }

  void emptyUnitVersionIsOnNoVersion() {
    Updater u;
    u.defs.setString("update.pendingFirmware", "2.1");
    // An empty version counts as none: the update stays pending and the plug-in prompt shows.
    u.c->resumePendingFirmware(unitStatus(QString(""), true));
    QVERIFY(u.defs.contains("update.pendingFirmware"));
    QCOMPARE(u.c->displayedText(), text("Gauge update ready — plug your gauge in to start (battery 0%)"));
    // Repeated resumes do not pile up copies of the prompt.
    for (int i = 0; i < 10; ++i) u.c->resumePendingFirmware(unitStatus(QString(""), true));
    QVERIFY(u.c->pendingStatuses().size() <= 1);
  }

  void queueOtaFailureKeepsTheAttempt() {
    Updater u;
    fs::remove_all(u.support);
    // A regular file where the support folder should be makes queueing fail.
    testsupport::write_file(u.dir / "support", "a file where the folder should be");
    u.c->queueOta(fixture::q(u.dir / "fw.bin"), "2.1");
    QCOMPARE(u.c->state().text, QString("cannot queue firmware"));
    // attemptAt is recorded even though the queueing failed.
    QVERIFY(u.defs.contains("update.attemptAt"));
  }
};

// QTEST_MAIN supplies main, which runs every private slot in order.
QTEST_MAIN(TestGaugeUpdate)
#include "tst_gauge_update.moc"
