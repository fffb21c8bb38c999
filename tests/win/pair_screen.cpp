// twinloom-pair-screen: the known screen of one PC of the Windows pair. A topmost window covers
// the whole screen with a fixed picture:
//   second  photo-like areas on pure black (black is what the main PC keys away), and a small
//           strip that changes all the time, so that the stream keeps sending frames;
//   main    a colourful desktop with two black areas, for the second PC's picture to be keyed
//           over, and to be keyed itself once the roles are swapped.
// Prints "ready" once the picture is on screen and "click X Y" for every left click it gets.
// Ends when its standard input ends or says "quit".
// Usage: twinloom-pair-screen second|main

#include <windows.h>
#include <windowsx.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Where the strip that keeps changing sits on the second PC's screen.
constexpr int STRIP_X = 1500, STRIP_Y = 40, STRIP_W = 320, STRIP_H = 120;

std::uint8_t clamp_byte(double v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5);
}

// A small repeatable grain, so the areas have texture like a photo rather than flat colour.
double grain(int x, int y) {
    std::uint32_t h =
        static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return static_cast<double>((h >> 16) & 255) / 255.0 - 0.5;
}

// Every area of both pictures starts right of where twinloom-host.exe's window sits under Wine
// (x 4 to 644, as no window manager places it): that window is part of each PC's desktop too,
// and it keeps changing.
constexpr int AREAS_LEFT = 700;

// The second PC's picture at (x, y) as B, G, R; all zero where it is black. Every colour that is
// not black is bright enough never to be taken for black.
void second_pixel(int x, int y, std::uint8_t* bgr) {
    bgr[0] = bgr[1] = bgr[2] = 0;
    // A sky with soft clouds, with a black hole in it.
    if (x >= AREAS_LEFT && x < 1300 && y >= 100 && y < 520) {
        double dx = x - 1100, dy = y - 300;
        if (dx * dx + dy * dy < 80 * 80) return;
        double t = (y - 100) / 420.0;
        double cloud = 0.5 + 0.5 * std::sin(x / 57.0) * std::sin(y / 31.0 + x / 140.0);
        bgr[0] = clamp_byte(235 - 40 * t + 15 * cloud);
        bgr[1] = clamp_byte(150 + 50 * t + 40 * cloud);
        bgr[2] = clamp_byte(70 + 60 * t + 60 * cloud);
        return;
    }
    // A low sun: a warm disc fading outwards.
    double sx = (x - 1600) / 250.0, sy = (y - 380) / 200.0;
    if (double r = sx * sx + sy * sy; r < 1) {
        bgr[0] = clamp_byte(60 + 50 * r + 4 * grain(x, y));
        bgr[1] = clamp_byte(200 - 90 * r + 4 * grain(x, y));
        bgr[2] = clamp_byte(255 - 40 * r);
        return;
    }
    // Hills with grass, under a black night.
    if (x >= AREAS_LEFT && x < 1860 && y >= 640 && y < 1000) {
        double ridge = 700 + 40 * std::sin(x / 90.0) + 20 * std::sin(x / 23.0);
        if (y < ridge) return;
        double depth = (y - ridge) / 300.0;
        double g = grain(x, y);
        bgr[0] = clamp_byte(50 + 20 * depth + 6 * g);
        bgr[1] = clamp_byte(170 - 60 * depth + 10 * g + 10 * std::sin(x / 11.0 + y / 17.0));
        bgr[2] = clamp_byte(90 + 70 * depth + 6 * g);
    }
}

// The main PC's desktop at (x, y): colour in every channel, never dark, but for two black areas
// that the second PC keys away once the roles are swapped.
void main_pixel(int x, int y, std::uint8_t* bgr) {
    bool black = (x >= 800 && x < 1200 && y >= 200 && y < 500) ||
                 (x >= AREAS_LEFT && x < 1860 && y >= 860 && y < 960);
    if (black) {
        bgr[0] = bgr[1] = bgr[2] = 0;
        return;
    }
    bgr[0] = static_cast<std::uint8_t>(64 + (x / 4) % 160);
    bgr[1] = static_cast<std::uint8_t>(96 + (y / 3) % 144);
    bgr[2] = static_cast<std::uint8_t>(64 + ((x + 2 * y) / 16) % 192);
}

