// The Secret Service (GNOME Keyring, KWallet's bridge, ...) through libsecret.
// Items carry the attributes "service" and "account"; the schema name is not
// matched, so items stored by other tools with the same attributes (such as
// `secret-tool store service NAME account NAME`) are found as well.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "platform/keychain.h"

namespace keychain {
namespace {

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

// Without a session bus GDBus would try to autolaunch one (through
// dbus-launch and X11), leaving a stray daemon behind; fail at once instead.
bool have_session_bus() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

const char* kNoBus = "secret service unavailable: no session bus";

// GError messages of libsecret and GDBus describe the call, not the secret.
std::string take_error(GError* err) {
  std::string msg = fmt::format("secret service: {}", err->message != nullptr ? err->message : "unknown error");
  g_error_free(err);
  return msg;
}

class SecretService : public Keychain {
 public:
  std::expected<std::string, std::string> read_password(const std::string& service) override {
    if (!have_session_bus()) return std::unexpected(std::string(kNoBus));
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(), nullptr);
    if (err != nullptr) return std::unexpected(take_error(err));
    if (pw == nullptr) return std::unexpected(fmt::format("secret service: no item for service {}", service));
    // The bus hands the secret over whole; at least no copy of a larger one
    // is kept.
    std::size_t n = std::strlen(pw);
    if (n > kMaxSecret) {
      secret_password_free(pw);
      return std::unexpected(std::string(kTooLarge));
    }
    std::string out(pw, n);
    secret_password_free(pw);
    return out;
  }

  std::optional<std::string> stamp(const std::string& service) override {
    if (!have_session_bus()) return std::nullopt;
    GError* err = nullptr;
    // Every item of the service, locked ones included, without secrets.
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &err, "service",
                                               service.c_str(), nullptr);
    if (err != nullptr) {
      g_error_free(err);
      return std::nullopt;
    }
    std::optional<std::string> out;
    if (items != nullptr) out.emplace();
    const auto settled = static_cast<guint64>(std::time(nullptr) - kStampSettleSeconds);
    for (GList* l = items; l != nullptr && out; l = l->next) {
      auto* item = SECRET_RETRIEVABLE(l->data);
      guint64 modified = secret_retrievable_get_modified(item);
      const char* path = G_IS_DBUS_PROXY(l->data) ? g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data)) : nullptr;
      if (path == nullptr || modified == 0 || modified > settled) out.reset();
      else *out += fmt::format("{}@{};", path, modified);
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  std::optional<std::string> read_account(const std::string& service) override {
    if (!have_session_bus()) return std::nullopt;
    GError* err = nullptr;
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_NONE, nullptr, &err, "service",
                                               service.c_str(), nullptr);
    if (err != nullptr) {
      g_error_free(err);
      return std::nullopt;
    }
    std::optional<std::string> account;
    for (GList* l = items; l != nullptr && !account; l = l->next) {
      GHashTable* attrs = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(l->data));
      if (attrs == nullptr) continue;
      auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, "account"));
      if (v != nullptr) account = v;
      g_hash_table_unref(attrs);
    }
    g_list_free_full(items, g_object_unref);
    return account;
  }

  std::expected<void, std::string> write_password(const std::string& service, const std::string& account,
                                                  const std::string& secret) override {
    if (!have_session_bus()) return std::unexpected(std::string(kNoBus));
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, service.c_str(), secret.c_str(),
                                             nullptr, &err, "service", service.c_str(), "account", account.c_str(),
                                             nullptr);
    if (err != nullptr) return std::unexpected(take_error(err));
    if (!ok) return std::unexpected(std::string("secret service: store refused"));
    return {};
  }

  std::expected<void, std::string> delete_password(const std::string& service, const std::string& account) override {
    if (!have_session_bus()) return std::unexpected(std::string(kNoBus));
    GError* err = nullptr;
    secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (err != nullptr) return std::unexpected(take_error(err));
    return {};
  }
};

}  // namespace

std::unique_ptr<Keychain> make_secret_service() { return std::make_unique<SecretService>(); }

}  // namespace keychain
