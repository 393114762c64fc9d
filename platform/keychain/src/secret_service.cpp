// The Secret Service (GNOME Keyring, KWallet's bridge, ...). Items carry the
// attributes "service" and "account"; the schema name is not matched, so
// items stored by other tools with the same attributes (such as
// `secret-tool store service NAME account NAME`) are found as well.
//
// What the engine asks at every wait step (which items a service has, when
// each was modified, its account) travels over one session-bus connection
// of our own (sd-bus): a few small calls, each with a deadline. A secret is
// fetched out of process, by `secret-tool lookup` when PATH holds it, through
// a pipe read up to the cap: a huge item never enters the engine. Without
// the tool, and for writes and deletes, libsecret serves in process (an
// encrypted session, unlock prompts).
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <systemd/sd-bus.h>

#include "platform/keychain.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace keychain {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDestination = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
// Items of one service looked at; a store holding more for one name is
// answered from the first ones.
constexpr std::size_t kMaxItems = 64;

const SecretSchema* schema() {
  static const SecretSchema s = {
      "dev.volken.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

// The session bus's address as this process sees it, or nothing. Without one
// GDBus would try to autolaunch a bus (through dbus-launch and X11), leaving
// a stray daemon behind; fail at once instead.
std::optional<std::string> session_bus() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return std::string(addr);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  struct stat st {};
  std::string bus = std::string(runtime) + "/bus";
  if (::stat(bus.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return "unix:path=" + bus;
}

const char* kNoBus = "secret service unavailable: no session bus";

// GError messages of libsecret and GDBus describe the call, not the secret.
std::string take_error(GError* err) {
  std::string msg = fmt::format("secret service: {}", err->message != nullptr ? err->message : "unknown error");
  g_error_free(err);
  return msg;
}

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct ErrorFree {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~ErrorFree() { sd_bus_error_free(&e); }
};

// One connection to the session bus for the item metadata, opened when
// first needed and again after it failed or the bus changed. A call that
// finds the Secret Service not answering keeps further calls from waiting
// on it for `quiet`.
class MetadataBus {
 public:
  explicit MetadataBus(SecretServiceTimeouts t) : t_(t) {}
  ~MetadataBus() { close(); }

  /// The paths of the items of `service`, unlocked ones first.
  std::expected<std::vector<std::string>, std::string> search(const std::string& service) {
    std::lock_guard lock(mu_);
    auto bus = open();
    if (!bus) return std::unexpected(bus.error());
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(*bus, &raw, kDestination, kServicePath, kServiceInterface, "SearchItems");
    Message m(raw);
    if (r >= 0) r = sd_bus_message_append(m.get(), "a{ss}", 1, "service", service.c_str());
    if (r < 0) return std::unexpected(errno_text(r));
    auto reply = call(*bus, m.get());
    if (!reply) return std::unexpected(reply.error());
    std::vector<std::string> paths;
    for (int list = 0; list < 2; ++list) {  // unlocked, then locked
      r = sd_bus_message_enter_container(reply->get(), 'a', "o");
      if (r < 0) return std::unexpected(std::string("secret service: SearchItems answered out of form"));
      const char* path = nullptr;
      while ((r = sd_bus_message_read_basic(reply->get(), 'o', &path)) > 0)
        if (paths.size() < kMaxItems) paths.emplace_back(path);
      if (r < 0 || sd_bus_message_exit_container(reply->get()) < 0)
        return std::unexpected(std::string("secret service: SearchItems answered out of form"));
    }
    return paths;
  }

  /// The item's Modified time (Unix seconds; 0 when unknown).
  std::expected<std::uint64_t, std::string> modified(const std::string& path) {
    std::lock_guard lock(mu_);
    auto reply = get_property(path, "Modified");
    if (!reply) return std::unexpected(reply.error());
    std::uint64_t t = 0;
    if (sd_bus_message_read(reply->get(), "v", "t", &t) < 0)
      return std::unexpected(std::string("secret service: Modified answered out of form"));
    return t;
  }

  /// The item's "account" attribute, if it has one.
  std::expected<std::optional<std::string>, std::string> account(const std::string& path) {
    std::lock_guard lock(mu_);
    auto reply = get_property(path, "Attributes");
    if (!reply) return std::unexpected(reply.error());
    sd_bus_message* m = reply->get();
    const char* form = "secret service: Attributes answered out of form";
    if (sd_bus_message_enter_container(m, 'v', "a{ss}") < 0 || sd_bus_message_enter_container(m, 'a', "{ss}") < 0)
      return std::unexpected(std::string(form));
    std::optional<std::string> account;
    int r;
    while ((r = sd_bus_message_enter_container(m, 'e', "ss")) > 0) {
      const char* name = nullptr;
      const char* value = nullptr;
      if (sd_bus_message_read(m, "ss", &name, &value) < 0 || sd_bus_message_exit_container(m) < 0)
        return std::unexpected(std::string(form));
      if (std::strcmp(name, "account") == 0) account = value;
    }
    if (r < 0) return std::unexpected(std::string(form));
    return account;
  }

 private:
  std::string errno_text(int r) const { return fmt::format("secret service: {}", std::strerror(-r)); }

  void close() {
    // Not flushed: a bus that stopped reading would hold the close.
    if (bus_ != nullptr) sd_bus_close_unref(bus_);
    bus_ = nullptr;
  }

  // The connection, ready for calls within the call deadline.
  std::expected<sd_bus*, std::string> open() {
    auto address = session_bus();
    if (!address) {
      close();
      return std::unexpected(std::string(kNoBus));
    }
    if (Clock::now() < quiet_until_) return std::unexpected(std::string("secret service: not answering"));
    if (bus_ != nullptr && (address_ != *address || sd_bus_is_open(bus_) <= 0)) close();
    if (bus_ != nullptr) return bus_;
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0) return std::unexpected(errno_text(r));
    if ((r = sd_bus_set_address(bus, address->c_str())) < 0 || (r = sd_bus_set_bus_client(bus, 1)) < 0 ||
        (r = sd_bus_set_method_call_timeout(bus, usec(t_.call))) < 0 || (r = sd_bus_start(bus)) < 0) {
      sd_bus_unref(bus);
      return std::unexpected(errno_text(r));
    }
    // The authentication and Hello within the same deadline as a call.
    const auto end = Clock::now() + t_.call;
    while ((r = sd_bus_is_ready(bus)) == 0) {
      r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      if (r > 0) continue;
      auto left = end - Clock::now();
      if (left <= Clock::duration::zero()) {
        r = -ETIMEDOUT;
        break;
      }
      r = sd_bus_wait(bus, usec(std::chrono::ceil<std::chrono::milliseconds>(left)));
      if (r < 0) break;
    }
    if (r < 0) {
      sd_bus_close_unref(bus);
      if (r == -ETIMEDOUT) quiet_until_ = Clock::now() + t_.quiet;
      return std::unexpected(r == -ETIMEDOUT ? std::string("secret service: session bus not answering")
                                             : errno_text(r));
    }
    bus_ = bus;
    address_ = *address;
    return bus_;
  }

  static std::uint64_t usec(std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(d.count(), 1)) * 1000;
  }

  std::expected<Message, std::string> call(sd_bus* bus, sd_bus_message* m) {
    ErrorFree error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call(bus, m, usec(t_.call), &error.e, &raw);
    Message reply(raw);
    if (r >= 0) return reply;
    if (sd_bus_error_is_set(&error.e) && r != -ETIMEDOUT) {
      // An error answer: the peer's own words, as text that cannot break a line.
      std::string words = text::trim(utf8::lossy(error.e.message != nullptr ? error.e.message : error.e.name));
      for (char& c : words)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
      if (words.size() > 200) {
        std::size_t n = 200;  // not inside a UTF-8 sequence
        while (n > 0 && (static_cast<unsigned char>(words[n]) & 0xC0) == 0x80) --n;
        words.resize(n);
      }
      return std::unexpected(fmt::format("secret service: {}", words));
    }
    // No answer in time, or the connection failed: the next call starts a
    // new one.
    close();
    if (r == -ETIMEDOUT) {
      quiet_until_ = Clock::now() + t_.quiet;
      return std::unexpected(std::string("secret service: not answering"));
    }
    return std::unexpected(errno_text(r));
  }

  std::expected<Message, std::string> get_property(const std::string& path, const char* name) {
    auto bus = open();
    if (!bus) return std::unexpected(bus.error());
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(*bus, &raw, kDestination, path.c_str(), "org.freedesktop.DBus.Properties",
                                           "Get");
    Message m(raw);
    if (r >= 0) r = sd_bus_message_append(m.get(), "ss", kItemInterface, name);
    if (r < 0) return std::unexpected(errno_text(r));
    return call(*bus, m.get());
  }

  const SecretServiceTimeouts t_;
  std::mutex mu_;
  sd_bus* bus_ = nullptr;
  std::string address_;
  Clock::time_point quiet_until_{};
};

class SecretService : public Keychain {
 public:
  explicit SecretService(SecretServiceTimeouts t) : t_(t), bus_(t) {}

  std::expected<std::string, std::string> read_password(const std::string& service) override {
    auto items = bus_.search(service);
    if (!items) return std::unexpected(items.error());
    if (items->empty()) return std::unexpected(fmt::format("secret service: no item for service {}", service));
    if (auto tool = proc::find_in_path("secret-tool")) return read_through_tool(*tool, service);
    return read_in_process(service);
  }

  std::optional<std::string> stamp(const std::string& service) override {
    auto items = bus_.search(service);
    if (!items) return std::nullopt;
    // No item at all is a state of its own: it changes once one is stored.
    std::string out;
    const auto settled = static_cast<std::uint64_t>(std::time(nullptr) - kStampSettleSeconds);
    for (const auto& path : *items) {
      auto modified = bus_.modified(path);
      if (!modified || *modified == 0 || *modified > settled) return std::nullopt;
      out += fmt::format("{}@{};", path, *modified);
    }
    return out;
  }

  std::optional<std::string> read_account(const std::string& service) override {
    auto items = bus_.search(service);
    if (!items) return std::nullopt;
    for (const auto& path : *items) {
      auto account = bus_.account(path);
      if (account && *account) return *account;
    }
    return std::nullopt;
  }

  std::expected<void, std::string> write_password(const std::string& service, const std::string& account,
                                                  const std::string& secret) override {
    if (!session_bus()) return std::unexpected(std::string(kNoBus));
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, service.c_str(), secret.c_str(),
                                             nullptr, &err, "service", service.c_str(), "account", account.c_str(),
                                             nullptr);
    if (err != nullptr) return std::unexpected(take_error(err));
    if (!ok) return std::unexpected(std::string("secret service: store refused"));
    return {};
  }

  std::expected<void, std::string> delete_password(const std::string& service, const std::string& account) override {
    if (!session_bus()) return std::unexpected(std::string(kNoBus));
    GError* err = nullptr;
    secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (err != nullptr) return std::unexpected(take_error(err));
    return {};
  }

 private:
  // `secret-tool lookup service NAME`: the secret of the first matching
  // item on its standard output (nothing added to a pipe), unlocked first
  // when it must be.
  std::expected<std::string, std::string> read_through_tool(const std::string& tool, const std::string& service) {
    auto out = proc::run({tool, "lookup", "service", service}, {}, kMaxSecret, t_.fetch);
    if (!out) return std::unexpected(fmt::format("spawn secret-tool: {}", out.error()));
    if (out->out_overflow) return std::unexpected(std::string(kTooLarge));
    if (!out->success())
      return std::unexpected(
          fmt::format("secret-tool exit {}: {}", out->status_text(), text::trim(utf8::lossy(out->err))));
    return std::move(out->out);
  }

  std::expected<std::string, std::string> read_in_process(const std::string& service) {
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(), nullptr);
    if (err != nullptr) return std::unexpected(take_error(err));
    if (pw == nullptr) return std::unexpected(fmt::format("secret service: no item for service {}", service));
    std::size_t n = std::strlen(pw);
    if (n > kMaxSecret) {
      secret_password_free(pw);
      return std::unexpected(std::string(kTooLarge));
    }
    std::string out(pw, n);
    secret_password_free(pw);
    return out;
  }

  const SecretServiceTimeouts t_;
  MetadataBus bus_;
};

}  // namespace

std::unique_ptr<Keychain> make_secret_service(SecretServiceTimeouts t) { return std::make_unique<SecretService>(t); }

}  // namespace keychain
