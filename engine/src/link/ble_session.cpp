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

std::optional<BleError> BleSession::held(const PeripheralId& id) {
  const auto now = timing_.now();
  std::erase_if(held_, [&](const Hold& h) { return now >= h.until; });
  for (const auto& h : held_)
    if (h.unit == id) return h.why;
  return std::nullopt;
}

void BleSession::hold(const PeripheralId& id, const BleError& why) {
  std::erase_if(held_, [&](const Hold& h) { return h.unit == id; });
  held_.push_back({id, timing_.now() + timing_.unfit_retry, why});
}

BleResult<void> BleSession::take(ble_central::Peripheral& p) {
  auto r = try_connect(p);
  if (!r) {
    // Connected, but its services never resolved: the unit is there and
    // would be connected again at every attempt.
    if (r.error().detail == "service discovery timed out") hold(p.id(), r.error());
    return r;
  }
  if (!p.has_characteristic(kCommandUuid)) {
    auto why = BleError::characteristic_missing("RX");
    disconnect(p);
    hold(p.id(), why);
    return std::unexpected(why);
  }
  return {};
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
      if (found) {
        // The cached unit is held back: it is there but unfit, and a scan
        // would only find it again.
        if (auto why = held((*found)->id())) return std::unexpected(*why);
        auto r = take(**found);
        if (r) {
          primary_ = std::move(*found);
          return {};
        }
        if (held((*found)->id())) return r;
      }
      // The cached address led nowhere: forget it and scan.
      drop_cached_mac();
    }
  }

  auto chosen = scan_for_device();
  if (!chosen) return std::unexpected(chosen.error());
  if (auto r = take(**chosen); !r) return std::unexpected(r.error());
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
  // Units held back as unfit are not candidates; when they are all there
  // is, the error is theirs, so that it reads the same until the hold ends.
  std::optional<BleError> unfit;
  std::erase_if(*candidates, [&](const PeripheralPtr& p) {
    auto why = held(p->id());
    if (why && !unfit) unfit = why;
    return why.has_value();
  });
  if (candidates->empty()) return std::unexpected(unfit ? *unfit : BleError::device_not_found());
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
