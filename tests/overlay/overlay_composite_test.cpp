// What the main PC's screen shows with the in-memory overlay: the desktop with the second PC's
// picture keyed over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "display/monitor.h"
#include "overlay/overlay.h"

namespace tw {
namespace {

constexpr std::uint8_t DESKTOP = 128;

class OverlayComposite : public ::testing::Test {
  protected:
    // An overlay that is shown on a screen of the given size.
    void make(int width, int height) {
        set_monitor({{width, height, 60}, {{width, height, 60}}});
        overlay_ = std::make_unique<Overlay>();
        overlay_->create(false, false);
        overlay_->streaming = true;
        overlay_->housekeeping();
        desktop_ = Image(width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = desktop_.row(y) + x * 4;
                p[0] = DESKTOP, p[1] = static_cast<std::uint8_t>(x),
                p[2] = static_cast<std::uint8_t>(y);
                p[3] = 255;
            }
    }
    const std::uint8_t* desk(int x, int y) const { return desktop_.row(y) + x * 4; }

    std::unique_ptr<Overlay> overlay_;
    Image desktop_;
};

TEST_F(OverlayComposite, SameSizeIsPixelForPixel) {
    make(40, 30);
    // A picture with row padding, as the tile decoder hands it over.
    const int pitch = 64 * 4;
    std::vector<std::uint8_t> pic(pitch * 30, 0);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            if ((x + y) % 3) {
                std::uint8_t* p = &pic[y * pitch + x * 4];
                p[0] = static_cast<std::uint8_t>(x * 6), p[1] = 1,
                p[2] = static_cast<std::uint8_t>(y * 8);
                p[3] = 255;
            }
    overlay_->draw_bgra(pic.data(), pitch, 40, 30);
    Image seen = overlay_->composite(desktop_);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const std::uint8_t* want = (x + y) % 3 ? &pic[y * pitch + x * 4] : desk(x, y);
            const std::uint8_t* got = seen.row(y) + x * 4;
            ASSERT_TRUE(std::equal(got, got + 3, want)) << x << ", " << y;
        }

    overlay_->clear();
    EXPECT_EQ(overlay_->composite(desktop_).bgra, desktop_.bgra);
}

TEST_F(OverlayComposite, SmallerPictureIsBlendedWithoutDarkEdges) {
    make(200, 200);
    // A white square on black at half the screen size.
    std::vector<std::uint8_t> pic(100 * 100 * 4, 0);
    for (int y = 30; y < 70; ++y)
        for (int x = 30; x < 70; ++x)
            std::fill_n(&pic[(y * 100 + x) * 4], 4, 255);
    overlay_->draw_bgra(pic.data(), 100 * 4, 100, 100);
    Image seen = overlay_->composite(desktop_);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x) {
            const std::uint8_t* got = seen.row(y) + x * 4;
            const std::uint8_t* d = desk(x, y);
            bool inside = x >= 62 && x < 138 && y >= 62 && y < 138;
            bool outside = x < 58 || x >= 142 || y < 58 || y >= 142;
            for (int ch = 0; ch < 3; ++ch) {
                if (inside) {
                    ASSERT_EQ(got[ch], 255) << x << ", " << y;
                }
                if (outside) {
                    ASSERT_EQ(got[ch], d[ch]) << x << ", " << y;
                }
                // Along the edge the square fades into the desktop, never below it.
                ASSERT_GE(got[ch], d[ch]) << x << ", " << y << " channel " << ch;
            }
        }
}

TEST_F(OverlayComposite, VideoIsKeyedByTheThreshold) {
    make(4, 4);
    struct Case {
        std::uint8_t y, u, v;
        int threshold;
        bool visible;
    } cases[] = {
        {16, 128, 128, 20, false},  // video black
        {235, 128, 128, 20, true},  // white
        {40, 128, 128, 20, true},   // dark grey above the threshold
        {30, 128, 128, 20, false},  // grey at about 16 of 255
        {22, 128, 200, 20, false},  // red fringe too dark to show
        {40, 128, 128, 60, false},  // the same grey under a higher threshold
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Y " << int(c.y) << " U " << int(c.u) << " V "
                                        << int(c.v) << " threshold " << c.threshold);
        std::vector<std::uint8_t> luma(16, c.y), chroma(8);
        for (int i = 0; i < 4; ++i)
            chroma[i * 2] = c.u, chroma[i * 2 + 1] = c.v;
        overlay_->draw_nv12(luma.data(), 4, chroma.data(), 4, 4, 4, c.threshold);
        Image seen = overlay_->composite(desktop_);
        const std::uint8_t* got = seen.row(2) + 2 * 4;
        EXPECT_EQ(std::equal(got, got + 3, desk(2, 2)), !c.visible);
    }
}

TEST_F(OverlayComposite, ControlModeDrawsAFourPixelBorder) {
    make(20, 12);
    overlay_->set_interactive(true);
    Image seen = overlay_->composite(desktop_);
    const std::uint8_t blue[] = {255, 199, 87};
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 20; ++x) {
            bool border = x < 4 || y < 4 || x >= 16 || y >= 8;
            const std::uint8_t* got = seen.row(y) + x * 4;
            ASSERT_TRUE(std::equal(got, got + 3, border ? blue : desk(x, y))) << x << ", " << y;
        }
    overlay_->set_interactive(false);
}

}  // namespace
}  // namespace tw
