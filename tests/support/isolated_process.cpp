// Linked into every test program: before main runs, this process gets a
// session of its own (testsupport::TestHome), so that code under test running
// in the test itself, and every program the test starts, never meets the
// home, keyring, buses or display of whoever runs the suite. A test that
// needs its own home or a private bus sets it on top, through a TestHome of
// its own.

#include "testsupport/test_home.h"

namespace {

const bool isolated = [] {
  static testsupport::TestHome process_home;
  process_home.apply();
  return true;
}();

}  // namespace
