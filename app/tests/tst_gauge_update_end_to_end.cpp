// The gauge firmware update from end to end: the app (its delegate, with the
// real refresh, menu and update controller) supervises the built engine from
// the built VOLKEN.app; a local server answers the usage polls and serves the
// update manifest and the firmware image; the engine reaches a fake unit on a
// mock BlueZ. The menu's "Gauge update available" item stages the image, the
// app hands it to the engine through ota-request, the engine sends it over
// Bluetooth LE, the unit restarts into it and its telemetry reports the new
// version, which the engine publishes in status.json and the card announces.
#include <QAction>
#include <QCryptographicHash>
#include <QMenu>
#include <QtTest>

#include <filesystem>
#include <memory>

#include "AppDelegate.h"
#include "DaemonStatus.h"
#include "Engine.h"
#include "TestHome.h"
#include "UpdateController.h"
#include "platform/defaults.h"
#include "testsupport/bluez_fixture.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kUnit = "C0:FF:EE:00:00:01";

/// An image with every byte value in it, not a multiple of the 240-byte chunk.
QByteArray firmwareImage() {
  QByteArray image;
  quint32 x = 2463534242u;
  for (int i = 0; i < 20011; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    image.append(static_cast<char>(x & 0xff));
  }
  return image;
}

QAction* item(QMenu* menu, const QString& text) {
  if (!menu) return nullptr;
  for (QAction* a : menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

class TestGaugeUpdateEndToEnd : public QObject {
  Q_OBJECT
  TestHome home;
  testsupport::TempDir peers;
  std::unique_ptr<testsupport::FakeServer> server;
  std::unique_ptr<testsupport::FakeBluez> bluez;
  const QByteArray image = firmwareImage();

  std::optional<DaemonStatus> status() const { return DaemonStatus::readFile(home.supportFile("status.json")); }
  QString engineLog() const { return QString::fromUtf8(home.read(home.logs() + "/zentrakeep.log")); }

 private slots:
  void initTestCase() {
    // The usage endpoints, the manifest and the image, all on one local server.
    testsupport::write_file(peers / "volken-2.0.0.bin", image.toStdString());
    testsupport::write_file(peers / "routes.json", "{\"routes\":[]}");
    server = std::make_unique<testsupport::FakeServer>(
        "http_fake.py", std::vector<std::string>{"--routes", (peers / "routes.json").string(), "--log",
                                                 (peers / "requests.jsonl").string()});
    const std::string md5 = QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex().toStdString();
    // The app under test runs outside a bundle, so its own version is "0":
    // the manifest offers a newer firmware only.
    const json manifest = {
        {"app", {{"version", "0"}, {"url", server->url() + "/VOLKEN.zip"}}},
        {"firmware", {{"version", "2.0.0"}, {"url", server->url() + "/firmware/volken-2.0.0.bin"}, {"md5", md5}}}};
    const json routes = {
        {"routes",
         {{{"path", "/api/oauth/usage"},
           {"json", {{"five_hour", {{"utilization", 42}, {"resets_at", "2099-01-01T00:00:00Z"}}}}}},
          {{"path", "/backend-api/wham/usage"},
           {"json", {{"rate_limit", {{"primary_window", {{"used_percent", 7}, {"limit_window_seconds", 18000}}}}}}}},
          {{"path", "/updates/update.json"}, {"json", manifest}},
          {{"path", "/firmware/volken-2.0.0.bin"}, {"body_file", (peers / "volken-2.0.0.bin").string()}}}}};
    testsupport::write_file(peers / "routes.json", routes.dump());

    // One unit, on USB power, that runs the image it is sent once it checks out.
    bluez = std::make_unique<testsupport::FakeBluez>(
        json{{"units", {{{"address", kUnit}, {"known", true}, {"ota_version", "2.0.0"}}}}});

    // Signed in to both services, both running (the engine asks pgrep).
    home.write(home.path() + "/.claude/.credentials.json",
               "{\"claudeAiOauth\":{\"accessToken\":\"a\",\"refreshToken\":\"r\",\"expiresAt\":4102444800000}}");
    home.write(home.path() + "/.codex/auth.json", "{\"tokens\":{\"access_token\":\"c\"}}");
    testsupport::write_script(peers / "bin/pgrep", "#!/bin/sh\necho 4242\n");

    // The mock BlueZ is the system bus of the home.
    home.use_system_bus(bluez->bus_address());
    home.apply();
    // What the engine the app starts inherits: local peers, waits shortened.
    qputenv("PATH", QByteArray::fromStdString((peers / "bin").string()) + ":/usr/bin:/bin");
    qputenv("VOLKEN_ANTHROPIC_API_URL", QByteArray::fromStdString(server->url()));
    qputenv("VOLKEN_CHATGPT_URL", QByteArray::fromStdString(server->url()));
    qputenv("VOLKEN_CLAUDE_PLATFORM_URL", QByteArray::fromStdString(server->url()));
    qputenv("VOLKEN_UPDATE_URL", QByteArray::fromStdString(server->url()));
    qputenv("VOLKEN_LOOP_TIME_SCALE", "0.1");
    qputenv("VOLKEN_BLE_TIME_SCALE", "0.05");
  }

  void imageReachesTheUnitAndTheCardReportsItsNewVersion() {
    AppDelegate app(QStringLiteral(VOLKEN_BUILD_DIR "/VOLKEN.app"));
    app.applicationDidFinishLaunching({QStringLiteral("VOLKEN")});
    UpdateController* updates = app.updates();

    // Every text the status card shows, in order, as it is shown: a text
    // that a refresh replaces at once is still recorded.
    QStringList shown;
    auto watch = connect(&updates->card(), &StatusCardQueue::shown, this, [&](const QString& t) {
      if (shown.isEmpty() || shown.back() != t) shown << t;
    });

    // The engine is connected to the unit and publishes its firmware.
    QTRY_VERIFY2_WITH_TIMEOUT(status() && status()->ble_connected && status()->unit_firmware == "1.4.2",
                              qPrintable(engineLog()), 20000);

    // "Check for Updates…", then the menu's offer, as the user picks them.
    QAction* check = item(app.menu(), text("Check for Updates…"));
    QVERIFY(check);
    check->trigger();
    const QString offer = text("Gauge update available — firmware 2.0.0");
    QTRY_VERIFY_WITH_TIMEOUT(item(app.menu(), offer), 10000);
    item(app.menu(), offer)->trigger();

    QTRY_VERIFY2_WITH_TIMEOUT(shown.contains(text("Update complete — your gauge is on 2.0.0 ✓")),
                              qPrintable(shown.join('\n') + "\n" + engineLog()), 40000);
    disconnect(watch);

    // Every byte of the image reached the unit, in order, framed by its commands.
    std::string received;
    for (const std::string& chunk : bluez->writes_to(kUnit, 7)) received += chunk;
    QCOMPARE(received.size(), static_cast<size_t>(image.size()));
    QVERIFY(received == image.toStdString());
    const auto commands = bluez->writes_to(kUnit, 2);
    QVERIFY(std::find(commands.begin(), commands.end(), "{\"cmd\":\"ota_begin\",\"size\":20011,\"md5\":\"\"}") !=
            commands.end());
    QVERIFY(std::find(commands.begin(), commands.end(), "{\"cmd\":\"ota_end\"}") != commands.end());
    QVERIFY(engineLog().contains("[ota] done; unit rebooting into new firmware"));
    // The new version was read from the unit after its restart, over a new link.
    QStringList events;
    for (const std::string& e : bluez->events()) events << QString::fromStdString(e);
    QVERIFY2(events.count(QString::fromStdString("Connect " + kUnit)) >= 2, qPrintable(events.join('\n')));

    // The card told the story from the start, and nothing failed on the way.
    QCOMPARE(shown.front(), text("Updating your gauge to 2.0.0 — keep it powered on"));
    QVERIFY2(shown.filter(text("Update failed")).isEmpty(), qPrintable(shown.join('\n')));
    // The engine rewrites status.json every wait step; while it connects
    // to the restarted unit again the telemetry may be absent for a step.
    QTRY_VERIFY_WITH_TIMEOUT(status() && status()->unit_firmware == std::optional<QString>("2.0.0"), 10000);

    // The update is over: nothing pending, the engine's reports cleared, the
    // image staged where the request named it, and no offer left in the menu.
    QCOMPARE(updates->state().kind, UpdateController::State::Kind::idle);
    QVERIFY(!defaults::standard().contains("update.pendingFirmware"));
    QVERIFY(!defaults::standard().contains("update.attemptAt"));
    QVERIFY(!QFile::exists(home.supportFile("ota-request")));
    QVERIFY(!QFile::exists(home.supportFile("ota-result")));
    QVERIFY(!QFile::exists(home.supportFile("ota-progress")));
    QCOMPARE(home.read(home.supportFile("firmware-2.0.0.bin")), image);
    QTRY_VERIFY_WITH_TIMEOUT(!item(app.menu(), offer) && item(app.menu(), text("Check for Updates…")), 5000);

    QSignalSpy exited(app.engine(), &Engine::exited);
    app.applicationWillTerminate();
    QVERIFY(exited.wait(5000));
  }
};

QTEST_MAIN(TestGaugeUpdateEndToEnd)
#include "tst_gauge_update_end_to_end.moc"
