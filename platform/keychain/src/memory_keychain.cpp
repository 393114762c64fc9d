#include "platform/memory_keychain.h"

#include <atomic>

namespace keychain {
namespace {

// Versions are unique across every double of the process, so that no stamp
// of one is taken for a stamp of another.
int next_version() {
  static std::atomic<int> last{0};
  return ++last;
}

}  // namespace

std::expected<std::string, std::string> MemoryKeychain::read_password(const std::string& service) {
  std::lock_guard lock(mu_);
  if (read_error) return std::unexpected(*read_error);
  auto it = items_.find(service);
  if (it == items_.end()) return std::unexpected("no keychain item for service " + service);
  ++reads_;
  if (it->second.secret.size() > kMaxSecret) return std::unexpected(std::string(kTooLarge));
  return it->second.secret;
}

std::optional<std::string> MemoryKeychain::stamp(const std::string& service) {
  std::lock_guard lock(mu_);
  if (read_error) return std::nullopt;
  auto it = items_.find(service);
  if (it == items_.end()) return std::nullopt;
  return "v" + std::to_string(it->second.version);
}

std::optional<std::string> MemoryKeychain::read_account(const std::string& service) {
  std::lock_guard lock(mu_);
  if (read_error) return std::nullopt;
  auto it = items_.find(service);
  if (it == items_.end()) return std::nullopt;
  return it->second.account;
}

std::expected<void, std::string> MemoryKeychain::write_password(const std::string& service, const std::string& account,
                                                                const std::string& secret) {
  std::lock_guard lock(mu_);
  if (write_error) return std::unexpected(*write_error);
  ++writes_;
  auto [b, e] = items_.equal_range(service);
  for (auto it = b; it != e; ++it) {
    if (it->second.account == account) {
      it->second.secret = secret;
      it->second.version = next_version();
      return {};
    }
  }
  items_.emplace(service, Item{account, secret, next_version()});
  return {};
}

std::expected<void, std::string> MemoryKeychain::delete_password(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  if (write_error) return std::unexpected(*write_error);
  auto [b, e] = items_.equal_range(service);
  for (auto it = b; it != e; ++it) {
    if (it->second.account == account) {
      items_.erase(it);
      break;
    }
  }
  return {};
}

void MemoryKeychain::put(const std::string& service, const std::optional<std::string>& account, const std::string& secret) {
  std::lock_guard lock(mu_);
  items_.emplace(service, Item{account, secret, next_version()});
}

std::optional<std::string> MemoryKeychain::get(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mu_);
  auto [b, e] = items_.equal_range(service);
  for (auto it = b; it != e; ++it)
    if (it->second.account == account) return it->second.secret;
  return std::nullopt;
}

int MemoryKeychain::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

int MemoryKeychain::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

}  // namespace keychain
