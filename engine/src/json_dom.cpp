/*
 * Converts strict-reader values into nlohmann DOMs kind by kind, recursing through arrays and
 * objects. parse chains the strict reader with this conversion, so the reader's errors pass
 * through unchanged.
 */
#include "json_dom.h"

namespace json_dom {

// Recursion is bounded by the reader's depth limit.
nlohmann::json to_dom(const json_strict::Value& v) {
  using K = json_strict::Value::Kind;
  switch (v.kind) {
    case K::Null: return nullptr;
    case K::Bool: return v.boolean;
    case K::Integer: return v.integer;
    case K::Unsigned: return v.unsigned_integer;
    case K::Float: return v.floating;
    case K::String: return v.string;
    case K::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v.items) out.push_back(to_dom(item));
      return out;
    }
    case K::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& m : v.members) out[m.key] = to_dom(m.value);
      return out;
    }
  }
  // This is reached only for a kind outside the listed enumerators, and gives null.
  return nullptr;
}

json_strict::Result<nlohmann::json> parse(std::string_view text) {
  auto v = json_strict::parse(text);
  if (!v) return std::unexpected(v.error());
  return to_dom(*v);
}

}  // namespace json_dom
