#pragma once
// What the updater tests share: a controller on a hand-driven clock with its
// own defaults file and support folder, and the local update server.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <functional>
#include <memory>

#include "DaemonStatus.h"
#include "UpdateController.h"
#include "platform/defaults.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace fixture {

/// JSON written with single quotes, for readable tables (moc cannot read
/// raw string literals).
inline QString j(const char* text) { return QString::fromUtf8(text).replace('\'', '"'); }

inline QString q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

struct Updater {
  testsupport::TempDir dir;
  ManualUpdateClock clock;
  defaults::Defaults defs{q(dir / "defaults.conf")};
  std::filesystem::path support = dir / "support";
  std::unique_ptr<UpdateController> c;
  int changes = 0;

  explicit Updater(const QString& version = QStringLiteral("1.2"),
                   const std::function<void(UpdateController::Options&)>& tweak = {}) {
    std::filesystem::create_directories(support);
    UpdateController::Options o;
    o.clock = &clock;
    o.defaults = &defs;
    o.supportFolder = q(support);
    o.runningVersion = version;
    o.bundlePath = q(dir / "Applications/VOLKEN.app");
    o.applicationsFolder = q(dir / "applications");  // never the user's menu
    o.tempFolder = q(dir / "tmp");
    std::filesystem::create_directories(dir / "tmp");
    o.terminate = [this] { ++terminated; };
    if (tweak) tweak(o);
    c = std::make_unique<UpdateController>(o);
    c->onChange = [this] { ++changes; };
  }
  int terminated = 0;
};

/// The scriptable HTTP fake with a routes file the test rewrites.
struct UpdateServer {
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::FakeServer> server;

  UpdateServer() {
    setRoutes(QJsonArray());
    server = std::make_unique<testsupport::FakeServer>(
        "http_fake.py", std::vector<std::string>{"--routes", (dir / "routes.json").string(), "--log",
                                                 (dir / "requests.jsonl").string()});
  }
  void setRoutes(const QJsonArray& routes) {
    QJsonObject top{{"routes", routes}};
    testsupport::write_file(dir / "routes.json", QJsonDocument(top).toJson().toStdString());
  }
  QString url(const QString& path) const { return QString::fromStdString(server->url()) + path; }
  /// The request paths the server has seen, in order.
  QStringList paths() const {
    QStringList out;
    auto log = testsupport::read_file(dir / "requests.jsonl");
    if (!log) return out;
    for (const QByteArray& line : QByteArray::fromStdString(*log).split('\n')) {
      if (!line.isEmpty()) out << QJsonDocument::fromJson(line).object().value("path").toString();
    }
    return out;
  }
};

/// The status the app has read from status.json, as far as the updater uses it.
inline DaemonStatus unitStatus(std::optional<QString> firmware, bool connected,
                               std::optional<int64_t> battery = std::nullopt,
                               std::optional<bool> onPower = std::nullopt) {
  DaemonStatus s;
  s.unit_firmware = std::move(firmware);
  s.ble_connected = connected;
  s.unit_battery = battery;
  s.unit_on_power = onPower;
  return s;
}

/// Whether the folder holds nothing.
inline bool emptyFolder(const std::filesystem::path& p) {
  return std::filesystem::is_directory(p) && std::filesystem::directory_iterator(p) == std::filesystem::directory_iterator();
}

inline QJsonObject manifestJson(const QString& app, const QString& firmware, const QString& md5 = "0") {
  return QJsonObject{{"app", QJsonObject{{"version", app}, {"url", "http://127.0.0.1:1/app.zip"}}},
                     {"firmware", QJsonObject{{"version", firmware}, {"url", "http://127.0.0.1:1/fw.bin"}, {"md5", md5}}}};
}

}  // namespace fixture
