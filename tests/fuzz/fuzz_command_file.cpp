// The app's command.json as the wait step takes it, and the commands it
// carries out on a recording unit link: a command is acted on only once the
// file is gone, every unit message is JSON, and each outcome is one log line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "runtime/commands.h"
#include "runtime/status_files.h"

namespace {

class RecordingLink : public UnitLink {
 public:
  bool is_connected() override { return true; }
  std::expected<void, std::string> ensure_connected() override { return {}; }
  std::expected<void, std::string> subscribe_refresh() override { return {}; }
  std::expected<void, std::string> write_payload(std::string_view bytes) override {
    writes.emplace_back(bytes);
    return {};
  }
  std::expected<std::string, std::string> read_scan() override { return std::unexpected(std::string("no scan")); }
  std::optional<StatusTelemetry> last_telemetry() override { return std::nullopt; }
  void maybe_process_ota() override {}
  bool take_refresh() override { return false; }

  std::vector<std::string> writes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::support_dir() / "command.json";
  fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto command = take_command();
  if (!command) return 0;
  std::error_code ec;
  FUZZ_CHECK(!std::filesystem::exists(path, ec));

  // "bluetooth" posts to the unit's host and "scan_wifi" waits between
  // reads of the unit; the other actions stay within the engine.
  std::string action;
  if (command->is_object())
    if (auto it = command->find("action"); it != command->end() && it->is_string()) action = it->get<std::string>();
  if (action == "bluetooth" || action == "scan_wifi") return 0;

  RecordingLink link;
  std::string log;
  {
    fuzz::CaughtStderr caught;
    commands::process_command(*command, &link);
    log = caught.text();
  }
  FUZZ_CHECK(log.ends_with('\n') && log.find('\n') == log.size() - 1);
  FUZZ_CHECK(utf8::is_valid(log));
  for (const auto& w : link.writes) {
    auto sent = json_strict::parse(w);
    FUZZ_CHECK(sent.has_value() && sent->kind == json_strict::Value::Kind::Object);
  }
  return 0;
}
