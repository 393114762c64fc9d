// The keychain layer: reads through a stand-in `security` tool on PATH, the
// account listing, and the Secret Service against a headless keyring.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "platform/keychain.h"
#include "platform/memory_keychain.h"
#include "testsupport/keyring.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

using testsupport::TempDir;

namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SecurityTool, ReadsSecretAndReportsExitStatus) {
  TempDir dir;
  testsupport::write_script(dir / "security", R"(#!/bin/sh
echo "$@" >> ")" + (dir / "args").string() + R"("
case "$3" in
  present) printf '  {"accessToken":"tok"}\n' ;;
  missing) echo "security: SecKeychainSearchCopyNext: The specified item could not be found." >&2; exit 44 ;;
  killed) kill -9 $$ ;;
esac
)");
  auto kc = keychain::make_security_tool((dir / "security").string());
  auto ok = kc->read_password("present");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, "  {\"accessToken\":\"tok\"}\n");
  EXPECT_EQ(kc->read_password("missing").error(),
            "security exit exit status: 44: security: SecKeychainSearchCopyNext: The specified item could not be found.");
  EXPECT_EQ(kc->read_password("killed").error(), "security exit signal: 9: ");
  auto args = testsupport::read_file(dir / "args");
  EXPECT_EQ(args.value_or(""), "find-generic-password -s present -w\nfind-generic-password -s missing -w\n"
                               "find-generic-password -s killed -w\n");

  auto gone = keychain::make_security_tool((dir / "nothing-here").string());
  EXPECT_EQ(gone->read_password("x").error(), "spawn security: No such file or directory (os error 2)");
  EXPECT_EQ(gone->read_account("x"), std::nullopt);
}

TEST(SecurityTool, AccountListing) {
  struct Row {
    const char* name;
    std::string listing;
    std::optional<std::string> account;
  };
  const std::vector<Row> rows = {
      {"quoted account", "keychain: \"/x/login.keychain-db\"\nattributes:\n    \"acct\"<blob>=\"alice\"\n    \"svce\"<blob>=\"VOLKEN Claude OAuth\"\n", "alice"},
      {"carriage returns", "attributes:\r\n    \"acct\"<blob>=\"bob\"\r\n", "bob"},
      {"NULL account", "attributes:\n    \"acct\"<blob>=<NULL>\n", std::nullopt},
      {"quotes inside the value run to the last one", "    \"acct\"<blob>=\"a\"b\"\n", "a\"b"},
      {"marker without closing quote skipped", "\"acct\"<blob>=\"\n\"acct\"<blob>=\"carol\"\n", "carol"},
      {"empty account", "\"acct\"<blob>=\"\"\n", ""},
      {"no account line", "attributes:\n    \"svce\"<blob>=\"x\"\n", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(keychain::parse_account_listing(r.listing), r.account) << r.name;
}

TEST(MemoryKeychain, WriteReplacesOrCreates) {
  keychain::MemoryKeychain kc;
  kc.put("svc", std::nullopt, "old");
  EXPECT_EQ(kc.read_account("svc"), std::nullopt);
  ASSERT_TRUE(kc.write_password("svc", "alice", "one").has_value());
  ASSERT_TRUE(kc.write_password("svc", "alice", "two").has_value());
  EXPECT_EQ(kc.get("svc", "alice"), "two");
  ASSERT_TRUE(kc.delete_password("svc", "alice").has_value());
  EXPECT_EQ(kc.get("svc", "alice"), std::nullopt);
}

// The system keychain reads through the `security` on PATH when there is one.
TEST(SystemKeychain, PrefersSecurityOnPath) {
  TempDir dir;
  testsupport::write_script(dir / "bin/security", "#!/bin/sh\n[ \"$4\" = -w ] && echo from-tool && exit 0\n"
                                                  "echo '    \"acct\"<blob>=\"dave\"'\n");
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  auto& kc = keychain::current();
  EXPECT_EQ(kc.read_password("svc").value_or("?"), "from-tool\n");
  EXPECT_EQ(kc.read_account("svc"), "dave");
}

// The Secret Service: gnome-keyring on a private session bus, unlocked with
// a password on its standard input, in a home of the suite's own. One for
// the whole suite: libsecret's proxy, and GDBus's session-bus connection
// under it, last as long as this process, and would not follow a second bus.
class SecretService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new testsupport::TestHome;
    keyring = new testsupport::PrivateKeyring(*home);
    home->apply();  // with the keyring's bus as the session bus
  }
  static void TearDownTestSuite() {
    delete keyring;
    delete home;
  }
  void SetUp() override { ASSERT_TRUE(keyring->ok()) << "dbus-daemon or gnome-keyring-daemon did not start"; }
  /// Stores an item the way another program would, outside this process.
  void store_elsewhere(const std::string& service, const std::string& account, std::size_t size) {
    auto r = testsupport::run({"sh", "-c",
                               "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' x | /usr/bin/python3 " +
                                   std::string(VOLKEN_FAKES_DIR) + "/secret_item.py \"$0\" \"$1\"",
                               service, account});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
    return -1;
  }

  static inline testsupport::TestHome* home = nullptr;
  static inline testsupport::PrivateKeyring* keyring = nullptr;
};

