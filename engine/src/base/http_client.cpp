#include "base/http_client.h"

#include "base/clock.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

namespace http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body.size() + len > kMaxBody) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto enc = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '*') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += enc(k) + "=" + enc(v);
  }
  return out;
}

std::string without_elapsed_time(std::string text) {
  for (std::size_t at = text.find(" after "); at != std::string::npos; at = text.find(" after ", at + 1)) {
    std::size_t i = at + 7, digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (digits > 0 && text.compare(i, 3, " ms") == 0) {
      text.erase(at, i + 3 - at);
      break;
    }
  }
  return text;
}

namespace {

double time_scale() {
  static const double s = time_scale_from_env("VOLKEN_HTTP_TIME_SCALE");
  return s;
}

long scaled_ms(std::chrono::milliseconds d) {
  auto ms = static_cast<long>(static_cast<double>(d.count()) * time_scale());
  return ms < 1 ? 1 : ms;
}

// A header that curl would send as it is: a CR or LF in it would start a
// header line of its own.
bool sendable(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Transfer() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

}  // namespace

std::expected<Response, std::string> perform(const Request& req) {
  for (const auto& [k, v] : req.headers)
    if (!sendable(k) || !sendable(v))
      return std::unexpected(fmt::format("header {} holds a control character", sendable(k) ? k : "name"));
  global_init();
  // Declared before the handles, so that they outlive them.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  Transfer t;
  t.easy = curl_easy_init();
  t.multi = curl_multi_init();
  if (t.easy == nullptr || t.multi == nullptr) return std::unexpected(std::string("could not create an HTTP client"));
  CURL* h = t.easy;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, scaled_ms(req.connect_timeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, scaled_ms(req.total_timeout));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, scaled_ms(kLowSpeedTime) / 1000));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is an answer like any other (and so not a success).
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // curl would otherwise add "Expect: 100-continue" to larger bodies.
  list = curl_slist_append(list, "Expect:");
  headers.reset(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  // Driven step by step, so that the request can notice a stop between
  // two steps.
  if (curl_multi_add_handle(t.multi, h) != CURLM_OK)
    return std::unexpected(std::string("could not create an HTTP client"));
  if (cancel::requested()) return std::unexpected(std::string(kCancelled));
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(t.multi, &running);
    if (mc != CURLM_OK) return std::unexpected(std::string(curl_multi_strerror(mc)));
    if (running == 0) break;
    if (cancel::requested()) return std::unexpected(std::string(kCancelled));
    mc = curl_multi_poll(t.multi, nullptr, 0, static_cast<int>(kCancelPoll.count()), nullptr);
    if (mc != CURLM_OK) return std::unexpected(std::string(curl_multi_strerror(mc)));
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(t.multi, &queued))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;

  if (sink.too_large) return std::unexpected(fmt::format("response body larger than {} bytes", kMaxBody));
  if (rc != CURLE_OK) {
    // The error buffer names the host and the failing step, never headers.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // curl names the elapsed time ("... after 3001 ms: ..."); drop it so that
    // one failure gives one text and callers can print only changes.
    // A time-out's text also counts milliseconds and bytes: keep its kind only.
    if (rc == CURLE_OPERATION_TIMEDOUT)
      detail = detail.find("too slow") != std::string::npos ? "too slow" : "timed out";
    else
      detail = without_elapsed_time(detail);
    return std::unexpected(fmt::format("{} ({})", curl_easy_strerror(rc), detail));
  }
  Response resp;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(sink.body);
  return resp;
}

}  // namespace http
