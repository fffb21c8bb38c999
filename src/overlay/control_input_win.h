#pragma once
// Control mode on the overlay's window: the window takes the mouse and keyboard, turns their
// messages into input messages, and gives them back.

#include <windows.h>

#include <optional>

#include "overlay/overlay.h"

namespace tw {

// Makes the window activatable and hit-testable, brings it to the front, captures the mouse and
// confines the cursor to the screen. Returns the window that had the focus before, or none when
// that was the overlay itself.
HWND take_mouse_and_keyboard(HWND overlay, int screen_w, int screen_h);
// Makes the window click-through and never-activated again, frees the cursor and the capture.
void release_mouse_and_keyboard(HWND overlay);
// If the overlay still has the focus, hands it to `previous` when that is still a window, else
// to the first window below the overlay that a user could be typing into.
void hand_focus_back(HWND overlay, HWND previous);

// A mouse or keyboard message of the window as an input message; none for any other message.
std::optional<InputMessage> input_message(UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace tw
