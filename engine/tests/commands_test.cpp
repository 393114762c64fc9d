// Delivery, link upkeep and the app's commands against a recording link.
#include "runtime/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/http_client.h"
#include "platform/serial.h"
#include "runtime/delivery.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// A recording session behind the real link owner.
class FakeSession : public LinkSession {
 public:
  // Returns the flag the test sets. The owner checks it to decide whether to connect again, so
  // setting it false simulates a dropped link.
  bool is_connected() override { return connected; }
  // Every attempt is counted, the failing ones too. Only a successful attempt sets connected.
  std::expected<void, std::string> connect() override {
    ++connects;
    if (connect_error) return std::unexpected(*connect_error);
    connected = true;
    return {};
  }
  // A failed subscription also clears connected, so the owner sees no link afterward; the last
  // test depends on this.
  std::expected<void, std::string> subscribe() override {
    ++subscriptions;
    if (subscribe_error) {
      connected = false;
      return std::unexpected(*subscribe_error);
    }
    return {};
  }
  // The bytes are recorded before the error check, so a failing write still shows what was sent,
  // as the Wi-Fi test reads writes[0] after a failure.
  std::expected<void, std::string> write_payload(std::string_view bytes) override {
    writes.emplace_back(bytes);
    if (write_error) return std::unexpected(*write_error);
    return {};
  }
  // Answers are consumed in order and the last one repeats. For example, with {A, B} the reads
  // return A, B, B and so on. With no answers, every read fails with the missing-characteristic
  // text.
  std::expected<std::string, std::string> read_scan() override {
    ++scan_reads;
    if (scan_answers.empty()) return std::unexpected(std::string("characteristic SCAN missing"));
    std::string a = scan_answers.front();
    if (scan_answers.size() > 1) scan_answers.erase(scan_answers.begin());
    return a;
  }
  // Nothing is transferred. The call is only counted.
  std::expected<void, std::string> send_firmware(std::span<const std::uint8_t>, const std::string&) override {
    ++firmware_sent;
    return {};
  }
  // Forgetting the device drops the link, so the next request must connect again.
  void forget_primary() override { connected = false; }
  std::optional<StatusTelemetry> last_telemetry() override { return telemetry; }
  // Never asks the owner for a refresh.
  bool take_refresh() override { return false; }

  // The session starts connected, so a test that wants a reconnect sets this false first.
  bool connected = true;
  std::optional<std::string> connect_error, subscribe_error, write_error;
  std::vector<std::string> writes, scan_answers;
  std::optional<StatusTelemetry> telemetry;
  int connects = 0, subscriptions = 0, scan_reads = 0, firmware_sent = 0;
};

// The owner over a FakeSession, with the loop's readings whose link error
// text it keeps; `session` stays readable for the test.
struct FakeLink {
  // Member order matters: session binds to *owned before owned is moved into link, so it keeps
  // referring to the FakeSession that link now holds. readings comes before link so its link_error
  // exists when link takes it.
  FakeLink() : owned(std::make_unique<FakeSession>()), session(*owned), link(std::move(owned), readings.link_error) {}
  std::unique_ptr<FakeSession> owned;
  FakeSession& session;
  loop_state::Readings readings;
  UnitLink link;
};

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    // A time scale of 0.01 shortens the loop's waits during the tests.
    home.set("VOLKEN_LOOP_TIME_SCALE", "0.01");
    home.apply();
    // No unit on USB: the firmware step goes over Bluetooth.
    serial::set_enumerator([] { return serial::PortList(std::vector<serial::PortInfo>{}); });
  }
  // Clears the enumerator set in SetUp.
  void TearDown() override { serial::set_enumerator({}); }
  fs::path support() const { return home / "Library/Application Support/VOLKEN"; }
  // read_file returns an optional that is dereferenced here, so the named file must already have
  // been written.
  nlohmann::json file(const char* name) { return nlohmann::json::parse(*read_file(support() / name)); }
  // The link may be nullptr, which stands for having no Bluetooth link at all.
  std::string run_command(const std::string& json, UnitLink* link) {
    CaptureStderr();
    commands::process_command(nlohmann::json::parse(json), link);
    return GetCapturedStderr();
  }

  testsupport::TestHome home;
  FakeLink link;
};

