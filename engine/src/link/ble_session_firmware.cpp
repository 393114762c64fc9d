// BleSession::send_firmware: the firmware transfer over the primary unit.

#include <fmt/format.h>

#include "firmware/ble_transfer.h"
#include "link/ble.h"

namespace ble {
namespace {

/// The primary's command and firmware-data characteristics and the session's
/// firmware-reply slot. Writes carry no time-out of their own: they end with
/// the library's answer (within `Timing::library_call`).
class PrimaryLink final : public FirmwareLink {
 public:
  // The peripheral is held by reference and the reply slot by value, so the link must not outlive
  // the session's unit; here it lives only inside send_firmware, which drops it before returning.
  PrimaryLink(ble_central::Peripheral& unit, OtaReplySlot slot, std::chrono::milliseconds write_wait)
      : unit_(unit), slot_(std::move(slot)), write_wait_(write_wait) {}
  std::expected<void, std::string> write_command(std::span<const uint8_t> data) override {
    return write(kCommandUuid, data);
  }
  std::expected<void, std::string> write_data(std::span<const uint8_t> data) override {
    return write(kOtaDataUuid, data);
  }
  // Both calls act on the reply slot that this link shares with the session's `ota_reply_`:
  // reply() returns whatever that slot holds at the moment of the call, and clear_reply() empties
  // it for both.
  std::optional<std::string> reply() override { return slot_->load(); }
  void clear_reply() override { slot_->clear(); }

 private:
  // Any library failure, a time-out included, is reduced to its text; unlike write_to, no time-out
  // wording is added here.
  std::expected<void, std::string> write(const char* uuid, std::span<const uint8_t> data) {
    auto r = unit_.write(uuid, data, write_wait_);
    if (!r) return std::unexpected(r.error().text);
    return {};
  }
  ble_central::Peripheral& unit_;
  OtaReplySlot slot_;
  std::chrono::milliseconds write_wait_;
};

}  // namespace

BleResult<void> BleSession::send_firmware(std::span<const std::uint8_t> image, const std::string& md5) {
  if (!primary_) return std::unexpected(BleError::device_not_found());
  // Both characteristics are checked before the transfer starts, so a unit lacking either one ends
  // with characteristic_missing and nothing is written to it.
  auto unit = primary_;
  if (!unit->has_characteristic(kCommandUuid)) return std::unexpected(BleError::characteristic_missing("RX"));
  if (!unit->has_characteristic(kOtaDataUuid)) return std::unexpected(BleError::characteristic_missing("OTA"));
  PrimaryLink link(*unit, ota_reply_, timing_.library_call);
  auto r = transfer_firmware(link, image, md5, timing_.firmware);
  // Only a Backend failure keeps its own kind; every other transfer failure is reported as
  // write_failed with the transfer's text.
  if (!r) {
    if (r.error().kind == TransferError::Kind::Backend) return std::unexpected(BleError::backend(r.error().text));
    return std::unexpected(BleError::write_failed(r.error().text));
  }
  return {};
}

}  // namespace ble
