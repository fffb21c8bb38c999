#pragma once
// A topmost window that covers the whole screen with a known picture, so that a screen capture
// under Wine (which copies other programs' windows exactly) has a known desktop to copy.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "common/clock.h"

namespace tw::test {

// The pattern's colour at (x, y): smooth enough for JPEG, never dark enough to be keyed, and
// different in every channel so that a swapped channel or a shifted row shows.
inline void pattern_pixel(int x, int y, std::uint8_t* bgr) {
    bgr[0] = static_cast<std::uint8_t>(x & 255);
    bgr[1] = static_cast<std::uint8_t>(y & 255);
    bgr[2] = static_cast<std::uint8_t>(64 + ((x + 2 * y) / 16) % 192);
}

// Handles this thread's window messages.
inline void pump_messages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Pumps messages until `done` holds or `seconds` pass; the answer is done's last.
inline bool pump_until(const std::function<bool()>& done, double seconds) {
    double end = monotonic() + seconds;
    for (;;) {
        pump_messages();
        if (done()) return true;
        if (monotonic() >= end) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

class PatternWindow {
  public:
    PatternWindow() {
        width_ = GetSystemMetrics(SM_CXSCREEN);
        height_ = GetSystemMetrics(SM_CYSCREEN);
        pixels_.resize(static_cast<std::size_t>(width_) * height_ * 4);
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) {
                std::uint8_t* p = &pixels_[(static_cast<std::size_t>(y) * width_ + x) * 4];
                pattern_pixel(x, y, p);
                p[3] = 0;
            }
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"TwinloomCapturePattern";
        RegisterClassW(&wc);  // a second window reuses the class
        hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"pattern",
                                WS_POPUP | WS_VISIBLE, 0, 0, width_, height_, nullptr, nullptr,
                                wc.hInstance, this);
        pump_messages();
    }
    ~PatternWindow() {
        if (hwnd_) DestroyWindow(hwnd_);
        pump_messages();
    }
    PatternWindow(const PatternWindow&) = delete;
    PatternWindow& operator=(const PatternWindow&) = delete;

    bool ok() const { return hwnd_ != nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }

    // The first pixel of a BGRX picture of the screen that differs from the pattern, or -1.
    long long first_difference(const std::uint8_t* bgrx, int pitch, int w, int h) const {
        if (w != width_ || h != height_) return 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* p = bgrx + static_cast<std::size_t>(y) * pitch + x * 4;
                const std::uint8_t* q = &pixels_[(static_cast<std::size_t>(y) * w + x) * 4];
                if (p[0] != q[0] || p[1] != q[1] || p[2] != q[2])
                    return static_cast<long long>(y) * w + x;
            }
        return -1;
    }

  private:
    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* self = reinterpret_cast<PatternWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (msg == WM_ERASEBKGND) return 1;
        if (msg == WM_PAINT && self) {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            BITMAPINFO info{};
            info.bmiHeader.biSize = sizeof info.bmiHeader;
            info.bmiHeader.biWidth = self->width_;
            info.bmiHeader.biHeight = -self->height_;
            info.bmiHeader.biPlanes = 1;
            info.bmiHeader.biBitCount = 32;
            info.bmiHeader.biCompression = BI_RGB;
            SetDIBitsToDevice(dc, 0, 0, self->width_, self->height_, 0, 0, 0, self->height_,
                              self->pixels_.data(), &info, DIB_RGB_COLORS);
            EndPaint(hwnd, &ps);
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    HWND hwnd_ = nullptr;
    int width_ = 0, height_ = 0;
    std::vector<std::uint8_t> pixels_;
};

}  // namespace tw::test
