#include "BoundedJson.h"

bool jsonDepthWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default: break;
    }
  }
  return true;
}

std::optional<nlohmann::json> parseBoundedJson(std::string_view text, int maxDepth) {
  // The parser takes a NUL byte for the end of the input, so "{}\0junk"
  // would pass. No valid JSON text holds a NUL (inside strings it must be
  // escaped), so any NUL refuses the whole text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!jsonDepthWithin(text, maxDepth)) return std::nullopt;
  nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}
