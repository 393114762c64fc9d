/*
 * Builds and parses the loader's wire framing: requests get their checksum and are wrapped by
 * slip_encode, and take_frame cuts replies out of the read buffer one at a time, consuming each
 * frame it returns so that repeated calls walk through the buffer.
 */
#include "platform/esp_protocol.h"

#include <algorithm>

namespace esp::proto {

uint32_t checksum(std::span<const uint8_t> data) {
  uint32_t c = kChecksumSeed;
  for (uint8_t b : data) c ^= b;
  return c;
}

std::vector<uint8_t> slip_encode(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  // Room for one escape per 64 bytes plus both delimiters; more escapes just grow the vector.
  out.reserve(payload.size() + payload.size() / 64 + 2);
  out.push_back(0xC0);
  for (uint8_t b : payload) {
    if (b == 0xC0) {
      out.push_back(0xDB);
      out.push_back(0xDC);
    } else if (b == 0xDB) {
      out.push_back(0xDB);
      out.push_back(0xDD);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0xC0);
  return out;
}

bool take_frame(std::vector<uint8_t>& buf, std::vector<uint8_t>& frame, bool& broken) {
  for (;;) {
    auto open = std::find(buf.begin(), buf.end(), uint8_t{0xC0});
    if (open == buf.end()) {
      buf.clear();  // nothing but text outside a frame
      return false;
    }
    auto close = std::find(open + 1, buf.end(), uint8_t{0xC0});
    if (close == buf.end()) {
      buf.erase(buf.begin(), open);
      return false;
    }
    // The second delimiter is kept: in C0 C0 01 C0 it opens the frame holding 01.
    if (close == open + 1) {  // empty frame: the second delimiter may open the next one
      buf.erase(buf.begin(), close);
      continue;
    }
    frame.clear();
    broken = false;
    for (auto it = open + 1; it != close; ++it) {
      if (*it != 0xDB) {
        frame.push_back(*it);
        continue;
      }
      // A 0xDB just before the closing delimiter has nothing to escape.
      if (++it == close) {
        broken = true;
        break;
      }
      if (*it == 0xDC) frame.push_back(0xC0);
      else if (*it == 0xDD) frame.push_back(0xDB);
      else broken = true;
    }
    // A broken frame is consumed too, so the next call starts after it.
    buf.erase(buf.begin(), close + 1);
    return true;
  }
}

}  // namespace esp::proto
