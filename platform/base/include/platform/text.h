#pragma once
// Trimming, ASCII case folding and the visible-ASCII test of texts that come
// from outside (files, tools, peers): one rule for the engine and every layer.

#include <string>
#include <string_view>

namespace text {

/// True for the white space trim() removes: ASCII white space (space, tab,
/// line feed, vertical tab, form feed, carriage return) and the Unicode
/// spaces U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
/// U+205F, U+3000.
bool is_space(char32_t cp);

/// `s` without white space at either end. Bytes that are not UTF-8 count as
/// text, never as space, and are kept as they are.
std::string_view trim_view(std::string_view s);
/// trim_view() as a string of its own.
std::string trim(std::string_view s);

/// `s` with the ASCII letters A-Z in lower case; every other byte as it is
/// (addresses, identifiers and MAC texts compare this way).
std::string ascii_lower(std::string_view s);

/// Whether `s` is visible ASCII only (0x21 to 0x7E): no control character,
/// blank or byte of a multi-byte character. A token goes into a header or a
/// saved credential only when it is.
bool is_visible_ascii(std::string_view s);

}  // namespace text