TEST_F(Runtime, UnitCommandBytes) {
  // In the Wi-Fi payload the keys come out in sorted order, quotes in the SSID are escaped and
  // non-ASCII text passes through unchanged.
  EXPECT_EQ(commands::confirmation_sounds_payload(true), R"({"cmd":"audio","muted":false})");
  EXPECT_EQ(commands::wifi_credentials_payload("Home \"5G\"", "p\u00e4ss"),
            "{\"wifi_pass\":\"p\u00e4ss\",\"wifi_ssid\":\"Home \\\"5G\\\"\"}");

  // batopt defaults are aod false, cpu80 true, dim 30, sleep true. Only a boolean replaces a flag
  // and only a usable number replaces dim: -1 and "40" both leave 30, while 40 sets 40. A
  // non-boolean enabled such as "no" counts as enabled, giving muted false.
  struct Case {
    const char* command;
    const char* sent;
    const char* line;
  } cases[] = {
      {R"({"action":"batopt"})", R"({"batopt":{"aod":false,"cpu80":true,"dim":30,"sleep":true}})", nullptr},
      {R"({"action":"batopt","dim":-1,"cpu80":"yes","aod":true,"sleep":false})",
       R"({"batopt":{"aod":true,"cpu80":true,"dim":30,"sleep":false}})", nullptr},
      {R"({"action":"batopt","dim":"40"})", R"({"batopt":{"aod":false,"cpu80":true,"dim":30,"sleep":true}})", nullptr},
      {R"({"action":"batopt","dim":40})", R"({"batopt":{"aod":false,"cpu80":true,"dim":40,"sleep":true}})", nullptr},
      {R"({"action":"confirmation_sounds","enabled":false})", R"({"cmd":"audio","muted":true})",
       "volken: confirmation sounds muted\n"},
      {R"({"action":"confirmation_sounds","enabled":"no"})", R"({"cmd":"audio","muted":false})",
       "volken: confirmation sounds enabled\n"},
  };
  // Each command writes exactly one payload. batopt logs "batopt sent -> " plus the bytes, and the
  // sounds command logs its own line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    link.session.writes.clear();
    std::string err = run_command(c.command, &link.link);
    ASSERT_EQ(link.session.writes.size(), 1u);
    EXPECT_EQ(link.session.writes[0], c.sent);
    EXPECT_EQ(err, c.line ? std::string(c.line) : std::string("volken: batopt sent -> ") + c.sent + "\n");
  }
}

// A missing or non-string action, and a document that is not an object, are all reported as ''. An
// empty ssid is refused before the link is checked. None of these failures writes transport.json.
TEST_F(Runtime, CommandsWithoutALinkOrAction) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"pass":"x"})", "volken: unknown command ''\n"},
      {R"({"action":5})", "volken: unknown command ''\n"},
      {"7", "volken: unknown command ''\n"},
      {R"({"action":"reboot"})", "volken: unknown command 'reboot'\n"},
      {R"({"action":"batopt"})", "volken: cannot send batopt \u2014 no Bluetooth link to the unit\n"},
      {R"({"action":"confirmation_sounds"})",
       "volken: cannot change confirmation sounds \u2014 no Bluetooth link to the unit\n"},
      {R"({"action":"wifi","ssid":"","pass":"sekrit"})", "volken: wifi command missing ssid; ignoring\n"},
      {R"({"action":"wifi","ssid":"net","pass":"sekrit"})",
       "volken: cannot switch to Wi-Fi \u2014 no BLE link to deliver creds\n"},
  };
  for (const auto& [cmd, line] : cases) EXPECT_EQ(run_command(cmd, nullptr), line) << cmd;
  EXPECT_FALSE(fs::exists(support() / "transport.json"));

  // A scan without a link still writes wifi_networks.json with status error, so the app gets an
  // answer.
  EXPECT_EQ(run_command(R"({"action":"scan_wifi"})", nullptr), "volken: cannot scan \u2014 no BLE link to the unit\n");
  EXPECT_EQ(file("wifi_networks.json")["status"], "error");
  EXPECT_EQ(file("wifi_networks.json")["error"], "No Bluetooth link to the unit.");
}

