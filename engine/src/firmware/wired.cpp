/*
 * Flashes an image through the ESP ROM loader on the first eligible USB serial port. Each
 * candidate port is opened, the loader connected and the chip's MAC checked against an optional
 * allow-list before anything is written. For the chosen unit the otadata region is erased, the
 * image written with CableProgress reporting, and one page read back and compared, for up to
 * kWriteAttempts writes. After a match the chip is hard-reset and restart_watch listens for boot
 * output, pulsing RTS if the unit stays silent. cancel::requested() is checked between steps, and
 * a stop returns kStopped.
 */
#include "firmware/wired.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "firmware/ota_request.h"
#include "platform/cancel.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace wired {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {


std::string trim_lower(std::string_view s) { return text::ascii_lower(text::trim(s)); }

/// The allow-list, or nothing when there is none (every unit eligible).
/// A file that cannot be read (missing, a folder, too long, not UTF-8)
/// counts as none.
std::optional<std::vector<std::string>> read_allowlist() {
  // No home folder means no list, so every unit is eligible.
  if (!files::home()) return std::nullopt;
  auto read = files::read(files::cable_allowlist_file(), files::kSmallFileMax);
  if (!read || !utf8::is_valid(*read)) return std::nullopt;
  const std::string& text = *read;
  std::vector<std::string> entries;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // The last line counts even without a trailing newline, and a CR before the newline is
    // dropped, so CRLF files read the same.
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trim_lower(line);
    // A file that exists but holds only blank or '#' lines gives an empty list rather than none,
    // and the check at the MAC then skips every unit.
    if (line.empty() || line.front() == '#') continue;
    entries.push_back(std::move(line));
  }
  return entries;
}


bool readback_matches(esp::Loader& loader, std::span<const uint8_t> image) {
  uint64_t offset = readback_offset(image.size());
  // The loader reads flash into a file. The process id in the name keeps two engines from sharing
  // one probe file.
  fs::path probe = fs::temp_directory_path() / fmt::format("volken-cable-probe-{}", getpid());
  // The page read is at the same offset in flash as in the image, counted from kImageAddress.
  auto read = loader.read_flash(kImageAddress + static_cast<uint32_t>(offset), kReadbackPage, probe);
  std::optional<std::string> page;
  if (read)
    if (auto bytes = files::read(probe, kReadbackPage)) page = std::move(*bytes);
  std::error_code ec;
  fs::remove(probe, ec);
  // A failed read, an unreadable probe file or a short page all count as a mismatch, which the
  // caller retries like one.
  if (!page || page->size() != kReadbackPage) return false;
  // Images shorter than offset + a page compare only what they have.
  size_t n = static_cast<size_t>(std::min<uint64_t>(kReadbackPage, image.size() - offset));
  return std::equal(image.begin() + static_cast<std::ptrdiff_t>(offset),
                    image.begin() + static_cast<std::ptrdiff_t>(offset + n),
                    reinterpret_cast<const uint8_t*>(page->data()));
}

/// Sleeps for `d`, or less when the engine is asked to stop; false then.
bool pause(std::chrono::milliseconds d) {
  for (auto until = Clock::now() + d;;) {
    if (cancel::requested()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return true;
    // It sleeps in steps of at most cancel::kPoll, so a stop is seen within one step.
    std::this_thread::sleep_for(std::min(left, cancel::kPoll));
  }
}

void restart_watch(const std::string& name, const Timing& t) {
  if (!pause(t.restart_pause)) return;
  auto port = serial::Port::open(name, kFlasherBaud, t.listen_read_timeout);
  // The port cannot be opened after the reset, so the unit is taken to be re-enumerating and no
  // pulse is sent.
  if (!port) {
    logs::write("[cable] unit re-enumerating after reset (single boot)\n");
    return;
  }
  auto until = Clock::now() + t.listen_window;
  uint8_t buf[256];
  while (Clock::now() < until) {
    if (cancel::requested()) return;
    auto n = (*port)->read(buf, sizeof buf);
    // Any byte heard within the window counts as the unit having booted.
    if (n && *n > 0) {
      logs::write("[cable] unit rebooted (boot chatter heard, single boot)\n");
      return;
    }
    // Only a read error sleeps. A read that returns zero bytes has already waited its read
    // time-out.
    if (!n) std::this_thread::sleep_for(std::min(t.listen_read_timeout, std::chrono::milliseconds(50)));
  }
  // A hardware reset for boards whose RTS line drives the chip's enable pin.
  (void)(*port)->set_dtr(false);
  (void)(*port)->set_rts(true);
  std::this_thread::sleep_for(t.backup_pulse);
  (void)(*port)->set_rts(false);
  logs::write("[cable] silent after reset \u2014 backup pulse sent\n");
}

}  // namespace

bool is_cable_port(const serial::PortInfo& port) {
  if (!port.usb) return false;
  if (port.name.find("usbmodem") != std::string::npos) return true;
  // Linux names every USB CDC-ACM port ttyACM<n>, whoever made the chip.
  return fs::path(port.name).filename().string().starts_with("ttyACM");
}

// For example, 100000 bytes gives 100000 / 8192 = 12 and 12 * 4096 = 49152.
uint64_t readback_offset(uint64_t image_len) { return image_len / 8192 * 4096; }

void CableProgress::init(uint32_t, size_t total) {
  // The loader's total replaces the length given to the constructor, and zero becomes 1 so the
  // division in update is safe. The address is not used.
  total_ = total == 0 ? 1 : total;
  last_pct_ = -1;
}

