// Hotkeys through RegisterHotKey on the overlay's window, and the layout check for Ctrl+Alt.
#include <windows.h>

#include "overlay/hotkeys.h"
#include "overlay/overlay_shared.h"

namespace tw {

bool types_character(std::uint32_t vk, void* layout) {
    HKL hkl = static_cast<HKL>(layout);
    BYTE state[256] = {};
    state[VK_CONTROL] = state[VK_MENU] = state[VK_LCONTROL] = state[VK_RMENU] = 0x80;
    WCHAR out[7] = {};
    // Flag 4 leaves the keyboard state alone, so a dead key isn't left pending.
    int n = ToUnicodeEx(vk, MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, hkl), state, out, 7, 4, hkl);
    if (n < 0) return true;
    if (n == 0) return false;
    return out[0] >= 32 && out[0] != 127;
}

bool ctrl_alt_types_character(char letter) {
    return types_character(static_cast<unsigned char>(letter), GetKeyboardLayout(0));
}

bool system_register_hotkey(Overlay& overlay, int id, std::uint32_t mods, std::uint32_t vk) {
    return RegisterHotKey(static_cast<HWND>(overlay.hwnd()), id, mods, vk) != 0;
}

void system_unregister_hotkey(Overlay& overlay, int id) {
    UnregisterHotKey(static_cast<HWND>(overlay.hwnd()), id);
}

}  // namespace tw
