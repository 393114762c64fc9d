#pragma once
// testsupport::PrivateKeyring for the apps' tests, which store keychain items
// from this very process: the keyring's bus becomes the session bus of the
// home and of this process, until the keyring goes away and the bus before it
// (one that leads nowhere) is back. Its keyrings lie in the home's
// XDG_DATA_HOME.

#include <string>

#include <QtGlobal>

#include "TestHome.h"
#include "testsupport/keyring.h"

class PrivateKeyring {
 public:
  explicit PrivateKeyring(TestHome& home)
      : home_(home), previous_(home.session_bus()), keyring_(home) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(home_.session_bus()));
  }
  ~PrivateKeyring() {
    home_.use_session_bus(previous_);
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(previous_));
  }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  bool ok() const { return keyring_.ok(); }

 private:
  TestHome& home_;
  std::string previous_;
  testsupport::PrivateKeyring keyring_;
};
