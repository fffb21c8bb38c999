#pragma once
// What both overlay back ends share: control-mode input (the callback and the held list), the
// visibility rule, hotkey delivery and the menu key's state. Each back end's Impl holds one
// OverlayShared and provides the few window steps declared below.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/args.h"
#include "overlay/input_event.h"
#include "overlay/overlay.h"

namespace tw {

using InputCallback = std::function<void(const json&)>;

struct OverlayShared {
    // The engine registers and clears the callback from its threads; events are forwarded on the
    // window thread.
    std::mutex input_lock;
    std::shared_ptr<InputCallback> on_input;
    const void* on_input_owner = nullptr;
    HeldList held;  // window thread only

    // The menu key the settings ask for, and what the upkeep last registered (window thread).
    std::optional<Key> menu_wanted;
    std::optional<Key> menu_registered;

    // Calls the callback outside the lock, holding its own reference, so that a concurrent
    // clear_on_input cannot free a callback that is running.
    void forward(const json& event);
};

// The BGRA picture a back end took last. A draw that names only the changed parts of a picture
// is taken in part only when it is that same picture (same memory, pitch and size) again:
// another receiver's picture, or one whose last draw the back end let pass, is copied whole.
struct BgraSource {
    const std::uint8_t* pixels = nullptr;
    int pitch = 0, width = 0, height = 0;

    // `changed` when the draw may be taken in part, else null: the whole picture.
    const std::vector<Rect>* parts(const std::uint8_t* p, int pi, int w, int h,
                                   const std::vector<Rect>* changed) const {
        const bool same = p == pixels && pi == pitch && w == width && h == height;
        return same && changed && !changed->empty() ? changed : nullptr;
    }
    void took(const std::uint8_t* p, int pi, int w, int h) { *this = {p, pi, w, h}; }
    void forget() { *this = {}; }
};

// Provided by each back end.
OverlayShared& shared_part(Overlay& overlay);
// Control mode's window steps: taking the mouse and keyboard once the flags are set, giving them
// up once they are cleared, and handing the focus back after the releases went out.
void take_input(Overlay& overlay);
void give_up_input(Overlay& overlay);
void hand_back_focus(Overlay& overlay);
// From any thread, once keep_interactive is cleared: frees the cursor and has the window's thread
// switch control mode off soon.
void let_go_soon(Overlay& overlay);
// Registers a system-wide hotkey for the overlay's window (for the thread without a window);
// false when the key is already taken.
bool system_register_hotkey(Overlay& overlay, int id, std::uint32_t mods, std::uint32_t vk);
void system_unregister_hotkey(Overlay& overlay, int id);

// Shared steps of housekeeping. The visibility rule: shown while streaming and not hidden;
// control mode ends when the overlay may not show or control may not stay on. Returns show.
bool upkeep_visibility(Overlay& overlay);
// Keeps the menu key registered exactly while this PC is the main screen.
void upkeep_menu_key(Overlay& overlay);
// A hotkey press: calls on_hotkey, logging what it throws.
void deliver_hotkey(Overlay& overlay, int id);

}  // namespace tw
