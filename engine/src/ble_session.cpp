// The session: creation, connecting, finding the unit (cached address, scan
// with the preferred-unit hint) and the primary's bookkeeping.

#include <algorithm>
#include <thread>

#include "ble.h"

namespace ble {
namespace {

// Lowers ASCII letters only; every other byte is left as it is.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The size check comes first, so texts of different lengths are never copied.
bool same_address(const std::string& a, const std::string& b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

}  // namespace

BleSession::BleSession(std::shared_ptr<ble_central::Manager> manager, std::shared_ptr<ble_central::Adapter> adapter,
                       Timing timing)
    : manager_(std::move(manager)), adapter_(std::move(adapter)), timing_(std::move(timing)) {}

BleResult<BleSession> BleSession::create(Timing timing) { return create(ble_central::open_bluez(), std::move(timing)); }

BleResult<BleSession> BleSession::create(ble_central::Result<std::shared_ptr<ble_central::Manager>> manager,
                                         Timing timing) {
  if (!manager) return std::unexpected(BleError::from(manager.error()));
  auto adapters = (*manager)->adapters();
  if (!adapters) return std::unexpected(BleError::from(adapters.error()));
  // When there are several adapters, only the first is used.
  if (adapters->empty()) return std::unexpected(BleError::no_adapter());
  return BleSession(std::move(*manager), adapters->front(), std::move(timing));
}

// Connects and then discovers services, each under its own timeout from timing_. A timeout is
// reported with a fixed text, and any other failure with the error's own text.
BleResult<void> BleSession::try_connect(ble_central::Peripheral& p) {
  if (auto r = p.connect(timing_.connect); !r)
    return std::unexpected(BleError::connect_failed(r.error().is_timeout() ? "connect timed out" : r.error().text));
  if (auto r = p.discover_services(timing_.discover_services); !r)
    return std::unexpected(
        BleError::connect_failed(r.error().is_timeout() ? "service discovery timed out" : r.error().text));
  return {};
}

// A failed connection query counts as not connected.
bool BleSession::is_connected() {
  if (!primary_) return false;
  return primary_->is_connected(timing_.is_connected).value_or(false);
}

// A live primary is kept and a stale one dropped. The cached address is tried next, but only when
// no hint is set or the lowercased address contains the hint as a substring. A scan comes last.
BleResult<void> BleSession::ensure_connected() {
  if (primary_) {
    if (is_connected()) return {};
    primary_.reset();
  }

  const auto hint = preferred_unit_hint();
  if (auto cached = read_cached_mac()) {
    const bool usable = !hint || lower(*cached).find(*hint) != std::string::npos;
    if (usable) {
      auto found = find_by_address(*cached);
      // If try_connect fails, its error is discarded; the cached address is dropped and a scan
      // follows.
      if (found && try_connect(**found)) {
        primary_ = std::move(*found);
        return {};
      }
      // The cached address led nowhere: forget it and scan.
      drop_cached_mac();
    }
  }

  auto chosen = scan_for_device();
  if (!chosen) return std::unexpected(chosen.error());
  if (auto r = try_connect(**chosen); !r) return std::unexpected(r.error());
  // The address is cached only after a scan-found unit connects, and an empty address is never
  // saved.
  if (auto address = address_text(**chosen); !address.empty()) save_cached_mac(address);
  primary_ = std::move(*chosen);
  return {};
}

// Looks only at peripherals the adapter already knows, without scanning. A failed listing is
// reported as device not found.
BleResult<PeripheralPtr> BleSession::find_by_address(const std::string& address) {
  auto known = adapter_->peripherals();
  if (known) {
    for (auto& p : *known) {
      auto text = address_text(*p);
      if (!text.empty() && same_address(text, address)) return p;
    }
  }
  return std::unexpected(BleError::device_not_found());
}

// Scans for the service UUID for timing_.scan, and a stop_scan error is ignored. Without a hint,
// the first candidate is returned. With a hint, the first candidate whose lowercased identifier
// and address contain it is returned, or else the first candidate.
BleResult<PeripheralPtr> BleSession::scan_for_device() {
  if (auto r = adapter_->start_scan({kServiceUuid}); !r) return std::unexpected(BleError::from(r.error()));
  std::this_thread::sleep_for(timing_.scan);
  (void)adapter_->stop_scan();
  auto known = adapter_->peripherals();
  if (!known) return std::unexpected(BleError::from(known.error()));
  const auto hint = preferred_unit_hint();

  PeripheralPtr first;
  for (auto& p : *known) {
    auto props = p->properties();
    if (!props || !*props || !is_candidate(**props)) continue;
    if (!hint) return p;
    if (!first) first = p;
    if (lower(identifier_text(*p) + " " + address_text(*p)).find(*hint) != std::string::npos) return p;
  }
  if (first) return first;
  return std::unexpected(BleError::device_not_found());
}

// Linear check that keeps each id in the list only once.
void BleSession::remember_unit(const PeripheralId& id) {
  if (std::find(known_units_.begin(), known_units_.end(), id) == known_units_.end()) known_units_.push_back(id);
}

// Clears the uptime and the identical-read count together with the primary, so the next unit
// starts fresh.
void BleSession::forget_primary() {
  primary_.reset();
  last_uptime_.reset();
  identical_reads_ = 0;
}

BleResult<std::vector<std::uint8_t>> BleSession::read_scan() {
  if (!primary_) return std::unexpected(BleError::device_not_found());
  // The characteristic is checked before reading, so a missing one gives a named error instead of
  // a failed read.
  if (!primary_->has_characteristic(kScanUuid)) return std::unexpected(BleError::characteristic_missing("SCAN"));
  auto r = primary_->read(kScanUuid, std::nullopt);
  if (!r) return std::unexpected(BleError::from(r.error()));
  return std::move(*r);
}

}  // namespace ble
