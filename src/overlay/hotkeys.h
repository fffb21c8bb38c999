#pragma once
// System-wide hotkeys on the overlay's window: Ctrl+Alt+B, S, H and Q (ids 1-4), the toggle key
// (5), the capture key (6) and the menu key (7), which is kept registered only while this PC is
// the main screen. A press reaches the overlay's on_hotkey with the id. All of this runs on the
// overlay's window thread.

#include <cstdint>
#include <optional>

#include "common/args.h"

namespace tw {

class Overlay;

inline constexpr int HOTKEY_ID_B = 1, HOTKEY_ID_S = 2, HOTKEY_ID_H = 3, HOTKEY_ID_Q = 4,
                     HOTKEY_ID_TOGGLE = 5, HOTKEY_ID_CAPTURE = 6, HOTKEY_ID_MENU = 7;

// Whether Ctrl+Alt with the key `vk` produces a character on the keyboard layout `layout` (an
// HKL; the headless PC has one US layout and ignores it).
bool types_character(std::uint32_t vk, void* layout);
// The same for an upper-case letter on the calling thread's layout.
bool ctrl_alt_types_character(char letter);

// Registers ids 1-6 and remembers the menu key for the upkeep; a key that can't be had is logged
// and the rest go on.
void register_hotkeys(Overlay& overlay, const std::optional<Key>& toggle_key,
                      const std::optional<Key>& capture_key, const std::optional<Key>& menu_key);
void unregister_hotkeys(Overlay& overlay);

}  // namespace tw
