// The Native Messaging host: the browser usage record, the inbound
// messages and their replies, and the frame loop over pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/native_host.h"
#include "sources/web.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

namespace {

using usage::UsageSnapshot;

const std::string kAckOk = R"({"type":"ack","ok":true,"note":null})";
const std::string kPong = R"({"type":"pong"})";

// A session that is never used: the forwarding thread's link in tests that
// only look at what is queued for it.
struct NoSession : LinkSession {
  bool is_connected() override { return false; }
  std::expected<void, std::string> connect() override { return {}; }
  std::expected<void, std::string> subscribe() override { return {}; }
  std::expected<void, std::string> write_payload(std::string_view) override { return {}; }
  std::expected<std::string, std::string> read_scan() override { return std::string(); }
  std::expected<void, std::string> send_firmware(std::span<const std::uint8_t>, const std::string&) override { return {}; }
  void forget_primary() override {}
  std::optional<StatusTelemetry> last_telemetry() override { return std::nullopt; }
  bool take_refresh() override { return false; }
};

web::WebUsageResponse read_response(const std::string& text) {
  auto v = json_strict::parse(text);
  EXPECT_TRUE(v.has_value());
  auto r = web::response_from_value(*v);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().to_string();
  return r.value_or(web::WebUsageResponse{});
}

TEST(WebUsage, IntoSnapshot) {
  UsageSnapshot web_only;
  web_only.source = usage::Source::Web;
  EXPECT_EQ(read_response("{}").into_snapshot(), web_only);
  EXPECT_EQ(read_response(R"({"five_hour":null,"seven_day_sonnet":{"utilization":0.9}})").into_snapshot(), web_only);

  auto s = read_response(R"({"five_hour":{"utilization":0.425,"resets_at":"2025-01-01T05:00:00Z"},
                             "seven_day":{"utilization":1,"resets_at":""},
                             "seven_day_opus":[-0.5,null]})")
               .into_snapshot();
  EXPECT_EQ(s.source, usage::Source::Web);
  EXPECT_DOUBLE_EQ(s.five_hour_percent.value_or(0), 42.5);
  EXPECT_EQ(s.five_hour_resets_at, "2025-01-01T05:00:00Z");
  EXPECT_EQ(s.seven_day_percent, 100.0);
  EXPECT_EQ(s.seven_day_resets_at, std::nullopt);
  EXPECT_EQ(s.seven_day_opus_percent, -50.0);
  EXPECT_EQ(read_response(R"([{"utilization":0.5},null,null])").into_snapshot().five_hour_percent, 50.0);
  EXPECT_EQ(read_response(R"({"five_hour":{"utilization":1.3}})").into_snapshot().five_hour_percent, 130.0);
}

TEST(WebUsage, ReadingErrors) {
  struct Row {
    const char* text;
    const char* expect;
  };
  const std::vector<Row> rows = {
      {"5", "expected struct WebUsageResponse"},
      {R"({"five_hour":"x"})", "expected struct WebUsageWindow"},
      {R"({"five_hour":{"utilization":"0.5"}})", "invalid type"},
      {R"({"five_hour":{"resets_at":5}})", "invalid type"},
      {R"({"seven_day":{},"seven_day":{}})", "duplicate field"},
  };
  for (const auto& r : rows) {
    auto v = json_strict::parse(r.text);
    ASSERT_TRUE(v.has_value());
    auto got = web::response_from_value(*v);
    ASSERT_FALSE(got.has_value()) << r.text;
    EXPECT_NE(got.error().message.find(r.expect), std::string::npos) << r.text << ": " << got.error().message;
  }
}

TEST(HandleMessage, Replies) {
  auto ping = native_host::handle_message(R"({"type":"ping","extra":[1,2]})");
  EXPECT_EQ(ping.reply, kPong);
  EXPECT_FALSE(ping.snapshot.has_value());
  EXPECT_EQ(native_host::handle_message(R"(["ping"])").reply, kPong);

  auto use = native_host::handle_message(R"( {"payload":{"five_hour":{"utilization":0.25}},"type":"usage"} )");
  EXPECT_EQ(use.reply, kAckOk);
  ASSERT_TRUE(use.snapshot.has_value());
  EXPECT_EQ(use.snapshot->five_hour_percent, 25.0);
  EXPECT_EQ(use.snapshot->source, usage::Source::Web);
  EXPECT_EQ(native_host::handle_message(R"(["usage",{}])").reply, kAckOk);
}

