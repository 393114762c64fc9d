#pragma once
// One process-wide "stop now" for everything that may wait on a peer: the
// HTTP requests, the tool runs, the cable flashing. While a `cancel::When`
// lives, each of them asks its test about every kPoll (from its own thread)
// and ends early once it answers true. The engine's long-running loop
// installs one for its life (Ctrl-C, the app gone).

#include <chrono>
#include <functional>

namespace cancel {

/// How often a running wait asks whether it should stop.
inline constexpr std::chrono::milliseconds kPoll{100};

/// Installs `stop` as the process's test while the object lives. One at a
/// time.
class When {
 public:
  explicit When(std::function<bool()> stop);
  ~When();
  /// Whether some wait has ended because of `stop`.
  bool fired() const;
  When(const When&) = delete;
  When& operator=(const When&) = delete;
};

/// Asks the installed test (false when none); a true answer is remembered
/// for `When::fired`. Safe from any thread.
bool requested();

}  // namespace cancel
