#pragma once
// UTF-8 for texts that come from outside (files, HTTP bodies, tools, the
// unit) and may hold any bytes. One replacement policy everywhere: each
// maximal ill-formed subpart becomes one U+FFFD, as Unicode recommends (so
// a cut three-byte character gives one U+FFFD, a stray byte one each).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utf8 {

/// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
/// nothing above U+10FFFF).
bool is_valid(std::string_view s);
/// The bytes with every ill-formed sequence replaced by U+FFFD, one
/// replacement per maximal ill-formed subpart.
std::string lossy(std::string_view s);
/// The longest prefix of at most `max_bytes` bytes that does not end inside
/// a character.
std::string truncate(std::string_view s, std::size_t max_bytes);

/// Decodes the character at s[i]: its length in bytes and, in `cp`, its code
/// point. At an ill-formed subpart the length is that of the subpart (at
/// least 1) and `cp` is U+FFFD. `i` must be inside `s`.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp);

}  // namespace utf8
