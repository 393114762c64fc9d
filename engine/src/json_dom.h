#pragma once
// JSON documents as nlohmann DOMs, read through the strict reader so that
// nesting is bounded, invalid UTF-8 is refused and error texts never quote
// the input (nlohmann's own parse errors show the text they last read).

#include <string_view>

#include <nlohmann/json.hpp>

#include "json_strict.h"

namespace json_dom {

/// The DOM of a strictly parsed value. A key given twice keeps its last
/// value, as a DOM does.
nlohmann::json to_dom(const json_strict::Value& v);

/// Parses `text` into a DOM.
json_strict::Result<nlohmann::json> parse(std::string_view text);

}  // namespace json_dom
