#include "platform/keychain.h"

#include <atomic>

#include "platform/process.h"

namespace keychain {
namespace {

// Reads through `security` whenever PATH holds one at the time of the read,
// so that a tool installed (or a stand-in put on PATH) later is used.
class SystemKeychain : public Keychain {
 public:
  std::expected<std::string, std::string> read_password(const std::string& service) override {
    if (auto tool = proc::find_in_path("security")) return make_security_tool(*tool)->read_password(service);
    return secret_service().read_password(service);
  }
  std::optional<std::string> read_account(const std::string& service) override {
    if (auto tool = proc::find_in_path("security")) return make_security_tool(*tool)->read_account(service);
    return secret_service().read_account(service);
  }
  std::expected<void, std::string> write_password(const std::string& service, const std::string& account,
                                                  const std::string& secret) override {
    return secret_service().write_password(service, account, secret);
  }
  std::expected<void, std::string> delete_password(const std::string& service, const std::string& account) override {
    return secret_service().delete_password(service, account);
  }

 private:
  Keychain& secret_service() {
    static std::unique_ptr<Keychain> ss = make_secret_service();
    return *ss;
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

}  // namespace keychain
