#pragma once
// Blocking HTTP(S) requests through libcurl, for the usage polls and the
// token refresh. Only the connection has a time limit unless the caller
// sets a total one.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace http {

struct Request {
  std::string method = "GET";  ///< "GET" or "POST"
  std::string url;
  /// Sent in this order, after the Host header.
  std::vector<std::pair<std::string, std::string>> headers;
  /// POST body; sent with the content type given in `headers`, or
  /// application/x-www-form-urlencoded when there is none.
  std::string body;
  std::chrono::milliseconds connect_timeout{30000};
  std::optional<std::chrono::milliseconds> total_timeout;
};

struct Response {
  long status = 0;
  std::string body;
};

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
/// (name resolution, connection, TLS, transfer) in the client's words; it
/// never holds header values or the body.
std::expected<Response, std::string> perform(const Request& req);

/// The text without curl's " after N ms" (so one failure gives one text).
std::string without_elapsed_time(std::string text);

/// application/x-www-form-urlencoded text of the fields, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace http
