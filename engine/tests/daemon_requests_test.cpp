// The daemon ("zentrakeep oauth") as a real process against hostile HTTP
// peers and credentials: endpoints that never answer, trickle or hang;
// Ctrl-C and the app's end while a request hangs; tokens that would add
// header lines; redirects; a huge keychain item.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http_client.h"
#include "platform/keychain.h"
#include "platform/process.h"
#include "runtime/loop_timing.h"
#include "testsupport/keyring.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::write_script;

namespace {

constexpr const char* kClaudeUsage = "/api/oauth/usage";
constexpr const char* kCodexUsage = "/backend-api/wham/usage";
constexpr const char* kToken = "/v1/oauth/token";
constexpr const char* kClaudeReading = R"({"five_hour":{"utilization":42,"resets_at":"2099-01-01T00:00:00Z"}})";
constexpr const char* kCodexReading = R"({"rate_limit":{"primary_window":{"used_percent":7,"limit_window_seconds":18000}}})";
// A token that would end its header line and start one of its own.
constexpr const char* kInjecting = "new\r\nX-From-Refresh: 1";

class DaemonRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    write_script(dir / "bin/pgrep", "#!/bin/sh\necho 4242\n");
    write_script(dir / "bin/ps", "#!/bin/sh\necho 1\n");
    write_file(dir / "home/.codex/auth.json", R"({"tokens":{"access_token":"c"}})");
    claude_credential(4102444800000);  // far ahead: no refresh
    routes({});
    fake = std::make_unique<testsupport::FakeServer>(
        "http_fake.py",
        std::vector<std::string>{"--routes", (dir / "routes.json").string(), "--log", (dir / "requests.log").string()});
  }
  void TearDown() override {
    if (engine && engine->running()) {
      engine->signal(SIGINT);
      engine->wait(5s);
    }
  }

  /// Claude Code's file with access token "a" and refresh token "r".
  void claude_credential(std::uint64_t expires_at_ms) {
    write_file(dir / "home/.claude/.credentials.json",
               json{{"claudeAiOauth", {{"accessToken", "a"}, {"refreshToken", "r"}, {"expiresAt", expires_at_ms}}}}.dump());
  }
  /// Both usage endpoints give readings, the token endpoint new tokens;
  /// `over` replaces the answer of a path.
  void routes(const std::map<std::string, json>& over) {
    std::map<std::string, json> answers = {
        {kClaudeUsage, {{"status", 200}, {"body", kClaudeReading}}},
        {kCodexUsage, {{"status", 200}, {"body", kCodexReading}}},
        {kToken,
         {{"status", 200}, {"json", {{"access_token", "fresh"}, {"refresh_token", "r2"}, {"expires_in", 3600}}}}},
        {"/moved", {{"status", 200}, {"body", kClaudeReading}}},
    };
    for (const auto& [path, a] : over) answers[path] = a;
    json list = json::array();
    for (auto [path, a] : answers) {
      a["path"] = path;
      list.push_back(a);
    }
    write_file(dir / "routes.json", json{{"routes", list}}.dump());
  }

  testsupport::RunOptions options() {
    home.tools_first(dir / "bin");
    home.endpoints(fake->url());
    home.set("VOLKEN_LOOP_TIME_SCALE", loop_scale);
    home.set("VOLKEN_HTTP_TIME_SCALE", http_scale);
    home.set("SECURITY_FAKE_STORE", (dir / "keychain.json").string());
    home.set("SECURITY_FAKE_ARGS", (dir / "security-args").string());
    return home.options();
  }
  void start(std::vector<std::string> launcher = {}) {
    std::vector<std::string> argv{ZENTRAKEEP_BIN, "oauth"};
    if (!launcher.empty()) {
      launcher.insert(launcher.begin(), {"python3", std::string(VOLKEN_FAKES_DIR) + "/app_launcher.py", "--stderr",
                                         (dir / "stderr.log").string()});
      launcher.push_back("--");
      argv.insert(argv.begin(), launcher.begin(), launcher.end());
    }
    engine = std::make_unique<testsupport::Background>(argv, options(), (dir / "stderr.log").string());
    payloads = 0;
  }
  /// Keychain items served by the `security` stand-in on PATH. The engine
  /// may be running the stand-in meanwhile: it is written once (a script
  /// being started cannot be opened for writing), the store replaced whole.
  void keychain_items(const json& items) {
    if (!fs::exists(dir / "bin/security"))
      write_script(dir / "bin/security", "#!/bin/sh\nexec python3 " + std::string(VOLKEN_FAKES_DIR) + "/security_tool.py \"$@\"\n");
    write_file(dir / "keychain.json.new", items.dump());
    fs::rename(dir / "keychain.json.new", dir / "keychain.json");
  }

  // How long the engine may take, at the scales this test sets. Waits follow
  // these, never fixed wall-clock times: on a busy machine a case slows
  // down as a whole but does not fail.
  std::chrono::milliseconds loop(std::chrono::milliseconds d) const {
    return loop_timing::scaled(d, std::stod(loop_scale));
  }
  std::chrono::milliseconds http(std::chrono::milliseconds d) const {
    return loop_timing::scaled(d, std::stod(http_scale));
  }
  /// From the start to the first status.json: the tool runs that read the
  /// credentials and the signed-in state (the stand-ins answer at once on an
  /// idle machine; all of them are allowed as long as the engine lets one
  /// run take), a refresh and then a usage request, each ended at its
  /// deadline, and a wait step.
  std::chrono::milliseconds first_status() const {
    return proc::kRunDeadline + 2 * http(http::kTotalTimeout) + loop(loop_timing::kWaitStep);
  }
  /// From one payload line to the next (a wait step prints one): the step,
  /// and the tool runs of the status write before it.
  std::chrono::milliseconds next_step() const { return loop(loop_timing::kWaitStep) + proc::kRunDeadline; }
  /// Reads the engine's payload lines until `n` have come since its start
  /// (the first pass's, then one per wait step).
  ::testing::AssertionResult payload_lines(int n) {
    for (; payloads < n; ++payloads)
      if (!engine->read_line(payloads == 0 ? first_status() : next_step()))
        return ::testing::AssertionFailure() << "payload line " << payloads + 1 << " did not come\n" << err();
    return ::testing::AssertionSuccess();
  }

  std::string err() { return read_file(dir / "stderr.log").value_or(""); }
  template <class F>
  bool wait_until(F done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
  }
  std::vector<json> requests(const std::string& path = "") {
    std::vector<json> out;
    std::ifstream in(dir / "requests.log");
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && (path.empty() || j["path"] == path)) out.push_back(j);
    }
    return out;
  }
  static std::optional<std::string> header(const json& request, const std::string& name) {
    for (const auto& h : request["headers"])
      if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return std::nullopt;
  }
  /// Asserts that no request the fake saw carries the injected header line.
  void expect_no_injected_header() {
    for (const auto& r : requests()) EXPECT_FALSE(header(r, "X-From-Refresh")) << r.dump();
  }
  fs::path support() const { return dir / "home/Library/Application Support/VOLKEN"; }
  json status() {
    for (int i = 0; i < 100; ++i) {
      auto j = json::parse(read_file(support() / "status.json").value_or(""), nullptr, false);
      if (!j.is_discarded()) return j;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  long rss_peak_kib() {
    std::ifstream in("/proc/" + std::to_string(engine->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
  }

  TempDir dir;
  testsupport::TestHome home{dir.path()};  // HOME is dir / "home"
  std::string loop_scale = "0.1";  // tick 6 s, wait step 0.5 s
  std::string http_scale = "0.05";  // deadline 2.25 s, low-speed window 0.75 s
  std::unique_ptr<testsupport::FakeServer> fake;
  std::unique_ptr<testsupport::Background> engine;
  int payloads = 0;  // payload lines read from this engine
};

// ---- endpoints that never answer, trickle or hang ----------------------------

struct Stall {
  const char* name;
  const char* path;   // the stalled endpoint
  json answer;        // its answer
  const char* ended;  // what the client says of the end ("timed out", "too slow"; nullptr: either)
};

void PrintTo(const Stall& s, std::ostream* os) { *os << s.path << " " << s.name; }

std::string ended_text(const Stall& s, const std::string& e) {
  if (s.ended != nullptr) return s.ended;
  return e.find("(too slow)") != std::string::npos ? "too slow" : "timed out";
}

class StalledPeer : public DaemonRequests, public ::testing::WithParamInterface<Stall> {};

TEST_P(StalledPeer, TickEndsWithStatusWrittenAndCommandTaken) {
  const Stall& s = GetParam();
  if (std::string(s.path) == kToken) claude_credential(1000);  // long expired: refresh first
  routes({{s.path, s.answer}});
  write_file(support() / "command.json", R"({"action":"batopt"})");
  auto began = std::chrono::steady_clock::now();
  start();
  // The pass ends at the scaled deadline (2.25 s), status.json comes, and
  // the next wait step takes the command: well within a tick (6 s), where
  // the deadline unscaled (45 s) would not be.
  ASSERT_TRUE(wait_until([&] { return fs::exists(support() / "status.json") && !fs::exists(support() / "command.json"); },
                         loop(loop_timing::kTick)))
      << err();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 0.5s) << "the peer was not stalled";
  ASSERT_EQ(requests(s.path).size(), 1u);
  EXPECT_TRUE(wait_for("volken: cannot send batopt \u2014 no Bluetooth link to the unit\n", 4 * loop(loop_timing::kWaitStep)))
      << err();
  json st = status();
  std::string e = err();
  const std::string ended = ended_text(s, e + st.dump());
  if (std::string(s.path) == kToken) {
    EXPECT_NE(e.find(fmt::format("[oauth] refresh failed: refresh call: Timeout was reached ({})\n", ended)),
              std::string::npos)
        << e;
    EXPECT_EQ(st["payload"]["s"], 42) << "the usage request goes on with the old token";
  } else if (std::string(s.path) == kClaudeUsage) {
    EXPECT_EQ(st["anthropic_error"], fmt::format("anthropic usage unavailable (oauth/usage: /api/oauth/usage call: "
                                                 "Timeout was reached ({}))",
                                                 ended));
    EXPECT_EQ(st["payload"]["cs"], 7);
  } else {
    EXPECT_EQ(st["codex_error"], fmt::format("codex wham call failed: Timeout was reached ({})", ended));
    EXPECT_EQ(st["payload"]["s"], 42);
  }
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(5s), 0);
}

json stall_body(json a) {
  a["status"] = 200;
  // Long enough that 2000 bytes a second take longer than the deadline.
  a["json"] = {{"five_hour", {{"utilization", 42}}}, {"padding", std::string(200000, 'x')}};
  return a;
}

std::vector<Stall> stalls() {
  std::vector<Stall> out;
  for (const char* path : {kToken, kClaudeUsage, kCodexUsage}) {
    // The low-speed limit counts the request body sent too: after the token
    // request's form, either limit may end the exchange.
    const char* slow = path == std::string(kToken) ? nullptr : "too slow";
    out.push_back({"never_answers", path, {{"stall", "never"}}, slow});
    // One byte every 2 s, scaled: below the low-speed limit.
    out.push_back({"trickles", path, stall_body({{"stall", "trickle"}, {"bytes", 1}, {"every", 0.1}}), slow});
    // Far above the low-speed limit, but the whole answer would take 100 s.
    out.push_back({"trickles_steadily", path, stall_body({{"stall", "trickle"}, {"bytes", 200}, {"every", 0.1}}), "timed out"});
    // Half the body came at once: the speed falls below the limit slowly,
    // so either limit may end it.
    out.push_back({"hangs_after_the_headers", path, stall_body({{"stall", "hang"}}), nullptr});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Endpoints, StalledPeer, ::testing::ValuesIn(stalls()), [](const auto& info) {
  std::string path = info.param.path == std::string(kToken)         ? "Token"
                     : info.param.path == std::string(kClaudeUsage) ? "ClaudeUsage"
                                                                     : "CodexUsage";
  return path + "_" + info.param.name;
});

// ---- Ctrl-C and the app's end while a request hangs --------------------------

TEST_F(DaemonRequests, CtrlCEndsTheLoopWhileRequestsHang) {
  http_scale = "1";  // the real 45 s deadline
  routes({{kClaudeUsage, {{"stall", "never"}}}, {kCodexUsage, {{"stall", "never"}}}});
  start();
  ASSERT_TRUE(wait_until([&] { return requests(kClaudeUsage).size() == 1 && requests(kCodexUsage).size() == 1; },
                         first_status()))
      << err();
  std::this_thread::sleep_for(300ms);
  auto sent = std::chrono::steady_clock::now();
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(2s), 0) << err();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  EXPECT_TRUE(err().ends_with("volken: entering poll loop, first tick imminent\nvolken: stop signal received, exiting\n"))
      << err();
}

TEST_F(DaemonRequests, AppsEndEndsTheLoopWithinAWaitStepWhileARequestHangs) {
  http_scale = "1";
  routes({{kToken, {{"stall", "never"}}}});
  claude_credential(1000);
  // Wait steps of 0.5 s; the app is killed once the token request is in.
  start({"--mode", "subreaper", "--kill-when", kToken, "--watch", (dir / "requests.log").string()});
  std::optional<std::string> line;
  int code = -100, ms = 0;
  while ((line = engine->read_line(first_status())))
    if (std::sscanf(line->c_str(), "EXIT %d %d", &code, &ms) == 2) break;
  EXPECT_EQ(code, 0) << err();
  EXPECT_LE(ms, 500) << err();
  EXPECT_TRUE(err().ends_with("volken: launching app exited \u2014 shutting down (no orphan left behind)\n")) << err();
}

// ---- tokens that would add header lines -------------------------------------

TEST_F(DaemonRequests, TokenWithControlCharactersNeverReachesAServer) {
  struct Case {
    const char* name;
    std::function<void()> place;
    const char* unusable;  // the path that must see no request
    const char* line;      // on standard error (nullptr: none)
    const char* item = nullptr;  // the keychain item fetched
  };
  const std::string bad_record = json{{"accessToken", kInjecting}, {"refreshToken", "r"}}.dump();
  const std::vector<Case> cases = {
      {"app file", [&] { write_file(support() / "claude_oauth.json", bad_record); }, kClaudeUsage,
       ": accessToken in credentials is not visible ASCII\n"},
      {"app file, refresh token",
       [&] { write_file(support() / "claude_oauth.json", json{{"accessToken", "a"}, {"refreshToken", kInjecting}}.dump()); },
       kClaudeUsage, ": refreshToken in credentials is not visible ASCII\n"},
      {"app's keychain item",
       [&] { keychain_items(json::array({{{"service", "VOLKEN Claude OAuth"}, {"account", "default"}, {"secret", bad_record}}})); },
       kClaudeUsage, nullptr, "VOLKEN Claude OAuth"},
      {"Claude Code's keychain item",
       [&] {
         keychain_items(json::array({{{"service", "Claude Code-credentials"},
                                      {"account", "me"},
                                      {"secret", json{{"claudeAiOauth", json::parse(bad_record)}}.dump()}}}));
       },
       kClaudeUsage, nullptr, "Claude Code-credentials"},
      {"Claude Code's file",
       [&] { write_file(dir / "home/.claude/.credentials.json", json{{"claudeAiOauth", json::parse(bad_record)}}.dump()); },
       kClaudeUsage, "volken: anthropic poll failed: accessToken in credentials is not visible ASCII\n"},
      {"Codex file", [&] { write_file(dir / "home/.codex/auth.json", json{{"tokens", {{"access_token", kInjecting}}}}.dump()); },
       kCodexUsage, "volken: codex poll failed: parse codex auth: Data at line 1, col "},
      {"Codex API key", [&] { write_file(dir / "home/.codex/auth.json", json{{"OPENAI_API_KEY", kInjecting}}.dump()); },
       kCodexUsage, "volken: codex poll failed: parse codex auth: Data at line 1, col "},
      {"Codex account id",
       [&] { write_file(dir / "home/.codex/auth.json", json{{"tokens", {{"access_token", "c"}, {"account_id", kInjecting}}}}.dump()); },
       kCodexUsage, "volken: codex poll failed: parse codex auth: Data at line 1, col "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(dir / "home");
    fs::remove(dir / "requests.log");
    fs::remove(dir / "stderr.log");
    fs::remove(dir / "bin/security");
    fs::remove(dir / "security-args");
    write_file(dir / "home/.codex/auth.json", R"({"tokens":{"access_token":"c"}})");
    bool claude_source = std::string(c.unusable) == kClaudeUsage;
    if (claude_source) fs::remove(dir / "home/.claude/.credentials.json");
    else claude_credential(4102444800000);
    c.place();
    start();
    ASSERT_TRUE(wait_until([&] { return fs::exists(support() / "status.json"); }, first_status())) << err();
    if (c.line != nullptr) {
      EXPECT_NE(err().find(c.line), std::string::npos) << err();
    }
    // A keychain item is refused in silence (the walk goes on to the next
    // source): it must have been fetched.
    if (c.item != nullptr) {
      EXPECT_NE(read_file(dir / "security-args").value_or("").find(fmt::format("find-generic-password -s {} -w\n", c.item)),
                std::string::npos);
    }
    EXPECT_TRUE(requests(c.unusable).empty()) << "a request with an unusable credential";
    EXPECT_TRUE(requests(kToken).empty());
    EXPECT_FALSE(requests(claude_source ? kCodexUsage : kClaudeUsage).empty()) << "the other service is polled";
    if (claude_source) {
      EXPECT_EQ(status()["anthropic_signed_in"], false);
    }
    expect_no_injected_header();
  }
}

TEST_F(DaemonRequests, RefreshAnswerWithControlCharactersIsNotUsedNorStored) {
  for (const char* member : {"access_token", "refresh_token"}) {
    SCOPED_TRACE(member);
    TearDown();
    fs::remove(support() / "status.json");
    fs::remove(dir / "requests.log");
    json tokens = {{"access_token", "fresh"}, {"refresh_token", "r2"}, {"expires_in", 3600}};
    tokens[member] = kInjecting;
    routes({{kToken, {{"status", 200}, {"json", tokens}}}});
    write_file(support() / "claude_oauth.json", R"({"accessToken":"a","refreshToken":"r","expiresAt":1000})");
    start();
    ASSERT_TRUE(wait_until([&] { return fs::exists(support() / "status.json"); }, first_status())) << err();
    EXPECT_NE(err().find("[oauth] refresh failed: refresh response token is not visible ASCII\n"), std::string::npos)
        << err();
    EXPECT_EQ(read_file(support() / "claude_oauth.json"), R"({"accessToken":"a","refreshToken":"r","expiresAt":1000})");
    auto usage = requests(kClaudeUsage);
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(header(usage[0], "Authorization"), "Bearer a");
    EXPECT_EQ(status()["payload"]["s"], 42);
    expect_no_injected_header();
  }
}

// ---- redirects ----------------------------------------------------------------

TEST_F(DaemonRequests, RedirectsAreFailuresAndAreNotFollowed) {
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    TearDown();
    fs::remove(dir / "requests.log");
    fs::remove(dir / "stderr.log");
    json moved = {{"status", code}, {"headers", {{"Location", fake->url() + "/moved"}}}};
    json reading = moved, codex = moved, tokens = moved;
    reading["body"] = kClaudeReading;
    codex["body"] = kCodexReading;
    tokens["json"] = {{"access_token", "fresh"}, {"refresh_token", "r2"}, {"expires_in", 3600}};
    routes({{kClaudeUsage, reading}, {kCodexUsage, codex}, {kToken, tokens}});
    claude_credential(1000);
    start();
    ASSERT_TRUE(wait_for("volken: both polls failed, retrying in 1s\n", first_status())) << err();
    std::string e = err();
    EXPECT_NE(e.find(fmt::format("[oauth] refresh failed: refresh status {}\n", code)), std::string::npos) << e;
    EXPECT_NE(e.find(fmt::format("volken: anthropic poll failed: anthropic usage unavailable (oauth/usage: "
                                 "/api/oauth/usage status {})\n",
                                 code)),
              std::string::npos)
        << e;
    EXPECT_NE(e.find(fmt::format("volken: codex poll failed: codex wham status {}\n", code)), std::string::npos) << e;
    EXPECT_TRUE(requests("/moved").empty());
    EXPECT_FALSE(engine->read_line(100ms).has_value()) << "no payload from a redirect";
    EXPECT_NE(read_file(dir / "home/.claude/.credentials.json").value_or("").find("\"accessToken\":\"a\""),
              std::string::npos);
  }
}

// ---- the client itself ----------------------------------------------------------

TEST(HttpClient, HeaderWithAControlCharacterIsNeverSent) {
  TempDir dir;
  write_file(dir / "routes.json", R"({"routes":[{"path":"/x","stall":"never"}]})");
  testsupport::FakeServer fake("http_fake.py", {"--routes", (dir / "routes.json").string(), "--log", (dir / "log").string()});
  for (const std::string& value : {std::string("a\r\nX-From-Refresh: 1"), std::string("a\nb"), std::string("a\0b", 3),
                                   std::string("a\x7f")}) {
    http::Request req;
    req.url = fake.url() + "/x";
    req.headers = {{"Authorization", "Bearer " + value}};
    auto r = http::perform(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "header Authorization holds a control character");
  }
  EXPECT_FALSE(fs::exists(dir / "log")) << "a request was sent";
}

TEST(HttpClient, CancelEndsARunningRequestAndRefusesNewOnes) {
  TempDir dir;
  write_file(dir / "routes.json", R"({"routes":[{"path":"/x","stall":"never"}]})");
  testsupport::FakeServer fake("http_fake.py", {"--routes", (dir / "routes.json").string(), "--log", (dir / "log").string()});
  std::atomic<bool> stop{false};
  http::CancelWhen cancel([&] { return stop.load(); });
  http::Request req;
  req.url = fake.url() + "/x";
  std::thread flip([&] {
    std::this_thread::sleep_for(500ms);
    stop = true;
  });
  auto began = std::chrono::steady_clock::now();
  auto r = http::perform(req);
  auto took = std::chrono::steady_clock::now() - began;
  flip.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), http::kCancelled);
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 500ms + 4 * http::kCancelPoll);
  EXPECT_TRUE(cancel.fired());
  EXPECT_EQ(http::perform(req).error(), http::kCancelled);
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(dir / "log")), {}, '\n'), 1);
}

