#include "unit_link.h"

// This build carries no Bluetooth LE session yet: the engine runs as it does
// on a machine without an adapter (payload lines on standard output).
std::expected<std::unique_ptr<UnitLink>, std::string> open_unit_link(std::function<void()>) {
  return std::unexpected(std::string("no Bluetooth adapter found"));
}
