// BlueZ backend of the Bluetooth LE central.
//
// One bus connection with one event-loop thread (sdbus-c++'s own). The loop
// thread keeps a mirror of BlueZ's object tree from GetManagedObjects and the
// InterfacesAdded / InterfacesRemoved / PropertiesChanged signals; callers on
// other threads read the mirror under its mutex and make method calls with an
// explicit time-out each (sdbus-c++ routes a call from another thread through
// the loop and waits for its reply).
//
// BlueZ facts this relies on (BlueZ 5.66):
// - LE Connect() answers once the link is up; GATT objects are known only when
//   Device1.ServicesResolved turns true.
// - A notification is a PropertiesChanged of GattCharacteristic1.Value on the
//   characteristic's path. A StartNotify session belongs to the bus
//   connection, outlives a disconnect and is registered again with the next
//   link; a repeated StartNotify answers success on a live link and
//   InProgress while the session waits for one. ReadValue emits the same signal, so a read of a
//   subscribed characteristic also shows up on the notification stream.
// - Discovery filters of all clients are merged, so callers re-check what a
//   scan found. A UUIDs entry in the filter hides every advertisement that
//   carries none of them; with no UUIDs every LE advertisement is reported.
// - Device1 objects of devices BlueZ knew before exist whether or not they
//   advertise; such an object gets an RSSI only once an advertisement is
//   received, and BlueZ invalidates the RSSI again when the discovery ends.
//   So a scan counts what it heard while it ran: a new Device1, or an RSSI or
//   advertising-data change.
// - Disconnect() answers once the link is down (or at once without a link).
// - A link belongs to bluetoothd, not to the client that made it: a device
//   connected by an earlier process is Connected at start, and a connected
//   device does not advertise. So a scan also counts the devices of its
//   adapter that are connected.
// - A frozen or busy bluetoothd answers nothing while the mirror still shows
//   its last state: whether a device is connected is asked with a property
//   Get and its time-out, never answered from the mirror alone.
// - An adapter can go away and come back under another object path (hci0
//   gone, hci1 there); an adapter handle then follows the one that appeared.

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/ble_central.h"
#include "platform/text.h"

namespace ble_central {
namespace {

constexpr const char* kService = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Device1 properties that change only when an advertisement is received.
constexpr const char* kAdvertisedProperties[] = {"RSSI", "ManufacturerData", "ServiceData", "AdvertisingData",
                                                 "TxPower"};

using Props = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Props>;
using Managed = std::map<sdbus::ObjectPath, Interfaces>;

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string error_text(const sdbus::Error& e) {
  if (e.getMessage().empty()) return e.getName();
  return fmt::format("{}: {}", e.getName(), e.getMessage());
}

Error from_sdbus(const sdbus::Error& e) {
  if (e.getName() == "org.freedesktop.DBus.Error.NoReply" || e.getName() == "org.freedesktop.DBus.Error.Timeout")
    return Error::timed_out(error_text(e));
  return Error::failed(error_text(e));
}

template <class T>
std::optional<T> variant_as(const sdbus::Variant& v) {
  try {
    if (v.containsValueOfType<T>()) return v.get<T>();
  } catch (const sdbus::Error&) {
  }
  return std::nullopt;
}

// 0 asks sd-bus for its default time-out (25 s).
uint64_t usec(std::optional<Duration> d) {
  if (!d) return 0;
  return static_cast<uint64_t>(std::max<Duration::rep>(d->count(), 1)) * 1000;
}

bool under(const std::string& path, const std::string& parent) {
  return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

struct StreamState {
  std::string device_path;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Notification> queue;
  bool ended = false;

  void push(Notification n) {
    {
      std::lock_guard lock(m);
      if (ended) return;
      queue.push_back(std::move(n));
    }
    cv.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(m);
      ended = true;
    }
    cv.notify_all();
  }
};

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  Bus(std::unique_ptr<sdbus::IConnection> conn, BackendWaits waits) : conn_(std::move(conn)), waits_(waits) {}

  const BackendWaits& waits() const { return waits_; }

