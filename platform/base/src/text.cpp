/*
 * Whitespace trimming that understands UTF-8, plus two ASCII-only helpers; trim_view decodes each
 * code point with utf8::decode and tests it with is_space, and trim copies that view.
 */
#include "platform/text.h"

#include <cstdint>

#include "platform/utf8.h"

namespace text {

bool is_space(char32_t cp) {
  // 0x09 through 0x0D are tab, line feed, vertical tab, form feed and carriage return.
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D)) return true;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_view(std::string_view s) {
  // An ill-formed subpart decodes as U+FFFD, which is not space.
  std::size_t begin = 0;
  std::uint32_t cp;
  while (begin < s.size()) {
    std::size_t n = utf8::decode(s, begin, cp);
    if (!is_space(cp)) break;
    begin += n;
  }
  // Starting last at begin gives an empty result for all-space text; last advances only past
  // non-space code points, so trailing spaces drop.
  std::size_t last = begin;
  for (std::size_t i = begin; i < s.size();) {
    i += utf8::decode(s, i, cp);
    if (!is_space(cp)) last = i;
  }
  return s.substr(begin, last - begin);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

}  // namespace text
