// Which hotkeys are registered, what is said when one can't be had, and the menu key's upkeep.
#include "overlay/hotkeys.h"

#include "common/log.h"
#include "common/text.h"
#include "overlay/overlay_shared.h"

namespace tw {

namespace {

// Held keys don't repeat their hotkey.
constexpr std::uint32_t MOD_NOREPEAT_BIT = 0x4000;

struct FixedKey {
    int id;
    char letter;
};
constexpr FixedKey FIXED_KEYS[] = {
    {HOTKEY_ID_B, 'B'}, {HOTKEY_ID_S, 'S'}, {HOTKEY_ID_H, 'H'}, {HOTKEY_ID_Q, 'Q'}};

}  // namespace

void register_hotkeys(Overlay& overlay, const std::optional<Key>& toggle_key,
                      const std::optional<Key>& capture_key, const std::optional<Key>& menu_key) {
    for (const FixedKey& k : FIXED_KEYS) {
        // On such a layout the combination is how the user types a letter (AltGr is Ctrl+Alt).
        if (ctrl_alt_types_character(k.letter)) {
            log(format("Ctrl+Alt+%c is off because it types a character on this keyboard",
                       k.letter));
            continue;
        }
        if (!system_register_hotkey(overlay, k.id, MOD_CONTROL_BIT | MOD_ALT_BIT | MOD_NOREPEAT_BIT,
                                    static_cast<std::uint32_t>(k.letter)))
            log(
                format("Warning: Ctrl+Alt+%c is already used by another program, that hotkey "
                       "won't work",
                       k.letter));
    }
    struct Chosen {
        int id;
        const std::optional<Key>& key;
        const char* advice;
    } chosen[] = {
        {HOTKEY_ID_TOGGLE, toggle_key, "use Ctrl+Alt+H to toggle instead"},
        {HOTKEY_ID_CAPTURE, capture_key, "pick another key in Settings"},
    };
    for (const Chosen& c : chosen) {
        if (!c.key) continue;
        if (!system_register_hotkey(overlay, c.id, c.key->mods | MOD_NOREPEAT_BIT, c.key->vk))
            log("Warning: the " + c.key->name + " key is already used by another program, " +
                c.advice);
    }
    shared_part(overlay).menu_wanted = menu_key;
}

void unregister_hotkeys(Overlay& overlay) {
    for (int id = HOTKEY_ID_B; id <= HOTKEY_ID_MENU; ++id)
        system_unregister_hotkey(overlay, id);
    OverlayShared& s = shared_part(overlay);
    s.menu_wanted.reset();
    s.menu_registered.reset();
}

void upkeep_menu_key(Overlay& overlay) {
    OverlayShared& s = shared_part(overlay);
    std::optional<Key> wanted = overlay.is_base ? s.menu_wanted : std::nullopt;
    if (wanted == s.menu_registered) return;
    system_unregister_hotkey(overlay, HOTKEY_ID_MENU);
    if (wanted && !system_register_hotkey(overlay, HOTKEY_ID_MENU, wanted->mods | MOD_NOREPEAT_BIT,
                                          wanted->vk))
        log("Warning: the " + wanted->name +
            " key is already used by another program, pick another menu key in Settings");
    // A refused key is not retried until the wanted key or the role changes.
    s.menu_registered = wanted;
}

}  // namespace tw