  ~Bus() {
    try {
      conn_->leaveEventLoop();
    } catch (const sdbus::Error&) {
    }
    if (loop_.joinable()) loop_.join();
    slots_.clear();
    end_streams([](const StreamState&) { return true; });
  }

  void start() {
    const std::string sender = fmt::format("sender='{}',", kService);
    slots_.push_back(conn_->addMatch(
        "type='signal'," + sender + "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        [this](sdbus::Message& msg) { on_added(msg); }));
    slots_.push_back(conn_->addMatch(
        "type='signal'," + sender + "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        [this](sdbus::Message& msg) { on_removed(msg); }));
    slots_.push_back(conn_->addMatch("type='signal'," + sender +
                                         "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                                         "path_namespace='/org/bluez'",
                                     [this](sdbus::Message& msg) { on_changed(msg); }));
    slots_.push_back(conn_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0='org.bluez'",
        [this](sdbus::Message& msg) { on_owner(msg); }));
    root_ = sdbus::createProxy(*conn_, kService, "/");
    // Our own thread rather than enterEventLoopAsync(): a lost bus makes the
    // loop throw, and that must end the streams, not the process.
    loop_ = std::thread([this] {
      try {
        conn_->enterEventLoop();
      } catch (const sdbus::Error& e) {
        on_lost(e);
      }
    });
    request_snapshot();
  }

  // --- mirror reads (any thread) ---

  template <class T>
  std::optional<T> prop(const std::string& path, const std::string& iface, const std::string& name) {
    std::lock_guard lock(m_);
    return prop_locked<T>(path, iface, name);
  }

  template <class T>
  std::optional<T> prop_locked(const std::string& path, const std::string& iface, const std::string& name) {
    auto o = objects_.find(path);
    if (o == objects_.end()) return std::nullopt;
    auto i = o->second.find(iface);
    if (i == o->second.end()) return std::nullopt;
    auto p = i->second.find(name);
    if (p == i->second.end()) return std::nullopt;
    return variant_as<T>(p->second);
  }

  bool has_interface_locked(const std::string& path, const std::string& iface) {
    auto o = objects_.find(path);
    return o != objects_.end() && o->second.count(iface) != 0;
  }

  std::string adapter_of_locked(const std::string& device_path) {
    if (auto owner = prop_locked<sdbus::ObjectPath>(device_path, kDevice, "Adapter")) return *owner;
    auto slash = device_path.rfind('/');
    return slash == std::string::npos ? std::string() : device_path.substr(0, slash);
  }

  // A device was heard advertising: it counts for a scan of its adapter that runs.
  void heard_locked(const std::string& device_path) {
    auto scan = scans_.find(adapter_of_locked(device_path));
    if (scan != scans_.end() && scan->second.running) scan->second.heard.insert(device_path);
  }

  /// Waits for the first snapshot; its error when it failed.
  Result<void> wait_snapshot(Duration timeout) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, timeout, [&] { return snapshot_done_; }))
      return std::unexpected(Error::timed_out("BlueZ did not answer GetManagedObjects"));
    if (snapshot_error_) return std::unexpected(Error::failed(*snapshot_error_));
    return {};
  }

  std::vector<std::pair<std::string, std::string>> adapters() {
    std::lock_guard lock(m_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [path, ifaces] : objects_)
      if (ifaces.count(kAdapter))
        out.emplace_back(path, upper(prop_locked<std::string>(path, kAdapter, "Address").value_or("")));
    return out;
  }

  /// The adapter that takes the place of `path` once it has gone: the first
  /// adapter present; nothing while `path` is there or no adapter is.
  std::optional<std::pair<std::string, std::string>> successor(const std::string& path) {
    std::lock_guard lock(m_);
    if (has_interface_locked(path, kAdapter)) return std::nullopt;
    for (const auto& [p, ifaces] : objects_)
      if (ifaces.count(kAdapter)) return std::make_pair(p, upper(prop_locked<std::string>(p, kAdapter, "Address").value_or("")));
    return std::nullopt;
  }

