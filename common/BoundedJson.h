#pragma once
// JSON from files and answers that the apps do not control: parsed only when
// it nests no deeper than a bound, and never with an exception or an error
// text that could quote the input.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

/// Deepest nesting of objects and arrays the apps accept.
inline constexpr int kMaxJsonDepth = 64;

/// The parsed value, or nothing for invalid JSON (invalid UTF-8 included),
/// nesting deeper than `maxDepth`, or any byte after the value but white
/// space (a NUL byte included).
std::optional<nlohmann::json> parseBoundedJson(std::string_view text, int maxDepth = kMaxJsonDepth);

/// Whether the brackets of `text` (outside strings) nest no deeper than `maxDepth`.
bool jsonDepthWithin(std::string_view text, int maxDepth);
