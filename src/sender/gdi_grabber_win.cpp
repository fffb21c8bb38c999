#include <windows.h>

#include "common/text.h"
#include "sender/gdi_grabber.h"

namespace tw {

// The screen's device context is taken once and kept with the copy for as long as the screen
// keeps its size: asking for it every frame costs more than the blit of a small screen.
struct GdiGrabber::Impl {
    HDC screen = nullptr;
    HDC memory = nullptr;
    HBITMAP dib = nullptr;
    HGDIOBJ old = nullptr;
    void* bits = nullptr;
    int width = 0, height = 0;

    void make(int w, int h) {
        release();
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = -h;  // top-down rows
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        screen = GetDC(nullptr);
        if (screen) memory = CreateCompatibleDC(screen);
        if (memory) dib = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (dib) old = SelectObject(memory, dib);
        if (!dib || !bits || !old || old == HGDI_ERROR) {
            release();
            throw OsError("can't copy the screen");
        }
        width = w;
        height = h;
    }

    void release() {
        if (memory && old && old != HGDI_ERROR) SelectObject(memory, old);
        if (memory) DeleteDC(memory);
        if (dib) DeleteObject(dib);
        if (screen) ReleaseDC(nullptr, screen);
        screen = memory = nullptr;
        dib = nullptr;
        old = nullptr;
        bits = nullptr;
        width = height = 0;
    }
};

GdiGrabber::GdiGrabber() : impl_(std::make_unique<Impl>()) {}

GdiGrabber::~GdiGrabber() {
    impl_->release();
}

ScreenPicture GdiGrabber::grab() {
    Impl& m = *impl_;
    int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    if (w < 1 || h < 1) throw OsError("screen size unknown");
    if (!m.screen || w != m.width || h != m.height) m.make(w, h);
    if (!BitBlt(m.memory, 0, 0, w, h, m.screen, 0, 0, SRCCOPY | CAPTUREBLT))
        throw OsError(format("screen copy failed (error %lu)", GetLastError()));
    GdiFlush();
    return {static_cast<const std::uint8_t*>(m.bits), w * 4, w, h, 0};
}

void GdiGrabber::release() {
    impl_->release();
}

}  // namespace tw
