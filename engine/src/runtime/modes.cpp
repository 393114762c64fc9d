/*
 * Maps the first command-line argument to a run function through a static table of modes, and also
 * holds the usage text, the single-poll modes and the queuing of firmware updates. dispatch scans
 * the table in order and runs the first entry with a name equal to the mode text, passing it the
 * whole argument list. Exit codes are 0 for done, 1 for a run-time failure and 2 for an unusable
 * command line. The ota mode only checks the image and writes a request file; the running app does
 * the Bluetooth push and writes the result file.
 */
#include "runtime/modes.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "firmware/ota_request.h"
#include "link/display.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "runtime/dual_loop.h"
#include "runtime/dual_once.h"
#include "runtime/native_host.h"
#include "runtime/status_files.h"
#include "sources/codex.h"
#include "sources/oauth.h"

namespace modes {
namespace {

using Poll = std::expected<usage::UsageSnapshot, http::Failure> (*)();

// The poll is called once; a failure leaves only a log line with the source name, while a success
// renders the snapshot to standard output and flushes it before the caller exits.
bool run_once(Poll poll, std::string_view name) {
  auto r = poll();
  if (!r) {
    logs::write(fmt::format("volken: {} poll failed: {}\n", name, r.error().text));
    return false;
  }
  std::string text = display::render(*r);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return true;
}

// Help ignores its arguments and exits with 0, so asking for help counts as success.
int print_help(const std::vector<std::string>&) {
  logs::write(usage_text());
  return 0;
}

// Several alias names can share one runner, and the runner gets the full argument list with the
// mode name still at index 0, which is why ota reads its path from a[1].
struct Mode {
  std::vector<std::string_view> names;
  std::function<int(const std::vector<std::string>& args)> run;
};

// Every mode of the engine; the first name that equals the mode text exactly
// wins. A new mode is one more line here.
const std::vector<Mode>& mode_table() {
  // The function-local static is built once, on the first call. The native-host entry never
  // returns, because run_host ends the process itself.
  static const std::vector<Mode> table = {
      {{"-h", "help", "--help"}, print_help},
      {{"ota"}, [](const auto& a) { return run_ota(a.size() > 1 ? std::optional(a[1]) : std::nullopt); }},
      {{"oauth"}, [](const auto&) { dual_loop::run_dual_loop(); return 0; }},
      {{"dual-once"}, [](const auto&) { return dual_once::run_dual_once(); }},
      {{"oauth-once"}, [](const auto&) { return run_oauth_once() ? 0 : 1; }},
      {{"codex-once"}, [](const auto&) { return run_codex_once() ? 0 : 1; }},
      {{"native-host", "native_host"}, [](const auto&) -> int { native_host::run_host(); }},
  };
  return table;
}

}  // namespace

// The doubled braces print a literal {org_id}; the two placeholders take the poll interval and the
// web host.
std::string usage_text() {
  return fmt::format(
      "VOLKEN \u2014 Claude + Codex usage telemetry daemon\n"
      "\n"
      "USAGE:\n"
      "    zentrakeep [oauth | oauth-once | codex-once | native-host | help]\n"
      "\n"
      "MODES:\n"
      "    oauth         Continuous dual-poll loop (default). Polls Anthropic via Claude\n"
      "                  Code OAuth and OpenAI via Codex auth every {}s in parallel, sends\n"
      "                  the combined firmware-shape JSON to the desk unit over BLE. Falls\n"
      "                  back to stdout if no unit is within range.\n"
      "    oauth-once    Single Anthropic OAuth poll; print the snapshot and exit.\n"
      "    codex-once    Single Codex poll; print the snapshot and exit.\n"
      "    native-host   Run as a Chrome/Firefox Native Messaging host. Reads length\n"
      "                  prefixed JSON on stdin (from the bundled extension polling\n"
      "                  {}/api/organizations/{{org_id}}/usage), forwards each payload\n"
      "                  to the unit over BLE, acks on stdout.\n"
      "\n",
      kPollIntervalSeconds, display::kClaudeWebHost);
}

bool run_oauth_once() { return run_once(oauth::poll, "oauth"); }
bool run_codex_once() { return run_once(codex::poll, "codex"); }

int run_ota(const std::optional<std::string>& firmware_path) {
  namespace fs = std::filesystem;
  // A missing path is a command-line error, so it exits with 2 rather than the run-time code 1.
  if (!firmware_path) {
    logs::write("usage: zentrakeep ota <firmware.bin>\n");
    return 2;
  }
  std::error_code ec;
  // The path is resolved to an absolute canonical one and must exist. The queued text therefore
  // does not depend on this process's working directory.
  fs::path canonical = fs::canonical(fs::path(*firmware_path), ec);
  if (ec) {
    logs::write(fmt::format("volken ota: cannot find '{}': {}\n", logs::outside(*firmware_path),
                            proc::os_error_text(ec.value())));
    return 1;
  }
  // A folder, a FIFO or an image the engine would refuse is refused here,
  // where the user sees why.
  if (auto image = files::read(canonical, ble::kMaxImageBytes); !image) {
    logs::write(fmt::format("volken ota: cannot read '{}': {}\n", logs::outside(*firmware_path), image.error().text()));
    return 1;
  }
  fs::path request = files::ota_request_file();
  // Errors here are deliberately ignored: a directory that cannot be made surfaces as the write
  // failure below, and a result file that is already absent is fine.
  fs::create_directories(request.parent_path(), ec);
  fs::remove(files::ota_result_file(), ec);
  std::string text = utf8::lossy(canonical.string());
  if (auto written = files::write_in_place(request, text); !written) {
    logs::write(fmt::format("volken ota: could not queue request: {}\n", written.error().text()));
    return 1;
  }
  logs::write(fmt::format("volken ota: queued {} \u2014 the running VOLKEN app pushes it over Bluetooth.\n", text));
  logs::write(fmt::format("volken ota: result will land at {}\n", utf8::lossy(files::ota_result_file().string())));
  return 0;
}

// With args {"ota","fw.bin"}, mode is "ota" and run_ota gets "fw.bin". With empty args, mode
// defaults to "oauth" and the dual loop runs.
int dispatch(const std::vector<std::string>& args) {
  std::string mode = args.empty() ? "oauth" : args[0];
  for (const Mode& m : mode_table())
    for (std::string_view name : m.names)
      if (name == mode) return m.run(args);
  // The unknown mode is followed by the full usage text, and the exit code is 2.
  logs::write(fmt::format("volken: unknown mode '{}'\n", logs::outside(mode)));
  logs::write(usage_text());
  return 2;
}

}  // namespace modes
