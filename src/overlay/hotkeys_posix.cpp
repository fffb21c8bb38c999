// The headless PC's hotkeys: registrations in a table, presses delivered by call. Its keyboard
// is a US layout, on which Ctrl+Alt with a key types nothing.
#include <algorithm>
#include <mutex>

#include "overlay/hotkey_table.h"
#include "overlay/hotkeys.h"
#include "overlay/overlay_shared.h"

namespace tw {

namespace {

constexpr std::uint32_t MOD_NOREPEAT_BIT = 0x4000;

std::mutex g_hotkeys_lock;
std::vector<HotkeyHolder> g_hotkeys;

Overlay* holder_of(Overlay& overlay) {
    return overlay.has_window() ? &overlay : nullptr;
}

bool same_combination(const HotkeyHolder& h, std::uint32_t mods, std::uint32_t vk) {
    return (h.mods & ~MOD_NOREPEAT_BIT) == (mods & ~MOD_NOREPEAT_BIT) && h.vk == vk;
}

}  // namespace

bool types_character(std::uint32_t, void*) {
    return false;
}

bool ctrl_alt_types_character(char) {
    return false;
}

// As the system does: a key held by anyone, or an id this holder already uses, is refused.
bool system_register_hotkey(Overlay& overlay, int id, std::uint32_t mods, std::uint32_t vk) {
    Overlay* holder = holder_of(overlay);
    std::lock_guard<std::mutex> lock(g_hotkeys_lock);
    for (const HotkeyHolder& h : g_hotkeys)
        if (same_combination(h, mods, vk) || (h.overlay == holder && h.id == id)) return false;
    g_hotkeys.push_back({holder, id, mods, vk});
    return true;
}

void system_unregister_hotkey(Overlay& overlay, int id) {
    Overlay* holder = holder_of(overlay);
    std::lock_guard<std::mutex> lock(g_hotkeys_lock);
    std::erase_if(g_hotkeys,
                  [&](const HotkeyHolder& h) { return h.overlay == holder && h.id == id; });
}

std::vector<HotkeyHolder> registered_hotkeys() {
    std::lock_guard<std::mutex> lock(g_hotkeys_lock);
    return g_hotkeys;
}

bool press_hotkey(std::uint32_t mods, std::uint32_t vk) {
    HotkeyHolder found;
    {
        std::lock_guard<std::mutex> lock(g_hotkeys_lock);
        auto it = std::find_if(g_hotkeys.begin(), g_hotkeys.end(), [&](const HotkeyHolder& h) {
            return same_combination(h, mods, vk);
        });
        if (it == g_hotkeys.end() || !it->overlay) return false;
        found = *it;
    }
    deliver_hotkey(*found.overlay, found.id);
    return true;
}

}  // namespace tw
