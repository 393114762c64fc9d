#pragma once
// The two port implementations behind serial::Port::open.

#include "platform/serial.h"

namespace serial::detail {

/// A device libserialport drives (real USB and on-board ports).
std::expected<std::unique_ptr<Port>, std::string> open_sp(const std::string& name, uint32_t baud,
                                                          std::chrono::milliseconds read_timeout);
/// A pseudo-terminal, which libserialport will not open: plain termios.
std::expected<std::unique_ptr<Port>, std::string> open_termios(const std::string& name, uint32_t baud,
                                                               std::chrono::milliseconds read_timeout);
/// True when `name` (after following links) is a pseudo-terminal slave.
bool is_pseudo_terminal(const std::string& name);

}  // namespace serial::detail
