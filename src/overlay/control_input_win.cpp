#include "overlay/control_input_win.h"

#include <dwmapi.h>
#include <windowsx.h>

namespace tw {

namespace {

void set_click_through(HWND overlay, bool on) {
    const LONG_PTR bits = WS_EX_TRANSPARENT | WS_EX_NOACTIVATE;
    LONG_PTR style = GetWindowLongPtrW(overlay, GWL_EXSTYLE);
    SetWindowLongPtrW(overlay, GWL_EXSTYLE, on ? style | bits : style & ~bits);
    UINT flags = SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | (on ? SWP_NOACTIVATE : 0);
    SetWindowPos(overlay, HWND_TOPMOST, 0, 0, 0, 0, flags);
}

// A window the user could have been typing into: visible, enabled, not minimised, not a tool or
// never-activated window, and not hidden by the compositor.
bool can_take_focus(HWND w) {
    if (!IsWindowVisible(w) || !IsWindowEnabled(w) || IsIconic(w)) return false;
    LONG_PTR ex = GetWindowLongPtrW(w, GWL_EXSTYLE);
    if (ex & (WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE)) return false;
    DWORD cloaked = 0;
    if (SUCCEEDED(DwmGetWindowAttribute(w, DWMWA_CLOAKED, &cloaked, sizeof cloaked)) && cloaked)
        return false;
    return true;
}

InputMessage mouse(InputMessage::Kind kind, LPARAM lparam, const char* button = "",
                   int xbutton = 0) {
    InputMessage m;
    m.kind = kind;
    m.x = GET_X_LPARAM(lparam);
    m.y = GET_Y_LPARAM(lparam);
    m.button = button;
    m.xbutton = xbutton;
    return m;
}

}  // namespace

HWND take_mouse_and_keyboard(HWND overlay, int screen_w, int screen_h) {
    HWND before = GetForegroundWindow();
    set_click_through(overlay, false);
    SetForegroundWindow(overlay);
    SetCapture(overlay);
    RECT screen{0, 0, screen_w, screen_h};
    ClipCursor(&screen);
    return before == overlay ? nullptr : before;
}

void release_mouse_and_keyboard(HWND overlay) {
    set_click_through(overlay, true);
    ClipCursor(nullptr);
    ReleaseCapture();
}

void hand_focus_back(HWND overlay, HWND previous) {
    if (GetForegroundWindow() != overlay) return;
    if (previous && IsWindow(previous)) {
        SetForegroundWindow(previous);
        return;
    }
    for (HWND w = GetWindow(overlay, GW_HWNDNEXT); w; w = GetWindow(w, GW_HWNDNEXT)) {
        if (can_take_focus(w)) {
            SetForegroundWindow(w);
            return;
        }
    }
}

std::optional<InputMessage> input_message(UINT message, WPARAM wparam, LPARAM lparam) {
    using M = InputMessage;
    switch (message) {
        case WM_MOUSEMOVE:
            return mouse(M::mouse_move, lparam);
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
            return mouse(M::button_down, lparam, "left");
        case WM_LBUTTONUP:
            return mouse(M::button_up, lparam, "left");
        case WM_RBUTTONDOWN:
        case WM_RBUTTONDBLCLK:
            return mouse(M::button_down, lparam, "right");
        case WM_RBUTTONUP:
            return mouse(M::button_up, lparam, "right");
        case WM_MBUTTONDOWN:
        case WM_MBUTTONDBLCLK:
            return mouse(M::button_down, lparam, "middle");
        case WM_MBUTTONUP:
            return mouse(M::button_up, lparam, "middle");
        case WM_XBUTTONDOWN:
        case WM_XBUTTONDBLCLK:
            return mouse(M::button_down, lparam, "x", GET_XBUTTON_WPARAM(wparam));
        case WM_XBUTTONUP:
            return mouse(M::button_up, lparam, "x", GET_XBUTTON_WPARAM(wparam));
        case WM_MOUSEWHEEL:
        case WM_MOUSEHWHEEL: {
            // The window covers the primary screen from its origin, so the wheel's screen
            // position is also the window's.
            InputMessage m = mouse(message == WM_MOUSEWHEEL ? M::wheel : M::hwheel, lparam);
            m.delta = GET_WHEEL_DELTA_WPARAM(wparam);
            return m;
        }
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYUP: {
            InputMessage m;
            m.kind = message == WM_KEYUP || message == WM_SYSKEYUP ? M::key_up : M::key_down;
            m.vk = static_cast<std::uint32_t>(wparam & 0xFF);
            m.scan = static_cast<std::uint32_t>((lparam >> 16) & 0xFF);
            m.ext = ((lparam >> 24) & 1) != 0;
            return m;
        }
        case WM_CHAR:
        case WM_SYSCHAR: {
            InputMessage m;
            m.kind = M::character;
            return m;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace tw
