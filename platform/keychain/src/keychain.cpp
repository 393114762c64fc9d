#include "platform/keychain.h"

#include <atomic>

#include "platform/process.h"

namespace keychain {
namespace {

Keychain& secret_service() {
  static std::unique_ptr<Keychain> ss = make_secret_service();
  return *ss;
}

// Reads through `security` whenever PATH holds one at the time of the read,
// so that a tool installed (or a stand-in put on PATH) later is used.
class SystemKeychain : public Keychain {
 public:
  std::expected<std::string, std::string> read_password(const std::string& service) override {
    return read_store()->read_password(service);
  }
  std::optional<std::string> read_account(const std::string& service) override {
    return read_store()->read_account(service);
  }
  std::optional<std::string> stamp(const std::string& service) override { return read_store()->stamp(service); }
  std::expected<void, std::string> write_password(const std::string& service, const std::string& account,
                                                  const std::string& secret) override {
    return secret_service().write_password(service, account, secret);
  }
  std::expected<void, std::string> delete_password(const std::string& service, const std::string& account) override {
    return secret_service().delete_password(service, account);
  }
};

std::atomic<Keychain*> installed{nullptr};

}  // namespace

Keychain& current() {
  if (Keychain* k = installed.load()) return *k;
  static SystemKeychain system;
  return system;
}

void install(Keychain* k) { installed.store(k); }

std::shared_ptr<Keychain> read_store() {
  // The double and the Secret Service live as long as the process; the
  // pointers handed out do not own them.
  if (Keychain* k = installed.load()) return std::shared_ptr<Keychain>(k, [](Keychain*) {});
  if (auto tool = proc::find_in_path("security")) return make_security_tool(*tool);
  return std::shared_ptr<Keychain>(&secret_service(), [](Keychain*) {});
}

}  // namespace keychain
