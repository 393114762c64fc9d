// The unit's telemetry as it arrives: bytes made text (ill-formed UTF-8
// replaced), the typed reading, the uptime the frozen-link watch reads.
// A reading written back as JSON reads the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "link/ble.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string text = ble::lossy_utf8(std::span(data, size));
  FUZZ_CHECK(utf8::is_valid(text));
  if (utf8::is_valid(raw)) FUZZ_CHECK(text == raw);
  (void)ble::uptime_of(text);

  for (std::string_view t : {raw, std::string_view(text)}) {
    auto wire = ble::TelemetryWire::parse(t);
    if (!wire) continue;
    nlohmann::json j = {{"batt", wire->batt}, {"usb", wire->usb}, {"chg", wire->chg}, {"ver", wire->ver}};
    auto again = ble::TelemetryWire::parse(j.dump());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->batt == wire->batt && again->usb == wire->usb && again->chg == wire->chg &&
               again->ver == wire->ver);
  }
  return 0;
}