// With no link, only the summary line goes to stderr. The CR and LF inside the status texts are
// written as \n and \r, so the only real newline is the final one. Unset values print as 0% and
// 0m.
TEST_F(Runtime, SummaryLineEscapesTheServicesStatusTexts) {
  usage::UsageSnapshot claude, codex;
  claude.source = usage::Source::Oauth;
  claude.five_hour_percent = 42;
  claude.status = "pro\n12:00:00Z";
  codex.source = usage::Source::Codex;
  codex.five_hour_percent = 7;
  codex.status = "plus\r";
  std::string link_error;
  CaptureStderr();
  delivery::emit_dual_snapshot(nullptr, claude, codex, link_error, false);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_NE(err.find("ANTH=42%/0m|0%/0m(pro\\n12:00:00Z)"), std::string::npos) << err;
  EXPECT_NE(err.find("CODEX=7%/0m|0%/0m(plus\\r)"), std::string::npos) << err;
}

// The transport file switches to wifi at volken.local even though the credential write failed. The
// password appears only in the sent bytes, never in the error line.
TEST_F(Runtime, WifiSwitchesTransportEvenWhenTheWriteFails) {
  link.session.write_error = "write failed: gone";
  std::string err = run_command(R"({"action":"wifi","ssid":"net","pass":"sekrit"})", &link.link);
  EXPECT_EQ(err, "volken: failed to send Wi-Fi creds over BLE: write failed: gone\n");
  EXPECT_EQ(err.find("sekrit"), std::string::npos);
  EXPECT_EQ(link.session.writes[0], R"({"wifi_pass":"sekrit","wifi_ssid":"net"})");
  EXPECT_EQ(file("transport.json"), (nlohmann::json{{"host", "volken.local"}, {"mode", "wifi"}}));

  link.session.write_error.reset();
  // A missing pass is sent as an empty string.
  EXPECT_EQ(run_command(R"({"action":"wifi","ssid":"net"})", &link.link),
            "volken: sent Wi-Fi creds to unit; switching to Wi-Fi\n");
  EXPECT_EQ(link.session.writes[1], R"({"wifi_pass":"","wifi_ssid":"net"})");
}

// The scan is written once, then read up to 8 times. Reading stops at the first non-empty nets
// list, keeping only the string entries: ["b",3,"a"] gives b and a after two reads. A list of only
// numbers also stops reading after one read but leaves nothing, so the status is empty. Empty
// lists, unparsable text and a missing characteristic use all 8 reads.
TEST_F(Runtime, ScanAttempts) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    int reads;
    const char* status;
    std::vector<std::string> nets;
  };
  const Case cases[] = {
      {"second read has names", {"{\"nets\":[]}", "{\"nets\":[\"b\",3,\"a\"]}"}, 2, "ok", {"b", "a"}},
      {"always empty", {"{\"nets\":[]}"}, 8, "empty", {}},
      {"numbers only stop the attempts", {"{\"nets\":[1,2]}"}, 1, "empty", {}},
      {"not json", {"\xff{"}, 8, "empty", {}},
      {"characteristic missing", {}, 8, "empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The link is shared by all cases, so the writes and the read count are reset for each one.
    link.session.writes.clear();
    link.session.scan_reads = 0;
    link.session.scan_answers = c.answers;
    std::string err = run_command(R"({"action":"scan_wifi"})", &link.link);
    EXPECT_EQ(link.session.writes, std::vector<std::string>{R"({"cmd":"scan"})"});
    EXPECT_EQ(link.session.scan_reads, c.reads);
    auto j = file("wifi_networks.json");
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j["networks"].get<std::vector<std::string>>(), c.nets);
    if (c.answers.empty()) {
      EXPECT_NE(err.find("volken: scan read failed: characteristic SCAN missing\n"), std::string::npos);
    }
    if (std::string(c.status) == "empty") {
      EXPECT_TRUE(err.ends_with("volken: scan returned no networks\n")) << err;
      EXPECT_EQ(j["error"], "No networks found \u2014 move the unit closer and try again.");
    } else {
      EXPECT_EQ(err, "volken: scan found 2 networks\n");
    }
  }
  // When the scan command cannot be written, the failure text is passed into the file's error for
  // the app.
  link.session.write_error = "not connected";
  EXPECT_EQ(run_command(R"({"action":"scan_wifi"})", &link.link), "volken: failed to send scan command: not connected\n");
  EXPECT_EQ(file("wifi_networks.json")["error"], "Could not reach the unit: not connected");
}

