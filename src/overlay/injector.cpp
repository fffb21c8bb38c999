#include "overlay/injector.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "common/keyboard.h"
#include "common/log.h"
#include "common/text.h"

namespace tw {

namespace {

std::mutex g_injected_lock;
// Each entry keeps only the fields its release replays (replayed_fields), never the main PC's
// whole event, which may carry anything at any size.
HeldList g_injected_down;
std::optional<json> g_injected_menu;
bool g_full_logged = false;

// A coordinate fraction mapped onto 0..65535.
std::int32_t absolute(const json& event, const char* key) {
    double v = ev_number(event, key);
    if (!std::isfinite(v) || v < 0) v = 0;
    if (v > 1) v = 1;
    return static_cast<std::int32_t>(std::lround(v * 65535.0));
}

InputRecord mouse_record(const json& event, std::uint32_t flags, std::uint32_t data) {
    InputRecord r;
    r.type = InputRecord::mouse;
    r.dx = absolute(event, "x");
    r.dy = absolute(event, "y");
    r.mouse_data = data;
    r.flags = flags | MOUSE_MOVE | MOUSE_ABSOLUTE;
    return r;
}

InputRecord key_record(std::uint32_t vk, std::uint32_t scan, std::uint32_t flags) {
    InputRecord r;
    r.type = InputRecord::keyboard;
    r.vk = static_cast<std::uint16_t>(vk);
    r.scan = static_cast<std::uint16_t>(scan);
    r.flags = flags;
    return r;
}

// Only presses of real buttons and keys are remembered: anything else could never be released
// meaningfully.
bool worth_holding(const json& event) {
    if (ev_kind(event) == "key") {
        // The key that goes down is the low byte of "vk", as the record is built.
        std::int64_t vk = ev_int(event, "vk") & 0xFF;
        return vk >= 1 && vk <= 254;
    }
    const json& b = ev_field(event, "button");
    if (!b.is_string()) return false;
    const std::string& name = b.get_ref<const std::string&>();
    if (name == "left" || name == "right" || name == "middle") return true;
    std::int64_t x = ev_int(event, "xbutton");
    return name == "x" && (x == 1 || x == 2);
}

// What a release of a held key or button replays, read as input_records reads it.
json replayed_fields(const json& event) {
    if (ev_kind(event) == "key")
        return {{"kind", "key"},
                {"vk", ev_int(event, "vk") & 0xFF},
                {"scan", ev_int(event, "scan") & 0xFF},
                {"ext", ev_flag(event, "ext")}};
    // A name the records don't know replays nothing, so it is not kept either.
    const json& b = ev_field(event, "button");
    const bool known = b.is_string() && (b == "left" || b == "right" || b == "middle" || b == "x");
    return {{"kind", "button"},
            {"button", known ? b : json()},
            {"xbutton", ev_int(event, "xbutton")},
            {"x", ev_number(event, "x")},
            {"y", ev_number(event, "y")}};
}

// Remembers a replayed press (with g_injected_lock held); false when the list is full and the
// press is a new one.
bool hold(const HeldId& id, const json& event) {
    bool known = std::any_of(g_injected_down.begin(), g_injected_down.end(),
                             [&](const auto& entry) { return entry.first == id; });
    if (!known && g_injected_down.size() >= MAX_HELD_INPUTS) return false;
    held_set(g_injected_down, id, replayed_fields(event));
    return true;
}

}  // namespace

std::vector<InputRecord> input_records(const json& event) {
    std::string kind = ev_kind(event);
    std::vector<InputRecord> out;
    if (kind == "move") {
        out.push_back(mouse_record(event, 0, 0));
    } else if (kind == "button") {
        const json& b = ev_field(event, "button");
        if (!b.is_string()) return out;
        const std::string& name = b.get_ref<const std::string&>();
        bool down = ev_flag(event, "down");
        std::uint32_t data = 0, flag = 0;
        if (name == "left") {
            flag = down ? MOUSE_LEFTDOWN : MOUSE_LEFTUP;
        } else if (name == "right") {
            flag = down ? MOUSE_RIGHTDOWN : MOUSE_RIGHTUP;
        } else if (name == "middle") {
            flag = down ? MOUSE_MIDDLEDOWN : MOUSE_MIDDLEUP;
        } else if (name == "x") {
            flag = down ? MOUSE_XDOWN : MOUSE_XUP;
            data = static_cast<std::uint32_t>(ev_int(event, "xbutton"));
        } else {
            return out;
        }
        out.push_back(mouse_record(event, flag, data));
    } else if (kind == "wheel" || kind == "hwheel") {
        out.push_back(mouse_record(event, kind == "wheel" ? MOUSE_WHEEL : MOUSE_HWHEEL,
                                   static_cast<std::uint32_t>(ev_int(event, "delta"))));
    } else if (kind == "key") {
        std::uint32_t flags =
            (ev_flag(event, "up") ? KEY_UP : 0) | (ev_flag(event, "ext") ? KEY_EXTENDED : 0);
        out.push_back(key_record(static_cast<std::uint32_t>(ev_int(event, "vk") & 0xFF),
                                 static_cast<std::uint32_t>(ev_int(event, "scan") & 0xFF), flags));
    } else if (kind == "locks") {
        const std::pair<const char*, std::uint32_t> locks[] = {{"caps", VK_CAPS_LOCK},
                                                               {"num", VK_NUM_LOCK}};
        for (const auto& [field, vk] : locks) {
            if (ev_field(event, field).is_null()) continue;
            if (ev_flag(event, field) == key_toggled(vk)) continue;
            std::uint32_t ext = vk == VK_NUM_LOCK ? KEY_EXTENDED : 0;
            std::uint32_t scan = scan_code_for_vk(vk);
            out.push_back(key_record(vk, scan, ext));
            out.push_back(key_record(vk, scan, ext | KEY_UP));
        }
    }
    return out;
}

void send_input_event(const json& event) {
    std::vector<InputRecord> records = input_records(event);
    if (!records.empty()) send_input_records(records);
}

void inject_input(const json& event) {
    try {
        std::string kind = ev_kind(event);
        bool refused = false, first_refusal = false;
        if (kind == "key" || kind == "button") {
            std::lock_guard<std::mutex> lock(g_injected_lock);
            bool pressed = kind == "key" ? !ev_flag(event, "up") : ev_flag(event, "down");
            HeldId id = held_id(event);
            if (pressed) {
                refused = worth_holding(event) && !hold(id, event);
                first_refusal = refused && !g_full_logged;
                g_full_logged = g_full_logged || refused;
            } else {
                held_pop(g_injected_down, id);
                if (ev_flag(event, "menu")) {
                    if (g_injected_menu)
                        g_injected_menu.reset();
                    else
                        g_injected_menu = replayed_fields(event);
                }
            }
        }
        if (first_refusal)
            log(
                format("Didn't replay a press from the main PC: %d keys and buttons are "
                       "already held down here",
                       static_cast<int>(MAX_HELD_INPUTS)));
        if (!refused) send_input_event(event);
    } catch (const std::exception& e) {
        log(std::string("Couldn't replay input from the main PC: ") + e.what());
    }
}

void release_injected() {
    HeldList held;
    {
        std::lock_guard<std::mutex> lock(g_injected_lock);
        held.swap(g_injected_down);
        g_full_logged = false;
    }
    try {
        for (const auto& entry : held)
            send_input_event(released(entry.second));
    } catch (const std::exception&) {
    }
}

void end_remote_control() {
    release_injected();
    std::optional<json> menu;
    {
        std::lock_guard<std::mutex> lock(g_injected_lock);
        if (!g_injected_menu) return;
        menu.swap(g_injected_menu);
    }
    try {
        json press = *menu, release = *menu;
        press["up"] = false;
        release["up"] = true;
        send_input_event(press);
        send_input_event(release);
    } catch (const std::exception&) {
    }
    log("Closed the menu here (the main PC is no longer controlling this PC)");
}

}  // namespace tw
