#include "ota.h"

#include <pwd.h>
#include <unistd.h>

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

#include "wired.h"

namespace ble {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> support_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / "Library/Application Support/VOLKEN";
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir) / "Library/Application Support/VOLKEN";
  return std::nullopt;
}

fs::path support_or_here() { return support_folder().value_or(fs::path(".") / "Library/Application Support/VOLKEN"); }

void log_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

void write_result(const std::string& text) {
  std::ofstream f(support_or_here() / "ota-result", std::ios::binary | std::ios::trunc);
  if (f) f << text;
}

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    size_t n;
    uint32_t cp;
    if ((c >> 5) == 0x6) { n = 1; cp = c & 0x1F; }
    else if ((c >> 4) == 0xE) { n = 2; cp = c & 0x0F; }
    else if ((c >> 3) == 0x1E) { n = 3; cp = c & 0x07; }
    else return false;
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

void write_ota_progress(int32_t pct, uint64_t done, uint64_t total) {
  auto dir = support_folder();
  if (!dir) return;
  {
    std::ofstream f(*dir / "ota-progress.tmp", std::ios::binary | std::ios::trunc);
    if (!f) return;
    f << fmt::format("{{\"pct\":{},\"done\":{},\"total\":{}}}", pct, done, total);
    f.close();
    if (!f) return;
  }
  std::error_code ec;
  fs::rename(*dir / "ota-progress.tmp", *dir / "ota-progress", ec);
}

CableRoute default_cable_route() {
  return [](std::vector<uint8_t> image) { return wired::try_wired_flash(image); };
}

void process_ota_request(OtaTarget& target, const CableRoute& cable) {
  const fs::path request = support_or_here() / "ota-request";
  std::string text;
  {
    std::ifstream f(request, std::ios::binary);
    if (!f) return;
    text.assign(std::istreambuf_iterator<char>(f), {});
    if (f.bad() || !valid_utf8(text)) return;  // unreadable: left where it is
  }
  const std::string path = trim(text);
  std::error_code ec;
  fs::remove(request, ec);  // consumed from here on, whatever happens
  if (path.empty()) return;

  std::vector<uint8_t> image;
  {
    errno = 0;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      int e = errno != 0 ? errno : ENOENT;
      write_result(fmt::format("error: cannot read {}: {}", path, std::strerror(e)));
      return;
    }
    image.assign(std::istreambuf_iterator<char>(f), {});
    if (f.bad()) {
      int e = errno != 0 ? errno : EIO;
      write_result(fmt::format("error: cannot read {}: {}", path, std::strerror(e)));
      return;
    }
  }
  write_result(fmt::format("sending {} KB...", image.size() / 1024));

  // The cable route runs on a worker thread with its own copy of the image;
  // nothing else happens until it is done.
  std::expected<void, std::string> by_cable;
  try {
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
