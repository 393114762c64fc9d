#pragma once
// Small text helpers for bytes that come from outside (files, tools, peers).

#include <string>
#include <string_view>

namespace text {

/// True when `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

/// UTF-8 text with every invalid byte sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// `s` without white space at either end (ASCII white space and the
/// Unicode spaces U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
/// U+202F, U+205F, U+3000).
std::string trim(std::string_view s);

}  // namespace text
