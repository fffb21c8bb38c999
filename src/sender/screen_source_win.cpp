#include <windows.h>
#include <dwmapi.h>

#include "common/clock.h"
#include "common/text.h"
#include "sender/screen_source.h"

namespace tw {

namespace {

// A copy of the primary screen through GDI, paced to the display by the compositor.
class GdiSource : public ScreenSource {
  public:
    ~GdiSource() override { free_bitmap(); }

    bool acquire(double, ScreenPicture& out) override {
        int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
        if (w <= 0 || h <= 0) throw OsError("screen size unknown");
        if (FAILED(DwmFlush())) Sleep(4);
        if (w != width_ || h != height_) make_bitmap(w, h);
        HDC screen = GetDC(nullptr);
        if (!screen) throw OsError("can't copy the screen");
        HGDIOBJ old = SelectObject(memory_, bitmap_);
        BOOL ok = BitBlt(memory_, 0, 0, w, h, screen, 0, 0, SRCCOPY | CAPTUREBLT);
        DWORD err = GetLastError();
        SelectObject(memory_, old);
        ReleaseDC(nullptr, screen);
        if (!ok) throw OsError(format("screen copy failed (error %lu)", err));
        GdiFlush();
        out.bgra = static_cast<const std::uint8_t*>(bits_);
        out.pitch = w * 4;
        out.width = w;
        out.height = h;
        out.capture_time = now();
        return true;
    }

  private:
    void make_bitmap(int w, int h) {
        free_bitmap();
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = -h;  // top-down
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        memory_ = CreateCompatibleDC(nullptr);
        bitmap_ = CreateDIBSection(memory_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
        if (!memory_ || !bitmap_) {
            free_bitmap();
            throw OsError("can't copy the screen");
        }
        width_ = w;
        height_ = h;
    }
    void free_bitmap() {
        if (bitmap_) DeleteObject(bitmap_);
        if (memory_) DeleteDC(memory_);
        bitmap_ = nullptr;
        memory_ = nullptr;
        bits_ = nullptr;
        width_ = height_ = 0;
    }

    HDC memory_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    void* bits_ = nullptr;
    int width_ = 0, height_ = 0;
};

}  // namespace

std::shared_ptr<ScreenSource> screen_source() {
    return std::make_shared<GdiSource>();
}

}  // namespace tw
