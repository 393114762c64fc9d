#pragma once
// Browser Native Messaging host: length-prefixed JSON frames on standard
// input and output. Every inbound message is answered at once. A usage
// reading then gets its compact line and the transport check on the same
// thread; only a delivery that must reach the unit (a Bluetooth LE session
// or a Wi-Fi push) goes through a queue to the forwarding thread, which owns
// the link, so a slow unit never holds up the replies.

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

#include "runtime/delivery.h"
#include "runtime/status_files.h"
#include "runtime/unit_link.h"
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

/// One reading on its way to the unit: the payload and the transport as
/// read when the reading came.
struct Delivery {
  std::string payload;
  Transport transport;
};

/// An unbounded first-in-first-out queue of deliveries between the I/O loop
/// and the forwarding thread. pop() sleeps until an item or the sender's
/// close arrives (no spinning; push() wakes it only when it sleeps); it
/// gives nothing once the sender is closed and the queue is empty. push()
/// fails once the receiver is gone.
class ForwardQueue {
 public:
  bool push(Delivery item);
  std::optional<Delivery> pop();
  void close_sender();
  void close_receiver();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Delivery> queue_;
  bool waiting_ = false;  ///< the receiver sleeps on cv_
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

/// What the frame loop does with each reading, on its own thread, once the
/// reply is out.
using OnReading = std::function<void(usage::UsageSnapshot&& reading)>;

/// The frame loop on two file descriptors: succeeds when the input ends at
/// a frame boundary or inside a length prefix; otherwise the I/O error text.
std::expected<void, std::string> run(int in_fd, int out_fd, const OnReading& on_reading);

/// The unit side of the host: each reading is the Claude side of a payload
/// with an empty Codex side. `admit` runs on the I/O thread: it builds the
/// payload, prints its compact line and reads transport.json once; it hands
/// the delivery to the forwarding thread only when there is a unit to reach
/// (a session, or the Wi-Fi transport), or when the link error left by an
/// earlier Wi-Fi push must be cleared there.
class Forwarding {
 public:
  /// `link` may be null (no Bluetooth session); only the forwarding thread
  /// uses it and `link_error`, the text the link also reports to.
  Forwarding(std::shared_ptr<UnitLink> link, std::shared_ptr<std::string> link_error);
  void admit(usage::UsageSnapshot&& claude);
  /// The forwarding thread's loop: delivers until the queue is closed and
  /// empty.
  void forward_web_snapshots();
  ForwardQueue& queue() { return queue_; }

 private:
  std::shared_ptr<UnitLink> link_;
  ForwardQueue queue_;
  std::shared_ptr<std::string> link_error_;  ///< forwarding thread only
  bool wifi_queued_ = false;  ///< I/O thread: a Wi-Fi push went to the queue since the last other delivery
};

/// The mode body once the unit link is set up: takes over standard input
/// and output (frames go to the original standard output; anything else
/// written to file descriptor 1 goes to standard error), starts the
/// forwarding thread and runs the loop. Returns the exit code, 0 or 1,
/// after printing the loop's failure line. The forwarding thread is left
/// running.
int run_mode(std::shared_ptr<UnitLink> link, std::shared_ptr<std::string> link_error);

/// The "native-host" mode as the dispatch runs it: sets up the unit link,
/// runs the host and ends the process with its exit code, without waiting
/// for readings still queued for the unit.
[[noreturn]] void run_host();

}  // namespace native_host
