#pragma once
// A 32-bit BGRA picture in memory, rows top to bottom without padding.

#include <cstdint>
#include <vector>

namespace tw {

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
