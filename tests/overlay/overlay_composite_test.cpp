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

// Writes colours of the given seed, with black blocks among them, into a rectangle of a
// picture with `pitch` bytes per row.
void paint(std::vector<std::uint8_t>& pic, int pitch, const Rect& r, int seed) {
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) {
            std::uint8_t* p = &pic[static_cast<std::size_t>(y) * pitch + x * 4];
            const bool black = (x / 7 + y / 5 + seed) % 4 == 0;
            p[0] = black ? 0 : static_cast<std::uint8_t>(x * 3 + seed * 40);
            p[1] = black ? 0 : static_cast<std::uint8_t>(y * 5 + seed);
            p[2] = black ? 0 : static_cast<std::uint8_t>(seed * 70 + 1);
            p[3] = 255;
        }
}

// The picture is drawn with row padding and only its changed parts named, as the tile decoder
// hands it over; a second overlay takes what should show, whole, every time.
TEST_F(OverlayComposite, ChangedPartsShowWhatWholeDrawsShow) {
    const int w = 150, h = 100, pitch = 192 * 4;
    make(w, h);
    Overlay whole;
    whole.create(false, false);
    whole.streaming = true;
    whole.housekeeping();
    std::vector<std::uint8_t> pic(static_cast<std::size_t>(pitch) * h, 0), shown(pic);
    paint(pic, pitch, {0, 0, w, h}, 0);
    shown = pic;
    overlay_->draw_bgra(pic.data(), pitch, w, h);

    struct Step {
        const char* what;
        std::vector<Rect> changed;
        bool stray;  // the picture changes outside the named parts too, which must not show
    } steps[] = {
        {"one part", {{64, 0, 64, 64}}, false},
        {"parts at the right and bottom edges", {{128, 64, 22, 36}, {0, 64, 64, 36}}, false},
        {"a part reaching past the picture is cut to it", {{100, 90, 100, 100}}, false},
        {"a change outside the named part stays out", {{0, 0, 64, 64}}, true},
        {"nothing named is the whole picture", {}, false},
    };
    int seed = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ++seed;
        if (step.stray) paint(pic, pitch, {0, 0, w, h}, seed);
        const std::vector<Rect> all{{0, 0, w, h}};
        for (const Rect& part : step.changed.empty() ? all : step.changed) {
            const Rect r = clipped(part, w, h);
            paint(pic, pitch, r, seed);
            paint(shown, pitch, r, seed);
        }
        if (step.changed.empty()) shown = pic;
        overlay_->draw_bgra(pic.data(), pitch, w, h, &step.changed);
        whole.draw_bgra(shown.data(), pitch, w, h);
        ASSERT_EQ(overlay_->composite(desktop_).bgra, whole.composite(desktop_).bgra);
    }
}

// Where the overlay does not hold the rest of the picture, named parts are ignored and the
// whole picture is taken.
TEST_F(OverlayComposite, ChangedPartsAreIgnoredWhenTheRestIsNotHeld) {
    const int w = 40, h = 30, pitch = 64 * 4;
    struct Case {
        const char* what;
        void (*between)(Overlay&, std::vector<std::uint8_t>& pic);
    } cases[] = {
        {"a clear", [](Overlay& o, std::vector<std::uint8_t>&) { o.clear(); }},
        {"a picture of another size",
         [](Overlay& o, std::vector<std::uint8_t>& pic) {
             o.draw_bgra(pic.data(), pitch, 30, 30);
         }},
        {"another picture",
         [](Overlay& o, std::vector<std::uint8_t>& pic) {
             std::vector<std::uint8_t> other(pic.size(), 0);
             o.draw_bgra(other.data(), pitch, 40, 30);
         }},
        {"a video picture",
         [](Overlay& o, std::vector<std::uint8_t>&) {
             std::vector<std::uint8_t> luma(40 * 30, 16), chroma(40 * 15, 128);
             o.draw_nv12(luma.data(), 40, chroma.data(), 40, 40, 30, 20);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make(w, h);
        std::vector<std::uint8_t> pic(static_cast<std::size_t>(pitch) * h, 0);
        paint(pic, pitch, {0, 0, w, h}, 1);
        overlay_->draw_bgra(pic.data(), pitch, w, h);
        c.between(*overlay_, pic);
        paint(pic, pitch, {0, 0, w, h}, 2);
        const std::vector<Rect> changed{{0, 0, 8, 8}};
        overlay_->draw_bgra(pic.data(), pitch, w, h, &changed);
        const Image seen = overlay_->composite(desktop_);

        Overlay whole;
        whole.create(false, false);
        whole.streaming = true;
        whole.housekeeping();
        whole.draw_bgra(pic.data(), pitch, w, h);
        ASSERT_EQ(seen.bgra, whole.composite(desktop_).bgra);
    }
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
