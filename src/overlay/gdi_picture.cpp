#include "overlay/gdi_picture.h"

#include <algorithm>
#include <cstring>

namespace tw {

namespace {

std::uint8_t clamp_byte(int v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

}  // namespace

void nv12_to_keyed_bgra(const std::uint8_t* y, int y_pitch, const std::uint8_t* uv, int uv_pitch,
                        int width, int height, int threshold, std::vector<std::uint8_t>& out) {
    out.resize(static_cast<std::size_t>(width) * height * 4);
    const int chroma_w = width < 4 ? 1 : width / 2, chroma_h = height < 4 ? 1 : height / 2;
    // The shader's tests, a channel above the threshold and Y' above half of it, in the same
    // 20-bit fixed point as the colours.
    const std::int64_t bright_limit = static_cast<std::int64_t>(threshold) << 20;
    const std::int64_t dark_limit = static_cast<std::int64_t>(threshold) << 19;
    for (int row = 0; row < height; ++row) {
        const std::uint8_t* ys = y + static_cast<std::size_t>(row) * y_pitch;
        const std::uint8_t* cs =
            uv + static_cast<std::size_t>(std::min(row / 2, chroma_h - 1)) * uv_pitch;
        std::uint8_t* d = out.data() + static_cast<std::size_t>(row) * width * 4;
        for (int x = 0; x < width; ++x, d += 4) {
            const std::uint8_t* c = cs + std::min(x / 2, chroma_w - 1) * 2;
            const int u = c[0], v = c[1];
            const int yp = (std::max<int>(ys[x], 16) - 16) * 1220542;
            const int b = yp + u * 2116026 - 270327040;
            const int g = yp - u * 409993 - v * 852492 + 162122368;
            const int r = yp + v * 1673527 - 213687168;
            // Judged before rounding, as the shader judges its unrounded colour.
            const bool shows = std::max({r, g, b}) > bright_limit && yp > dark_limit;
            d[0] = shows ? clamp_byte(b >> 20) : 0;
            d[1] = shows ? clamp_byte(g >> 20) : 0;
            d[2] = shows ? clamp_byte(r >> 20) : 0;
            d[3] = 255;
        }
    }
}

void store_at_screen_size(const std::uint8_t* pixels, int pitch, int width, int height,
                          Image& screen, std::vector<int>& columns,
                          const std::vector<Rect>* changed) {
    const int sw = screen.width, sh = screen.height;
    if (width == sw && height == sh) {
        const std::vector<Rect> whole{{0, 0, sw, sh}};
        copy_parts(pixels, static_cast<std::size_t>(pitch), screen.row(0),
                   static_cast<std::size_t>(sw) * 4, sw, sh,
                   changed && !changed->empty() ? *changed : whole);
        return;
    }
    columns.resize(sw);
    for (int x = 0; x < sw; ++x)
        columns[x] =
            std::min(static_cast<int>(static_cast<std::int64_t>(x) * width / sw), width - 1);
    for (int row = 0; row < sh; ++row) {
        const int src_row =
            std::min(static_cast<int>(static_cast<std::int64_t>(row) * height / sh), height - 1);
        const std::uint8_t* s = pixels + static_cast<std::size_t>(src_row) * pitch;
        std::uint8_t* d = screen.row(row);
        for (int x = 0; x < sw; ++x)
            std::memcpy(d + x * 4, s + columns[x] * 4, 4);
    }
}

}  // namespace tw
