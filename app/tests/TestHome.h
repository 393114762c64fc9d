#pragma once
// A temporary home folder for one test program: HOME, XDG_CONFIG_HOME and
// the user defaults all point into it, so no test touches the real ones.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include <nlohmann/json.hpp>

#include "platform/defaults.h"

class TestHome {
 public:
  TestHome() {
    qputenv("HOME", dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/.config").toUtf8());
    defaults::useFile(dir.path() + "/.config/VOLKEN/VOLKEN.conf");
    QDir().mkpath(support());
    // The update check of each first refresh goes to a closed local port.
    qputenv("VOLKEN_UPDATE_URL", "http://127.0.0.1:9");
  }
  QString path() const { return dir.path(); }
  QString support() const { return dir.path() + "/Library/Application Support/VOLKEN"; }
  QString supportFile(const QString& name) const { return support() + "/" + name; }
  QString logs() const { return dir.path() + "/Library/Logs/VOLKEN"; }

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
    QFile::remove(dir.path() + "/.config/VOLKEN/VOLKEN.conf");
    defaults::useFile(dir.path() + "/.config/VOLKEN/VOLKEN.conf");
  }

  QTemporaryDir dir;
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
