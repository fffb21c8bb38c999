// twinloom-screen-png: writes the picture of an X screen file (the dump format Xvfb's -fbdir keeps)
// to a PNG, optionally only a rectangle of it. Usage: twinloom-screen-png SCREEN_FILE OUT.png [X Y
// WIDTH HEIGHT]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "images.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 7) {
        std::fprintf(stderr, "usage: twinloom-screen-png SCREEN_FILE OUT.png [X Y WIDTH HEIGHT]\n");
        return 2;
    }
    try {
        tw::Image screen = tw::load_x_screen(argv[1]);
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
