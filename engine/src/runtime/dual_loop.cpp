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

#include "base/clock.h"
#include "base/version.h"
#include "link/payload.h"
#include "platform/parent_watch.h"
#include "runtime/commands.h"
#include "runtime/delivery.h"
#include "runtime/dual_once.h"
#include "runtime/loop_timing.h"
#include "runtime/merge.h"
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

std::string backoff_text(std::chrono::milliseconds nominal) { return fmt::format("{}s", nominal.count() / 1000); }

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

  logs::line("volken: initializing BLE adapter...");
  std::unique_ptr<UnitLink> link;
  if (auto opened = open_unit_link([] { events.wake(); })) {
    link = std::move(*opened);
    logs::line("volken: scanning for 'VOLKEN Setup' (up to ~8s)...");
    if (auto c = link->ensure_connected()) logs::line("volken: BLE connected to unit");
    else logs::line(fmt::format("volken: BLE first-connect failed ({}); will retry", c.error()));
    if (auto s = link->subscribe_refresh(); !s)
      logs::line(fmt::format("volken: BLE refresh subscription unavailable: {}", s.error()));
  } else {
    logs::line(fmt::format("volken: BLE adapter unavailable ({}); running in stdout-only mode", opened.error()));
  }
  logs::line("volken: entering poll loop, first tick imminent");

  std::chrono::milliseconds backoff = loop_timing::kBackoffStart;  // nominal; waited scaled
  auto next_tick = Clock::now();
  auto claude_due = Clock::now();
  // End of a rate-limit pause of the Claude polls; none while not paused.
  bool paused = false;
  Clock::time_point pause_end{};
  std::string claude_error, codex_error, link_error;
  usage::UsageSnapshot claude = usage::UsageSnapshot::empty();
  usage::UsageSnapshot codex_reading = usage::UsageSnapshot::empty();
  std::function<bool()> take_refresh;
  if (link) take_refresh = [&] { return link->take_refresh(); };

  for (;;) {
    auto now = Clock::now();
    if (now >= next_tick) {
      next_tick = now + scaled(loop_timing::kTick);
      if (link && transport_field("mode", "bluetooth") != "wifi" && !link->is_connected()) {
        if (auto c = link->ensure_connected()) {
          if (!link_error.empty()) {
            logs::line("volken: BLE connected to unit");
            link_error.clear();
          }
          (void)link->subscribe_refresh();
        } else if (c.error() != link_error) {
          logs::line(fmt::format("volken: unit not connected ({}); polling anyway", c.error()));
          link_error = c.error();
        }
      }

      bool claude_polled = now >= claude_due;
      std::future<std::expected<usage::UsageSnapshot, http::Failure>> claude_task, codex_task;
      if (claude_polled) claude_task = std::async(std::launch::async, oauth::poll);
      codex_task = std::async(std::launch::async, codex::poll);
      std::optional<std::expected<usage::UsageSnapshot, http::Failure>> claude_result;
      if (claude_polled) claude_result = join(claude_task, "oauth");
      auto codex_result = join(codex_task, "codex");
      now = Clock::now();

      bool claude_returned_reading = false;
      if (claude_result) {
        if (!*claude_result) {
          const std::string& e = claude_result->error().text;
          if (e != claude_error) {
            logs::line(fmt::format("volken: anthropic poll failed: {}", e));
            claude_error = e;
          }
          if (claude_result->error().rate_limited()) {
            claude_due = now + scaled(loop_timing::kRateLimitPause);
            pause_end = claude_due;
            paused = true;
            logs::line(fmt::format("volken: pausing anthropic polls for {}m after rate limit",
                                 loop_timing::kRateLimitPause.count() / 60000));
          }
        } else {
          claude_returned_reading = true;
          bool had_source = (*claude_result)->source.has_value();
          claude = merge::merge_anthropic_snapshot(
              claude, merge::normalize_anthropic_snapshot(claude, std::move(**claude_result)));
          claude_due = had_source ? now + scaled(loop_timing::kClaudeSpacing) : now;
          paused = false;
          if (!claude_error.empty()) {
            logs::line("volken: anthropic poll recovered");
            claude_error.clear();
          }
        }
      }

      if (codex_result) {
        codex_reading = std::move(*codex_result);
        if (!codex_error.empty()) {
          logs::line("volken: codex poll recovered");
          codex_error.clear();
        }
      } else {
        if (codex_result.error().text != codex_error) {
          logs::line(fmt::format("volken: codex poll failed: {}", codex_result.error().text));
          codex_error = codex_result.error().text;
        }
        if (!claude_returned_reading && !claude.has_data() && !codex_reading.has_data()) {
          logs::line(fmt::format("volken: both polls failed, retrying in {}", backoff_text(backoff)));
          // In wait steps, so that an app that ends during a long outage
          // does not leave the engine behind.
          for (auto until = Clock::now() + scaled(backoff);;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) break;
            if (events.wait(std::min(left, scaled(loop_timing::kWaitStep)), {}) == Events::Outcome::Stop || !listening) {
              logs::line("volken: stop signal received during backoff, exiting");
              return;
            }
            if (parent.launcher_gone()) {
              logs::line(kParentGoneLine);
              return;
            }
          }
          backoff = std::min(backoff * 2, loop_timing::kBackoffMax);
          next_tick = Clock::now();
          continue;
        }
      }

      backoff = loop_timing::kBackoffStart;
      delivery::emit_dual_snapshot(link.get(), claude, codex_reading, link_error, true);

      std::string mode = transport_field("mode", "bluetooth");
      bool connected = mode == "wifi" ? link_error.empty() : (link && link->is_connected());
      long long unix = unix_now();
      std::optional<StatusTelemetry> telemetry = link ? link->last_telemetry() : std::nullopt;
      write_status_file(payload::from_dual_snapshot(claude, codex_reading, unix), connected, mode, claude_error,
                        codex_error, link_error, unix, telemetry);
      continue;
    }

    // Wait step.
    auto outcome = listening ? events.wait(scaled(loop_timing::kWaitStep), take_refresh) : Events::Outcome::Stop;
    if (outcome == Events::Outcome::Stop) {
      logs::line("volken: stop signal received, exiting");
      return;
    }
    if (outcome == Events::Outcome::Refresh) {
      logs::line("volken: refresh requested by unit");
      auto t = Clock::now();
      next_tick = t;
      claude_due = paused ? std::max(pause_end, t) : t;
    }
    if (auto cmd = take_command()) commands::process_command(*cmd, link.get());
    delivery::maintain_ble(link.get(), claude, codex_reading, link_error, claude_error, codex_error);
    if (parent.launcher_gone()) {
      logs::line(kParentGoneLine);
      return;
    }
  }
}

}  // namespace dual_loop
