// The Direct3D overlay and its keying shader, compiled at run time and rendered offscreen, held to
// the keying rule computed on the processor. Under Wine the overlay would choose GDI, so these
// tests let it try Direct3D.
#include <windows.h>
#include <dxgi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_watch.h"
#include "keyed_render.h"
#include "overlay/keying.h"
#include "overlay/overlay.h"
#include "overlay/overlay_seam_win.h"
#include "pattern_window.h"

namespace tw {
namespace {

class OverlayShader : public ::testing::Test {
  protected:
    void SetUp() override { overlay_ignore_wine(true); }
    void TearDown() override {
        overlay_.destroy();
        overlay_fail_direct3d(nullptr);
        overlay_ignore_wine(false);
    }
    HWND window() const { return static_cast<HWND>(overlay_.hwnd()); }
    bool uses_direct3d() const {
        DWORD flags = 0;
        return GetLayeredWindowAttributes(window(), nullptr, nullptr, &flags) &&
               (flags & LWA_ALPHA) && !(flags & LWA_COLORKEY);
    }

    ::testing::AssertionResult renders_as(const KeyedPicture& rule, int tolerance) {
        return test::renders_as(overlay_, rule, tolerance);
    }

    Overlay overlay_;
};

// Colours with black between them; flat blocks so that scaling has edges to blend.
std::vector<std::uint8_t> bgra_blocks(int w, int h) {
    std::vector<std::uint8_t> pic(static_cast<std::size_t>(w) * h * 4, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &pic[(static_cast<std::size_t>(y) * w + x) * 4];
            const int block = x / 29 + y / 17;
            if (block % 3 == 0) continue;
            p[0] = static_cast<std::uint8_t>(block * 37), p[1] = static_cast<std::uint8_t>(x),
            p[2] = static_cast<std::uint8_t>(y | 1), p[3] = 255;
        }
    return pic;
}

TEST_F(OverlayShader, BgraPictureIsKeyedAndScaled) {
    overlay_.create(false, false);
    ASSERT_TRUE(uses_direct3d()) << "the Direct3D overlay didn't start";
    const int sw = overlay_.width(), sh = overlay_.height();
    struct Case {
        int w, h, tolerance;
    } cases[] = {
        {sw, sh, 0},                  // pixel for pixel
        {sw * 2 / 3, sh * 2 / 3, 2},  // blended up
        {sw + 160, sh + 90, 2},       // blended down
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        std::vector<std::uint8_t> pic = bgra_blocks(c.w, c.h);
        overlay_.draw_bgra(pic.data(), c.w * 4, c.w, c.h);
        KeyedPicture rule;
        rule.set_bgra(pic.data(), c.w * 4, c.w, c.h);
        EXPECT_TRUE(renders_as(rule, c.tolerance));
    }
}

TEST_F(OverlayShader, Nv12PictureIsKeyedByThresholdAndBrightness) {
    overlay_.create(false, false);
    ASSERT_TRUE(uses_direct3d()) << "the Direct3D overlay didn't start";
    const int sw = overlay_.width(), sh = overlay_.height();
    struct Case {
        int w, h;
    } cases[] = {{sw, sh}, {sw / 2, sh / 2}, {sw * 3 / 4 + 2, sh * 3 / 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        test::Nv12 pic = test::nv12_blocks(c.w, c.h);
        overlay_.draw_nv12(pic.y.data(), c.w, pic.uv.data(), c.w, c.w, c.h, 20);
        KeyedPicture rule;
        rule.set_nv12(pic.y.data(), c.w, pic.uv.data(), c.w, c.w, c.h, 20);
        EXPECT_TRUE(renders_as(rule, 2));
    }
}

TEST_F(OverlayShader, ClearEmptiesTheOverlayButControlModeKeepsItsBorder) {
    overlay_.create(false, false);
    ASSERT_TRUE(uses_direct3d()) << "the Direct3D overlay didn't start";
    const int sw = overlay_.width(), sh = overlay_.height();
    std::vector<std::uint8_t> pic(static_cast<std::size_t>(sw) * sh * 4, 255);
    overlay_.draw_bgra(pic.data(), sw * 4, sw, sh);
    overlay_.clear();
    KeyedPicture empty;
    std::vector<std::uint8_t> black(16, 0);
    empty.set_bgra(black.data(), 8, 2, 2);
    EXPECT_TRUE(renders_as(empty, 0));

    // The flag alone, as the window thread sees it: the border is the shader's to draw.
    overlay_.interactive = true;
    Image seen = overlay_render_offscreen(overlay_);
    overlay_.interactive = false;
    ASSERT_EQ(seen.width, sw);
    const std::uint8_t blue[] = {255, 199, 87, 255}, clear[] = {0, 0, 0, 0};
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) {
            const bool border = x < 4 || y < 4 || x >= sw - 4 || y >= sh - 4;
            const std::uint8_t* got = seen.row(y) + x * 4;
            ASSERT_TRUE(std::equal(got, got + 4, border ? blue : clear)) << x << ", " << y;
        }
}

// The picture is drawn with row padding and only its changed parts named, as the tile decoder
// hands it over.
TEST_F(OverlayShader, ChangedPartsShowWhatAWholeUploadShows) {
    overlay_.create(false, false);
    ASSERT_TRUE(uses_direct3d()) << "the Direct3D overlay didn't start";
    const int sw = overlay_.width(), sh = overlay_.height(), pitch = (sw + 64) * 4;
    std::vector<std::uint8_t> pic(static_cast<std::size_t>(pitch) * sh, 0);
    test::paint_part(pic, pitch, {0, 0, sw, sh}, 0);
    std::vector<std::uint8_t> shown = pic;
    overlay_.draw_bgra(pic.data(), pitch, sw, sh);
    struct Step {
        const char* what;
        std::vector<Rect> changed;
        bool stray;  // the picture changes outside the named parts too, which must not show
    } steps[] = {
        {"one tile", {{64, 0, 64, 64}}, false},
        {"parts at the edges, one reaching past them",
         {{sw - 40, sh - 24, 64, 64}, {0, sh - 24, 128, 24}},
         false},
        {"a change outside the named part stays out", {{128, 128, 64, 64}}, true},
    };
    int seed = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ++seed;
        if (step.stray) test::paint_part(pic, pitch, {0, 0, sw, sh}, seed);
        for (const Rect& part : step.changed) {
            test::paint_part(pic, pitch, clipped(part, sw, sh), seed);
            test::paint_part(shown, pitch, clipped(part, sw, sh), seed);
        }
        overlay_.draw_bgra(pic.data(), pitch, sw, sh, &step.changed);
        KeyedPicture rule;
        rule.set_bgra(shown.data(), pitch, sw, sh);
        EXPECT_TRUE(renders_as(rule, 0));
    }
}

// When the colour texture does not hold the rest of the picture, a draw that names one part
// still shows the whole picture.
TEST_F(OverlayShader, ChangedPartsAfterTheTextureWasMadeAnewShowTheWholePicture) {
    struct Case {
        const char* what;
        void (*between)(Overlay&);
    } cases[] = {
        {"the device was lost and the overlay rebuilt",
         [](Overlay& o) {
             LogWatch watch;
             overlay_note_device_lost(o, DXGI_ERROR_DEVICE_REMOVED);
             const std::string rebuilt = "Overlay rebuilt after the graphics driver reset";
             ASSERT_TRUE(test::pump_until(
                 [&] {
                     o.housekeeping();
                     const std::vector<std::string> said = watch.texts();
                     return std::find(said.begin(), said.end(), rebuilt) != said.end();
                 },
                 10));
         }},
        {"a video picture went into the other textures",
         [](Overlay& o) {
             test::Nv12 video = test::nv12_blocks(o.width(), o.height());
             o.draw_nv12(video.y.data(), o.width(), video.uv.data(), o.width(), o.width(),
                         o.height(), 20);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        overlay_.create(false, false);
        ASSERT_TRUE(uses_direct3d()) << "the Direct3D overlay didn't start";
        const int sw = overlay_.width(), sh = overlay_.height(), pitch = sw * 4;
        std::vector<std::uint8_t> pic(static_cast<std::size_t>(pitch) * sh, 0);
        test::paint_part(pic, pitch, {0, 0, sw, sh}, 1);
        overlay_.draw_bgra(pic.data(), pitch, sw, sh);
        c.between(overlay_);
        test::paint_part(pic, pitch, {0, 0, sw, sh}, 2);
        const std::vector<Rect> changed{{0, 0, 64, 64}};
        overlay_.draw_bgra(pic.data(), pitch, sw, sh, &changed);
        KeyedPicture rule;
        rule.set_bgra(pic.data(), pitch, sw, sh);
        EXPECT_TRUE(renders_as(rule, 0));
        overlay_.destroy();
    }
}

TEST_F(OverlayShader, DeviceLossIsSaidOnceAndTheOverlayRebuilds) {
    overlay_.create(false, false);
    ASSERT_TRUE(uses_direct3d()) << "the Direct3D overlay didn't start";
    LogWatch watch;
    overlay_note_device_lost(overlay_, DXGI_ERROR_DEVICE_REMOVED);
    overlay_note_device_lost(overlay_, DXGI_ERROR_DEVICE_RESET);
    const int sw = overlay_.width(), sh = overlay_.height();
    std::vector<std::uint8_t> white(static_cast<std::size_t>(sw) * sh * 4, 255);
    overlay_.draw_bgra(white.data(), sw * 4, sw, sh);  // skipped while the device is lost
    const std::string rebuilt = "Overlay rebuilt after the graphics driver reset";
    ASSERT_TRUE(test::pump_until(
        [&] {
            overlay_.housekeeping();
            const std::vector<std::string> said = watch.texts();
            return std::find(said.begin(), said.end(), rebuilt) != said.end();
        },
        10));
    EXPECT_EQ(watch.texts(),
              (std::vector<std::string>{
                  "The graphics driver reset (0x887A0005); rebuilding the overlay", rebuilt}));
    KeyedPicture rule;
    std::vector<std::uint8_t> black(16, 0);
    rule.set_bgra(black.data(), 8, 2, 2);
    EXPECT_TRUE(renders_as(rule, 0)) << "a draw while the device was lost was kept";
    overlay_.draw_bgra(white.data(), sw * 4, sw, sh);
    rule.set_bgra(white.data(), sw * 4, sw, sh);
    EXPECT_TRUE(renders_as(rule, 0));
}

TEST_F(OverlayShader, Direct3DOverlayGivesWayToGdiWhenItCantBeRebuilt) {
    overlay_.create(false, false);
    ASSERT_TRUE(uses_direct3d()) << "the Direct3D overlay didn't start";
    overlay_fail_direct3d("the graphics card is gone");
    overlay_note_device_lost(overlay_, DXGI_ERROR_DEVICE_REMOVED);
    LogWatch watch;
    // A rebuild is tried at most once a second; the fifth failure in a row gives up.
    ASSERT_TRUE(test::pump_until(
        [&] {
            overlay_.housekeeping();
            return !uses_direct3d();
        },
        15));
    EXPECT_EQ(watch.texts(), std::vector<std::string>{"Direct3D 11 overlay unavailable (the "
                                                      "graphics card is gone); using the GDI "
                                                      "overlay instead"});
    COLORREF key = 1;
    DWORD flags = 0;
    ASSERT_TRUE(GetLayeredWindowAttributes(window(), &key, nullptr, &flags));
    EXPECT_EQ(flags, static_cast<DWORD>(LWA_COLORKEY));
    EXPECT_EQ(key, RGB(0, 0, 0));
    EXPECT_TRUE(overlay_render_offscreen(overlay_).empty());
}

TEST_F(OverlayShader, FastOverlayFallsBackToDirect3DAndTheCaptureWarningIsSaidOnce) {
    LogWatch watch;
    overlay_.create(true, true);
    std::vector<std::string> said = watch.texts();
    const std::string fallback = "The fast overlay isn't available here (";
    auto line = std::find_if(said.begin(), said.end(),
                             [&](const std::string& s) { return s.rfind(fallback, 0) == 0; });
    ASSERT_NE(line, said.end()) << "composition worked under Wine";
    EXPECT_NE(line->find(" failed (0x"), std::string::npos) << *line;
    EXPECT_TRUE(line->ends_with("); using the older Direct3D overlay")) << *line;
    std::printf("Under Wine: %s\n", line->c_str());
    EXPECT_TRUE(uses_direct3d());
    EXPECT_FALSE(overlay_.fast_present());
    EXPECT_FALSE(overlay_.hardware_planes());
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [](const std::string& s) {
                                return s.rfind("Warning: Windows refused to hide the overlay", 0) ==
                                       0;
                            }),
              1);
}

}  // namespace
}  // namespace tw
