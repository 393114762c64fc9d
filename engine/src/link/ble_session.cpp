// The session: creation, connecting, finding the unit (cached address, scan
// with the preferred-unit hint) and the primary's bookkeeping.

#include <algorithm>
#include <thread>

#include "link/ble.h"
#include "platform/text.h"

namespace ble {
namespace {

bool same_address(const std::string& a, const std::string& b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

}  // namespace

BleSession::BleSession(std::shared_ptr<ble_central::Manager> manager, std::shared_ptr<ble_central::Adapter> adapter,
                       Timing timing)
    : manager_(std::move(manager)), adapter_(std::move(adapter)), timing_(std::move(timing)) {}

BleResult<BleSession> BleSession::create(Timing timing) {
  auto manager = ble_central::open_bluez(std::nullopt, timing.bluez);
  return create(std::move(manager), std::move(timing));
}

BleResult<BleSession> BleSession::create(ble_central::Result<std::shared_ptr<ble_central::Manager>> manager,
                                         Timing timing) {
  if (!manager) return std::unexpected(BleError::from(manager.error()));
  auto adapters = (*manager)->adapters();
  if (!adapters) return std::unexpected(BleError::from(adapters.error()));
  if (adapters->empty()) return std::unexpected(BleError::no_adapter());
  return BleSession(std::move(*manager), adapters->front(), std::move(timing));
}

BleResult<void> BleSession::try_connect(ble_central::Peripheral& p) {
  if (auto r = p.connect(timing_.connect); !r)
    return std::unexpected(BleError::connect_failed(r.error().is_timeout() ? "connect timed out" : r.error().text));
  if (auto r = p.discover_services(timing_.discover_services); !r) {
    // A link without services is of no use, and left open it would pass
    // for a live one at the next connect.
    disconnect(p);
    return std::unexpected(
        BleError::connect_failed(r.error().is_timeout() ? "service discovery timed out" : r.error().text));
  }
  return {};
}

void BleSession::disconnect(ble_central::Peripheral& p) { (void)p.disconnect(timing_.disconnect); }

void BleSession::drop_primary() {
  if (!primary_) return;
  forwarders_->stop(primary_->id());
  disconnect(*primary_);
  primary_.reset();
}

bool BleSession::is_connected() {
  if (!primary_) return false;
  return primary_->is_connected(timing_.is_connected).value_or(false);
}

BleResult<void> BleSession::ensure_connected() {
  if (primary_) {
    if (is_connected()) return {};
    primary_.reset();
  }

  const auto hint = preferred_unit_hint();
  if (auto cached = read_cached_mac()) {
    const bool usable = !hint || text::ascii_lower(*cached).find(*hint) != std::string::npos;
    if (usable) {
      auto found = find_by_address(*cached);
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
  if (auto address = address_text(**chosen); !address.empty()) save_cached_mac(address);
  primary_ = std::move(*chosen);
  return {};
}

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

BleResult<std::vector<PeripheralPtr>> BleSession::scan_candidates(std::chrono::milliseconds window) {
  // No service filter: a unit in set-up mode advertises only its name, and a
  // filter on the service UUID would hide it. The candidate test sorts out
  // what is heard.
  if (auto r = adapter_->start_scan({}); !r) return std::unexpected(BleError::from(r.error()));
  std::this_thread::sleep_for(window);
  (void)adapter_->stop_scan();
  // Only what advertised during this scan: BlueZ also lists the devices it
  // remembers, in reach or not.
  auto heard = adapter_->discovered();
  if (!heard) return std::unexpected(BleError::from(heard.error()));
  std::vector<PeripheralPtr> out;
  for (auto& p : *heard) {
    auto props = p->properties();
    if (props && *props && is_candidate(**props)) out.push_back(p);
  }
  return out;
}

BleResult<PeripheralPtr> BleSession::scan_for_device() {
  auto candidates = scan_candidates(timing_.scan);
  if (!candidates) return std::unexpected(candidates.error());
  if (candidates->empty()) return std::unexpected(BleError::device_not_found());
  if (const auto hint = preferred_unit_hint()) {
    for (auto& p : *candidates)
      if (text::ascii_lower(identifier_text(*p) + " " + address_text(*p)).find(*hint) != std::string::npos) return p;
  }
  return candidates->front();
}

void BleSession::remember_unit(const PeripheralId& id) {
  if (std::find(known_units_.begin(), known_units_.end(), id) == known_units_.end()) known_units_.push_back(id);
}

void BleSession::forget_primary() {
  drop_primary();
  last_uptime_.reset();
  identical_reads_ = 0;
}

BleResult<std::vector<std::uint8_t>> BleSession::read_scan() {
  if (!primary_) return std::unexpected(BleError::device_not_found());
  if (!primary_->has_characteristic(kScanUuid)) return std::unexpected(BleError::characteristic_missing("SCAN"));
  auto r = primary_->read(kScanUuid, timing_.library_call);
  if (!r) return std::unexpected(BleError::from(r.error()));
  return std::move(*r);
}

}  // namespace ble
