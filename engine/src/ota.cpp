/*
 * Runs one firmware-update request. A path is read from the request file, the request is removed,
 * and the image is loaded. The cable route is tried first on a worker thread, then
 * OtaTarget::send_firmware over Bluetooth. Each outcome goes both to the result file and to
 * standard error, and the primary is forgotten after either success. write_ota_progress publishes
 * progress through a temporary file that is then renamed.
 */
#include "ota.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>

#include "platform/process.h"
#include "status_files.h"
#include "platform/utf8.h"
#include "wired.h"

namespace ble {
namespace fs = std::filesystem;
namespace {

// Each line is flushed at once, so log lines appear before a long transfer starts.
void log_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

void write_result(const std::string& text) {
  write_file_in_place(ota_result_path(), text);
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// Writes a temporary file and then renames it, so a reader sees either the old file or a complete
// new one, e.g. {"pct":50,"done":512,"total":1024}. Without a home directory, or on any write
// failure, nothing is published and no error is raised.
void write_ota_progress(int32_t pct, uint64_t done, uint64_t total) {
  if (!home_dir()) return;
  const fs::path dir = volken_support_dir();
  {
    std::ofstream f(dir / "ota-progress.tmp", std::ios::binary | std::ios::trunc);
    if (!f) return;
    f << fmt::format("{{\"pct\":{},\"done\":{},\"total\":{}}}", pct, done, total);
    f.close();
    if (!f) return;
  }
  std::error_code ec;
  fs::rename(dir / "ota-progress.tmp", dir / "ota-progress", ec);
}

CableRoute default_cable_route() {
  // The image is taken by value, so the worker thread works on its own copy.
  return [](std::vector<uint8_t> image) { return wired::try_wired_flash(image); };
}

void process_ota_request(OtaTarget& target, const CableRoute& cable) {
  const fs::path request = ota_request_path();
  std::string text;
  {
    std::ifstream f(request, std::ios::binary);
    if (!f) return;
    text.assign(std::istreambuf_iterator<char>(f), {});
    // A missing request file returns silently. A read error or invalid UTF-8 returns before the
    // request is removed, so the same request is tried again on a later call.
    if (f.bad() || !utf8::is_valid(text)) return;  // unreadable: left where it is
  }
  const std::string path = trim(text);
  std::error_code ec;
  fs::remove(request, ec);  // consumed from here on, whatever happens
  // A blank path consumes the request without writing any result.
  if (path.empty()) return;

  std::vector<uint8_t> image;
  {
    // errno is cleared first so that a stale value is not reported. ENOENT or EIO stands in when
    // the stream did not set errno.
    errno = 0;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      int e = errno != 0 ? errno : ENOENT;
      write_result(fmt::format("error: cannot read {}: {}", path, proc::os_error_text(e)));
      return;
    }
    image.assign(std::istreambuf_iterator<char>(f), {});
    if (f.bad()) {
      int e = errno != 0 ? errno : EIO;
      write_result(fmt::format("error: cannot read {}: {}", path, proc::os_error_text(e)));
      return;
    }
  }
  // Sizes are in whole kilobytes rounded down; 1536 bytes shows as 1 KB.
  write_result(fmt::format("sending {} KB...", image.size() / 1024));

  // The cable route runs on a worker thread with its own copy of the image;
  // nothing else happens until it is done.
  std::expected<void, std::string> by_cable;
  try {
    // get() rethrows anything the task threw; it becomes a failure text here, so a throwing cable
    // route still falls back to Bluetooth.
    by_cable = std::async(std::launch::async, cable, image).get();
  } catch (const std::exception& e) {
    by_cable = std::unexpected(fmt::format("cable task panicked: {}", e.what()));
  } catch (...) {
    by_cable = std::unexpected(std::string("cable task panicked: unknown failure"));
  }
  if (by_cable) {
    write_result("ok: image flashed over the cable; unit rebooting into new firmware");
    log_line("[ota] done via cable; unit rebooting into new firmware");
    target.forget_primary();
    return;
  }
  log_line(fmt::format("[ota] cable route unavailable ({}); falling back to Bluetooth", by_cable.error()));

  log_line(fmt::format("[ota] pushing {} ({} KB) over Bluetooth", path, image.size() / 1024));
  // The MD5 argument is passed empty.
  auto sent = target.send_firmware(image, "");
  if (sent) {
    write_result("ok: image sent; unit rebooting into new firmware");
    log_line("[ota] done; unit rebooting into new firmware");
    target.forget_primary();
    return;
  }
  write_result(fmt::format("error: {}", sent.error()));
  log_line(fmt::format("[ota] failed: {}", sent.error()));
}

}  // namespace ble
