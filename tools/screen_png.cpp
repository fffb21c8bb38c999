// twinloom-screen-png: writes the picture of an X screen file (the dump format Xvfb's -fbdir keeps) to
// a PNG, optionally only a rectangle of it.
// Usage: twinloom-screen-png SCREEN_FILE OUT.png [X Y WIDTH HEIGHT]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "images.h"

namespace {

tw::Image read_screen_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    auto field = [&](int index) -> std::uint32_t {
        std::size_t at = static_cast<std::size_t>(index) * 4;
        if (at + 4 > data.size()) throw std::runtime_error(path + " is not an X screen file");
        return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
               (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
    };
    std::uint32_t header = field(0), width = field(4), height = field(5), order = field(7),
                  bits = field(11), line = field(12), colours = field(19);
    if (bits != 32 || order != 0 || width == 0 || height == 0 || width > 16384 || height > 16384)
        throw std::runtime_error(path + ": only 32-bit little-endian screens are read");
    std::size_t start = header + static_cast<std::size_t>(colours) * 12;
    if (start + static_cast<std::size_t>(line) * height > data.size())
        throw std::runtime_error(path + " is cut short");
    tw::Image out(static_cast<int>(width), static_cast<int>(height));
    for (int y = 0; y < out.height; ++y) {
        const std::uint8_t* s = data.data() + start + static_cast<std::size_t>(y) * line;
        std::uint8_t* d = out.row(y);
        for (int x = 0; x < out.width; ++x) {
            d[x * 4] = s[x * 4];
            d[x * 4 + 1] = s[x * 4 + 1];
            d[x * 4 + 2] = s[x * 4 + 2];
            d[x * 4 + 3] = 255;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 7) {
        std::fprintf(stderr, "usage: twinloom-screen-png SCREEN_FILE OUT.png [X Y WIDTH HEIGHT]\n");
        return 2;
    }
    try {
        tw::Image screen = read_screen_file(argv[1]);
        if (argc == 7) {
            int x = std::atoi(argv[3]), y = std::atoi(argv[4]);
            int w = std::atoi(argv[5]), h = std::atoi(argv[6]);
            x = std::max(0, std::min(x, screen.width - 1));
            y = std::max(0, std::min(y, screen.height - 1));
            w = std::max(1, std::min(w, screen.width - x));
            h = std::max(1, std::min(h, screen.height - y));
            tw::Image part(w, h);
            for (int row = 0; row < h; ++row)
                std::copy(screen.row(y + row) + x * 4, screen.row(y + row) + (x + w) * 4,
                          part.row(row));
            screen = std::move(part);
        }
        tw::save_png(argv[2], screen);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "twinloom-screen-png: %s\n", e.what());
        return 1;
    }
    return 0;
}
