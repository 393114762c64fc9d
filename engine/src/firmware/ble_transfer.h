#pragma once
// The firmware transfer to a unit over Bluetooth LE: the begin message on the
// command characteristic, the unit's ready reply, 240-byte chunks on the
// firmware-data characteristic, the end message and the unit's verdict.
// `BleSession::send_firmware` runs it over its primary unit; the exchange
// itself sits behind `FirmwareLink` so it does not care how the link is held.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace ble {

/// The waits of the transfer; tests shorten them.
struct FirmwareTiming {
  std::chrono::milliseconds ready_timeout{20000};
  std::chrono::milliseconds ready_poll{100};
  std::chrono::milliseconds verify_timeout{45000};
  std::chrono::milliseconds verify_poll{250};
};

constexpr size_t kFirmwareChunk = 240;

/// What the transfer needs from the link to the unit.
class FirmwareLink {
 public:
  virtual ~FirmwareLink() = default;
  /// Writes with response to the command characteristic; the library's error text on failure.
  virtual std::expected<void, std::string> write_command(std::span<const uint8_t> data) = 0;
  /// Writes with response to the firmware-data characteristic.
  virtual std::expected<void, std::string> write_data(std::span<const uint8_t> data) = 0;
  /// A copy of the latest firmware reply of the unit, if any.
  virtual std::optional<std::string> reply() = 0;
  virtual void clear_reply() = 0;
};

/// Why a transfer failed: a failed begin or end write (`Backend`), or a
/// refusal, a failed chunk or a silent unit (`WriteFailed`), with the reason.
struct TransferError {
  enum class Kind { Backend, WriteFailed };
  Kind kind;
  std::string text;
};

/// The begin message: {"cmd":"ota_begin","size":N,"md5":"..."}.
std::string ota_begin_message(size_t size, const std::string& md5);

std::expected<void, TransferError> transfer_firmware(FirmwareLink& link, std::span<const uint8_t> image,
                                                     const std::string& md5, const FirmwareTiming& timing = {});

}  // namespace ble