class RuntimeHttp : public Runtime {
 protected:
  void SetUp() override {
    Runtime::SetUp();
    // /data answers 200. /bluetooth gives no status and so relies on the fake's default.
    write_file(home / "routes.json",
               R"({"routes":[{"method":"POST","path":"/data","status":200},{"method":"POST","path":"/bluetooth"}]})");
    unit = std::make_unique<testsupport::FakeServer>(
        "http_fake.py", std::vector<std::string>{"--routes", (home / "routes.json").string(), "--log",
                                                 (home / "requests.log").string()});
  }
  std::vector<nlohmann::json> requests() {
    std::vector<nlohmann::json> out;
    std::ifstream in(home / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Sends a 42% five-hour Claude reading with an empty Codex snapshot. Both streams are captured;
  // stderr is returned and stdout is handed back through out when asked for.
  std::string emit(UnitLink* l, std::string& link_error, bool stdout_allowed = true, std::string* out = nullptr) {
    usage::UsageSnapshot claude;
    claude.source = usage::Source::Oauth;
    claude.five_hour_percent = 42;
    CaptureStderr();
    CaptureStdout();
    delivery::emit_dual_snapshot(l, claude, {}, link_error, stdout_allowed);
    std::string o = GetCapturedStdout();
    if (out) *out = o;
    return GetCapturedStderr();
  }
  std::unique_ptr<testsupport::FakeServer> unit;
};

TEST(HttpClient, FailureTextsCarryNoElapsedTime) {
  EXPECT_EQ(http::without_elapsed_time("Failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused"),
            "Failed to connect to 127.0.0.1 port 1: Connection refused");
  // Text that is only "after 5 ms", with nothing around it, is left as it is.
  EXPECT_EQ(http::without_elapsed_time("after 5 ms"), "after 5 ms");
}

// Port 1 makes the first push fail. In Wi-Fi mode the Bluetooth session is not written to and
// nothing goes to standard output. stderr holds the summary line and then the failure line, and
// link_error keeps the failure without the "volken: " prefix.
TEST_F(RuntimeHttp, WifiPushPrintsChangesOnceAndRecovers) {
  set_transport("wifi", "127.0.0.1:1");
  std::string link_error, out;
  std::string err = emit(&link.link, link_error, true, &out);
  EXPECT_TRUE(link.session.writes.empty()) << "Wi-Fi mode leaves the session alone";
  EXPECT_EQ(out, "");
  auto nl = err.find('\n');
  EXPECT_NE(err.find("ANTH=42%"), std::string::npos);
  EXPECT_TRUE(err.substr(nl + 1).starts_with("volken: wifi push failed: ")) << err;
  EXPECT_TRUE(link_error.starts_with("wifi push failed: "));
  // The identical failure again prints no line, because it matches the stored link_error.
  EXPECT_EQ(emit(&link.link, link_error).find("volken:"), std::string::npos) << "same failure, no line";

  set_transport("wifi", unit->url().substr(7));  // host:port
  err = emit(&link.link, link_error);
  EXPECT_TRUE(err.ends_with("\nvolken: WiFi push recovered\n")) << err;
  EXPECT_EQ(link_error, "");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/data");
  auto body = nlohmann::ordered_json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(body["s"], 42);
  // The posted body is compact JSON with no spaces.
  EXPECT_EQ(reqs[0]["body"].get<std::string>().find(' '), std::string::npos);

  write_file(home / "routes.json", R"({"routes":[]})");
  err = emit(&link.link, link_error);
  // With no routes the fake answers 404, and that new failure is printed.
  EXPECT_NE(err.find("volken: wifi push failed: HTTP status 404"), std::string::npos) << err;
}

// A 150 ms limit against a route delayed by 3 makes both calls time out. The two error texts must
// be identical and must carry no elapsed time.
TEST_F(RuntimeHttp, TimeoutsReadTheSameEachTime) {
  write_file(home / "routes.json", R"({"routes":[{"path":"/slow","delay":3}]})");
  http::Request req;
  req.url = unit->url() + "/slow";
  req.total_timeout = std::chrono::milliseconds(150);
  auto a = http::perform(req), b = http::perform(req);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), b.error());
  EXPECT_EQ(a.error().find("milliseconds"), std::string::npos) << a.error();
}