TEST(HandleMessage, FailedAcks) {
  struct Row {
    const char* name;
    std::string message;
    std::string note;
  };
  const std::vector<Row> rows = {
      {"empty", "", "EOF while parsing a value"},
      {"bad JSON", "{\"type\":", ""},
      {"missing payload", R"({"type":"usage"})", "missing field `payload`"},
      {"null payload", R"({"type":"usage","payload":null})", "expected struct WebUsageResponse"},
      {"unknown type", R"({"type":"other"})", "unknown variant"},
      {"no type", R"({"usage":1})", "missing field `type`"},
      {"type not a string", R"({"type":1})", "expected variant identifier"},
      {"trailing data", R"({"type":"ping"} x)", "trailing characters"},
      {"duplicate type", R"({"type":"ping","type":"ping"})", "duplicate field `type`"},
      {"not an object", R"("ping")", "expected internally tagged enum InboundMessage"},
      {"array with extra element", R"(["ping",1])", "trailing characters"},
      {"invalid UTF-8", "{\"type\":\"\xff\"}", ""},
  };
  for (const auto& r : rows) {
    auto out = native_host::handle_message(r.message);
    EXPECT_FALSE(out.snapshot.has_value()) << r.name;
    auto reply = nlohmann::ordered_json::parse(out.reply);
    EXPECT_EQ(out.reply.rfind(R"({"type":"ack","ok":false,"note":"parse inbound: )", 0), 0u) << r.name << ": " << out.reply;
    EXPECT_NE(reply["note"].get<std::string>().find(r.note), std::string::npos) << r.name << ": " << out.reply;
  }
}

std::string frame(const std::string& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

std::vector<std::string> frames_of(const std::string& out) {
  std::vector<std::string> v;
  size_t at = 0;
  while (at + 4 <= out.size()) {
    std::uint32_t n;
    std::memcpy(&n, out.data() + at, 4);
    v.push_back(out.substr(at + 4, n));
    at += 4 + n;
  }
  EXPECT_EQ(at, out.size());
  return v;
}

struct LoopResult {
  std::expected<void, std::string> result;
  std::vector<std::string> replies;
  std::vector<UsageSnapshot> readings;
};

// Runs the loop with `input` on its standard input, written by a thread.
LoopResult run_loop(const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t k = write(in[1], input.data() + off, input.size() - off);
      if (k <= 0) break;
      off += k;
    }
    close(in[1]);
  });
  std::string output;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t k; (k = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, k);
  });
  LoopResult r;
  r.result = native_host::run(in[0], out[1], [&](UsageSnapshot&& s) { r.readings.push_back(std::move(s)); });
  close(out[1]);
  writer.join();
  reader.join();
  close(in[0]);
  close(out[0]);
  r.replies = frames_of(output);
  return r;
}

TEST(FrameLoop, EndsOfInput) {
  const std::string ping = frame(R"({"type":"ping"})");
  struct Row {
    const char* name;
    std::string input;
    std::optional<std::string> error;
    size_t replies;
  };
  const std::vector<Row> rows = {
      {"nothing", "", std::nullopt, 0},
      {"after a reply", ping, std::nullopt, 1},
      {"inside a length prefix", ping + ping.substr(0, 2), std::nullopt, 1},
      {"inside a body", ping + ping.substr(0, 7), "failed to fill whole buffer", 1},
      {"over the cap", ping + std::string("\x01\x00\x10\x00", 4), "message length 1048577 exceeds 1048576 byte cap", 1},
  };
  for (const auto& r : rows) {
    auto got = run_loop(r.input);
    EXPECT_EQ(got.result.has_value(), !r.error.has_value()) << r.name;
    if (r.error && !got.result) {
      EXPECT_EQ(got.result.error(), *r.error) << r.name;
    }
    EXPECT_EQ(got.replies.size(), r.replies) << r.name;
  }
}