  /// The devices of an adapter (path, address); with `heard_only`, only
  /// those heard in its last scan and those connected now.
  std::vector<std::pair<std::string, std::string>> devices_of(const std::string& adapter_path, bool heard_only) {
    std::lock_guard lock(m_);
    std::vector<std::pair<std::string, std::string>> out;
    const auto scan = scans_.find(adapter_path);
    for (const auto& [path, ifaces] : objects_) {
      if (!ifaces.count(kDevice) || adapter_of_locked(path) != adapter_path) continue;
      if (heard_only && (scan == scans_.end() || !scan->second.heard.count(path)) && !connected_locked(path)) continue;
      out.emplace_back(path, upper(prop_locked<std::string>(path, kDevice, "Address").value_or("")));
    }
    return out;
  }

  /// A scan of the adapter begins (before StartDiscovery is sent) or ends
  /// (after StopDiscovery answered): what is heard in between counts.
  void scan_running(const std::string& adapter_path, bool running) {
    std::lock_guard lock(m_);
    auto& scan = scans_[adapter_path];
    if (running) scan.heard.clear();
    scan.running = running;
  }

  std::optional<Properties> device_properties(const std::string& path) {
    std::lock_guard lock(m_);
    if (!has_interface_locked(path, kDevice)) return std::nullopt;
    Properties p;
    p.local_name = prop_locked<std::string>(path, kDevice, "Name");
    for (auto& u : prop_locked<std::vector<std::string>>(path, kDevice, "UUIDs").value_or(std::vector<std::string>{}))
      p.services.push_back(text::ascii_lower(u));
    return p;
  }

  bool connected_locked(const std::string& path) {
    return has_interface_locked(path, kDevice) && prop_locked<bool>(path, kDevice, "Connected").value_or(false);
  }
  bool connected(const std::string& path) {
    std::lock_guard lock(m_);
    return connected_locked(path);
  }

  /// Asks BlueZ whether the device is connected. A device, a BlueZ or a bus
  /// that is gone means no link; no answer in time is an error.
  Result<bool> ask_connected(const std::string& path, Duration timeout) {
    // What BlueZ or the bus said is gone (the device removed, BlueZ's name
    // lost, the bus connection broken) has no link this process can use.
    auto known = [&] {
      std::lock_guard lock(m_);
      return !lost_ && has_interface_locked(path, kDevice);
    };
    if (!known()) return false;
    auto r = call(
        path, kProperties, "Get", [](sdbus::MethodCall& m) { m << std::string(kDevice) << std::string("Connected"); },
        timeout);
    if (!r) {
      const auto& t = r.error().text;
      if (t.starts_with("org.freedesktop.DBus.Error.UnknownObject") ||
          t.starts_with("org.freedesktop.DBus.Error.ServiceUnknown") || !known())
        return false;
      return std::unexpected(r.error());
    }
    try {
      sdbus::Variant v;
      *r >> v;
      if (auto b = variant_as<bool>(v)) return *b;
      return std::unexpected(Error::failed("Connected is not a boolean"));
    } catch (const sdbus::Error& e) {
      return std::unexpected(from_sdbus(e));
    }
  }

  enum class Resolve { Resolved, NotConnected, Gone, TimedOut };

  /// Waits until the device's services are resolved, it disconnects or goes away.
  Resolve wait_resolved(const std::string& path, Duration timeout, std::map<std::string, std::string>& chars) {
    std::unique_lock lock(m_);
    Resolve r = Resolve::TimedOut;
    cv_.wait_for(lock, timeout, [&] {
      if (!has_interface_locked(path, kDevice)) return r = Resolve::Gone, true;
      if (!connected_locked(path)) return r = Resolve::NotConnected, true;
      if (prop_locked<bool>(path, kDevice, "ServicesResolved").value_or(false)) return r = Resolve::Resolved, true;
      return false;
    });
    if (r == Resolve::Resolved) {
      chars.clear();
      for (const auto& [p, ifaces] : objects_) {
        if (!under(p, path) || !ifaces.count(kCharacteristic)) continue;
        if (auto uuid = prop_locked<std::string>(p, kCharacteristic, "UUID")) chars.emplace(text::ascii_lower(*uuid), p);
      }
    }
    return r;
  }

