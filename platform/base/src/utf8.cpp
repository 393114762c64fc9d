/*
 * Validates, decodes, repairs and truncates UTF-8. sequence_length reports, at each offset, either
 * a well-formed sequence's length or the size of an ill-formed subpart. decode, is_valid and lossy
 * step through text with it, so each maximal ill-formed subpart becomes one U+FFFD.
 */
#include "platform/utf8.h"

namespace utf8 {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when the bytes
// there are not one; `bad` receives how many bytes form the ill-formed
// subpart (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t n;
  // lo and hi bound only the second byte: E0 excludes overlong forms, ED excludes surrogates, F0
  // excludes overlongs and F4 stops at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else return 0;
  for (std::size_t k = 1; k < n; ++k) {
    // A sequence cut off by the end of text counts its k present bytes as one subpart; E2 82 at
    // the end gives bad = 2.
    if (i + k >= s.size()) { bad = k; return 0; }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) { bad = k; return 0; }
  }
  return n;
}

}  // namespace

std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  std::size_t bad;
  std::size_t n = sequence_length(s, i, bad);
  if (n == 0) {
    cp = 0xFFFD;
    return bad;
  }
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  static constexpr std::uint32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  cp = b(0) & kLeadMask[n];
  // E2 82 AC: the lead gives 0x02, then (0x02<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC.
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3F);
  return n;
}

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad;
    std::size_t n = sequence_length(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad;
    std::size_t n = sequence_length(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string truncate(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::size_t end = max_bytes;
  // Step back over continuation bytes so the cut falls before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

}  // namespace utf8
