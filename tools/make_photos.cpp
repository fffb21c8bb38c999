// twinloom-photos: writes photo-like pictures of one size as PNG files into a folder, for a node's
// --screen FOLDER, whose screen then changes everywhere on every frame.
// Usage: twinloom-photos FOLDER WxH [COUNT]   (COUNT: 4 when not given)

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/text.h"
#include "images.h"
#include "photos.h"

int main(int argc, char** argv) {
    int w = 0, h = 0;
    char tail = 0;
    int count = argc == 4 ? std::atoi(argv[3]) : 4;
    if ((argc != 3 && argc != 4) || std::sscanf(argv[2], "%dx%d%c", &w, &h, &tail) != 2 || w <= 0 ||
        h <= 0 || count <= 0) {
        std::fprintf(stderr, "usage: twinloom-photos FOLDER WxH [COUNT]\n");
        return 2;
    }
    try {
        std::filesystem::create_directories(argv[1]);
        for (int k = 0; k < count; ++k) {
            std::string path =
                (std::filesystem::path(argv[1]) / tw::format("photo-%03d.png", k + 1)).string();
            tw::save_png(path, tw::photo_like(k, w, h));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "twinloom-photos: %s\n", e.what());
        return 1;
    }
    return 0;
}
