#pragma once
// JSON helpers for text that comes from the network.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw {

using json = nlohmann::json;

inline constexpr int MAX_JSON_DEPTH = 32;

// Parses without exceptions. Text nested deeper than MAX_JSON_DEPTH is refused like text that is
// not JSON: writing such a value out again would recurse that deep. A refused or broken text
// gives a discarded value.
json parse_json(std::string_view text);

// Why `text` does not parse, in the parser's words.
std::string parse_error_text(std::string_view text);

// A member's value, or null when `value` is not an object or has no such member.
const json& field(const json& value, const char* key);

// Text for the log: a string's own text, "None" for null, any other value compactly
// (invalid UTF-8 replaced).
std::string jstr(const json& value);

// Compact serialisation that throws on invalid UTF-8.
std::string dump_compact(const json& value);

}  // namespace tw
