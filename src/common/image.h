#pragma once
// A 32-bit BGRA picture in memory, rows top to bottom without padding, and rectangles of
// pictures and screens.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tw {

// A rectangle of a picture or a screen, in pixels.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const {
        return px >= x && py >= y && px < x + width && py < y + height;
    }
    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(const Rect&) const = default;
};

// The part of `r` inside a width x height picture; empty when they don't meet.
inline Rect clipped(const Rect& r, int width, int height) {
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.width, width), y1 = std::min(r.y + r.height, height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// Copies the `parts` of a width x height BGRA picture (rows `pitch` bytes apart) into the same
// places of `dst` (rows `dst_pitch` bytes apart), each part clipped to the picture.
inline void copy_parts(const std::uint8_t* src, std::size_t pitch, std::uint8_t* dst,
                       std::size_t dst_pitch, int width, int height,
                       const std::vector<Rect>& parts) {
    for (const Rect& part : parts) {
        const Rect r = clipped(part, width, height);
        for (int y = r.y; y < r.y + r.height; ++y)
            std::memcpy(dst + y * dst_pitch + static_cast<std::size_t>(r.x) * 4,
                        src + y * pitch + static_cast<std::size_t>(r.x) * 4,
                        static_cast<std::size_t>(r.width) * 4);
    }
}

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgra;  // width * height * 4 bytes

    Image() = default;
    Image(int w, int h) : width(w), height(h), bgra(static_cast<std::size_t>(w) * h * 4, 0) {}
    std::uint8_t* row(int y) { return bgra.data() + static_cast<std::size_t>(y) * width * 4; }
    const std::uint8_t* row(int y) const {
        return bgra.data() + static_cast<std::size_t>(y) * width * 4;
    }
    bool empty() const { return width <= 0 || height <= 0; }
};

}  // namespace tw
