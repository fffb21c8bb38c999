#include "common/json_util.h"

namespace tw {

namespace {

bool nested_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

const json NULL_JSON;

}  // namespace

json parse_json(std::string_view text) {
    if (nested_too_deep(text)) return json(json::value_t::discarded);
    return json::parse(text.begin(), text.end(), nullptr, false);
}

std::string parse_error_text(std::string_view text) {
    if (nested_too_deep(text)) return "nested too deeply";
    try {
        json ignored = json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

const json& field(const json& value, const char* key) {
    if (!value.is_object()) return NULL_JSON;
    auto it = value.find(key);
    return it == value.end() ? NULL_JSON : *it;
}

std::string jstr(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "None";
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump_compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace tw