TEST(FrameLoop, LargestMessageAndOrder) {
  // A message of exactly the cap: a JSON string, so a failed ack.
  std::string big = "\"" + std::string(native_host::kMaxMessage - 2, 'a') + "\"";
  std::string input = frame(big) + frame("");
  for (int i = 0; i < 10; ++i)
    input += frame(R"({"type":"usage","payload":{"five_hour":{"utilization":0.0)" + std::to_string(i) + "}}}");
  auto got = run_loop(input);
  ASSERT_TRUE(got.result.has_value()) << got.result.error();
  ASSERT_EQ(got.replies.size(), 12u);
  EXPECT_TRUE(got.replies[0].starts_with(R"({"type":"ack","ok":false,"note":"parse inbound: invalid type: string)"))
      << got.replies[0];
  EXPECT_TRUE(got.replies[1].starts_with(R"({"type":"ack","ok":false,"note":"parse inbound: )"));
  ASSERT_EQ(got.readings.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(got.replies[2 + i], kAckOk);
    EXPECT_DOUBLE_EQ(got.readings[i].five_hour_percent.value_or(-1), i);
  }
}

TEST(FrameLoop, WriteFailureEndsTheLoop) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  close(out[0]);
  std::string input = frame(R"({"type":"ping"})");
  ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  auto r = native_host::run(in[0], out[1], {});
  close(in[0]);
  close(out[1]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Broken pipe (os error 32)");
}

TEST(ForwardQueue, DropsAfterReceiverGoneAndDrainsAfterSenderCloses) {
  native_host::ForwardQueue q;
  EXPECT_TRUE(q.push({"a"}));
  EXPECT_TRUE(q.push({"b"}));
  // A receiver asleep on an empty queue wakes for the next item.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.push({"c"});
    q.close_sender();
  });
  EXPECT_EQ(q.pop()->payload, "a");
  EXPECT_EQ(q.pop()->payload, "b");
  EXPECT_EQ(q.pop()->payload, "c");
  EXPECT_FALSE(q.pop().has_value());
  late.join();
  q.close_receiver();
  EXPECT_FALSE(q.push({"d"}));
}

// Without a session only Wi-Fi deliveries go to the forwarding thread, and
// the first other one after them, which clears the Wi-Fi push's link error
// there. With a session every delivery goes. Each reading gets its compact
// line either way.
TEST(Forwarding, OnlyDeliveriesWithAUnitToReachLeaveTheLoop) {
  testsupport::TestHome home;
  home.apply();
  const auto transport = home.support() / "transport.json";
  // The session percentages of the readings that reached the queue.
  auto link_error = std::make_shared<std::string>();
  auto queued = [&](std::shared_ptr<UnitLink> link, const std::vector<const char*>& modes) {
    native_host::Forwarding f(std::move(link), link_error);
    for (size_t i = 0; i < modes.size(); ++i) {
      testsupport::write_file(transport, fmt::format(R"({{"mode":"{}"}})", modes[i]));
      UsageSnapshot s{usage::Source::Web};
      s.five_hour_percent = static_cast<double>(i);
      f.admit(std::move(s));
    }
    f.queue().close_sender();
    std::vector<int> out;
    while (auto d = f.queue().pop()) out.push_back(nlohmann::json::parse(d->payload)["s"].get<int>());
    return out;
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(queued(nullptr, {"bluetooth", "wifi", "wifi", "bluetooth", "bluetooth", "wifi", "bluetooth"}),
            (std::vector<int>{1, 2, 3, 5, 6}));
  EXPECT_EQ(queued(std::make_shared<UnitLink>(std::make_unique<NoSession>(), *link_error),
                   {"bluetooth", "wifi", "bluetooth", "bluetooth"}),
            (std::vector<int>{0, 1, 2, 3}));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 11) << err;
}

}  // namespace