void CableProgress::update(size_t current) {
  // Saturating: a count far beyond the total cannot wrap the percentage.
  uint64_t wide = static_cast<uint64_t>(current) > UINT64_MAX / 100 ? UINT64_MAX : static_cast<uint64_t>(current) * 100;
  uint64_t q = wide / total_;
  auto pct = static_cast<int32_t>(std::min<uint64_t>(q, INT32_MAX));
  if (pct <= last_pct_) return;
  last_pct_ = pct;
  ble::write_ota_progress(pct, current / 1024, total_ / 1024, ble::Route::Cable);
  // A percentage is logged only when it lands exactly on a multiple of ten, so one that a large
  // step skips over is not logged.
  if (pct % 10 == 0) logs::write(fmt::format("  over the cable: {}%\n", pct));
}

void CableProgress::finish() { ble::write_ota_progress(100, total_ / 1024, total_ / 1024, ble::Route::Cable); }

std::expected<void, std::string> try_wired_flash(std::span<const uint8_t> image) {
  return try_wired_flash(image, Timing{});
}

std::expected<void, std::string> try_wired_flash(std::span<const uint8_t> image, const Timing& timing) {
  if (files::home()) {
    std::error_code ec;
    // symlink_status makes a symlink count as present even when its target is missing. A status
    // error counts as absent.
    if (fs::exists(fs::symlink_status(files::cable_disabled_file(), ec)))
      return std::unexpected(std::string("cable lane disabled on this machine"));
  }
  auto allow = read_allowlist();

  auto ports = serial::list_ports();
  if (!ports) return std::unexpected(fmt::format("port scan: {}", ports.error()));

  // Only cable ports are counted, which chooses between the two final error texts.
  int tried = 0;
  const auto stopped = [] { return std::unexpected(std::string(kStopped)); };
  for (const auto& info : *ports) {
    if (!is_cable_port(info)) continue;
    if (cancel::requested()) return stopped();
    ++tried;
    const std::string& name = info.name;
    logs::write(fmt::format("[cable] trying {}\n", name));
    auto port = serial::Port::open(name, kFlasherBaud, timing.flasher_read_timeout);
    if (!port) {
      logs::write(fmt::format("[cable] {}: cannot open ({})\n", name, port.error()));
      continue;
    }
    esp::ConnectOptions opts;
    opts.baud = kLinkBaud;
    opts.attempts = timing.connect_attempts;
    // The connect mode depends on the port's USB product id.
    opts.usb_serial_jtag = info.pid == esp::kUsbSerialJtagPid;
    auto loader = esp::Loader::connect(**port, opts);
    if (!loader && loader.error().code == esp::Error::Code::Cancelled) return stopped();
    if (!loader) {
      logs::write(fmt::format("[cable] {}: no ESP bootloader ({})\n", name, loader.error().message));
      continue;
    }
    auto mac_raw = loader->read_mac();
    if (!mac_raw && mac_raw.error().code == esp::Error::Code::Cancelled) {
      (void)loader->hard_reset();
      return stopped();
    }
    if (!mac_raw) {
      logs::write(fmt::format("[cable] {}: cannot read MAC ({})\n", name, mac_raw.error().message));
      (void)loader->hard_reset();
      continue;
    }
    std::string mac = trim_lower(*mac_raw);
    // The MAC is trimmed and lower-cased in the same way as the list entries, so matching ignores
    // case and surrounding spaces.
    if (allow && std::find(allow->begin(), allow->end(), mac) == allow->end()) {
      logs::write(fmt::format("[cable] {} is unit {} \u2014 not on the wired-flash allowlist, skipping\n", name, mac));
      (void)loader->hard_reset();
      continue;
    }

    logs::write(fmt::format("[cable] flashing unit {} via {}\n", mac, name));
    // From here on, an erase or write failure ends the whole call instead of moving to the next
    // port.
    if (auto e = loader->erase_region(kOtadataAddress, kOtadataLength); !e) {
      (void)loader->hard_reset();
      return std::unexpected(fmt::format("otadata erase failed: {}", e.error().message));
    }
    bool verified = false;
    for (int attempt = 1; attempt <= kWriteAttempts && !verified; ++attempt) {
      // Each attempt gets a new receiver, so progress starts again from 0% on a rewrite.
      CableProgress progress(image.size());
      if (auto w = loader->write_flash(kImageAddress, image, &progress); !w) {
        (void)loader->hard_reset();
        return std::unexpected(fmt::format("flash write failed: {}", w.error().message));
      }
      if (readback_matches(*loader, image)) {
        logs::write(fmt::format("[cable] readback verified on attempt {}\n", attempt));
        verified = true;
      } else if (cancel::requested()) {
        (void)loader->hard_reset();
        return stopped();
      } else {
        logs::write(fmt::format("[cable] attempt {}: readback mismatch (phantom write)\n", attempt));
      }
    }
    if (!verified) {
      (void)loader->hard_reset();
      return std::unexpected(
          std::string("post-write readback mismatch twice \u2014 flash did not take, using Bluetooth"));
    }
    // The ROM keeps answering until here so that the read-back could use it;
    // the restart is the reset that ends the loader session.
    (void)loader->hard_reset();
    // The flasher's port is released before restart_watch opens the same name again.
    port->reset();
    restart_watch(name, timing);
    logs::write("[cable] done \u2014 unit rebooting into the new firmware\n");
    return {};
  }
  return std::unexpected(std::string(tried == 0 ? "no unit on USB" : "no eligible unit on USB"));
}

}  // namespace wired