TEST_F(SecretService, StoreReadReplaceDelete) {
  auto ss = keychain::make_secret_service();
  auto stored = ss->write_password("VOLKEN Test", "alice", "s3cr3t-1");
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(ss->read_password("VOLKEN Test").value_or("?"), "s3cr3t-1");
  EXPECT_EQ(ss->read_account("VOLKEN Test"), "alice");
  ASSERT_TRUE(ss->write_password("VOLKEN Test", "alice", "s3cr3t-2").has_value());
  EXPECT_EQ(ss->read_password("VOLKEN Test").value_or("?"), "s3cr3t-2");
  EXPECT_FALSE(ss->read_password("VOLKEN Other").has_value());
  EXPECT_EQ(ss->read_account("VOLKEN Other"), std::nullopt);
  ASSERT_TRUE(ss->delete_password("VOLKEN Test", "alice").has_value());
  EXPECT_FALSE(ss->read_password("VOLKEN Test").has_value());

  // Stamps: empty while there is no item, none while the item is fresh; the
  // same while it is unchanged; another once it was replaced. A secret over
  // the cap is refused.
  EXPECT_EQ(ss->stamp("VOLKEN Test"), "");
  ASSERT_TRUE(ss->write_password("VOLKEN Test", "alice", std::string(keychain::kMaxSecret + 1, 'x')).has_value());
  EXPECT_EQ(ss->stamp("VOLKEN Test"), std::nullopt) << "changed within the last seconds";
  std::this_thread::sleep_for(std::chrono::seconds(keychain::kStampSettleSeconds + 1));
  auto first = ss->stamp("VOLKEN Test");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(ss->read_password("VOLKEN Test").error(), keychain::kTooLarge);
  EXPECT_EQ(ss->stamp("VOLKEN Test"), first);
  ASSERT_TRUE(ss->write_password("VOLKEN Test", "alice", std::string(keychain::kMaxSecret, 'y')).has_value());
  std::this_thread::sleep_for(std::chrono::seconds(keychain::kStampSettleSeconds + 1));
  auto second = ss->stamp("VOLKEN Test");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second, first);
  EXPECT_EQ(ss->read_password("VOLKEN Test").value_or("?").size(), keychain::kMaxSecret);
}

// A secret larger than the cap is fetched by `secret-tool` through a pipe
// read up to the cap: this process never holds it. Without the tool,
// libsecret in process refuses it just the same.
TEST_F(SecretService, HugeItemIsRefusedWithoutEnteringTheProcess) {
  constexpr std::size_t kHuge = 40 * 1024 * 1024;
  store_elsewhere("VOLKEN Huge", "bob", kHuge);
  // Through the bus the item takes seconds of CPU: on a busy machine the
  // fetch may need longer than its usual deadline, which is not what this
  // case is about.
  keychain::SecretServiceTimeouts t;
  t.fetch = 4 * t.fetch;
  auto ss = keychain::make_secret_service(t);
  EXPECT_EQ(ss->read_account("VOLKEN Huge"), "bob");
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
  long before = status_kib("VmHWM:");
  EXPECT_EQ(ss->read_password("VOLKEN Huge").error(), keychain::kTooLarge);
  long grew = status_kib("VmHWM:") - before;
  EXPECT_LT(grew, 8 * 1024) << "kB: the process held the secret";

  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(ss->read_password("VOLKEN Huge").error(), keychain::kTooLarge);
}

