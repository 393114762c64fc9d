/*
 * Turns the bytes of status.json into a DaemonStatus, or into nothing. `readFile` reads the file
 * through regularfile::read, capped at 1 MiB. `decode` parses it with parseBoundedJson and
 * requires an object. Every required member goes through a typed reader, and the first one that
 * fails rejects the whole record. The three unit_ members may be absent or null, but must have the
 * right type when present. `payload` must be an object in which every listed member decodes.
 */
#include "DaemonStatus.h"


#include <cmath>

#include "BoundedJson.h"
#include "Paths.h"
#include "RegularFile.h"

namespace {

using nlohmann::json;

// status.json is a few hundred bytes; a file far larger is not one.
constexpr qint64 kMaxStatusBytes = 1 << 20;

// Each reader returns false when the member does not decode.
bool readInt(const json& obj, const char* key, int64_t& out) {
  // Takes signed integers, unsigned ones up to INT64_MAX, and finite integral floats in [-2^63,
  // 2^63). For example, 12.0 gives 12, 1.5 fails, and 18446744073709551615 fails.
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  // nlohmann reports unsigned values as integers too, so they are kept out of this branch and
  // range-checked below.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // 2^63 is the first double past the range.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return false;
    // The cast cannot overflow: the bounds above exclude 2^63 and everything beyond it.
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

bool readBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readText(const json& obj, const char* key, QString& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = QString::fromStdString(it->get_ref<const std::string&>());
  return true;
}

// A null optional member is treated exactly like a missing one.
bool absentOrNull(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null();
}

bool decodePayload(const json& p, DevicePayload& out) {
  if (!p.is_object()) return false;
  // The && chain stops at the first member that fails; `out` may be left partly filled, but decode
  // then discards the whole record.
  return readInt(p, "s", out.s) && readInt(p, "sr", out.sr) && readInt(p, "w", out.w) && readInt(p, "wr", out.wr) &&
         readText(p, "st", out.st) && readBool(p, "ok", out.ok) && readInt(p, "op", out.op) &&
         readInt(p, "opr", out.opr) && readBool(p, "opok", out.opok) && readInt(p, "son", out.son) &&
         readInt(p, "sonr", out.sonr) && readBool(p, "sonok", out.sonok) && readInt(p, "cd", out.cd) &&
         readInt(p, "cdr", out.cdr) && readBool(p, "cdok", out.cdok) && readInt(p, "cs", out.cs) &&
         readInt(p, "csr", out.csr) && readInt(p, "cw", out.cw) && readInt(p, "cwr", out.cwr) &&
         readText(p, "cst", out.cst) && readBool(p, "cok", out.cok);
}

}  // namespace

std::optional<DaemonStatus> DaemonStatus::decode(const QByteArray& bytes) {
  auto parsed = parseBoundedJson(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& o = *parsed;
  DaemonStatus s;
  if (!(readText(o, "version", s.version) && readInt(o, "last_poll_unix", s.last_poll_unix) &&
        readBool(o, "ble_connected", s.ble_connected) && readBool(o, "anthropic_signed_in", s.anthropic_signed_in) &&
        readBool(o, "codex_signed_in", s.codex_signed_in) && readText(o, "anthropic_error", s.anthropic_error) &&
        readText(o, "codex_error", s.codex_error) && readText(o, "ble_error", s.ble_error) &&
        readText(o, "mode", s.mode)))
    return std::nullopt;

  // A present, non-null value of the wrong type rejects the whole record instead of being ignored.
  if (!absentOrNull(o, "unit_firmware")) {
    QString fw;
    if (!readText(o, "unit_firmware", fw)) return std::nullopt;
    s.unit_firmware = fw;
  }
  if (!absentOrNull(o, "unit_battery")) {
    int64_t b = 0;
    if (!readInt(o, "unit_battery", b)) return std::nullopt;
    s.unit_battery = b;
  }
  if (!absentOrNull(o, "unit_on_power")) {
    bool p = false;
    if (!readBool(o, "unit_on_power", p)) return std::nullopt;
    s.unit_on_power = p;
  }
  auto payload = o.find("payload");
  // The payload is required; a missing one or one that does not decode rejects the record.
  if (payload == o.end() || !decodePayload(*payload, s.payload)) return std::nullopt;
  return s;
}

std::optional<DaemonStatus> DaemonStatus::readFile(const QString& path) {
  auto bytes = regularfile::read(path, kMaxStatusBytes);
  if (!bytes) return std::nullopt;
  return decode(*bytes);
}

std::optional<DaemonStatus> DaemonStatus::readDefault() {
  return readFile(Paths::supportFile(QStringLiteral("status.json")));
}
