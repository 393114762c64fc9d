#pragma once
// The user session of an app test (testsupport::TestHome), put into this
// process: HOME is a temporary folder with every XDG folder inside it, the
// session and system buses lead nowhere until the test gives its own, and the
// app's user defaults are a file in it. The app under test, and every engine
// it starts, meet only this home; the destructor puts back what the process
// had before. The update check of each first refresh goes to a closed local
// port.
//
// A test that gives a bus of its own says so, then applies the home again
// (before its own variables: apply() sets every variable of the home anew,
// VOLKEN_UPDATE_URL too):
//   home.use_system_bus(bluez->bus_address());
//   home.apply();
// A PrivateKeyring(home) puts its bus in place itself.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <nlohmann/json.hpp>

#include "platform/defaults.h"
#include "testsupport/test_home.h"

class TestHome : public testsupport::TestHome {
 public:
  TestHome() {
    set("VOLKEN_UPDATE_URL", "http://127.0.0.1:9");
    apply();
    defaults::useFile(defaultsFile());
    QDir().mkpath(support());
  }

  /// HOME.
  QString path() const { return QString::fromStdString(home().string()); }
  QString support() const { return path() + "/Library/Application Support/VOLKEN"; }
  QString supportFile(const QString& name) const { return support() + "/" + name; }
  QString logs() const { return path() + "/Library/Logs/VOLKEN"; }

  void write(const QString& path, const QByteArray& bytes) const {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
  }
  QByteArray read(const QString& path) const {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  /// Resets the app's user defaults.
  void clearDefaults() const {
    QFile::remove(defaultsFile());
    defaults::useFile(defaultsFile());
  }

 private:
  QString defaultsFile() const { return QString::fromStdString(config_home().string()) + "/VOLKEN/VOLKEN.conf"; }
};

/// A status.json as the engine writes it, for fixtures to change.
inline nlohmann::ordered_json statusFixture() {
  nlohmann::ordered_json payload = {
      {"s", 42},   {"sr", 90},  {"w", 7},      {"wr", 2880}, {"st", "allowed"}, {"ok", true},  {"op", 0},
      {"opr", 0},  {"opok", false}, {"son", 0}, {"sonr", 0},  {"sonok", false},  {"cd", 0},     {"cdr", 0},
      {"cdok", false}, {"x", 0},  {"xb", ""},   {"xs", ""},   {"xon", false},    {"cs", 12},    {"csr", 45},
      {"cw", 30},  {"cwr", 1500}, {"cst", "allowed"}, {"cok", true}, {"cx", 0}, {"cxb", ""}, {"cxs", ""},
      {"cxon", false}};
  return {{"version", "0.4.3"},
          {"last_poll_unix", 0},
          {"ble_connected", true},
          {"anthropic_signed_in", true},
          {"codex_signed_in", true},
          {"anthropic_error", ""},
          {"codex_error", ""},
          {"ble_error", ""},
          {"mode", "bluetooth"},
          {"unit_battery", 80},
          {"unit_on_power", false},
          {"unit_charging", false},
          {"unit_firmware", "1.2.0"},
          {"payload", payload}};
}
