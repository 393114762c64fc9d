#include "platform/text.h"

#include <cstdint>

namespace text {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there
// do not start one (overlong forms, surrogates and values past U+10FFFF
// count as invalid).
size_t sequence_length(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { *cp = c; return 1; }
  size_t len;
  uint32_t v, min;
  if ((c & 0xE0) == 0xC0) { len = 2; v = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; v = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; v = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

bool is_space(uint32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D)) return true;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  uint32_t cp;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = sequence_length(bytes, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  uint32_t cp;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = sequence_length(bytes, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string trim(std::string_view s) {
  // Walks code points; invalid bytes count as non-space.
  size_t begin = 0, end = s.size();
  uint32_t cp;
  while (begin < end) {
    size_t n = sequence_length(s, begin, &cp);
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  // Find the end: scan forward, remembering the end of the last non-space.
  size_t last = begin;
  for (size_t i = begin; i < end;) {
    size_t n = sequence_length(s, i, &cp);
    if (n == 0) n = 1, cp = 0xFFFD;
    i += n;
    if (!is_space(cp)) last = i;
  }
  return std::string(s.substr(begin, last - begin));
}

}  // namespace text
