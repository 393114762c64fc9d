/*
 * Formats peripheral identifiers as hyphenated hex, checks whether a characteristic was
 * discovered, and derives a stable 16-byte identifier from an adapter address and a device address
 * using two FNV-1a hashes.
 */
#include "platform/ble_central.h"

#include <algorithm>

namespace ble_central {

std::string id_text(const PeripheralId& id) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give 8-4-4-4-12 hex groups, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[id[i] >> 4]);
    out.push_back(hex[id[i] & 0x0f]);
  }
  return out;
}

bool Peripheral::has_characteristic(const std::string& uuid) const {
  // Searches a copy of the discovered list for an exact match, so the case of the UUID must match.
  auto all = characteristics();
  return std::find(all.begin(), all.end(), uuid) != all.end();
}

namespace {

std::uint64_t fnv1a(std::uint64_t h, const std::string& text) {
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

PeripheralId derive_id(const std::string& adapter_address, const std::string& device_address) {
  // Two independent 64-bit FNV-1a hashes of "adapter/device" fill the 16
  // bytes; the version and variant bits then mark it as a custom (v8) UUID.
  const std::string key = upper(adapter_address) + "/" + upper(device_address);
  const std::uint64_t a = fnv1a(0xcbf29ce484222325ULL, key);
  const std::uint64_t b = fnv1a(0x84222325cbf29ce4ULL, "volken:" + key);
  PeripheralId id{};
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<std::uint8_t>(a >> (56 - 8 * i));
    id[8 + i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
  }
  // Byte 6's high nibble becomes 8 for version 8; byte 8's top two bits become 10 for the standard
  // variant.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x80);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

}  // namespace ble_central