// ---- a huge keychain item -----------------------------------------------------

TEST_F(DaemonRequests, HugeKeychainItemIsFetchedOnceWhileUnchanged) {
  write_file(dir / "huge", R"({"accessToken":")" + std::string(50 * 1024 * 1024, 'x') + R"("})");
  const json item = {{"service", "VOLKEN Claude OAuth"}, {"account", "default"}, {"secret_file", (dir / "huge").string()}};
  json old = item, renewed = item;
  old["mdat"] = 1700000000;
  renewed["mdat"] = 1700000100;
  keychain_items(json::array({old}));
  start();
  // The first pass and three wait steps, each checking the signed-in flag.
  ASSERT_TRUE(wait_until([&] { return fs::exists(support() / "status.json"); }, first_status())) << err();
  ASSERT_TRUE(payload_lines(4));
  auto args = read_file(dir / "security-args").value_or("");
  auto count = [&](const std::string& line) {
    int n = 0;
    for (auto at = args.find(line); at != std::string::npos; at = args.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("find-generic-password -s VOLKEN Claude OAuth -w\n"), 1) << args;
  EXPECT_GE(count("find-generic-password -s VOLKEN Claude OAuth\n"), 3) << "stamped at each wait step";
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's own memory would count
  EXPECT_LT(rss_peak_kib(), 32 * 1024) << "the engine held the item";
#endif
  EXPECT_EQ(status()["anthropic_signed_in"], true) << "Claude Code's file is the credential";

  // A new item (a new modification date) is read again.
  keychain_items(json::array({renewed}));
  ASSERT_TRUE(wait_until([&] { return read_file(dir / "security-args").value_or("").find(
                                          "find-generic-password -s VOLKEN Claude OAuth -w\n", args.size()) !=
                                      std::string::npos; },
                         2 * next_step()));
}

}  // namespace

