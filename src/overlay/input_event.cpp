#include "overlay/input_event.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tw {

std::string ev_kind(const json& event) {
    const json& v = ev_field(event, "kind");
    return v.is_string() ? v.get<std::string>() : std::string();
}

bool ev_flag(const json& event, const char* key) {
    const json& v = ev_field(event, key);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_object() || v.is_array()) return !v.empty();
    return false;
}

std::int64_t ev_int(const json& event, const char* key) {
    const json& v = ev_field(event, key);
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        return std::fabs(d) <= 9e18 ? static_cast<std::int64_t>(d) : 0;
    }
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        errno = 0;
        char* end = nullptr;
        long long n = std::strtoll(s.c_str(), &end, 10);
        if (end == s.c_str() || errno == ERANGE) return 0;
        return n;
    }
    return 0;
}

double ev_number(const json& event, const char* key) {
    const json& v = ev_field(event, key);
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    return 0.0;
}

HeldId held_id(const json& event) {
    HeldId id;
    id.is_key = ev_kind(event) == "key";
    if (id.is_key) {
        id.code = ev_int(event, "vk") & 0xFF;
        id.scan = ev_int(event, "scan") & 0xFF;
        id.ext = ev_flag(event, "ext");
    } else {
        id.code = ev_int(event, "xbutton");
        id.button = ev_field(event, "button").dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return id;
}

void held_set(HeldList& list, const HeldId& id, const json& event) {
    for (auto& entry : list) {
        if (entry.first == id) {
            entry.second = event;
            return;
        }
    }
    list.emplace_back(id, event);
}

void held_pop(HeldList& list, const HeldId& id) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->first == id) {
            list.erase(it);
            return;
        }
    }
}

json released(const json& event) {
    json out = event;
    if (ev_kind(event) == "key")
        out["up"] = true;
    else
        out["down"] = false;
    return out;
}

}  // namespace tw
