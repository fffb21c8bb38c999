#pragma once
// The headless PC's hotkeys: a process-wide table of who holds which key, and presses delivered
// by call, as the system delivers them to a window.

#include <cstdint>
#include <vector>

namespace tw {

class Overlay;

struct HotkeyHolder {
    Overlay* overlay = nullptr;  // none for a hotkey of the thread
    int id = 0;
    std::uint32_t mods = 0;  // as registered, with the no-repeat bit
    std::uint32_t vk = 0;
};

// Every hotkey registered now, oldest first.
std::vector<HotkeyHolder> registered_hotkeys();
// A press of the key with these modifiers (the no-repeat bit is ignored): calls on_hotkey with
// the id of the overlay that holds it. False when no overlay holds it.
bool press_hotkey(std::uint32_t mods, std::uint32_t vk);

}  // namespace tw
