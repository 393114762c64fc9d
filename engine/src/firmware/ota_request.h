#pragma once
// The firmware request: ota-request names an image file; the firmware step
// of the link upkeep takes it, tries the USB cable first and otherwise sends
// the image over Bluetooth LE, and reports through ota-result and
// ota-progress in the support folder.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace ble {

/// Largest firmware image taken (the unit's whole flash); a longer file is
/// an image that cannot be read.
inline constexpr std::size_t kMaxImageBytes = 16u << 20;

/// The way an image goes to the unit, as ota-progress tells it.
enum class Route { Bluetooth, Cable };

/// The one writer of ota-progress, best effort: {"pct":P,"done":D,"total":T}
/// over Bluetooth, with "via":"usb" after them on the cable, through
/// ota-progress.tmp and a rename; nothing without a home folder.
void write_ota_progress(int32_t pct, uint64_t done, uint64_t total, Route route = Route::Bluetooth);

/// What the firmware step needs of the Bluetooth session.
class OtaTarget {
 public:
  virtual ~OtaTarget() = default;
  /// The Bluetooth transfer; the error is the display text of its failure.
  virtual std::expected<void, std::string> send_firmware(std::span<const uint8_t> image, const std::string& md5) = 0;
  /// Drops the primary unit, which restarts after an update.
  virtual void forget_primary() = 0;
};

/// The cable route, run on a worker thread with its own copy of the image.
using CableRoute = std::function<std::expected<void, std::string>(std::vector<uint8_t> image)>;
/// `wired::try_wired_flash`.
CableRoute default_cable_route();

/// Takes a waiting ota-request, if any, and carries it out.
void process_ota_request(OtaTarget& target, const CableRoute& cable = default_cable_route());

}  // namespace ble
