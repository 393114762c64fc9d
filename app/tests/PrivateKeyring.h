#pragma once
// testsupport::PrivateKeyring for the apps' tests, which store keychain items
// from this very process: its variables are set in this process's
// environment as well (HOME must already be set).

#include <filesystem>

#include <QtGlobal>

#include "testsupport/keyring.h"

class PrivateKeyring {
 public:
  explicit PrivateKeyring(const std::filesystem::path& root) : keyring_(root) {
    for (const auto& [name, value] : keyring_.env())
      qputenv(name.c_str(), QByteArray::fromStdString(value));
  }
  bool ok() const { return keyring_.ok(); }

 private:
  testsupport::PrivateKeyring keyring_;
};
