// The app's command.json as the wait step takes it, and the commands it
// carries out on a recording unit link: a command is acted on only once the
// file is gone, every unit message is JSON, and each outcome is one log line.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "runtime/commands.h"
#include "runtime/status_files.h"
#include "runtime/unit_link.h"

namespace {

// A unit that is always there, recording what the commands write to it.
class RecordingSession : public LinkSession {
 public:
  explicit RecordingSession(std::vector<std::string>& writes) : writes_(writes) {}
  bool is_connected() override { return true; }
  std::expected<void, std::string> connect() override { return {}; }
  std::expected<void, std::string> subscribe() override { return {}; }
  std::expected<void, std::string> write_payload(std::string_view bytes) override {
    writes_.emplace_back(bytes);
    return {};
  }
  std::expected<std::string, std::string> read_scan() override { return std::unexpected(std::string("no scan")); }
  std::expected<void, std::string> send_firmware(std::span<const std::uint8_t>, const std::string&) override {
    return {};
  }
  void forget_primary() override {}
  std::optional<StatusTelemetry> last_telemetry() override { return std::nullopt; }
  bool take_refresh() override { return false; }

 private:
  std::vector<std::string>& writes_;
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

  std::vector<std::string> writes;
  std::string link_error;
  UnitLink link(std::make_unique<RecordingSession>(writes), link_error);
  std::string log;
  {
    fuzz::CaughtStderr caught;
    commands::process_command(*command, &link);
    log = caught.text();
  }
  FUZZ_CHECK(log.ends_with('\n') && log.find('\n') == log.size() - 1);
  FUZZ_CHECK(utf8::is_valid(log));
  for (const auto& w : writes) {
    auto sent = json_strict::parse(w);
    FUZZ_CHECK(sent.has_value() && sent->kind == json_strict::Value::Kind::Object);
  }
  return 0;
}
