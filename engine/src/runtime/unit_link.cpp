#include "runtime/unit_link.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "firmware/ota_request.h"
#include "link/ble.h"

namespace {

std::string_view as_text(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

std::expected<void, std::string> text(const ble::BleResult<void>& r) {
  if (!r) return std::unexpected(r.error().to_string());
  return {};
}

class BleLinkSession : public LinkSession {
 public:
  BleLinkSession(ble::BleSession session, std::function<void()> wake)
      : session_(std::move(session)), channel_(ble::RefreshChannel::create()) {
    channel_.second.on_message(std::move(wake));
  }

  bool is_connected() override { return session_.is_connected(); }
  std::expected<void, std::string> connect() override { return text(session_.ensure_connected()); }
  std::expected<void, std::string> subscribe() override { return text(session_.subscribe_refresh(channel_.first)); }
  std::expected<void, std::string> write_payload(std::string_view bytes) override {
    return text(session_.write_payload(bytes));
  }
  std::expected<std::string, std::string> read_scan() override {
    auto r = session_.read_scan();
    if (!r) return std::unexpected(r.error().to_string());
    return std::string(as_text(*r));
  }
  std::expected<void, std::string> send_firmware(std::span<const std::uint8_t> image,
                                                 const std::string& md5) override {
    return text(session_.send_firmware(image, md5));
  }
  void forget_primary() override { session_.forget_primary(); }
  std::optional<StatusTelemetry> last_telemetry() override {
    auto t = session_.last_telemetry();
    if (!t) return std::nullopt;
    return StatusTelemetry{t->battery, t->on_power, t->charging, t->firmware_version};
  }
  bool take_refresh() override { return channel_.second.try_recv(); }

 private:
  ble::BleSession session_;
  // The refresh channel: the sender goes to every subscription, the
  // receiver stays here.
  std::pair<ble::RefreshChannel::Sender, ble::RefreshChannel::Receiver> channel_;
};

// The firmware step's view of the owner: the transfer gets a live link first.
class LinkTarget final : public ble::OtaTarget {
 public:
  LinkTarget(UnitLink& link, LinkSession& session) : link_(link), session_(session) {}
  std::expected<void, std::string> send_firmware(std::span<const uint8_t> image, const std::string& md5) override {
    if (auto l = link_.ensure_link(); !l) return std::unexpected(l.error());
    return session_.send_firmware(image, md5);
  }
  void forget_primary() override { session_.forget_primary(); }

 private:
  UnitLink& link_;
  LinkSession& session_;
};

}  // namespace

UnitLink::UnitLink(std::unique_ptr<LinkSession> session, std::string& link_error)
    : session_(std::move(session)), link_error_(link_error) {}

std::expected<bool, std::string> UnitLink::ensure_link(bool* subscribing) {
  if (subscribing) *subscribing = false;
  if (session_->is_connected()) return false;
  auto c = session_->connect();
  if (!c) return std::unexpected(c.error());
  if (auto s = session_->subscribe(); !s) {
    if (subscribing) *subscribing = true;
    return std::unexpected(s.error());
  }
  ++connections_;
  if (had_link_ || !link_error_.empty()) {
    logs::line("volken: BLE reconnected to unit");
    link_error_.clear();
  }
  had_link_ = true;
  return true;
}

void UnitLink::reconnect(std::string_view suffix) {
  auto r = ensure_link();
  if (!r && r.error() != link_error_) {
    logs::line(fmt::format("volken: unit not connected ({}){}", r.error(), suffix));
    link_error_ = r.error();
  }
}

std::expected<void, std::string> UnitLink::write_payload(std::string_view bytes) {
  if (auto l = ensure_link(); !l) return std::unexpected(l.error());
  return session_->write_payload(bytes);
}

std::expected<std::string, std::string> UnitLink::read_scan() {
  if (auto l = ensure_link(); !l) return std::unexpected(l.error());
  return session_->read_scan();
}

void UnitLink::maybe_process_ota() {
  LinkTarget target(*this, *session_);
  ble::process_ota_request(target);
}

std::unique_ptr<LinkSession> ble_link_session(ble::BleSession session, std::function<void()> wake) {
  return std::make_unique<BleLinkSession>(std::move(session), std::move(wake));
}

std::expected<std::unique_ptr<UnitLink>, std::string> open_unit_link(std::function<void()> wake,
                                                                     std::string& link_error) {
  auto session = ble::BleSession::create();
  if (!session) return std::unexpected(session.error().to_string());
  return std::make_unique<UnitLink>(ble_link_session(std::move(*session), std::move(wake)), link_error);
}