  std::shared_ptr<StreamState> open_stream(const std::string& device_path) {
    auto s = std::make_shared<StreamState>();
    s->device_path = device_path;
    std::lock_guard lock(m_);
    if (!connected_locked(device_path)) return nullptr;
    streams_.push_back(s);
    return s;
  }

  // --- calls (any thread but the loop's) ---

  Result<sdbus::MethodReply> call(const std::string& path, const std::string& iface, const std::string& method,
                                  const std::function<void(sdbus::MethodCall&)>& args, std::optional<Duration> timeout) {
    if (auto lost = lost_text()) return std::unexpected(Error::failed(*lost));
    try {
      auto proxy = sdbus::createProxy(*conn_, kService, path);
      auto msg = proxy->createMethodCall(iface, method);
      if (args) args(msg);
      return proxy->callMethod(msg, usec(timeout));
    } catch (const sdbus::Error& e) {
      return std::unexpected(from_sdbus(e));
    }
  }

  void call_no_wait(const std::string& path, const std::string& iface, const std::string& method) {
    if (lost_text()) return;
    try {
      auto proxy = sdbus::createProxy(*conn_, kService, path);
      auto msg = proxy->createMethodCall(iface, method);
      msg.dontExpectReply();
      proxy->callMethod(msg);
    } catch (const sdbus::Error&) {
    }
  }

 private:
  std::optional<std::string> lost_text() {
    std::lock_guard lock(m_);
    return lost_;
  }

  void on_lost(const sdbus::Error& e) {
    {
      std::lock_guard lock(m_);
      lost_ = error_text(e);
      objects_.clear();
      if (!snapshot_done_) {
        snapshot_done_ = true;
        snapshot_error_ = lost_;
      }
    }
    end_streams([](const StreamState&) { return true; });
    cv_.notify_all();
  }

  // --- loop thread ---

  void request_snapshot() {
    try {
      root_->callMethodAsync("GetManagedObjects")
          .onInterface(kObjectManager)
          .withTimeout(waits_.snapshot)
          .uponReplyInvoke([this](const sdbus::Error* e, const Managed& all) { on_snapshot(e, all); });
    } catch (const sdbus::Error& e) {
      on_snapshot(&e, {});
    }
  }

  void on_snapshot(const sdbus::Error* e, const Managed& all) {
    {
      std::lock_guard lock(m_);
      snapshot_done_ = true;
      if (e) {
        snapshot_error_ = error_text(*e);
      } else {
        snapshot_error_.reset();
        objects_.clear();
        for (const auto& [path, ifaces] : all) objects_[path] = ifaces;
      }
    }
    cv_.notify_all();
  }

  void on_added(sdbus::Message& msg) {
    try {
      sdbus::ObjectPath path;
      Interfaces ifaces;
      msg >> path >> ifaces;
      {
        std::lock_guard lock(m_);
        auto& obj = objects_[path];
        for (auto& [iface, props] : ifaces) {
          auto& dst = obj[iface];
          for (auto& [k, v] : props) dst[k] = v;
        }
        if (ifaces.count(kDevice)) heard_locked(path);
      }
      cv_.notify_all();
    } catch (const sdbus::Error&) {
    }
  }

  void on_removed(sdbus::Message& msg) {
    try {
      sdbus::ObjectPath path;
      std::vector<std::string> ifaces;
      msg >> path >> ifaces;
      bool device_gone = false;
      {
        std::lock_guard lock(m_);
        auto o = objects_.find(path);
        if (o != objects_.end()) {
          for (auto& i : ifaces) {
            if (i == kDevice) device_gone = true;
            o->second.erase(i);
          }
          if (o->second.empty()) objects_.erase(o);
        }
      }
      if (device_gone) end_streams([&](const StreamState& s) { return s.device_path == std::string(path); });
      cv_.notify_all();
    } catch (const sdbus::Error&) {
    }
  }

