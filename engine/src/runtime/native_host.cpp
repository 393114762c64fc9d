#include "runtime/native_host.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "runtime/delivery.h"
#include "runtime/status_files.h"
#include "runtime/unit_link.h"

namespace native_host {
namespace {

using json_strict::Value;

json_strict::Result<InboundMessage::Kind> read_tag(const Value& v) {
  if (v.kind != Value::Kind::String) return std::unexpected(json_strict::invalid_type(v, "variant identifier"));
  static constexpr std::array<std::string_view, 2> kNames = {"usage", "ping"};
  auto i = json_strict::unit_variant(v, kNames);
  if (!i) return std::unexpected(i.error());
  return *i == 0 ? InboundMessage::Kind::Usage : InboundMessage::Kind::Ping;
}

json_strict::Result<web::WebUsageResponse> read_payload(const Value& v) {
  if (v.is_null()) return std::unexpected(json_strict::invalid_type(v, "struct WebUsageResponse"));
  return web::response_from_value(v);
}

json_strict::Result<InboundMessage> from_object(const Value& v) {
  for (size_t i = 0; i < v.members.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (v.members[j].key == v.members[i].key) {
        json_strict::Error e = json_strict::data_error(v.members[i].value, "duplicate field `" + v.members[i].key + "`");
        // Known keys only are named; any other key may hold anything.
        if (v.members[i].key != "type" && v.members[i].key != "payload") e.message = "duplicate field";
        return std::unexpected(e);
      }
  const Value* tag = v.find("type");
  if (tag == nullptr) return std::unexpected(json_strict::missing_field(v, "type"));
  auto kind = read_tag(*tag);
  if (!kind) return std::unexpected(kind.error());
  InboundMessage m;
  m.kind = *kind;
  if (m.kind == InboundMessage::Kind::Usage) {
    const Value* payload = v.find("payload");
    if (payload == nullptr) return std::unexpected(json_strict::missing_field(v, "payload"));
    auto p = read_payload(*payload);
    if (!p) return std::unexpected(p.error());
    m.payload = std::move(*p);
  }
  return m;
}

json_strict::Result<InboundMessage> from_array(const Value& v) {
  if (v.items.empty())
    return std::unexpected(json_strict::data_error(v, "invalid length 0, expected internally tagged enum InboundMessage"));
  auto kind = read_tag(v.items[0]);
  if (!kind) return std::unexpected(kind.error());
  InboundMessage m;
  m.kind = *kind;
  size_t fields = m.kind == InboundMessage::Kind::Usage ? 1 : 0;
  if (v.items.size() < 1 + fields)
    return std::unexpected(json_strict::data_error(v, "invalid length 1, expected struct variant InboundMessage::Usage with 1 element"));
  if (v.items.size() > 1 + fields) return std::unexpected(json_strict::data_error(v.items[1 + fields], "trailing characters"));
  if (fields == 1) {
    auto p = read_payload(v.items[1]);
    if (!p) return std::unexpected(p.error());
    m.payload = std::move(*p);
  }
  return m;
}

// The failed ack; the good one is a constant text.
std::string ack(bool ok, const std::string& note) {
  nlohmann::ordered_json j;
  j["type"] = "ack";
  j["ok"] = ok;
  j["note"] = note;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Standard input, read in large blocks.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  enum class Got { Full, Short, Error };

  /// Fills `out` with exactly n bytes; Short when the input ended first
  /// (`*had` tells how many arrived), Error with errno kept in `err`.
  Got read_exact(char* out, size_t n, size_t* had, int* err) {
    size_t got = 0;
    while (got < n) {
      if (pos_ == len_) {
        ssize_t k = ::read(fd_, buf_.data(), buf_.size());
        if (k < 0) {
          if (errno == EINTR) continue;
          *err = errno;
          *had = got;
          return Got::Error;
        }
        if (k == 0) {
          *had = got;
          return Got::Short;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(k);
      }
      size_t take = std::min(n - got, len_ - pos_);
      std::memcpy(out + got, buf_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    *had = got;
    return Got::Full;
  }

 private:
  int fd_;
  std::array<char, 65536> buf_{};
  size_t pos_ = 0, len_ = 0;
};

}  // namespace

json_strict::Result<InboundMessage> read_inbound(std::string_view bytes) {
  auto doc = json_strict::parse(bytes);
  if (!doc) return std::unexpected(doc.error());
  if (doc->kind == Value::Kind::Object) return from_object(*doc);
  if (doc->kind == Value::Kind::Array) return from_array(*doc);
  return std::unexpected(json_strict::invalid_type(*doc, "internally tagged enum InboundMessage"));
}

Outcome handle_message(std::string_view bytes) {
  auto m = read_inbound(bytes);
  if (!m) return {std::nullopt, ack(false, "parse inbound: " + m.error().to_string())};
  if (m->kind == InboundMessage::Kind::Ping) return {std::nullopt, R"({"type":"pong"})"};
  return {std::move(m->payload).into_snapshot(), R"({"type":"ack","ok":true,"note":null})"};
}

bool ForwardQueue::push(Delivery item) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (receiver_closed_) return false;
    queue_.push_back(std::move(item));
    wake = waiting_;
  }
  if (wake) cv_.notify_one();
  return true;
}

std::optional<Delivery> ForwardQueue::pop() {
  std::unique_lock lock(mu_);
  waiting_ = true;
  cv_.wait(lock, [&] { return !queue_.empty() || sender_closed_; });
  waiting_ = false;
  if (queue_.empty()) return std::nullopt;
  Delivery item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

void ForwardQueue::close_sender() {
  bool wake;
  {
    std::lock_guard lock(mu_);
    sender_closed_ = true;
    wake = waiting_;
  }
  if (wake) cv_.notify_all();
}

void ForwardQueue::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_closed_ = true;
  queue_.clear();
}

std::expected<void, std::string> run(int in_fd, int out_fd, const OnReading& on_reading) {
  Reader in(in_fd);
  std::string body;
  std::string frame;
  for (;;) {
    char prefix[4];
    size_t had = 0;
    int err = 0;
    switch (in.read_exact(prefix, 4, &had, &err)) {
      case Reader::Got::Full: break;
      case Reader::Got::Short: return {};  // the browser closed the pipe
      case Reader::Got::Error: return std::unexpected(proc::os_error_text(err));
    }
    std::uint32_t len;
    std::memcpy(&len, prefix, 4);  // native byte order
    if (len > kMaxMessage) return std::unexpected(fmt::format("message length {} exceeds {} byte cap", len, kMaxMessage));
    body.resize(len);
    if (len > 0) {
      switch (in.read_exact(body.data(), len, &had, &err)) {
        case Reader::Got::Full: break;
        case Reader::Got::Short: return std::unexpected(std::string("failed to fill whole buffer"));
        case Reader::Got::Error: return std::unexpected(proc::os_error_text(err));
      }
    }
    Outcome outcome = handle_message(body);
    if (outcome.reply.size() > kMaxMessage) return std::unexpected(std::string("outbound message exceeds size cap"));
    auto out_len = static_cast<std::uint32_t>(outcome.reply.size());
    frame.assign(reinterpret_cast<const char*>(&out_len), 4);
    frame += outcome.reply;
    // The reply goes out first, so nothing done with the reading delays it;
    // it stands whatever becomes of the reading.
    err = fd_io::write_all(out_fd, frame);
    if (outcome.snapshot && on_reading) on_reading(std::move(*outcome.snapshot));
    if (err != 0) return std::unexpected(proc::os_error_text(err));
  }
}

Forwarding::Forwarding(std::shared_ptr<UnitLink> link, std::shared_ptr<std::string> link_error)
    : link_(std::move(link)), link_error_(std::move(link_error)) {}

void Forwarding::admit(usage::UsageSnapshot&& claude) {
  Delivery d{delivery::prepare_payload(claude, usage::UsageSnapshot::empty()), read_transport()};
  if (link_ == nullptr) {
    if (d.transport.wifi()) {
      wifi_queued_ = true;
    } else {
      // No unit to reach: the reading ends here. Only a Wi-Fi push can have
      // left a link error; the forwarding thread clears it when this
      // delivery is the first since one.
      if (!wifi_queued_) return;
      wifi_queued_ = false;
    }
  }
  // With no forwarding thread left the delivery is dropped.
  (void)queue_.push(std::move(d));
}

void Forwarding::forward_web_snapshots() {
  // Standard output is never a delivery path here: it carries the frames.
  while (auto d = queue_.pop()) delivery::send_payload(link_.get(), d->transport, d->payload, *link_error_, false);
}

int run_mode(std::shared_ptr<UnitLink> link, std::shared_ptr<std::string> link_error) {
  // A browser that goes away shows as a write error (SIGPIPE is ignored
  // from the start of main).
  std::fflush(stdout);
  // Frames go to the original standard output; every other writer to
  // descriptor 1 lands on standard error instead.
  int frames = ::dup(STDOUT_FILENO);
  if (frames < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    logs::line(fmt::format("volken: native host loop failed: {}", proc::os_error_text(errno)));
    return 1;
  }
  auto forwarding = std::make_shared<Forwarding>(std::move(link), std::move(link_error));
  try {
    std::thread([forwarding] {
      try {
        forwarding->forward_web_snapshots();
      } catch (const std::exception& e) {
        logs::line(fmt::format("volken: native host forwarding stopped: {}", logs::outside(e.what())));
      }
      forwarding->queue().close_receiver();
    }).detach();
  } catch (const std::system_error& e) {
    logs::line(fmt::format("volken: native host task panicked: {}", e.what()));
    ::close(frames);
    return 1;
  }
  auto result = run(STDIN_FILENO, frames, [&](usage::UsageSnapshot&& claude) { forwarding->admit(std::move(claude)); });
  forwarding->queue().close_sender();
  ::close(frames);
  if (!result) {
    logs::line(fmt::format("volken: native host loop failed: {}", result.error()));
    return 1;
  }
  return 0;
}

[[noreturn]] void run_host() {
  // The forwarding thread alone uses the link and its error text.
  auto link_error = std::make_shared<std::string>();
  std::shared_ptr<UnitLink> link;
  if (auto opened = open_unit_link([] {}, *link_error)) {
    link = std::move(*opened);
    // One first attempt; every delivery asks the link owner for a live link.
    (void)link->ensure_link();
  } else {
    logs::line(fmt::format("volken: BLE adapter unavailable ({})", opened.error()));
  }
  int code = run_mode(std::move(link), std::move(link_error));
  std::fflush(stderr);
  // Queued readings and a delivery in progress are given up with the process.
  std::_Exit(code);
}

}  // namespace native_host
