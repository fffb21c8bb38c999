#pragma once
// The real X screen under Wine: the Xvfb screen file read back as a picture, and xdotool, which
// moves the pointer, clicks and presses keys the way a hand would, so that Wine's own input path
// runs. Both need the display that scripts/wine-run starts.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/image.h"
#include "common/text.h"
#include "pattern_window.h"
#include "start_process.h"

namespace tw::test {

// The Xvfb screen file, as Wine names it; empty when the program runs without that display.
inline std::wstring x_screen_file() {
    const char* dir = std::getenv("TW_XVFB_DIR");
    if (!dir || !*dir) return {};
    std::string path = std::string("Z:") + dir + "/Xvfb_screen0";
    for (char& c : path)
        if (c == '/') c = '\\';
    return widen(path);
}

// One read of the screen file (XWD: a big-endian header, a colour table, then the pixels) as a
// BGRA picture; empty when it can't be read or isn't 32 bits per pixel.
inline Image read_x_screen_once() {
    std::wstring path = x_screen_file();
    if (path.empty()) return {};
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return {};
    std::vector<std::uint8_t> data;
    std::uint8_t chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);
    auto field = [&](int index) -> std::uint32_t {
        const std::size_t at = static_cast<std::size_t>(index) * 4;
        if (at + 4 > data.size()) return 0;
        return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
               (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
    };
    const std::uint32_t header_size = field(0), width = field(4), height = field(5),
                        byte_order = field(7), bits_per_pixel = field(11),
                        bytes_per_line = field(12), colours = field(19);
    if (bits_per_pixel != 32 || byte_order != 0 || width == 0 || height == 0) return {};
    const std::size_t start = header_size + static_cast<std::size_t>(colours) * 12;
    if (start + static_cast<std::size_t>(bytes_per_line) * height > data.size()) return {};
    Image out(static_cast<int>(width), static_cast<int>(height));
    for (int y = 0; y < out.height; ++y) {
        const std::uint8_t* s = data.data() + start + static_cast<std::size_t>(y) * bytes_per_line;
        std::uint8_t* d = out.row(y);
        for (int x = 0; x < out.width; ++x) {
            d[x * 4] = s[x * 4], d[x * 4 + 1] = s[x * 4 + 1], d[x * 4 + 2] = s[x * 4 + 2];
            d[x * 4 + 3] = 255;
        }
    }
    return out;
}

// The screen once it holds still: X applies a window's shape a little after the draw, so reads
// about 100 ms apart must agree. Messages are pumped meanwhile. Empty after `seconds`.
inline Image read_settled_x_screen(double seconds = 10) {
    Image last;
    Image settled;
    pump_until(
        [&] {
            Image now = read_x_screen_once();
            if (!now.empty() && now.bgra == last.bgra) {
                settled = std::move(now);
                return true;
            }
            last = std::move(now);
            const double until = monotonic() + 0.1;
            pump_until([&] { return monotonic() >= until; }, 1);
            return false;
        },
        seconds);
    return settled;
}

// Runs xdotool with these arguments on this display and waits for it, pumping messages (at most
// 10 s). Wine can't wait for a Unix process, so the run leaves a file behind when it is done.
inline bool xdotool(const std::string& args) {
    const char* dir = std::getenv("TW_XVFB_DIR");
    if (!dir || !*dir) return false;
    static int runs = 0;
    const std::string done = std::string(dir) + "/xdotool-done-" + std::to_string(++runs);
    std::wstring command =
        widen("/bin/sh -c \"/usr/bin/xdotool " + args + " && : > " + done + "\"");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!start_process(nullptr, command, FALSE, si, pi)) return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::string seen_as = "Z:" + done;
    for (char& c : seen_as)
        if (c == '/') c = '\\';
    const std::wstring marker = widen(seen_as);
    const bool finished = pump_until(
        [&] { return GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES; }, 10);
    DeleteFileW(marker.c_str());
    return finished;
}

}  // namespace tw::test
