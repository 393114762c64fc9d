#pragma once
// The app's reading of status.json, which the engine rewrites about every
// 5 s. The reading is strict: a required member that is missing or null, or
// any member listed here holding a value of another JSON type, makes the
// whole file unreadable. Members not listed (unit_charging, the extra-usage
// members of the payload) are ignored. Whole numbers must be JSON integers
// (an integral number written with a fraction, such as 12.0, is accepted)
// that fit a signed 64-bit integer.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

/// The part of the unit's payload that the menu shows.
struct DevicePayload {
  int64_t s = 0, sr = 0, w = 0, wr = 0;
  QString st;
  bool ok = false;
  int64_t op = 0, opr = 0, son = 0, sonr = 0, cd = 0, cdr = 0;
  bool opok = false, sonok = false, cdok = false;
  int64_t cs = 0, csr = 0, cw = 0, cwr = 0;
  QString cst;
  bool cok = false;
};

struct DaemonStatus {
  QString version;
  int64_t last_poll_unix = 0;
  bool ble_connected = false;
  bool anthropic_signed_in = false;
  bool codex_signed_in = false;
  QString anthropic_error;
  QString codex_error;
  QString ble_error;
  QString mode;
  std::optional<QString> unit_firmware;
  std::optional<int64_t> unit_battery;
  std::optional<bool> unit_on_power;
  DevicePayload payload;

  /// The record in `json`, or nothing when it does not decode.
  static std::optional<DaemonStatus> decode(const QByteArray& json);
  /// Reads and decodes the file at `path`; nothing on any failure.
  static std::optional<DaemonStatus> readFile(const QString& path);
  /// Reads status.json in the shared support folder.
  static std::optional<DaemonStatus> readDefault();
};
