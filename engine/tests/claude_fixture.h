#pragma once
// Shared ground for the Claude source tests: a home of the test's own (in
// this process too), an in-memory keychain, a settable clock, stand-in
// `pgrep` on PATH and the fake token and usage endpoints.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/keychain.h"
#include "platform/memory_keychain.h"
#include "sources/oauth.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

namespace claude_test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::atomic<std::uint64_t> g_now_ms{1'700'000'000'000ULL};
inline std::uint64_t fake_clock() { return g_now_ms.load(); }

class ClaudeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain::install(&kc);
    oauth::set_clock(&fake_clock);
    g_now_ms = 1'700'000'000'000ULL;
    oauth::REFRESH_BACKOFF_UNTIL = 0;
    oauth::REFRESH_429_STREAK = 0;
    session.tools_first(dir / "bin");
    session.apply();
    std::filesystem::create_directories(dir / "bin");
  }
  void TearDown() override {
    keychain::install(nullptr);
    oauth::set_clock(nullptr);
    // Newest first, so that each variable gets back its value from before
    // (the session's own go back when it does).
    while (!env.empty()) env.pop_back();
  }

  std::filesystem::path home() const { return session.home(); }
  std::filesystem::path app_file() const { return home() / "Library/Application Support/VOLKEN/claude_oauth.json"; }
  std::filesystem::path code_file() const { return home() / ".claude/.credentials.json"; }

  /// Starts (or restarts, so that answer sequences begin again) the fake
  /// endpoints and points the engine at them.
  void start_fake() {
    if (!std::filesystem::exists(dir / "routes.json")) script({});
    fake.reset();
    fake = std::make_unique<testsupport::FakeServer>(
        "http_fake.py", std::vector<std::string>{"--routes", (dir / "routes.json").string(), "--log",
                                                 (dir / "requests.log").string()});
    session.endpoints(fake->url());
    session.apply();
  }
  /// The fake's answers: path -> list of {"status", "body"}, played in
  /// turn, the last one repeating.
  void script(const nlohmann::json& s) {
    nlohmann::json routes = nlohmann::json::array();
    for (const auto& [path, answers] : s.items()) routes.push_back({{"path", path}, {"sequence", answers}});
    testsupport::write_file(dir / "routes.json", nlohmann::json{{"routes", routes}}.dump());
  }
  std::vector<nlohmann::json> requests(const std::string& path = "") const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir / "requests.log");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (path.empty() || j["path"] == path) out.push_back(j);
    }
    return out;
  }
  /// A stand-in pgrep that reports a Claude process (or none).
  void claude_running(bool yes) {
    testsupport::write_script(dir / "bin/pgrep", yes ? "#!/bin/sh\necho 4242\n" : "#!/bin/sh\nexit 1\n");
  }

  testsupport::TempDir dir;
  /// The test's home (dir / "home"), its buses and variables, in this
  /// process from SetUp on and for the programs it starts (`options()`).
  testsupport::TestHome session{dir.path()};
  keychain::MemoryKeychain kc;
  std::unique_ptr<testsupport::FakeServer> fake;
  std::vector<std::unique_ptr<ScopedEnv>> env;
};

inline nlohmann::json answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }

}  // namespace claude_test
