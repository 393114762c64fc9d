#include "runtime/dual_loop.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/http_client.h"
#include "base/version.h"
#include "platform/parent_watch.h"
#include "runtime/commands.h"
#include "runtime/delivery.h"
#include "runtime/loop_state.h"
#include "runtime/loop_timing.h"
#include "runtime/status_files.h"
#include "runtime/unit_link.h"
#include "sources/codex.h"
#include "sources/oauth.h"
#include "base/log.h"

namespace dual_loop {
namespace {

using loop_timing::scaled;
using Clock = std::chrono::steady_clock;

constexpr const char* kParentGoneLine = "volken: launching app exited \u2014 shutting down (no orphan left behind)";

// The three events a wait can end on. Ctrl-C reaches it through a self-pipe
// (the signal handler only writes a byte) and a watcher thread; refresh
// requests through the link's wake callback.
class Events {
 public:
  enum class Outcome { Stop, Elapsed, Refresh };

  void wake() {
    std::lock_guard lock(m_);
    woken_ = true;
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard lock(m_);
    stop_ = true;
    cv_.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(m_);
    return stop_;
  }

  /// Waits up to `d`; `take_refresh` (may be empty) is asked for a pending
  /// refresh request whenever the wait wakes up.
  Outcome wait(std::chrono::milliseconds d, const std::function<bool()>& take_refresh) {
    auto deadline = Clock::now() + d;
    std::unique_lock lock(m_);
    for (;;) {
      if (stop_) return Outcome::Stop;
      woken_ = false;
      if (take_refresh) {
        lock.unlock();
        bool got = take_refresh();
        lock.lock();
        if (got) return Outcome::Refresh;
        if (stop_) return Outcome::Stop;
        if (woken_) continue;
      }
      if (!cv_.wait_until(lock, deadline, [&] { return stop_ || woken_; })) return Outcome::Elapsed;
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool woken_ = false;
};

int g_sigint_pipe[2] = {-1, -1};

extern "C" void on_sigint(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = write(g_sigint_pipe[1], &b, 1);
  errno = saved;
}

// False when Ctrl-C cannot be listened for.
bool listen_for_sigint(Events& events) {
  if (pipe(g_sigint_pipe) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, nullptr) != 0) return false;
  std::thread([&events] {
    char b;
    for (;;) {
      ssize_t n = read(g_sigint_pipe[0], &b, 1);
      if (n == 1) {
        events.stop();
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }).detach();
  return true;
}

std::expected<usage::UsageSnapshot, http::Failure> join(
    std::future<std::expected<usage::UsageSnapshot, http::Failure>>& f, const char* what) {
  try {
    return f.get();
  } catch (const std::exception& e) {
    return std::unexpected(http::Failure{fmt::format("{} poll task join: {}", what, e.what())});
  }
}

}  // namespace

void run_dual_loop() {
  logs::line(fmt::format("volken: dual-loop starting (version {})", engine::version()));
  const proc::ParentWatch parent;

  static Events events;
  bool listening = listen_for_sigint(events);
  // A request, tool run or cable flash that runs when Ctrl-C comes or the
  // app goes ends at once.
  const http::CancelWhen cancel([&parent] { return events.stopped() || parent.launcher_gone(); });

  loop_state::LoopState state([] { return Clock::now(); }, loop_timing::scale(),
                              [](const std::string& line) { logs::line(line); });
  auto& readings = state.readings();

  logs::line("volken: initializing BLE adapter...");
  std::unique_ptr<UnitLink> link;
  if (auto opened = open_unit_link([] { events.wake(); }, readings.link_error)) {
    link = std::move(*opened);
    logs::line("volken: scanning for 'VOLKEN Setup' (up to ~8s)...");
    bool subscribing = false;
    if (auto c = link->ensure_link(&subscribing)) logs::line("volken: BLE connected to unit");
    else if (subscribing) logs::line(fmt::format("volken: BLE refresh subscription unavailable: {}", c.error()));
    else logs::line(fmt::format("volken: BLE first-connect failed ({}); will retry", c.error()));
  } else {
    logs::line(fmt::format("volken: BLE adapter unavailable ({}); running in stdout-only mode", opened.error()));
  }
  logs::line("volken: entering poll loop, first tick imminent");

  std::function<bool()> take_refresh;
  if (link) take_refresh = [&] { return link->take_refresh(); };

  for (;;) {
    if (state.tick_due()) {
      const bool claude_polled = state.start_pass();
      const Transport transport = read_transport();
      if (link && !transport.wifi()) link->reconnect("; polling anyway");

      std::future<loop_state::Poll> claude_task, codex_task;
      if (claude_polled) claude_task = std::async(std::launch::async, oauth::poll);
      codex_task = std::async(std::launch::async, codex::poll);
      std::optional<loop_state::Poll> claude_result;
      if (claude_polled) claude_result = join(claude_task, "oauth");
      auto codex_result = join(codex_task, "codex");
      // A poll whose request Ctrl-C or the app's end cut short: the loop
      // ends as it would in a wait step, and nothing of the pass is kept.
      // A pass between two back-off waits belongs to the back-off.
      if (cancel.fired()) {
        if (!events.stopped()) logs::line(kParentGoneLine);
        else if (state.backoff() > loop_timing::kBackoffStart) logs::line("volken: stop signal received during backoff, exiting");
        else logs::line("volken: stop signal received, exiting");
        return;
      }

      if (state.finish_pass(claude_result, codex_result) == loop_state::LoopState::After::BackOff) {
        // In wait steps, so that an app that ends during a long outage
        // does not leave the engine behind.
        for (auto until = Clock::now() + state.backoff_wait();;) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
          if (left.count() <= 0) break;
          if (events.wait(std::min(left, state.wait_step()), {}) == Events::Outcome::Stop || !listening) {
            logs::line("volken: stop signal received during backoff, exiting");
            return;
          }
          if (parent.launcher_gone()) {
            logs::line(kParentGoneLine);
            return;
          }
        }
        state.backed_off();
        continue;
      }

      delivery::emit_dual_snapshot(link.get(), transport, readings.claude, readings.codex, readings.link_error, true);
      delivery::publish_status(link.get(), transport, readings);
      continue;
    }

    // Wait step.
    auto outcome = listening ? events.wait(state.wait_step(), take_refresh) : Events::Outcome::Stop;
    if (outcome == Events::Outcome::Stop) {
      logs::line("volken: stop signal received, exiting");
      return;
    }
    if (outcome == Events::Outcome::Refresh) state.refresh_requested();
    if (auto cmd = take_command()) commands::process_command(*cmd, link.get());
    delivery::maintain_ble(link.get(), read_transport(), readings);
    if (parent.launcher_gone()) {
      logs::line(kParentGoneLine);
      return;
    }
  }
}

}  // namespace dual_loop
