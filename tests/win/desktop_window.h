#pragma once
// A plain window (not topmost) that covers the screen with the known pattern and notes the
// clicks it gets: the desktop the overlay is drawn over.

#include <windows.h>
#include <windowsx.h>

#include <cstdint>
#include <vector>

#include "common/image.h"
#include "pattern_window.h"

namespace tw::test {

class DesktopWindow {
  public:
    DesktopWindow() {
        picture_ = Image(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
        for (int y = 0; y < picture_.height; ++y)
            for (int x = 0; x < picture_.width; ++x)
                pattern_pixel(x, y, picture_.row(y) + x * 4), picture_.row(y)[x * 4 + 3] = 255;
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        wc.lpszClassName = L"TwinloomTestDesktop";
        RegisterClassW(&wc);  // a second window reuses the class
        hwnd_ =
            CreateWindowExW(0, wc.lpszClassName, L"desktop", WS_POPUP | WS_VISIBLE, 0, 0,
                            picture_.width, picture_.height, nullptr, nullptr, wc.hInstance, this);
        pump_messages();
    }
    ~DesktopWindow() {
        if (hwnd_) DestroyWindow(hwnd_);
        pump_messages();
    }
    DesktopWindow(const DesktopWindow&) = delete;
    DesktopWindow& operator=(const DesktopWindow&) = delete;

    HWND hwnd() const { return hwnd_; }
    const Image& picture() const { return picture_; }
    // Where the left button went down on this window, in order.
    const std::vector<POINT>& clicks() const { return clicks_; }

  private:
    static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* self = reinterpret_cast<DesktopWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        if (self && msg == WM_PAINT) {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(h, &ps);
            BITMAPINFO bi{};
            bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            bi.bmiHeader.biWidth = self->picture_.width;
            bi.bmiHeader.biHeight = -self->picture_.height;
            bi.bmiHeader.biPlanes = 1;
            bi.bmiHeader.biBitCount = 32;
            bi.bmiHeader.biCompression = BI_RGB;
            SetDIBitsToDevice(dc, 0, 0, self->picture_.width, self->picture_.height, 0, 0, 0,
                              self->picture_.height, self->picture_.bgra.data(), &bi,
                              DIB_RGB_COLORS);
            EndPaint(h, &ps);
            return 0;
        }
        if (self && msg == WM_LBUTTONDOWN)
            self->clicks_.push_back({GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
        return DefWindowProcW(h, msg, wp, lp);
    }

    Image picture_;
    HWND hwnd_ = nullptr;
    std::vector<POINT> clicks_;
};

}  // namespace tw::test