TEST_F(RuntimeHttp, BluetoothDeliveryAndStandardOutput) {
  std::string link_error = "device not found";
  link.session.write_error = "device not found";
  // The write fails with the same text as the stored link error, so nothing is printed.
  std::string err = emit(&link.link, link_error);
  EXPECT_EQ(err.find("volken:"), std::string::npos) << "a stored link error is not printed again";
  link.session.write_error = "write failed: x";
  EXPECT_TRUE(emit(&link.link, link_error).ends_with("volken: BLE write failed: write failed: x\n"));
  link.session.write_error.reset();
  EXPECT_TRUE(emit(&link.link, link_error).ends_with("volken: BLE write recovered\n"));
  // All three attempts reached the session, the failing ones too.
  EXPECT_EQ(link.session.writes.size(), 3u);

  // Only the exact lowercase "wifi" selects Wi-Fi. With no link, the payload goes to standard
  // output as one JSON line, but only when standard output is allowed.
  set_transport("WiFi", "x");  // another case is not Wi-Fi
  std::string out;
  emit(nullptr, link_error, true, &out);
  EXPECT_TRUE(out.starts_with("{\"s\":42,")) << out;
  EXPECT_TRUE(out.ends_with("}\n"));
  emit(nullptr, link_error, false, &out);
  EXPECT_EQ(out, "") << "no payload line without the standard-output permission";
}

// Works with no Bluetooth link: the unit is told over HTTP with an empty POST body, and the
// transport file goes back to bluetooth at volken.local.
TEST_F(RuntimeHttp, BluetoothActionPostsAndResetsTransport) {
  set_transport("wifi", unit->url().substr(7));
  EXPECT_EQ(run_command(R"({"action":"bluetooth"})", nullptr), "volken: told unit to switch back to Bluetooth\n");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/bluetooth");
  EXPECT_EQ(reqs[0]["body"], "");
  EXPECT_EQ(file("transport.json"), (nlohmann::json{{"host", "volken.local"}, {"mode", "bluetooth"}}));
}