// The same through the Secret Service (gnome-keyring on a private session
// bus), as on a desktop without the `security` tool: the item's secret is
// fetched once, out of process, and never enters the engine; its metadata
// is asked at every wait step.
TEST_F(DaemonRequests, HugeSecretServiceItemIsFetchedOnceOutsideTheEngine) {
  testsupport::PrivateKeyring keyring(home);  // the home's session bus from now on
  ASSERT_TRUE(keyring.ok()) << "gnome-keyring-daemon did not start";
  auto store = home.options();
  // Held whole, it would lift the engine (some 16 MiB) well over the bound
  // below; through the bus it takes seconds of CPU, and a larger one would
  // make a busy machine reach the fetch's deadline.
  store.stdin_data = R"({"accessToken":")" + std::string(24 * 1024 * 1024, 'x') + R"("})";
  auto stored = testsupport::run({"/usr/bin/python3", std::string(VOLKEN_FAKES_DIR) + "/secret_item.py",
                                  "VOLKEN Claude OAuth", "default"},
                                 store);
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  store.stdin_data.clear();
  // An item changed within the last seconds is not stamped yet.
  std::this_thread::sleep_for(std::chrono::seconds(keychain::kStampSettleSeconds + 1));
  // The real secret-tool, behind a stand-in that counts its runs.
  write_script(dir / "bin/secret-tool",
               "#!/bin/sh\necho \"$@\" >> \"" + (dir / "secret-tool-args").string() + "\"\nexec /usr/bin/secret-tool \"$@\"\n");

  auto o = options();
  o.env["PATH"] = (dir / "bin").string() + ":/bin";  // no `security`; /usr/bin holds secret-tool
  std::vector<std::string> argv{ZENTRAKEEP_BIN, "oauth"};
  engine = std::make_unique<testsupport::Background>(argv, o, (dir / "stderr.log").string());
  // The secret's fetch by secret-tool may take its whole deadline.
  ASSERT_TRUE(wait_until([&] { return fs::exists(support() / "status.json"); },
                         first_status() + keychain::SecretServiceTimeouts{}.fetch))
      << err();
  ASSERT_TRUE(payload_lines(4));  // the first pass and three wait steps
  EXPECT_EQ(read_file(dir / "secret-tool-args").value_or(""), "lookup service VOLKEN Claude OAuth\n");
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's own memory would count
  EXPECT_LT(rss_peak_kib(), 32 * 1024) << "the engine held the item";
#endif
  EXPECT_EQ(status()["anthropic_signed_in"], true) << "Claude Code's file is the credential";
}