struct Screen {
    bool second = false;
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // BGRX, top row first
    unsigned tick = 0;
    bool told_ready = false;
};

Screen g_screen;

void paint_strip(HDC dc) {
    // Bars that slide a little on every tick.
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(STRIP_W) * STRIP_H * 4);
    for (int y = 0; y < STRIP_H; ++y)
        for (int x = 0; x < STRIP_W; ++x) {
            std::uint8_t* p = &strip[(static_cast<std::size_t>(y) * STRIP_W + x) * 4];
            int phase = (x + static_cast<int>(g_screen.tick) * 7) % 64;
            p[0] = static_cast<std::uint8_t>(80 + phase * 2);
            p[1] = static_cast<std::uint8_t>(120 + y);
            p[2] = static_cast<std::uint8_t>(200 - phase);
            p[3] = 0;
        }
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = STRIP_W;
    bi.bmiHeader.biHeight = -STRIP_H;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(dc, STRIP_X, STRIP_Y, STRIP_W, STRIP_H, 0, 0, 0, STRIP_H, strip.data(), &bi,
                      DIB_RGB_COLORS);
}

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            BITMAPINFO bi{};
            bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            bi.bmiHeader.biWidth = g_screen.width;
            bi.bmiHeader.biHeight = -g_screen.height;
            bi.bmiHeader.biPlanes = 1;
            bi.bmiHeader.biBitCount = 32;
            bi.bmiHeader.biCompression = BI_RGB;
            SetDIBitsToDevice(dc, 0, 0, g_screen.width, g_screen.height, 0, 0, 0, g_screen.height,
                              g_screen.pixels.data(), &bi, DIB_RGB_COLORS);
            if (g_screen.second) paint_strip(dc);
            EndPaint(hwnd, &ps);
            if (!g_screen.told_ready) {
                g_screen.told_ready = true;
                std::printf("ready\n");
                std::fflush(stdout);
            }
            return 0;
        }
        case WM_TIMER:
            if (g_screen.second) {
                ++g_screen.tick;
                HDC dc = GetDC(hwnd);
                paint_strip(dc);
                ReleaseDC(hwnd, dc);
            }
            return 0;
        case WM_LBUTTONDOWN:
            std::printf("click %d %d\n", GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
            std::fflush(stdout);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "second") != 0 && std::strcmp(argv[1], "main") != 0)) {
        std::fprintf(stderr, "usage: twinloom-pair-screen second|main\n");
        return 2;
    }
    g_screen.second = std::strcmp(argv[1], "second") == 0;
    g_screen.width = GetSystemMetrics(SM_CXSCREEN);
    g_screen.height = GetSystemMetrics(SM_CYSCREEN);
    g_screen.pixels.resize(static_cast<std::size_t>(g_screen.width) * g_screen.height * 4);
    for (int y = 0; y < g_screen.height; ++y)
        for (int x = 0; x < g_screen.width; ++x) {
            std::uint8_t* p =
                &g_screen.pixels[(static_cast<std::size_t>(y) * g_screen.width + x) * 4];
            if (g_screen.second)
                second_pixel(x, y, p);
            else
                main_pixel(x, y, p);
        }

    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = L"TwinloomPairScreen";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"pair screen",
                                WS_POPUP | WS_VISIBLE, 0, 0, g_screen.width, g_screen.height,
                                nullptr, nullptr, wc.hInstance, nullptr);
    if (!hwnd) {
        std::fprintf(stderr, "twinloom-pair-screen: no window (error %lu)\n", GetLastError());
        return 1;
    }
    SetTimer(hwnd, 1, 40, nullptr);

    // The end of standard input closes the window, so whoever started it can end it cleanly.
    std::thread([hwnd] {
        char line[64];
        while (std::fgets(line, sizeof line, stdin))
            if (std::strncmp(line, "quit", 4) == 0) break;
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    }).detach();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    std::fflush(stdout);
    std::_Exit(0);
}