TEST_F(RuntimeHttp, MaintainReconnectsOnceAndWritesStatus) {
  auto& session = link.session;
  auto& readings = link.readings;
  session.connected = false;
  session.connect_error = "device not found";
  session.telemetry = StatusTelemetry{50, false, true, "1.2"};
  readings.claude_error = "c-err";
  // A firmware request waits: its transfer asks the owner for a live link.
  write_file(home / "fw.bin", "image");
  write_file(support() / "ota-request", (home / "fw.bin").string());
  // Three rounds with a failing connect. The "unit not connected" line appears only in the first,
  // because readings remember the link error. The pending firmware request is tried each time
  // through the same owner, and its failure is the connect error.
  for (int i = 0; i < 3; ++i) {
    CaptureStderr();
    delivery::maintain_ble(&link.link, read_transport(), readings);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.find("volken: unit not connected (device not found)\n") != std::string::npos, i == 0) << err;
    EXPECT_EQ(err.find("BLE write failed"), std::string::npos) << "the write asks for the same link: " << err;
  }
  EXPECT_EQ(read_file(support() / "ota-result"), "error: device not found")
      << "the firmware step runs even when the reconnect failed";
  // No payload could be written without a link.
  EXPECT_TRUE(session.writes.empty());
  auto status = file("status.json");
  EXPECT_EQ(status["ble_connected"], false);
  EXPECT_EQ(status["ble_error"], "device not found");
  EXPECT_EQ(status["anthropic_error"], "c-err");
  EXPECT_EQ(status["unit_battery"], 50);

  // Once connecting works, the reconnect is reported once, subscribed once and followed by one
  // write, and the stored link error is cleared.
  session.connect_error.reset();
  CaptureStderr();
  delivery::maintain_ble(&link.link, read_transport(), readings);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.find("volken: BLE reconnected to unit\n"), err.rfind("volken: BLE reconnected to unit\n")) << err;
  EXPECT_NE(err.find("volken: BLE reconnected to unit\n"), std::string::npos) << err;
  EXPECT_EQ(session.subscriptions, 1);
  EXPECT_EQ(session.writes.size(), 1u);
  EXPECT_EQ(readings.link_error, "");
  EXPECT_EQ(file("status.json")["ble_connected"], true);

  // Wi-Fi mode: no Bluetooth call at all, no telemetry, connected = last push went well.
  set_transport("wifi", unit->url().substr(7));
  // The session is left disconnected to show that Wi-Fi mode does not try to connect.
  session.connected = false;
  int connects = session.connects;
  CaptureStderr();
  delivery::maintain_ble(&link.link, read_transport(), readings);
  GetCapturedStderr();
  EXPECT_EQ(session.connects, connects);
  status = file("status.json");
  EXPECT_EQ(status["mode"], "wifi");
  EXPECT_EQ(status["ble_connected"], true);
  EXPECT_FALSE(status.contains("unit_battery"));
}

// Whoever asks for the link, a new connection is subscribed and a reconnect
// after a lost link is reported once, also with no failure recorded.
TEST_F(Runtime, EveryConnectionIsSubscribedAndEachReconnectReportedOnce) {
  // Each step drops the link and then asks the owner for it by a different path. Every path must
  // subscribe the new connection once and print exactly one reconnect line.
  auto& session = link.session;
  struct Step {
    const char* name;
    std::function<void()> ask;
  };
  const Step steps[] = {
      {"payload write", [&] { (void)link.link.write_payload("p"); }},
      {"command", [&] { commands::process_command(nlohmann::json::parse(R"({"action":"batopt"})"), &link.link); }},
      {"scan read", [&] { (void)link.link.read_scan(); }},
      {"upkeep", [&] { link.link.reconnect(""); }},
  };
  session.connected = false;
  // The first connection is subscribed but is not reported as a reconnect.
  ASSERT_EQ(link.link.ensure_link(), true);  // the first link: nothing to report
  EXPECT_EQ(session.subscriptions, 1);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    session.connected = false;  // the link dropped
    const int subscriptions = session.subscriptions;
    CaptureStderr();
    step.ask();
    std::string err = GetCapturedStderr();
    EXPECT_EQ(session.subscriptions, subscriptions + 1);
    auto at = err.find("volken: BLE reconnected to unit\n");
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(at, err.rfind("volken: BLE reconnected to unit\n")) << err;
  }
  // A live link is neither connected nor subscribed again.
  const int connects = session.connects, subscriptions = session.subscriptions;
  (void)link.link.write_payload("p");
  // Neither the write before this nor this upkeep may connect or subscribe again while the link is
  // up.
  link.link.reconnect("");
  EXPECT_EQ(session.connects, connects);
  EXPECT_EQ(session.subscriptions, subscriptions);

  // A connection whose subscription fails is no link: it is reported as a
  // failure, and nothing is written over it.
  session.connected = false;
  // The connection succeeds but its subscription fails, which the session turns back into a
  // dropped link.
  session.subscribe_error = "BLE backend error: Operation is not supported";
  session.writes.clear();
  CaptureStderr();
  link.link.reconnect("; polling anyway");
  auto w = link.link.write_payload("p");
  std::string err = GetCapturedStderr();
  // The text passed to reconnect is appended to the failure line, and this is the only line
  // printed.
  EXPECT_EQ(err, "volken: unit not connected (BLE backend error: Operation is not supported); polling anyway\n");
  // The write fails and no bytes reach the session.
  EXPECT_FALSE(w.has_value());
  EXPECT_TRUE(session.writes.empty());
}

}  // namespace