  void on_changed(sdbus::Message& msg) {
    try {
      const std::string path = msg.getPath();
      std::string iface;
      Props changed;
      std::vector<std::string> invalidated;
      msg >> iface >> changed >> invalidated;
      std::optional<Notification> note;
      bool disconnected = false;
      {
        std::lock_guard lock(m_);
        auto& dst = objects_[path][iface];
        for (auto& [k, v] : changed) dst[k] = v;
        for (auto& k : invalidated) dst.erase(k);
        if (iface == kCharacteristic) {
          auto value = changed.find("Value");
          if (value != changed.end()) {
            auto bytes = variant_as<std::vector<uint8_t>>(value->second);
            auto uuid = prop_locked<std::string>(path, kCharacteristic, "UUID");
            if (bytes && uuid) note = Notification{text::ascii_lower(*uuid), std::move(*bytes)};
          }
        } else if (iface == kDevice) {
          auto c = changed.find("Connected");
          if (c != changed.end() && !variant_as<bool>(c->second).value_or(true)) disconnected = true;
          for (const char* p : kAdvertisedProperties)
            if (changed.count(p)) {
              heard_locked(path);
              break;
            }
        }
        if (note) {
          for (auto it = streams_.begin(); it != streams_.end();) {
            if (auto s = it->lock()) {
              if (under(path, s->device_path)) s->push(*note);
              ++it;
            } else {
              it = streams_.erase(it);
            }
          }
        }
      }
      if (disconnected) end_streams([&](const StreamState& s) { return s.device_path == path; });
      cv_.notify_all();
    } catch (const sdbus::Error&) {
    }
  }

  void on_owner(sdbus::Message& msg) {
    try {
      std::string name, old_owner, new_owner;
      msg >> name >> old_owner >> new_owner;
      if (name != kService) return;
      {
        std::lock_guard lock(m_);
        objects_.clear();
      }
      end_streams([](const StreamState&) { return true; });
      cv_.notify_all();
      if (!new_owner.empty()) request_snapshot();
    } catch (const sdbus::Error&) {
    }
  }

  template <class Pred>
  void end_streams(Pred pred) {
    std::vector<std::shared_ptr<StreamState>> ending;
    {
      std::lock_guard lock(m_);
      for (auto it = streams_.begin(); it != streams_.end();) {
        auto s = it->lock();
        if (!s || pred(*s)) {
          if (s) ending.push_back(std::move(s));
          it = streams_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : ending) s->end();
  }

  struct Scan {
    bool running = false;
    std::set<std::string> heard;  // device paths
  };

  std::unique_ptr<sdbus::IConnection> conn_;
  BackendWaits waits_;
  std::unique_ptr<sdbus::IProxy> root_;
  std::vector<sdbus::Slot> slots_;

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, Interfaces> objects_;
  bool snapshot_done_ = false;
  std::optional<std::string> snapshot_error_;
  std::optional<std::string> lost_;  // the bus connection broke
  std::thread loop_;
  std::list<std::weak_ptr<StreamState>> streams_;
  std::map<std::string, Scan> scans_;  // by adapter path
};

class BluezStream final : public NotificationStream {
 public:
  BluezStream(std::shared_ptr<Bus> bus, std::shared_ptr<StreamState> state)
      : bus_(std::move(bus)), state_(std::move(state)) {}
  ~BluezStream() override { state_->end(); }
  void close() override { state_->end(); }

  std::optional<Notification> next() override {
    std::unique_lock lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->ended || !state_->queue.empty(); });
    if (state_->queue.empty()) return std::nullopt;
    auto n = std::move(state_->queue.front());
    state_->queue.pop_front();
    return n;
  }

 private:
  std::shared_ptr<Bus> bus_;  // keeps the loop alive while the stream is read
  std::shared_ptr<StreamState> state_;
};

class BluezPeripheral final : public Peripheral {
 public:
  BluezPeripheral(std::shared_ptr<Bus> bus, std::string path, std::string address, PeripheralId id)
      : bus_(std::move(bus)), path_(std::move(path)), address_(std::move(address)), id_(id) {}

  PeripheralId id() const override { return id_; }
  std::string address() const override { return address_; }

  Result<std::optional<Properties>> properties() const override { return bus_->device_properties(path_); }

