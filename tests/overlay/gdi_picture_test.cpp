// The GDI overlay's picture: video keyed pixel by pixel the way the keying shader keys it, and
// pictures held at screen size.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/gdi_picture.h"
#include "overlay/keying.h"

namespace tw {
namespace {

// Every pixel of a flat NV12 picture is either see-through (black, for the colour key) exactly
// where the keying rule makes it so, or keeps all of its colour, also a channel that is itself at
// or below the threshold.
TEST(GdiPicture, VideoIsKeyedWholeByTheShadersRule) {
    const int LUMAS[] = {16, 20, 24, 28, 32, 40, 60, 90, 128, 180, 235};
    const int CHROMAS[] = {16, 40, 90, 128, 160, 200, 240};
    int kept_dim_channel = 0;
    for (int threshold : {20, 60}) {
        for (int y : LUMAS) {
            for (int u : CHROMAS) {
                for (int v : CHROMAS) {
                    std::vector<std::uint8_t> luma(16, static_cast<std::uint8_t>(y)), chroma(8);
                    for (int i = 0; i < 4; ++i)
                        chroma[i * 2] = static_cast<std::uint8_t>(u),
                                   chroma[i * 2 + 1] = static_cast<std::uint8_t>(v);
                    KeyedPicture rule;
                    rule.set_nv12(luma.data(), 4, chroma.data(), 4, 4, 4, threshold);
                    Premultiplied want = rule.texel(1, 1);
                    // The rule's own tests, unrounded, to skip values on a knife edge.
                    const float brightest = std::max({want.r, want.g, want.b}) * 255.0f;
                    const float yp = 1.164383f * (y - 16.0f);
                    if (want.a > 0 &&
                        (brightest < threshold + 1.5f || yp < threshold * 0.5f + 1.5f))
                        continue;
                    std::vector<std::uint8_t> out;
                    nv12_to_keyed_bgra(luma.data(), 4, chroma.data(), 4, 4, 4, threshold, out);
                    const std::uint8_t* got = &out[(1 * 4 + 1) * 4];
                    SCOPED_TRACE(testing::Message() << "Y " << y << " U " << u << " V " << v
                                                    << " threshold " << threshold);
                    EXPECT_EQ(got[3], 255);
                    if (want.a == 0) {
                        EXPECT_EQ(got[0] | got[1] | got[2], 0);
                        continue;
                    }
                    EXPECT_NEAR(got[0], want.b * 255, 2);
                    EXPECT_NEAR(got[1], want.g * 255, 2);
                    EXPECT_NEAR(got[2], want.r * 255, 2);
                    const float dimmest = std::min({want.r, want.g, want.b}) * 255;
                    if (dimmest > 3 && dimmest <= threshold) ++kept_dim_channel;
                }
            }
        }
    }
    // The table holds visible colours with a dim channel, the ones channel-wise keying spoiled.
    EXPECT_GT(kept_dim_channel, 10);
}

TEST(GdiPicture, ChromaIsSharedByEachTwoByTwoBlock) {
    // 4 x 2 luma of one grey, two chroma samples: red on the left block, blue on the right.
    std::vector<std::uint8_t> luma(8, 128), chroma = {90, 240, 240, 90};
    std::vector<std::uint8_t> out;
    nv12_to_keyed_bgra(luma.data(), 4, chroma.data(), 4, 4, 2, 20, out);
    // Both rows, each pixel with its block's colour.
    for (int row = 0; row < 2; ++row)
        for (int x = 0; x < 4; ++x) {
            const std::uint8_t* p = &out[(row * 4 + x) * 4];
            if (x < 2)
                EXPECT_GT(p[2], p[0]) << x << ", " << row;
            else
                EXPECT_GT(p[0], p[2]) << x << ", " << row;
        }
}

TEST(GdiPicture, StoredAtScreenSize) {
    // A 3 x 2 picture with row padding; each pixel's blue is its index.
    const int pitch = 16;
    std::vector<std::uint8_t> pic(pitch * 2, 0xEE);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            std::uint8_t* p = &pic[y * pitch + x * 4];
            p[0] = static_cast<std::uint8_t>(y * 3 + x), p[1] = 1, p[2] = 2, p[3] = 255;
        }
    struct Case {
        int screen_w, screen_h;
        std::vector<int> blues;  // row by row
    } cases[] = {
        {3, 2, {0, 1, 2, 3, 4, 5}},
        // Nearest neighbour: source column floor(x * 3 / 7), row floor(y * 2 / 3).
        {7, 3, {0, 0, 0, 1, 1, 2, 2, 0, 0, 0, 1, 1, 2, 2, 3, 3, 3, 4, 4, 5, 5}},
        {2, 1, {0, 1}},
    };
    std::vector<int> columns;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.screen_w << "x" << c.screen_h);
        Image screen(c.screen_w, c.screen_h);
        store_at_screen_size(pic.data(), pitch, 3, 2, screen, columns);
        std::vector<int> blues;
        for (int y = 0; y < c.screen_h; ++y)
            for (int x = 0; x < c.screen_w; ++x) {
                const std::uint8_t* p = screen.row(y) + x * 4;
                EXPECT_EQ(p[1], 1);
                EXPECT_EQ(p[2], 2);
                blues.push_back(p[0]);
            }
        EXPECT_EQ(blues, c.blues);
    }
}

}  // namespace
}  // namespace tw
