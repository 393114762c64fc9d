// Payload writes to the primary and the broadcast units, the broadcast
// discovery, and the telemetry read after each write with the watch for a
// unit whose uptime has stopped moving.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/digits.h"
#include "base/json_strict.h"
#include "base/log.h"
#include "link/ble.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace ble {
namespace {


/// A unit that stopped updating its uptime for this many reads in a row
/// (after the first) is taken for a stale link.
constexpr std::uint32_t kFrozenReads = 4;

}  // namespace

// The bytes are viewed as characters without copying, and utf8::lossy turns any invalid sequence
// into valid text, so a damaged telemetry read can still be logged and parsed.
std::string lossy_utf8(std::span<const std::uint8_t> b) {
  return utf8::lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Accepts either the object form or the array form, with values in the order batt, usb, chg, ver.
// For example, the array [80,true,false] has three items, so only the first three names are asked
// for and the ver slot is then padded as absent, which gives an empty ver.
std::expected<TelemetryWire, std::string> TelemetryWire::parse(std::string_view text) {
  auto doc = json_strict::parse(text);
  if (!doc) return std::unexpected(doc.error().to_string());
  static constexpr std::string_view kFields[] = {"batt", "usb", "chg", "ver"};
  // The array form may leave out the optional last value.
  std::span<const std::string_view> fields(kFields);
  // Only an array of exactly three items drops `ver`. An object without `ver` goes through
  // read_struct with all four names.
  if (doc->kind == json_strict::Value::Kind::Array && doc->items.size() == 3) fields = fields.first(3);
  auto f = json_strict::read_struct(*doc, "TelemetryWire", fields);
  if (!f) return std::unexpected(f.error().to_string());
  // Padding to four entries guarantees that index 3 exists. An absent `ver` is a null pointer
  // here, which differs from a JSON null value.
  f->resize(4, nullptr);

  auto batt = json_strict::req_i64((*f)[0], *doc, "batt");
  if (!batt) return std::unexpected(batt.error().to_string());
  // batt is read as a 64-bit integer and then must fit in 32 bits; for example, 3000000000 is
  // rejected with a data error rather than being cut down.
  if (*batt < std::numeric_limits<std::int32_t>::min() || *batt > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(json_strict::data_error(*(*f)[0], "invalid value: integer, expected i32").to_string());
  auto usb = json_strict::req_bool((*f)[1], *doc, "usb");
  if (!usb) return std::unexpected(usb.error().to_string());
  auto chg = json_strict::req_bool((*f)[2], *doc, "chg");
  if (!chg) return std::unexpected(chg.error().to_string());
  // `ver` may be left out but, when given, must be text.
  if ((*f)[3] && (*f)[3]->is_null())
    return std::unexpected(json_strict::invalid_type(*(*f)[3], "a string").to_string());
  auto ver = json_strict::opt_string((*f)[3]);
  if (!ver) return std::unexpected(ver.error().to_string());

  return TelemetryWire{static_cast<std::int32_t>(*batt), *usb, *chg, ver->value_or("")};
}

// Keeps only the text after the last `"up":`, strips every trailing '}', and hands the rest to the
// digit parser. For example, {"batt":80,"up":1234} leaves "1234}" and then "1234", giving 1234.
// Without the key, the whole text is parsed as it stands.
std::optional<std::uint64_t> uptime_of(std::string_view text) {
  static constexpr std::string_view kKey = "\"up\":";
  if (auto at = text.rfind(kKey); at != std::string_view::npos) text.remove_prefix(at + kKey.size());
  while (!text.empty() && text.back() == '}') text.remove_suffix(1);
  return digits::unsigned_integer(text);
}

// A write time-out is reported as a dead link; any other failure keeps the library's text.
BleResult<void> BleSession::write_to(ble_central::Peripheral& p, std::span<const std::uint8_t> bytes) {
  if (!p.has_characteristic(kCommandUuid)) return std::unexpected(BleError::characteristic_missing("RX"));
  auto r = p.write(kCommandUuid, bytes, timing_.write);
  if (!r)
    return std::unexpected(BleError::write_failed(r.error().is_timeout() ? "write timed out (link dead)" : r.error().text));
  return {};
}

BleResult<void> BleSession::write_payload(std::string_view bytes) {
  return write_payload(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Runs in this order: the primary write, dropping the primary if that write fails, broadcast
// bookkeeping and discovery, a write to each broadcast unit, then telemetry reads. Only the
// primary's outcome is returned, and broadcast failures never change it.
BleResult<void> BleSession::write_payload(std::span<const std::uint8_t> bytes) {
  if (!primary_) return std::unexpected(BleError::device_not_found());

  auto result = write_to(*primary_, bytes);
  // A unit that did not take the write is let go of for real, so that the
  // next ensure_connected makes a new link (the old one may still look up).
  if (!result) drop_primary();

  if (primary_) {
    const auto id = primary_->id();
    // The primary is removed from the broadcast list, so the same unit is never written twice in
    // one call.
    std::erase_if(broadcast_, [&](const PeripheralPtr& u) { return u->id() == id; });
    remember_unit(id);
    // A unit counts as missing when it was remembered, is not the primary, and is absent from the
    // broadcast list.
    const bool unit_missing = std::any_of(known_units_.begin(), known_units_.end(), [&](const PeripheralId& k) {
      return k != id && std::none_of(broadcast_.begin(), broadcast_.end(), [&](const PeripheralPtr& u) { return u->id() == k; });
    });
    // A scan is spaced when none has run yet or when at least broadcast_interval has passed since
    // the last one. Discovery is tried only while a primary is still held after its write.
    const bool spaced = !last_broadcast_scan_ || timing_.now() - *last_broadcast_scan_ >= timing_.broadcast_interval;
    if ((unit_missing || !broadcast_scanned_) && spaced) discover_extras();
  }

  // Units whose write fails are disconnected and left out of the rebuilt list; the rest keep their
  // order.
  std::vector<PeripheralPtr> kept;
  for (auto& unit : broadcast_) {
    if (write_to(*unit, bytes)) {
      kept.push_back(unit);
    } else {
      logs::line("volken: dropped a broadcast unit (write failed)");
      // Closed, so that it advertises again and a later discovery finds it.
      disconnect(*unit);
    }
  }
  broadcast_ = std::move(kept);

  // Telemetry is read only after every write is done, with the primary first. Targets are
  // collected first because read_telemetry can drop the primary.
  std::vector<std::pair<PeripheralPtr, bool>> targets;
  if (primary_) targets.emplace_back(primary_, true);
  for (auto& unit : broadcast_) targets.emplace_back(unit, false);
  for (auto& [target, is_primary] : targets) read_telemetry(*target, is_primary);

  return result;
}

void BleSession::discover_extras() {
  // The scan time is stamped before scanning, so even a scan that finds nothing waits out the
  // interval before the next one.
  last_broadcast_scan_ = timing_.now();
  broadcast_scanned_ = true;
  for (auto& candidate : scan_all()) {
    const auto id = candidate->id();
    if (primary_ && primary_->id() == id) continue;
    if (std::any_of(broadcast_.begin(), broadcast_.end(), [&](const PeripheralPtr& u) { return u->id() == id; }))
      continue;
    // A candidate is added only when try_connect succeeds. The primary and units already held are
    // skipped by id.
    if (!try_connect(*candidate)) continue;
    logs::line("volken: connected an additional unit for broadcast");
    remember_unit(id);
    broadcast_.push_back(candidate);
  }
}

// A failed scan yields an empty list, so discover_extras then connects nothing.
std::vector<PeripheralPtr> BleSession::scan_all() {
  return scan_candidates(timing_.broadcast_scan).value_or(std::vector<PeripheralPtr>{});
}

// A missing telemetry characteristic or a failed read returns silently. Every unit's text is
// logged, but only the primary's text is parsed and stored.
void BleSession::read_telemetry(ble_central::Peripheral& target, bool is_primary) {
  if (!target.has_characteristic(kTelemetryUuid)) return;
  auto bytes = target.read(kTelemetryUuid, timing_.telemetry_read);
  if (!bytes) return;
  const std::string full = lossy_utf8(*bytes);
  const std::string_view text = text::trim_view(full);
  logs::line(fmt::format("volken-telem t={} id={} {}", unix_now(), identifier_text(target), logs::outside(text)));
  if (!is_primary) return;
  // Text that fails to parse stores nothing, but the uptime watch below still runs on the same
  // text.
  if (auto wire = TelemetryWire::parse(text)) telemetry_->store(UnitTelemetry::from(*wire));
  watch_uptime(text);
}

// Worked example: the first read of uptime 100 records it, each later read of 100 adds one to the
// count, and the sixth read in a row brings the count to 5, which is above kFrozenReads, so the
// primary is dropped. A changed uptime or a missing one resets the count.
void BleSession::watch_uptime(std::string_view text) {
  auto up = uptime_of(text);
  if (!up) {
    last_uptime_.reset();
    identical_reads_ = 0;
  } else if (last_uptime_ == up) {
    ++identical_reads_;
    if (identical_reads_ > kFrozenReads) {
      logs::line(fmt::format("volken: primary telemetry frozen ({} identical reads) — dropping stale connection",
                           identical_reads_));
      drop_primary();
      identical_reads_ = 0;
      last_uptime_.reset();
    }
  } else {
    last_uptime_ = up;
    identical_reads_ = 0;
  }
}

}  // namespace ble