  Result<void> connect(Duration timeout) override {
    // A link the mirror shows is confirmed with BlueZ first: a Connect left
    // without answer would be cancelled, and so would the link.
    if (bus_->connected(path_)) {
      auto up = bus_->ask_connected(path_, timeout);
      if (!up) return std::unexpected(up.error());
      if (*up) return {};
    }
    auto r = bus_->call(path_, kDevice, "Connect", nullptr, timeout);
    if (!r) {
      // Disconnect also cancels a connect that has not answered yet.
      if (r.error().is_timeout()) bus_->call_no_wait(path_, kDevice, "Disconnect");
      return std::unexpected(r.error());
    }
    return {};
  }

  Result<void> disconnect(Duration timeout) override {
    auto r = bus_->call(path_, kDevice, "Disconnect", nullptr, timeout);
    if (!r) {
      // No link, or no device any more: nothing to close.
      const auto& t = r.error().text;
      if (t.starts_with("org.bluez.Error.NotConnected") || t.starts_with("org.freedesktop.DBus.Error.UnknownObject"))
        return {};
      return std::unexpected(r.error());
    }
    return {};
  }

  Result<void> discover_services(Duration timeout) override {
    std::map<std::string, std::string> found;
    switch (bus_->wait_resolved(path_, timeout, found)) {
      case Bus::Resolve::Resolved: {
        std::lock_guard lock(m_);
        chars_ = std::move(found);
        return {};
      }
      case Bus::Resolve::NotConnected:
        return std::unexpected(Error::failed("not connected"));
      case Bus::Resolve::Gone:
        return std::unexpected(Error::failed("device is no longer known"));
      case Bus::Resolve::TimedOut:
        break;
    }
    return std::unexpected(Error::timed_out("services not resolved in time"));
  }

  Result<bool> is_connected(Duration timeout) override { return bus_->ask_connected(path_, timeout); }

  std::vector<std::string> characteristics() const override {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& [uuid, path] : chars_) out.push_back(uuid);
    return out;
  }

