#pragma once
// UTF-8 helpers for texts that come from outside (files, HTTP bodies, the
// unit) and may hold any bytes.

#include <cstddef>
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

}  // namespace utf8
