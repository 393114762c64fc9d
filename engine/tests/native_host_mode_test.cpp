// The "native-host" mode of the real binary, driven through pipes.
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "runtime/native_host.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

namespace {

const std::string kAckOk = R"({"type":"ack","ok":true,"note":null})";

std::string frame(const std::string& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

// Splits standard output into frames; anything that is not a whole frame
// fails the test, so stray output is caught.
std::vector<std::string> frames_of(const std::string& out) {
  std::vector<std::string> v;
  size_t at = 0;
  while (at + 4 <= out.size()) {
    std::uint32_t n;
    std::memcpy(&n, out.data() + at, 4);
    if (at + 4 + n > out.size()) break;
    v.push_back(out.substr(at + 4, n));
    at += 4 + n;
  }
  EXPECT_EQ(at, out.size()) << "standard output holds more than whole frames";
  return v;
}

class NativeHostMode : public ::testing::Test {
 protected:
  testsupport::RunResult host(const std::string& input, const std::string& mode = "native-host") {
    testsupport::RunOptions o = home.options();
    o.stdin_data = input;
    o.timeout = std::chrono::milliseconds(30000);
    return testsupport::run({ZENTRAKEEP_BIN, mode}, o);
  }
  testsupport::TempDir dir;
  testsupport::TestHome home{dir.path()};
};

TEST_F(NativeHostMode, AnswersEveryMessage) {
  std::string input = frame(R"({"type":"ping"})") + frame(R"({"type":"usage","payload":{}})") + frame("") +
                      frame(R"({"type":"usage"})") + frame(R"({"type":"other"})") + frame(R"({"usage":1})") +
                      frame(R"({"type":"ping"}{})");
  auto r = host(input, "native_host");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto replies = frames_of(r.out);
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[0], R"({"type":"pong"})");
  EXPECT_EQ(replies[1], kAckOk);
  for (size_t i = 2; i < 7; ++i)
    EXPECT_TRUE(replies[i].starts_with(R"({"type":"ack","ok":false,"note":"parse inbound: )")) << replies[i];
  // No adapter here: said on standard error; standard output held frames only.
  EXPECT_NE(r.err.find("volken: BLE adapter unavailable ("), std::string::npos) << r.err;
}

// With the Wi-Fi transport every reading is pushed to the unit's /data, in
// arrival order, as the Claude side with an empty Codex side.
TEST_F(NativeHostMode, ForwardsReadingsInOrderOverWifi) {
  testsupport::write_file(dir / "routes.json", R"({"routes":[{"method":"POST","path":"/data","status":200}]})");
  testsupport::FakeServer unit("http_fake.py", {"--routes", (dir / "routes.json").string(), "--log",
                                                (dir / "unit.log").string()});
  testsupport::write_file(home.support() / "transport.json",
                          R"({"mode":"wifi","host":"127.0.0.1:)" + std::to_string(unit.port()) + "\"}");
  std::string input;
  for (int i = 0; i < 10; ++i)
    input += frame(R"({"type":"usage","payload":{"five_hour":{"utilization":0.)" + std::to_string(10 + i) + "}}}");
  testsupport::write_file(dir / "in.bin", input);
  // Standard input stays open after the burst until the unit has its ten
  // pushes (at most 60 s), so that the host does not end before the
  // forwarding thread has delivered.
  testsupport::RunOptions o = home.options();
  o.timeout = std::chrono::milliseconds(90000);
  const std::string script =
      "(cat \"$0\"; n=0; while [ \"$(cat \"$2\" 2>/dev/null | wc -l)\" -lt 10 ] && [ $n -lt 600 ]; do "
      "sleep 0.1; n=$((n+1)); done) | \"$1\" native-host";
  auto r = testsupport::run({"sh", "-c", script, (dir / "in.bin").string(), ZENTRAKEEP_BIN, (dir / "unit.log").string()}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto replies = frames_of(r.out);
  ASSERT_EQ(replies.size(), 10u);
  for (const auto& reply : replies) EXPECT_EQ(reply, kAckOk);
  auto log = testsupport::read_file(dir / "unit.log").value_or("");
  std::vector<nlohmann::json> pushes;
  for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
    pushes.push_back(nlohmann::json::parse(log.substr(at, nl - at)));
  ASSERT_EQ(pushes.size(), 10u) << r.err;
  for (int i = 0; i < 10; ++i) {
    auto body = nlohmann::json::parse(pushes[i]["body"].get<std::string>());
    EXPECT_EQ(body["s"], 10 + i) << i;
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["cok"], false);
  }
}

TEST_F(NativeHostMode, EndsOfInputAndExitCodes) {
  const std::string ping = frame(R"({"type":"ping"})");
  struct Row {
    const char* name;
    std::string input;
    int exit_code;
    size_t replies;
    std::string err_line;
  };
  const std::vector<Row> rows = {
      {"closed after a reply", ping, 0, 1, ""},
      {"closed inside a length prefix", ping + ping.substr(0, 2), 0, 1, ""},
      {"closed inside a body", ping + ping.substr(0, 9), 1, 1, "volken: native host loop failed: failed to fill whole buffer\n"},
      {"over the cap", ping + std::string("\x01\x00\x10\x00", 4) + std::string(16, ' '), 1, 1,
       "volken: native host loop failed: message length 1048577 exceeds 1048576 byte cap\n"},
  };
  for (const auto& r : rows) {
    auto got = host(r.input);
    EXPECT_EQ(got.exit_code, r.exit_code) << r.name << ": " << got.err;
    EXPECT_EQ(frames_of(got.out).size(), r.replies) << r.name;
    if (!r.err_line.empty()) {
      EXPECT_NE(got.err.find(r.err_line), std::string::npos) << r.name << ": " << got.err;
    }
  }
}

TEST_F(NativeHostMode, LargestFrameAndBurst) {
  std::string big = R"({"type":"ping","pad":")" + std::string(native_host::kMaxMessage - 24, 'x') + "\"}";
  ASSERT_EQ(big.size(), native_host::kMaxMessage);
  std::string input = frame(big);
  for (int i = 0; i < 10; ++i)
    input += frame(R"({"type":"usage","payload":{"five_hour":{"utilization":0.)" + std::to_string(10 + i) + "}}}");
  auto r = host(input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto replies = frames_of(r.out);
  ASSERT_EQ(replies.size(), 11u);
  EXPECT_EQ(replies[0], R"({"type":"pong"})");
  for (size_t i = 1; i < 11; ++i) EXPECT_EQ(replies[i], kAckOk);
}

}  // namespace
