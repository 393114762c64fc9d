#include "runtime/unit_link.h"

#include <utility>

#include "firmware/ota_request.h"
#include "link/ble.h"

namespace {

std::string_view as_text(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// The BLE module's session as the runtime sees it.
class BleUnitLink : public UnitLink {
 public:
  BleUnitLink(ble::BleSession session, std::function<void()> wake)
      : session_(std::move(session)), channel_(ble::RefreshChannel::create()) {
    channel_.second.on_message(std::move(wake));
  }

  bool is_connected() override { return session_.is_connected(); }
  std::expected<void, std::string> ensure_connected() override { return text(session_.ensure_connected()); }
  std::expected<void, std::string> subscribe_refresh() override {
    return text(session_.subscribe_refresh(channel_.first));
  }
  std::expected<void, std::string> write_payload(std::string_view bytes) override {
    return text(session_.write_payload(bytes));
  }
  std::expected<std::string, std::string> read_scan() override {
    auto r = session_.read_scan();
    if (!r) return std::unexpected(r.error().to_string());
    return std::string(as_text(*r));
  }
  std::optional<StatusTelemetry> last_telemetry() override {
    auto t = session_.last_telemetry();
    if (!t) return std::nullopt;
    return StatusTelemetry{t->battery, t->on_power, t->charging, t->firmware_version};
  }
  void maybe_process_ota() override { ble::maybe_process_ota(session_); }
  bool take_refresh() override { return channel_.second.try_recv(); }

 private:
  static std::expected<void, std::string> text(const ble::BleResult<void>& r) {
    if (!r) return std::unexpected(r.error().to_string());
    return {};
  }

  ble::BleSession session_;
  // The loop's refresh channel: the sender goes to every subscription, the
  // receiver stays here.
  std::pair<ble::RefreshChannel::Sender, ble::RefreshChannel::Receiver> channel_;
};

}  // namespace

std::expected<std::unique_ptr<UnitLink>, std::string> open_unit_link(std::function<void()> wake) {
  auto session = ble::BleSession::create();
  if (!session) return std::unexpected(session.error().to_string());
  return std::make_unique<BleUnitLink>(std::move(*session), std::move(wake));
}
