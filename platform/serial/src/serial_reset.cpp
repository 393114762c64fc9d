/*
 * Drives the modem control lines of a Port through fixed sequences that restart an attached chip,
 * either into its bootloader or into a normal start. Every wait goes through the caller's Sleep,
 * so tests can record the waits instead of blocking. Each sequence checks only its first line
 * call: if that fails, it stops before touching anything else, and failures of later calls are
 * ignored.
 */
#include "platform/serial_reset.h"

#include <thread>

namespace serial::reset {

// Blocks the calling thread for the whole duration.
void real_sleep(milliseconds d) { std::this_thread::sleep_for(d); }

// Each step sets both lines with one set_lines call, so DTR and RTS change together instead of
// passing through a mixed state.
bool bootloader_bridge_tight(Port& p, milliseconds boot_delay, const Sleep& sleep) {
  if (!p.set_lines(false, false)) return false;
  (void)p.set_lines(true, true);
  (void)p.set_lines(false, true);  // enable low: held in reset
  sleep(kResetHold);
  (void)p.set_lines(true, false);  // enable high with the boot pin low
  sleep(boot_delay);
  (void)p.set_lines(false, false);
  (void)p.set_dtr(false);
  return true;
}

bool bootloader_bridge_classic(Port& p, milliseconds boot_delay, const Sleep& sleep) {
  if (!p.set_dtr(false)) return false;
  (void)p.set_rts(true);
  (void)p.set_dtr(false);
  sleep(kResetHold);
  (void)p.set_dtr(true);
  (void)p.set_rts(false);
  (void)p.set_dtr(true);
  sleep(boot_delay);
  (void)p.set_dtr(false);
  return true;
}

bool bootloader_usb_serial_jtag(Port& p, const Sleep& sleep) {
  if (!p.set_rts(false)) return false;
  (void)p.set_dtr(false);
  sleep(kResetHold);
  (void)p.set_dtr(true);
  (void)p.set_rts(false);
  sleep(kResetHold);
  (void)p.set_rts(true);
  (void)p.set_dtr(false);
  (void)p.set_rts(true);
  sleep(kResetHold);
  (void)p.set_dtr(false);
  (void)p.set_rts(false);
  return true;
}

// Unlike the bootloader sequences, the error text of the first call is passed back to the caller,
// not just false.
std::expected<void, std::string> hard_reset(Port& p, const Sleep& sleep) {
  if (auto on = p.set_rts(true); !on) return std::unexpected(on.error());
  sleep(kHardResetHold);
  (void)p.set_rts(false);
  return {};
}

}  // namespace serial::reset
