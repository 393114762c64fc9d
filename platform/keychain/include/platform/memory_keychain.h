#pragma once
// An in-memory keychain for unit tests: items keyed by service and account,
// with failures that a test can switch on.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.h"

namespace keychain {

class MemoryKeychain : public Keychain {
 public:
  std::expected<std::string, std::string> read_password(const std::string& service) override;
  std::optional<std::string> read_account(const std::string& service) override;
  /// The item's version: it changes with every write or put.
  std::optional<std::string> stamp(const std::string& service) override;
  std::expected<void, std::string> write_password(const std::string& service, const std::string& account,
                                                  const std::string& secret) override;
  std::expected<void, std::string> delete_password(const std::string& service, const std::string& account) override;

  /// Adds an item directly. An item without account has an account that the
  /// store cannot name (read_account gives nothing).
  void put(const std::string& service, const std::optional<std::string>& account, const std::string& secret);
  /// The stored secret of (service, account), if any.
  std::optional<std::string> get(const std::string& service, const std::string& account) const;
  /// When set, every read fails with this text.
  std::optional<std::string> read_error;
  /// When set, every write fails with this text.
  std::optional<std::string> write_error;
  int writes() const;
  /// Secrets handed over (or refused as too large) by read_password.
  int reads() const;

 private:
  struct Item {
    std::optional<std::string> account;
    std::string secret;
    int version = 0;
  };
  mutable std::mutex mu_;
  std::multimap<std::string, Item> items_;
  int writes_ = 0;
  int reads_ = 0;
};

}  // namespace keychain
