#pragma once
// Blocking HTTP(S) requests through libcurl, for the usage polls, the token
// refresh and the unit's Wi-Fi endpoints. Every request has a connection
// limit, an overall deadline and a low-speed limit, so a host that accepts
// the connection and then never answers, or answers a byte at a time, cannot
// hold its caller; redirects are never followed. A request also ends early
// when the process asks its requests to stop (`CancelWhen`).

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.h"
#include "platform/text.h"

namespace http {

/// The connection must be made within this time.
inline constexpr std::chrono::milliseconds kConnectTimeout{30000};
/// The whole exchange (connection, request, answer) ends within this time:
/// below the daemon's 60 s tick, so a tick always ends.
inline constexpr std::chrono::milliseconds kTotalTimeout{45000};
/// A transfer that moves fewer than kLowSpeedBytes per second for
/// kLowSpeedTime ends before its deadline.
inline constexpr long kLowSpeedBytes = 16;
inline constexpr std::chrono::milliseconds kLowSpeedTime{15000};
/// How often a running request asks whether it should stop.
inline constexpr std::chrono::milliseconds kCancelPoll = cancel::kPoll;

/// The failure of a request that ended because the process asked it to.
inline constexpr const char* kCancelled = "request cancelled";

struct Request {
  std::string method = "GET";  ///< "GET" or "POST"
  std::string url;
  /// Sent in this order, after the Host header. A name or value holding a
  /// control character fails the request before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  /// POST body; sent with the content type given in `headers`, or
  /// application/x-www-form-urlencoded when there is none.
  std::string body;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds total_timeout = kTotalTimeout;
};

struct Response {
  long status = 0;
  std::string body;
};

/// A final answer that carries what was asked for (2xx). Every other status,
/// a redirect included, is a failure.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

/// Whether a credential's token can be sent in a header as it is: visible
/// ASCII only (`text::is_visible_ascii`, the rule the apps' sign-in saves
/// tokens by). A token that is not is unusable.
inline bool is_token_text(std::string_view s) { return text::is_visible_ascii(s); }

/// Why a reading of a service failed: the text the logs and status files
/// show, and the HTTP status of the answer that decided it, so callers act
/// on the number and never search the text.
struct Failure {
  std::string text;
  long status = 0;  ///< 0 when no answer decided it (no connection, no credential, ...)

  /// The service asked us to slow down (HTTP 429).
  bool rate_limited() const { return status == 429; }
  bool operator==(const Failure&) const = default;
};

/// Largest response body kept; a longer one fails the request.
inline constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

/// Performs the request. The error describes a failure to get an answer
/// (name resolution, connection, TLS, transfer, deadline, kCancelled) in the
/// client's words; it never holds header values or the body. The time
/// limits are scaled by VOLKEN_HTTP_TIME_SCALE (a factor in (0, 1], for
/// tests; 1 when unset).
std::expected<Response, std::string> perform(const Request& req);

/// While an object of this type lives, every running request (and every
/// tool run, `proc::run`) asks `stop` about every kCancelPoll (from its own
/// thread) and ends with kCancelled once it answers true. One at a time; the
/// daemon's loop installs it for its life (Ctrl-C, the app gone).
using CancelWhen = cancel::When;

/// The text without curl's " after N ms" (so one failure gives one text).
std::string without_elapsed_time(std::string text);

/// application/x-www-form-urlencoded text of the fields, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace http
