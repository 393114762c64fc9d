/*
 * Checks the files the runtime keeps under the test home's support folder: where each one lives,
 * how a missing or broken transport.json falls back to the caller's default, how take_command
 * reads and removes command.json, and the exact key order and layout of wifi_networks.json and
 * status.json. Each test gets its own fixture, so its own TestHome, which SetUp applies before any
 * path is asked for.
 */
#include "runtime/status_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

namespace {

class StatusFiles : public ::testing::Test {
 protected:
  // Applying the home first matters because every expected path below is built from
  // home.support().
  void SetUp() override { home.apply(); }
  fs::path support() const { return home.support(); }
  testsupport::TestHome home;
};

TEST_F(StatusFiles, PathsFollowHome) {
  EXPECT_EQ(files::status_file(), support() / "status.json");
  EXPECT_EQ(files::ota_result_file(), support() / "ota-result");
  EXPECT_EQ(files::ota_request_file(), support() / "ota-request");
  EXPECT_EQ(files::command_file(), support() / "command.json");
}

TEST_F(StatusFiles, TransportRoundTripAndBrokenFiles) {
  // With no transport.json yet, the caller's default comes back unchanged.
  EXPECT_EQ(transport_field("mode", "bluetooth"), "bluetooth");
  set_transport("wifi", "gauge.local");
  // Keys come out sorted (host before mode), indented by two spaces, with no line feed after the
  // closing brace.
  EXPECT_EQ(read_file(support() / "transport.json"), "{\n  \"host\": \"gauge.local\",\n  \"mode\": \"wifi\"\n}");
  EXPECT_EQ(transport_field("mode", "bluetooth"), "wifi");
  EXPECT_EQ(transport_field("host", kDefaultUnitHost), "gauge.local");

  // Text that is not an object, cannot be parsed, holds a non-string mode, or has an invalid UTF-8
  // byte gives the default. An empty string value is returned as it is, so an empty mode is not
  // treated as missing.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "bluetooth"}, {"{nope", "bluetooth"}, {R"({"mode": 7})", "bluetooth"}, {R"({"mode": ""})", ""},
      {"{\"mode\": \"wi\xff\"}", "bluetooth"}};
  for (const auto& [text, mode] : cases) {
    write_file(support() / "transport.json", text);
    EXPECT_EQ(transport_field("mode", "bluetooth"), mode) << text;
  }
}

TEST_F(StatusFiles, TakeCommand) {
  fs::path cmd = support() / "command.json";
  EXPECT_FALSE(take_command().has_value());

  // An invalid UTF-8 byte yields nothing and leaves the file in place, unlike the unparseable text
  // below, which is deleted.
  write_file(cmd, "{\"action\": \"wi\xff\"}");
  EXPECT_FALSE(take_command().has_value());
  EXPECT_TRUE(fs::exists(cmd)) << "a file that is not UTF-8 stays";

  write_file(cmd, "{not json");
  EXPECT_FALSE(take_command().has_value());
  EXPECT_FALSE(fs::exists(cmd));

  // A bare number is accepted: it is returned as 7 and the file is consumed.
  write_file(cmd, "7");
  auto n = take_command();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 7);
  EXPECT_FALSE(fs::exists(cmd));

  // Five thousand nested arrays make take_command return nothing; only the result is checked here,
  // not whether the file goes.
  write_file(cmd, std::string(5000, '[') + std::string(5000, ']'));
  EXPECT_FALSE(take_command().has_value()) << "nesting is bounded";

  // What is not a small regular file is neither read nor deleted.
  fs::create_directory(cmd);
  EXPECT_FALSE(take_command().has_value());
  EXPECT_TRUE(fs::is_directory(cmd)) << "an empty folder named command.json stays";
  fs::remove(cmd);
  write_file(cmd, "7");
  // 64u << 20 is 64 MiB, so the file counts as over-long even though it starts with a valid
  // command.
  fs::resize_file(cmd, 64u << 20);
  EXPECT_FALSE(take_command().has_value());
  EXPECT_TRUE(fs::exists(cmd)) << "an over-long command stays, unread";
}

TEST_F(StatusFiles, WifiNetworksInKeyOrder) {
  // Networks are passed out of alphabetical order. The list keeps the caller's order while the
  // object's keys are sorted, so "error" comes first.
  write_wifi_networks("ok", "", {"b-net", "a-net"});
  auto text = read_file(support() / "wifi_networks.json");
  ASSERT_TRUE(text.has_value());
  auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["networks"], nlohmann::json::array({"b-net", "a-net"}));
  EXPECT_EQ(j["status"], "ok");
  // Only a lower bound on the written timestamp is checked, since it depends on the clock.
  EXPECT_GT(j["unix"].get<long long>(), 1700000000);
  EXPECT_TRUE(text->starts_with("{\n  \"error\": \"\",\n  \"networks\": [\n    \"b-net\",")) << *text;
}

TEST_F(StatusFiles, StatusFileLayoutWithAndWithoutTelemetry) {
  usage::UsageSnapshot codex;
  codex.source = usage::Source::Codex;
  codex.five_hour_resets_at = "1000600";
  auto p = payload::from_dual_snapshot({}, codex, 1000000);
  // Arguments, as the expected text shows: ble_connected true, mode, anthropic_error, codex_error,
  // ble_error, last_poll_unix, and no telemetry. The quotes in the BLE error check escaping.
  write_status_file(p, true, "bluetooth", "a-err", "", "ble \"x\"", 1000000, std::nullopt);
  auto text = read_file(files::status_file());
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("{\n  \"version\": \"0.4.3\",\n  \"last_poll_unix\": 1000000,\n  \"ble_connected\": true,\n"
                                "  \"anthropic_signed_in\": false,\n  \"codex_signed_in\": false,\n"
                                "  \"anthropic_error\": \"a-err\",\n  \"codex_error\": \"\",\n"
                                "  \"ble_error\": \"ble \\\"x\\\"\",\n  \"mode\": \"bluetooth\",\n  \"payload\": {\n    \"s\": 0,\n"))
      << *text;
  EXPECT_TRUE(text->ends_with("    \"cxon\": false\n  }\n}")) << "no line feed after the last brace";
  auto j = nlohmann::ordered_json::parse(*text);
  // Without telemetry the top level has ten keys and no unit_* fields.
  EXPECT_EQ(j.size(), 10u);
  EXPECT_EQ(j["payload"]["csr"], 10);

  // An empty auth.json (or a folder of that name) counts as signed in.
  fs::create_directories(home / ".codex/auth.json");
  write_status_file(p, false, "wifi", "", "", "", 5, StatusTelemetry{87, true, false, ""});
  j = nlohmann::ordered_json::parse(*read_file(files::status_file()));
  // ordered_json keeps the file's key order, so this checks that the four unit_* fields sit
  // between mode and payload.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "last_poll_unix", "ble_connected", "anthropic_signed_in",
                                            "codex_signed_in", "anthropic_error", "codex_error", "ble_error", "mode",
                                            "unit_battery", "unit_on_power", "unit_charging", "unit_firmware",
                                            "payload"}));
  EXPECT_EQ(j["codex_signed_in"], true);
  EXPECT_EQ(j["unit_battery"], 87);
  EXPECT_EQ(j["unit_firmware"], "");
}

}  // namespace
