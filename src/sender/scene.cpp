#include "sender/scene.h"

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

// A small integer hash for the strip's marks.
std::uint32_t mix(std::uint64_t v) {
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdull;
    v ^= v >> 33;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

void Scene::fill(const Rect& r, std::uint8_t b, std::uint8_t g, std::uint8_t red) {
    int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    int x1 = std::min(picture_.width, r.x + r.w), y1 = std::min(picture_.height, r.y + r.h);
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* p = picture_.row(y) + x0 * 4;
        for (int x = x0; x < x1; ++x, p += 4)
            p[0] = b, p[1] = g, p[2] = red, p[3] = 255;
    }
}

// The gradient panel sits in the top-right corner, away from everything that moves.
void Scene::draw_static() {
    int w = picture_.width, h = picture_.height;
    int px = w * 3 / 4, pw = w / 5, py = h / 20, ph = h / 4;
    for (int y = py; y < py + ph && y < h; ++y) {
        std::uint8_t* p = picture_.row(y);
        for (int x = px; x < px + pw && x < w; ++x) {
            p[x * 4 + 0] = static_cast<std::uint8_t>(255 * (x - px) / std::max(1, pw));
            p[x * 4 + 1] = static_cast<std::uint8_t>(40 + 180 * (y - py) / std::max(1, ph));
            p[x * 4 + 2] = static_cast<std::uint8_t>(200 - 150 * (x - px) / std::max(1, pw));
        }
    }
}

// A band of text-like marks that scrolls left a few pixels every frame.
void Scene::draw_strip(std::uint64_t n) {
    int w = picture_.width, h = picture_.height;
    int top = h * 3 / 4, lines = std::max(8, h / 40);
    fill({0, top, w, lines}, 0, 0, 0);
    std::uint64_t shift = n * 4;
    for (int x = 0; x < w; ++x) {
        std::uint64_t column = static_cast<std::uint64_t>(x) + shift;
        std::uint32_t cell = mix(column / 9);
        if (column % 9 >= 7 || cell % 5 == 0) continue;  // gaps between marks and words
        std::uint32_t shape = mix(column);
        for (int y = 2; y < lines - 2; ++y) {
            if ((shape >> (y % 24)) & 1) continue;
            std::uint8_t* p = picture_.row(top + y) + x * 4;
            p[0] = 230, p[1] = 230, p[2] = 230, p[3] = 255;
        }
    }
}

Scene::Rect Scene::shape_rect(int i, std::uint64_t n) const {
    int w = picture_.width, h = picture_.height;
    int size = std::max(8, h / 9);
    double t = static_cast<double>(n) / 60.0;
    double fx = 0.5 + 0.45 * std::sin(t * (0.7 + 0.3 * i) + i * 2.1);
    double fy = 0.5 + 0.45 * std::cos(t * (0.5 + 0.2 * i) + i * 1.3);
    // Shapes move in the left three quarters of the top part of the screen.
    int area_w = w * 3 / 4 - size, area_h = h * 2 / 3 - size;
    return {static_cast<int>(fx * std::max(0, area_w)), static_cast<int>(fy * std::max(0, area_h)),
            size, size};
}

const Image& Scene::frame(std::uint64_t n, int width, int height) {
    if (width != picture_.width || height != picture_.height) {
        picture_ = Image(width, height);
        for (std::size_t i = 3; i < picture_.bgra.size(); i += 4)
            picture_.bgra[i] = 255;
        draw_static();
        have_drawn_ = false;
    }
    if (have_drawn_)
        for (const Rect& r : drawn_)
            fill(r, 0, 0, 0);
    static const std::uint8_t COLOURS[3][3] = {{40, 90, 240}, {60, 220, 80}, {250, 160, 30}};
    for (int i = 0; i < 3; ++i) {
        Rect r = shape_rect(i, n);
        // A disc: a square with its corners cut away.
        int radius = r.w / 2;
        for (int y = 0; y < r.h; ++y) {
            int dy = y - radius;
            int half = static_cast<int>(std::sqrt(std::max(0, radius * radius - dy * dy)));
            if (i == 1) half = radius;  // the second shape stays a square
            fill({r.x + radius - half, r.y + y, 2 * half, 1}, COLOURS[i][0], COLOURS[i][1],
                 COLOURS[i][2]);
        }
        drawn_[i] = r;
    }
    have_drawn_ = true;
    draw_strip(n);
    // The small object in the bottom-left corner changes colour every frame.
    int s = std::max(4, height / 45);
    fill({s, height - 2 * s, s, s}, static_cast<std::uint8_t>(n * 37),
         static_cast<std::uint8_t>(n * 11 + 80), static_cast<std::uint8_t>(255 - n * 23));
    return picture_;
}

}  // namespace tw
