// The real binary with a standard stream whose reader went away: every mode
// lives on (no death by SIGPIPE) and takes the exit its mode has for a
// failed write.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fcntl.h>
#include <map>
#include <thread>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::write_script;

namespace {

std::string frame(const std::string& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

// One child: standard input from a file, standard output and standard error
// each either a file or a pipe whose read end is already closed.
class Child {
 public:
  struct Streams {
    fs::path in;
    std::optional<fs::path> out;  // nothing: a broken pipe
    std::optional<fs::path> err;
  };

  Child(const std::vector<std::string>& argv, const testsupport::EnvChanges& env, const Streams& s) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, s.in.c_str(), O_RDONLY, 0);
    std::vector<int> ends;
    auto attach = [&](int fd, const std::optional<fs::path>& file) {
      if (file) {
        posix_spawn_file_actions_addopen(&fa, fd, file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        return;
      }
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      ::close(p[0]);
      posix_spawn_file_actions_adddup2(&fa, p[1], fd);
      ends.push_back(p[1]);
    };
    attach(1, s.out);
    attach(2, s.err);
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) all[k] = *v;
      else all.erase(k);
    }
    std::vector<std::string> envs;
    for (const auto& [k, v] : all) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // The test runner's own disposition must not decide the outcome.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    EXPECT_EQ(posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data()), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    for (int fd : ends) ::close(fd);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The wait status, or nothing while it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

std::string describe(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

class BrokenPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a Codex process runs (and Codex has no sign-in, so its poll
    // fails); the parent, as `ps` tells it, stays.
    write_script(dir / "bin/pgrep", "#!/bin/sh\n[ \"$2\" = codex ] && echo 4242 && exit 0\nexit 1\n");
    write_script(dir / "bin/ps", "#!/bin/sh\necho 4242\n");
  }
  testsupport::EnvChanges env() {
    home.tools_first(dir / "bin");
    home.set("VOLKEN_LOOP_TIME_SCALE", "0.01");
    return home.env();
  }
  Child::Streams streams(const std::string& input, bool out_broken, bool err_broken) {
    write_file(dir / "in", input);
    Child::Streams s{dir / "in", std::nullopt, std::nullopt};
    if (!out_broken) s.out = dir / "out";
    if (!err_broken) s.err = dir / "err";
    return s;
  }
  std::string file(const char* name) { return read_file(dir / name).value_or(""); }
  TempDir dir;
  testsupport::TestHome home{dir.path()};  // HOME is dir / "home"
};

TEST_F(BrokenPipe, ShortModesTakeTheirExit) {
  const std::string ping = frame(R"({"type":"ping"})");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    bool out_broken, err_broken;
    int exit_code;
    std::string out;  // when standard output is a file
    std::string err;  // what standard error ends with, when it is a file
  };
  const std::vector<Row> rows = {
      // Its first line (no Bluetooth adapter) goes to the closed standard
      // error; the frames still flow.
      {"native host, standard error closed", {"native-host"}, ping, false, true, 0, frame(R"({"type":"pong"})"), ""},
      {"native host, standard output closed", {"native-host"}, ping, true, false, 1, "",
       "volken: native host loop failed: Broken pipe (os error 32)\n"},
      {"native host, both closed", {"native-host"}, ping, true, true, 1, "", ""},
      {"oauth-once, standard output closed", {"oauth-once"}, "", true, false, 0, "", ""},
      {"oauth-once, both closed", {"oauth-once"}, "", true, true, 0, "", ""},
      {"codex-once failing, standard error closed", {"codex-once"}, "", false, true, 1, "", ""},
      {"help, standard error closed", {"help"}, "", false, true, 0, "", ""},
      {"unknown mode, standard error closed", {"nope"}, "", false, true, 2, "", ""},
  };
  for (const auto& r : rows) {
    std::vector<std::string> argv{ZENTRAKEEP_BIN};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    Child c(argv, env(), streams(r.input, r.out_broken, r.err_broken));
    auto status = c.wait(20s);
    ASSERT_TRUE(status.has_value()) << r.name << ": still running";
    EXPECT_EQ(describe(*status), "exit " + std::to_string(r.exit_code)) << r.name << "\n" << file("err");
    if (!r.out_broken) {
      EXPECT_EQ(file("out"), r.out) << r.name;
    }
    if (!r.err_broken) {
      EXPECT_TRUE(file("err").ends_with(r.err)) << r.name << "\n" << file("err");
    }
  }
}

// The daemon's payload lines and log lines go nowhere; it keeps polling and
// publishing, and stops on request as usual.
TEST_F(BrokenPipe, DaemonLivesOnWithBothStreamsClosed) {
  Child c({ZENTRAKEEP_BIN, "oauth"}, env(), streams("", true, true));
  const fs::path status = dir / "home/Library/Application Support/VOLKEN/status.json";
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(status) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(status)) << "no status.json from the daemon";
  // Several wait steps, each one a payload line and a compact line.
  auto first = fs::last_write_time(status);
  end = std::chrono::steady_clock::now() + 10s;
  while (fs::last_write_time(status) == first && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(fs::last_write_time(status), first) << "status.json not rewritten";
  ASSERT_FALSE(c.wait(0ms).has_value()) << "the daemon ended";
  c.signal(SIGINT);
  auto st = c.wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(describe(*st), "exit 0");
}

}  // namespace
