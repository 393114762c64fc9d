#pragma once
// Browser Native Messaging host: length-prefixed JSON frames on standard
// input and output. Every inbound message is answered at once; usage
// readings go through a queue to a forwarding thread that delivers them to
// the unit, so a slow unit never holds up the replies.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sources/usage.h"
#include "sources/web.h"

namespace native_host {

/// Largest message in either direction, in bytes (this size itself is allowed).
inline constexpr std::uint32_t kMaxMessage = 1'048'576;

/// The inbound message, tagged by "type".
struct InboundMessage {
  enum class Kind { Usage, Ping };
  Kind kind = Kind::Ping;
  web::WebUsageResponse payload;  ///< Usage only
};

/// Reads one message: one JSON value, nothing but whitespace after it.
json_strict::Result<InboundMessage> read_inbound(std::string_view bytes);

/// What one message comes to: an optional reading and the reply to send.
struct Outcome {
  std::optional<usage::UsageSnapshot> snapshot;
  std::string reply;  ///< compact JSON
};

/// {"type":"pong"}, {"type":"ack","ok":true,"note":null}, or the failed
/// ack whose note is "parse inbound: " and the reader's error text.
Outcome handle_message(std::string_view bytes);

/// An unbounded first-in-first-out queue between the I/O loop and the
/// forwarding thread. pop() blocks; it gives nothing once the sender is
/// closed and the queue is empty. push() fails once the receiver is gone.
class SnapshotChannel {
 public:
  bool push(usage::UsageSnapshot s);
  std::optional<usage::UsageSnapshot> pop();
  void close_sender();
  void close_receiver();

 private:
  static constexpr std::chrono::microseconds kSpin{200};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<usage::UsageSnapshot> queue_;
  std::atomic<std::size_t> pending_{0};
  bool waiting_ = false;  ///< the receiver sleeps on cv_
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

/// The frame loop on two file descriptors: succeeds when the input ends at
/// a frame boundary or inside a length prefix; otherwise the I/O error text.
std::expected<void, std::string> run(int in_fd, int out_fd, SnapshotChannel& channel);

/// Delivers one web reading to the unit as the Claude side, with an empty
/// Codex side. Runs on the forwarding thread only, which owns whatever
/// link state it holds.
using Forward = std::function<void(const usage::UsageSnapshot& claude)>;

/// Takes readings from the channel until it is closed and empty.
void forward_web_snapshots(SnapshotChannel& channel, const Forward& forward);

/// The mode body once the unit link is set up: takes over standard input
/// and output (frames go to the original standard output; anything else
/// written to file descriptor 1 goes to standard error), starts the
/// forwarding thread and runs the loop. Returns the exit code, 0 or 1,
/// after printing the loop's failure line. The forwarding thread is left
/// running.
int run_mode(Forward forward);

/// The "native-host" mode as the dispatch runs it: sets up the unit link,
/// runs the host and ends the process with its exit code, without waiting
/// for readings still queued for the unit.
[[noreturn]] void run_host();

}  // namespace native_host