  Result<void> write(const std::string& uuid, std::span<const std::uint8_t> data,
                     std::optional<Duration> timeout) override {
    auto path = char_path(uuid);
    if (!path) return std::unexpected(path.error());
    std::vector<uint8_t> bytes(data.begin(), data.end());
    auto r = bus_->call(
        *path, kCharacteristic, "WriteValue",
        [&](sdbus::MethodCall& m) {
          Props opts{{"type", sdbus::Variant(std::string("request"))}};
          m << bytes << opts;
        },
        timeout);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<std::vector<std::uint8_t>> read(const std::string& uuid, std::optional<Duration> timeout) override {
    auto path = char_path(uuid);
    if (!path) return std::unexpected(path.error());
    auto r = bus_->call(
        *path, kCharacteristic, "ReadValue", [](sdbus::MethodCall& m) { m << Props{}; },
        timeout);
    if (!r) return std::unexpected(r.error());
    try {
      std::vector<std::uint8_t> value;
      *r >> value;
      return value;
    } catch (const sdbus::Error& e) {
      return std::unexpected(from_sdbus(e));
    }
  }

  Result<void> subscribe(const std::string& uuid, Duration timeout) override {
    auto path = char_path(uuid);
    if (!path) return std::unexpected(path.error());
    auto r = bus_->call(*path, kCharacteristic, "StartNotify", nullptr, timeout);
    // InProgress: this connection's session is there, waiting for the link
    // to come back (BlueZ registers it again with the next link).
    if (!r && !r.error().text.starts_with("org.bluez.Error.InProgress")) return std::unexpected(r.error());
    return {};
  }

  Result<std::unique_ptr<NotificationStream>> notifications() override {
    auto state = bus_->open_stream(path_);
    if (!state) return std::unexpected(Error::failed("not connected"));
    return std::make_unique<BluezStream>(bus_, std::move(state));
  }

 private:
  Result<std::string> char_path(const std::string& uuid) const {
    std::lock_guard lock(m_);
    auto it = chars_.find(text::ascii_lower(uuid));
    if (it == chars_.end()) return std::unexpected(Error::failed(fmt::format("characteristic {} not found", uuid)));
    return it->second;
  }

  std::shared_ptr<Bus> bus_;
  std::string path_;
  std::string address_;
  PeripheralId id_;
  mutable std::mutex m_;
  std::map<std::string, std::string> chars_;  // UUID -> object path
};

class BluezAdapter final : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<Bus> bus, std::string path, std::string address)
      : bus_(std::move(bus)), path_(std::move(path)), address_(std::move(address)) {}

  Result<void> start_scan(const std::vector<std::string>& services) override {
    const auto path = follow().path;
    const auto wait = bus_->waits().adapter_call;
    auto f = bus_->call(
        path, kAdapter, "SetDiscoveryFilter",
        [&](sdbus::MethodCall& m) {
          // No UUIDs entry at all for "every peripheral": an empty list means
          // the same to BlueZ, but its absence leaves no doubt.
          Props filter{{"Transport", sdbus::Variant(std::string("le"))}};
          if (!services.empty()) filter.emplace("UUIDs", sdbus::Variant(services));
          m << filter;
        },
        wait);
    if (!f) return std::unexpected(f.error());
    bus_->scan_running(path, true);
    auto r = bus_->call(path, kAdapter, "StartDiscovery", nullptr, wait);
    // InProgress: this connection is already scanning.
    if (!r && r.error().text.rfind("org.bluez.Error.InProgress", 0) != 0) {
      bus_->scan_running(path, false);
      return std::unexpected(r.error());
    }
    return {};
  }

  Result<void> stop_scan() override {
    // The scan that start_scan began, on the adapter it began on.
    const auto path = current().path;
    auto r = bus_->call(path, kAdapter, "StopDiscovery", nullptr, bus_->waits().adapter_call);
    bus_->scan_running(path, false);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<std::vector<std::shared_ptr<Peripheral>>> peripherals() override { return list(follow(), false); }
  Result<std::vector<std::shared_ptr<Peripheral>>> discovered() override { return list(current(), true); }

 private:
  struct Object {
    std::string path;
    std::string address;
  };

  std::vector<std::shared_ptr<Peripheral>> list(const Object& adapter, bool heard_only) {
    std::vector<std::shared_ptr<Peripheral>> out;
    for (auto& [path, address] : bus_->devices_of(adapter.path, heard_only))
      out.push_back(std::make_shared<BluezPeripheral>(bus_, path, address, derive_id(adapter.address, address)));
    return out;
  }

  Object current() {
    std::lock_guard lock(m_);
    return {path_, address_};
  }

  /// The adapter object this handle stands for: the one it was made for, or,
  /// once that has gone, the adapter that appeared in its place.
  Object follow() {
    std::lock_guard lock(m_);
    if (auto next = bus_->successor(path_)) {
      path_ = next->first;
      address_ = next->second;
    }
    return {path_, address_};
  }

  std::shared_ptr<Bus> bus_;
  std::mutex m_;
  std::string path_;
  std::string address_;
};

class BluezManager final : public Manager {
 public:
  explicit BluezManager(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

  Result<std::vector<std::shared_ptr<Adapter>>> adapters() override {
    if (auto r = bus_->wait_snapshot(bus_->waits().snapshot); !r) return std::unexpected(r.error());
    std::vector<std::shared_ptr<Adapter>> out;
    for (auto& [path, address] : bus_->adapters()) out.push_back(std::make_shared<BluezAdapter>(bus_, path, address));
    return out;
  }

 private:
  std::shared_ptr<Bus> bus_;
};

}  // namespace

Result<std::shared_ptr<Manager>> open_bluez(const std::optional<std::string>& bus_address, BackendWaits waits) {
  try {
    auto conn = bus_address ? sdbus::createSessionBusConnectionWithAddress(*bus_address)
                            : sdbus::createSystemBusConnection();
    auto bus = std::make_shared<Bus>(std::move(conn), waits);
    bus->start();
    return std::make_shared<BluezManager>(std::move(bus));
  } catch (const sdbus::Error& e) {
    return std::unexpected(Error::failed(error_text(e)));
  }
}

}  // namespace ble_central
