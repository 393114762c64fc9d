#pragma once
// What the fuzz targets share: a check that ends the run with its place and
// condition when a property does not hold (libFuzzer keeps the input), a
// private home folder for the readers that take their files from there, and
// the checks that every usage reading passes on its way to the unit.

#include <sanitizer/common_interface_defs.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include "base/json_strict.h"
#include "link/display.h"
#include "link/payload.h"
#include "platform/utf8.h"
#include "runtime/delivery.h"
#include "sources/usage.h"

namespace fuzz {

// The text goes where the sanitizers report, which stays open when the
// target's own standard error is closed (-close_fd_mask=2).
[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::string text = std::string(file) + ":" + std::to_string(line) + ": property does not hold: " + what;
  __sanitizer_report_error_summary(text.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond)                                 \
  do {                                                   \
    if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (0)

/// A fresh folder under TMPDIR (run_target.sh points it at a folder of its
/// own, in memory where it can, since some readers sync what they write),
/// made HOME for the whole run and removed at exit.
inline const std::filesystem::path& home() {
  static const std::filesystem::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/volken-fuzz-home.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    setenv("HOME", pattern.c_str(), 1);
    // The handler runs after `dir` is gone, so it keeps its own copy.
    static const char* made = strdup(pattern.c_str());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

/// The support folder below home(), made once.
inline std::filesystem::path support_dir() {
  static const std::filesystem::path dir = [] {
    auto d = home() / "Library" / "Application Support" / "VOLKEN";
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  FUZZ_CHECK(in.good());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// What the code writes to standard error while one of these lives, caught
/// in a memory file.
class CaughtStderr {
 public:
  CaughtStderr() {
    static const int fd = memfd_create("fuzz-stderr", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    mem_ = fd;
    FUZZ_CHECK(ftruncate(mem_, 0) == 0 && lseek(mem_, 0, SEEK_SET) == 0);
    std::fflush(stderr);
    saved_ = dup(2);
    FUZZ_CHECK(saved_ >= 0 && dup2(mem_, 2) == 2);
  }
  ~CaughtStderr() { restore(); }
  std::string text() {
    restore();
    off_t n = lseek(mem_, 0, SEEK_END);
    std::string s(static_cast<std::size_t>(n), '\0');
    FUZZ_CHECK(pread(mem_, s.data(), s.size(), 0) == n);
    return s;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int mem_ = -1;
  int saved_ = -1;
};

/// A reading from outside, as far as the unit: the snapshot written as JSON
/// reads back equal, the payload and the summary lines made from it at any
/// clock are well-formed, and its delivery logs one line.
inline void check_reading(const usage::UsageSnapshot& s) {
  // JSON has no infinity: a percent that overflowed (a web utilization
  // times 100) is written as null.
  usage::UsageSnapshot finite = s;
  for (auto field : {&usage::UsageSnapshot::five_hour_percent, &usage::UsageSnapshot::seven_day_percent,
                     &usage::UsageSnapshot::seven_day_opus_percent, &usage::UsageSnapshot::seven_day_sonnet_percent,
                     &usage::UsageSnapshot::seven_day_code_percent, &usage::UsageSnapshot::extra_percent})
    if (finite.*field && !std::isfinite(*(finite.*field))) finite.*field = std::nullopt;
  auto back = usage::from_json(usage::to_json(s));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == finite);
  for (std::int64_t now : {std::int64_t{0}, std::int64_t{1'767'225'600}, std::int64_t{253'402'300'799},
                           std::numeric_limits<std::int64_t>::max()}) {
    payload::DevicePayload p = payload::from_dual_snapshot(s, s, now);
    FUZZ_CHECK(p.s <= 100 && p.w <= 100 && p.op <= 100 && p.son <= 100 && p.cd <= 100 && p.x <= 100);
    FUZZ_CHECK(p.st.size() <= payload::kStatusMaxBytes && p.xb.size() <= payload::kExtraTextMaxBytes &&
               p.xs.size() <= payload::kExtraTextMaxBytes);
    std::string bytes = payload::to_bytes(p);
    auto parsed = json_strict::parse(bytes);
    FUZZ_CHECK(parsed.has_value() && parsed->kind == json_strict::Value::Kind::Object);
    FUZZ_CHECK(parsed->members.size() == 29);
    std::string line = display::render_compact_line(p, now);
    FUZZ_CHECK(utf8::is_valid(line) && line.ends_with('\n'));
  }
  FUZZ_CHECK(utf8::is_valid(display::render(s)));

  // Delivered with no unit and no standard output (transport.json absent
  // under the private home): the summary is one line of standard error,
  // whatever texts the reading holds.
  home();
  std::string link_error;
  CaughtStderr caught;
  delivery::emit_dual_snapshot(nullptr, s, s, link_error, false);
  std::string log = caught.text();
  FUZZ_CHECK(log.ends_with('\n') && log.find('\n') == log.size() - 1);
}

}  // namespace fuzz