// A Secret Service that stops answering ends each call within its deadline,
// and after one such call the next ones fail at once for a while; once it
// answers again, a new connection serves.
TEST_F(SecretService, ServiceThatStopsAnsweringEndsEveryCallInTime) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  store_elsewhere("VOLKEN Frozen", "alice", 16);
  keychain::SecretServiceTimeouts t;
  t.call = 300ms;
  t.fetch = 600ms;
  t.quiet = 1s;
  auto ss = keychain::make_secret_service(t);
  ASSERT_EQ(ss->read_account("VOLKEN Frozen"), "alice");

  const pid_t daemon = keyring->daemon_pid();
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  auto start = Clock::now();
  EXPECT_EQ(ss->read_account("VOLKEN Frozen"), std::nullopt);
  EXPECT_LT(Clock::now() - start, 1500ms);
  start = Clock::now();
  EXPECT_EQ(ss->read_password("VOLKEN Frozen").error(), "secret service: not answering");
  EXPECT_EQ(ss->stamp("VOLKEN Frozen"), std::nullopt);
  EXPECT_LT(Clock::now() - start, 100ms) << "quiet after a call found no answer";

  ::kill(daemon, SIGCONT);
  std::this_thread::sleep_for(t.quiet);
  EXPECT_EQ(ss->read_password("VOLKEN Frozen").value_or("?"), std::string(16, 'x'));
  EXPECT_EQ(ss->read_account("VOLKEN Frozen"), "alice");
}

TEST(SecurityTool, StampIsTheListingOnceSettledAndSecretsAreCapped) {
  TempDir dir;
  ScopedEnv store("SECURITY_FAKE_STORE", (dir / "store.json").string());
  ScopedEnv args("SECURITY_FAKE_ARGS", (dir / "args").string());
  testsupport::write_script(dir / "security", "#!/bin/sh\nexec python3 " + std::string(VOLKEN_FAKES_DIR) +
                                                  "/security_tool.py \"$@\"\n");
  auto kc = keychain::make_security_tool((dir / "security").string());
  auto items = [&](long long mdat, std::size_t size) {
    testsupport::write_file(dir / "big", std::string(size, 'x'));
    testsupport::write_file(dir / "store.json", R"([{"service":"S","account":"a","secret_file":")" + (dir / "big").string() +
                                                    R"(","mdat":)" + std::to_string(mdat) + "}]");
  };
  items(1700000000, keychain::kMaxSecret + 1);
  auto first = kc->stamp("S");
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find("\"mdat\"<timedate>="), std::string::npos);
  EXPECT_EQ(kc->stamp("S"), first);
  EXPECT_EQ(kc->read_password("S").error(), keychain::kTooLarge);
  items(1700000001, keychain::kMaxSecret);
  EXPECT_NE(kc->stamp("S"), first);
  EXPECT_EQ(kc->read_password("S").value_or("?").size(), keychain::kMaxSecret + 1) << "the secret and a line feed";
  // Changed within the last seconds (a date ahead counts the same, and
  // keeps a slow stand-in from settling it).
  items(std::time(nullptr) + 3600, 1);
  EXPECT_EQ(kc->stamp("S"), std::nullopt) << "changed within the last seconds";
  EXPECT_EQ(kc->stamp("missing"), std::nullopt);
}

TEST(SecurityTool, ModificationDateInTheListing) {
  struct Row {
    const char* name;
    std::string listing;
    std::optional<long long> unix;
  };
  const std::vector<Row> rows = {
      {"as the tool prints it", "    \"mdat\"<timedate>=0x32303233313131343232313332305A00  \"20231114221320Z\\000\"\n", 1700000000},
      {"no date", "    \"acct\"<blob>=\"a\"\n", std::nullopt},
      {"NULL date", "    \"mdat\"<timedate>=<NULL>\n", std::nullopt},
      {"month 13", "    \"mdat\"<timedate>=0x00  \"20231314221320Z\\000\"\n", std::nullopt},
      {"short", "    \"mdat\"<timedate>=0x00  \"2023\"\n", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(keychain::parse_modified_listing(r.listing), r.unix) << r.name;
}

TEST(SecretServiceWithoutBus, FailsAtOnce) {
  // No address, and no bus in the runtime folder either.
  testsupport::TestHome home;
  home.set("DBUS_SESSION_BUS_ADDRESS", "");
  home.apply();
  auto ss = keychain::make_secret_service();
  EXPECT_EQ(ss->read_password("x").error(), "secret service unavailable: no session bus");
  EXPECT_FALSE(ss->write_password("x", "y", "z").has_value());
}

}  // namespace
