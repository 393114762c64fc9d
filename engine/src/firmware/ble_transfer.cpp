/*
 * Drives one firmware push through a FirmwareLink in a fixed order: the begin write, polling the
 * reply slot until ready, error or deadline, chunked data writes with progress, then the end write
 * and polling for the verdict. The reply slot is cleared before each command, so the polls see
 * only replies that came after it. Failed begin and end writes come back as Backend errors;
 * refusals, failed chunks and time-outs come back as WriteFailed.
 */
#include "firmware/ble_transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/log.h"
#include "firmware/ota_request.h"

namespace ble {
namespace {

using Clock = std::chrono::steady_clock;

// Each marker is matched as a substring anywhere in the reply text, so a reply that also carries
// other keys still counts.
constexpr const char* kReadyMarker = "\"ota\":\"ready\"";
constexpr const char* kErrorMarker = "\"ota\":\"err\"";
constexpr const char* kOkMarker = "\"ota\":\"ok\"";
constexpr const char* kEndMessage = "{\"cmd\":\"ota_end\"}";


// A view without a copy: it lives only as long as `s`, which holds here because each call site
// uses the span within the same full expression as the temporary string.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An empty slot, meaning no reply yet, never matches.
bool contains(const std::optional<std::string>& text, const char* marker) {
  return text && text->find(marker) != std::string::npos;
}

TransferError write_failed(std::string text) { return {TransferError::Kind::WriteFailed, std::move(text)}; }

}  // namespace

std::string ota_begin_message(size_t size, const std::string& md5) {
  // The md5 text goes between the quotes as it stands: it is a hex digest.
  return fmt::format("{{\"cmd\":\"ota_begin\",\"size\":{},\"md5\":\"{}\"}}", size, md5);
}

std::expected<void, TransferError> transfer_firmware(FirmwareLink& link, std::span<const uint8_t> image,
                                                     const std::string& md5, const FirmwareTiming& timing) {
  const uint64_t size = image.size();
  link.clear_reply();
  if (auto w = link.write_command(as_bytes(ota_begin_message(image.size(), md5))); !w)
    return std::unexpected(TransferError{TransferError::Kind::Backend, w.error()});

  // The deadline is fixed once. The reply is checked before the clock, so a ready or error reply
  // seen on the last poll still decides the outcome.
  for (auto deadline = Clock::now() + timing.ready_timeout;;) {
    auto reply = link.reply();
    if (contains(reply, kReadyMarker)) break;
    if (contains(reply, kErrorMarker)) return std::unexpected(write_failed(fmt::format("unit rejected update: {}", *reply)));
    if (Clock::now() > deadline) return std::unexpected(write_failed("timed out waiting for unit to open the slot"));
    std::this_thread::sleep_for(timing.ready_poll);
  }

  // This keeps the division below from dividing by zero. For an empty image the chunk loop runs
  // zero times, so only the final 100% write below reaches ota-progress.
  const uint64_t total = size == 0 ? 1 : size;
  int32_t last_pct = -1;
  uint64_t sent = 0;
  for (size_t at = 0; at < image.size(); at += kFirmwareChunk) {
    auto chunk = image.subspan(at, std::min(kFirmwareChunk, image.size() - at));
    if (auto w = link.write_data(chunk); !w) return std::unexpected(write_failed(fmt::format("chunk write failed: {}", w.error())));
    sent += chunk.size();
    // For example, a 1000-byte image gives 24, 48, 72, 96 and 100 after its five chunks. The file
    // is written whenever the whole percentage rises. The log is written on the first write, and
    // when the rise from the previously written value is at least five.
    auto pct = static_cast<int32_t>(std::min<uint64_t>(sent * 100 / total, INT32_MAX));
    if (pct > last_pct) {
      write_ota_progress(pct, sent / 1024, size / 1024);
      if (last_pct < 0 || pct >= last_pct + 5)
        logs::line(fmt::format("  over the air: {}%  ({} of {} KB)", pct, sent / 1024, size / 1024));
      last_pct = pct;
    }
  }

  // This drops the earlier ready reply, so the verdict loop judges only what the unit sends after
  // the end message.
  link.clear_reply();
  if (auto w = link.write_command(as_bytes(kEndMessage)); !w)
    return std::unexpected(TransferError{TransferError::Kind::Backend, w.error()});
  // KB values come from integer division, so an image under 1024 bytes reports 0 of 0.
  write_ota_progress(100, size / 1024, size / 1024);
  logs::line("  over the air: image sent, waiting for the unit to verify it\u2026");

  for (auto deadline = Clock::now() + timing.verify_timeout;;) {
    auto reply = link.reply();
    if (contains(reply, kOkMarker)) {
      logs::line("  over the air: unit verified the image and is rebooting into it.");
      return {};
    }
    if (contains(reply, kErrorMarker))
      return std::unexpected(write_failed(fmt::format("unit rejected the image after transfer: {}", *reply)));
    if (Clock::now() > deadline)
      return std::unexpected(write_failed("unit never confirmed the image after transfer (no ok/err within 45s)"));
    std::this_thread::sleep_for(timing.verify_poll);
  }
}

}  // namespace ble
