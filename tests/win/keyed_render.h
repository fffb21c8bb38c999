#pragma once
// What the Direct3D overlay shows, held to the keying rule computed on the processor, and NV12
// pictures whose colours keep clear of the rule's edges.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/image.h"
#include "overlay/keying.h"
#include "overlay/overlay.h"
#include "overlay/overlay_seam_win.h"

namespace tw::test {

// The overlay's last draw, rendered offscreen by the keying shader, against the rule's picture,
// premultiplied, channel by channel.
inline ::testing::AssertionResult renders_as(Overlay& overlay, const KeyedPicture& rule,
                                             int tolerance) {
    Image seen = overlay_render_offscreen(overlay);
    const int sw = overlay.width(), sh = overlay.height();
    if (seen.width != sw || seen.height != sh)
        return ::testing::AssertionFailure() << "nothing was rendered";
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) {
            const Premultiplied want = rule.sample(x, y, sw, sh);
            const float channels[] = {want.b, want.g, want.r, want.a};
            const std::uint8_t* got = seen.row(y) + x * 4;
            for (int c = 0; c < 4; ++c)
                if (std::abs(got[c] - channels[c] * 255.0f) > tolerance)
                    return ::testing::AssertionFailure()
                           << "pixel " << x << ", " << y << " channel " << c << " is "
                           << int(got[c]) << ", the rule gives " << channels[c] * 255.0f;
        }
    return ::testing::AssertionSuccess();
}

// NV12 in 2 x 2 blocks of colours chosen away from the keying edges at threshold 20: video
// black, white, grey, red, blue, and a red fringe too dark to show.
struct Nv12 {
    std::vector<std::uint8_t> y, uv;
};
inline Nv12 nv12_blocks(int w, int h) {
    struct Yuv {
        std::uint8_t y, u, v;
    };
    const Yuv palette[] = {{16, 128, 128}, {235, 128, 128}, {60, 128, 128},
                           {81, 90, 240},  {41, 240, 110},  {22, 128, 200}};
    Nv12 out;
    out.y.resize(static_cast<std::size_t>(w) * h);
    out.uv.resize(static_cast<std::size_t>(w / 2) * 2 * (h / 2));
    for (int cy = 0; cy < h / 2; ++cy)
        for (int cx = 0; cx < w / 2; ++cx) {
            const Yuv& c = palette[(cx / 11 + cy / 7) % 6];
            out.uv[(static_cast<std::size_t>(cy) * (w / 2) + cx) * 2] = c.u;
            out.uv[(static_cast<std::size_t>(cy) * (w / 2) + cx) * 2 + 1] = c.v;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    out.y[static_cast<std::size_t>(cy * 2 + dy) * w + cx * 2 + dx] = c.y;
        }
    return out;
}

// Writes colours of the given seed, with black blocks among them, into part `r` of a BGRA
// picture with `pitch` bytes per row: a later seed changes every pixel of the part.
inline void paint_part(std::vector<std::uint8_t>& pic, int pitch, const Rect& r, int seed) {
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) {
            std::uint8_t* p = &pic[static_cast<std::size_t>(y) * pitch + x * 4];
            const bool black = (x / 31 + y / 19 + seed) % 4 == 0;
            p[0] = black ? 0 : static_cast<std::uint8_t>(x + seed * 50);
            p[1] = black ? 0 : static_cast<std::uint8_t>(y + seed * 30);
            p[2] = black ? 0 : static_cast<std::uint8_t>(seed * 70 + 1);
            p[3] = 255;
        }
}

}  // namespace tw::test
