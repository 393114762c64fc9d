#pragma once
// The modem-line sequences that reset an ESP32-family chip through its serial
// port: into the ROM boot loader, and out of it (the hard reset).
//
// "On" asserts a line (pin low on the wire). On USB-UART bridge boards RTS
// drives the chip's enable pin and DTR its boot pin through two transistors,
// so that both lines on or both off leave the chip running:
//   DTR off, RTS on  -> enable low: the chip is held in reset
//   DTR on,  RTS off -> boot pin low: the chip starts its boot loader
// The chips' own USB-Serial/JTAG unit reads the two virtual lines itself.
//
// The boot-loader sequences return false when the port has no modem lines
// (a pseudo-terminal answers ENOTTY): nothing was reset.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "platform/serial.h"

namespace serial::reset {

using std::chrono::milliseconds;

inline constexpr milliseconds kResetHold{100};            // chip held in reset
inline constexpr milliseconds kBootPinDelayShort{50};     // boot pin held low after the reset
inline constexpr milliseconds kBootPinDelayLong{550};
inline constexpr milliseconds kHardResetHold{100};

/// How a sequence waits between line changes (tests record the waits).
using Sleep = std::function<void(milliseconds)>;
void real_sleep(milliseconds d);

/// USB-UART bridge, both lines set in one step: (off,off), (on,on),
/// (off,on) reset, hold, (on,off) boot pin low out of reset, `boot_delay`,
/// (off,off), then DTR off once more.
bool bootloader_bridge_tight(Port& port, milliseconds boot_delay, const Sleep& sleep = real_sleep);

/// USB-UART bridge, one line at a time: DTR off, RTS on (reset), hold, DTR
/// on, RTS off (boot pin low out of reset), `boot_delay`, DTR off. DTR is
/// written again after each RTS change, for drivers that pass a line change
/// on only with a DTR update.
bool bootloader_bridge_classic(Port& port, milliseconds boot_delay, const Sleep& sleep = real_sleep);

/// USB-Serial/JTAG unit: idle, boot pin requested, reset passing through
/// (on,on) rather than (off,off), then both released into the boot loader.
bool bootloader_usb_serial_jtag(Port& port, const Sleep& sleep = real_sleep);

/// Out of the boot loader: RTS on, hold, RTS off; the chip boots from flash.
/// The error is the port's when the RTS line cannot be set.
std::expected<void, std::string> hard_reset(Port& port, const Sleep& sleep = real_sleep);

}  // namespace serial::reset
