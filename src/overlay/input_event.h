#pragma once
// Control-mode input events: the reading rules every reader follows, and the list of held keys and
// buttons that makes sure each press gets its release.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/json_util.h"

namespace tw {

using json = nlohmann::json;

// A field of an object, or null when the value is not an object or lacks it.
inline const json& ev_field(const json& event, const char* key) {
    return field(event, key);
}
// "kind" as text; empty when it is not a string.
std::string ev_kind(const json& event);
// True for a true boolean, a non-zero number, a non-empty string, object or array.
bool ev_flag(const json& event, const char* key);
// Booleans as 0/1, integers as themselves, floats truncated (0 beyond 9e18), strings by their
// leading base-10 digits, anything else 0.
std::int64_t ev_int(const json& event, const char* key);
// A number as a double (booleans 0/1); anything else 0.
double ev_number(const json& event, const char* key);

struct HeldId {
    bool is_key = false;
    std::int64_t code = 0;
    std::int64_t scan = 0;
    bool ext = false;
    std::string button;
    bool operator==(const HeldId&) const = default;
};

using HeldList = std::vector<std::pair<HeldId, json>>;

HeldId held_id(const json& event);
void held_set(HeldList& list, const HeldId& id, const json& event);
void held_pop(HeldList& list, const HeldId& id);
// The release of a press: a key with "up" true, a button with "down" false.
json released(const json& event);

}  // namespace tw
