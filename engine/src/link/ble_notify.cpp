// The refresh channel and the notification forwarder: refresh requests go to
// the channel, telemetry to the telemetry slot, firmware-transfer replies to
// the reply slot.

#include <thread>

#include "link/ble.h"

namespace ble {

struct RefreshChannel::State {
  std::mutex m;
  std::condition_variable cv;
  std::size_t capacity = kCapacity;
  std::size_t queued = 0;
  std::size_t senders = 0;
  bool receiver = true;
  std::function<void()> wake;

  bool open() const { return receiver && senders > 0; }
};

std::pair<RefreshChannel::Sender, RefreshChannel::Receiver> RefreshChannel::create(std::size_t capacity) {
  auto s = std::make_shared<State>();
  s->capacity = capacity;
  return {Sender(s), Receiver(s)};
}

RefreshChannel::Sender::Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
  std::lock_guard lock(s_->m);
  ++s_->senders;
}

RefreshChannel::Sender::Sender(const Sender& o) : s_(o.s_) {
  if (!s_) return;
  std::lock_guard lock(s_->m);
  ++s_->senders;
}

RefreshChannel::Sender::Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}

RefreshChannel::Sender& RefreshChannel::Sender::operator=(Sender o) noexcept {
  std::swap(s_, o.s_);
  return *this;
}

RefreshChannel::Sender::~Sender() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->m);
    --s_->senders;
  }
  s_->cv.notify_all();
}

bool RefreshChannel::Sender::try_send() {
  if (!s_) return false;
  std::function<void()> wake;
  {
    std::lock_guard lock(s_->m);
    if (!s_->receiver || s_->queued >= s_->capacity) return false;
    ++s_->queued;
    wake = s_->wake;
  }
  s_->cv.notify_all();
  if (wake) wake();
  return true;
}

RefreshChannel::Receiver::Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}

RefreshChannel::Receiver::~Receiver() {
  if (!s_) return;
  std::lock_guard lock(s_->m);
  s_->receiver = false;
  s_->wake = nullptr;
}

bool RefreshChannel::Receiver::try_recv() {
  std::lock_guard lock(s_->m);
  if (s_->queued == 0) return false;
  --s_->queued;
  return true;
}

bool RefreshChannel::Receiver::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_->m);
  s_->cv.wait_for(lock, timeout, [&] { return s_->queued > 0 || s_->senders == 0; });
  if (s_->queued == 0) return false;
  --s_->queued;
  return true;
}

std::size_t RefreshChannel::Receiver::pending() const {
  std::lock_guard lock(s_->m);
  return s_->queued;
}

void RefreshChannel::Receiver::on_message(std::function<void()> wake) {
  std::lock_guard lock(s_->m);
  s_->wake = std::move(wake);
}

namespace {

void forward(ble_central::NotificationStream& stream, RefreshChannel::Sender refresh, TelemetrySlot telemetry,
             OtaReplySlot ota_reply) {
  try {
    while (auto n = stream.next()) {
      if (n->uuid == kOtaReplyUuid) {
        auto text = lossy_utf8(n->value);
        if (text.find("\"ota\"") != std::string::npos) ota_reply->store(text);
      } else if (n->uuid == kRefreshUuid) {
        refresh.try_send();  // a full or closed channel drops the request
      } else if (n->uuid == kTelemetryUuid) {
        std::string_view raw(reinterpret_cast<const char*>(n->value.data()), n->value.size());
        if (auto wire = TelemetryWire::parse(raw)) telemetry->store(UnitTelemetry::from(*wire));
      }
    }
  } catch (...) {
    // Out of memory or the like: the forwarder ends; the loop carries on.
  }
}

}  // namespace

BleResult<void> BleSession::subscribe_refresh(RefreshChannel::Sender refresh) {
  if (!primary_) return std::unexpected(BleError::device_not_found());
  // One forwarder per unit: the unit's earlier stream is closed first, so
  // that no notification is forwarded twice.
  const auto unit = primary_->id();
  forwarders_->stop(unit);
  // The stream is opened before subscribing so that no early notification is
  // lost; when it cannot be opened the subscriptions still stand but nothing
  // forwards them.
  auto stream = primary_->notifications();
  for (const char* uuid : {kRefreshUuid, kTelemetryUuid, kOtaReplyUuid}) {
    if (!primary_->has_characteristic(uuid)) continue;
    // A session BlueZ kept across a reconnect counts as subscribed
    // (platform/ble_central): what it delivers reaches the stream above.
    auto r = primary_->subscribe(uuid, timing_.subscribe);
    if (!r) {
      // A link kept without its notifications would lose every button
      // press: it is let go of. A unit that refuses them by its nature is
      // held back as unfit; any other failure (the link dropped meanwhile,
      // BlueZ busy) is tried again at the next attempt.
      auto why = BleError::from(r.error());
      if (why.detail.find("NotSupported") != std::string::npos || why.detail.find("NotPermitted") != std::string::npos)
        hold(unit, why);
      drop_primary();
      return std::unexpected(why);
    }
  }
  if (stream) {
    std::shared_ptr<ble_central::NotificationStream> shared = std::move(*stream);
    // The thread holds the peripheral handle for as long as it forwards.
    forwarders_->start(unit, shared,
                       [shared, refresh = std::move(refresh), telemetry = telemetry_, ota = ota_reply_,
                        keep = primary_]() mutable {
                         forward(*shared, std::move(refresh), std::move(telemetry), std::move(ota));
                       });
  }
  return {};
}

// ---- forwarders ----------------------------------------------------------------

Forwarders::~Forwarders() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(m_);
    entries.swap(entries_);
  }
  for (auto& e : entries) e.stream->close();
  for (auto& e : entries)
    if (e.thread.joinable()) e.thread.join();
}

void Forwarders::finish(Entry& e) {
  e.stream->close();
  if (e.thread.joinable()) e.thread.join();
}

void Forwarders::reap_finished() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done->load()) {
      finish(*it);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void Forwarders::stop(const PeripheralId& unit) {
  std::vector<Entry> stopping;
  {
    std::lock_guard lock(m_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->unit == unit) {
        stopping.push_back(std::move(*it));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : stopping) finish(e);
}

std::size_t Forwarders::running() {
  std::lock_guard lock(m_);
  reap_finished();
  return entries_.size();
}

void Forwarders::start(const PeripheralId& unit, std::shared_ptr<ble_central::NotificationStream> stream,
                       std::function<void()> forward) {
  stop(unit);
  std::lock_guard lock(m_);
  reap_finished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([forward = std::move(forward), done]() mutable {
    forward();
    forward = nullptr;  // what it holds goes on this thread, before the join
    done->store(true);
  });
  entries_.push_back({unit, std::move(stream), std::move(done), std::move(thread)});
}

}  // namespace ble
