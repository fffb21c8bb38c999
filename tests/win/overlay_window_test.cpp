// The overlay window under Wine, seen on the real X screen: its class, title and styles, when it
// shows, and the GDI overlay keying black out over a known window.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_watch.h"
#include "desktop_window.h"
#include "keyed_render.h"
#include "overlay/overlay.h"
#include "overlay/overlay_seam_win.h"
#include "x_screen.h"

namespace tw {
namespace {

using test::DesktopWindow;

constexpr char CAPTURE_WARNING[] =
    "Warning: Windows refused to hide the overlay from screen capture (needs Windows 10 2004 or "
    "newer), so screen shares will show it";

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

bool is_black(const std::uint8_t* p) {
    return p[0] == 0 && p[1] == 0 && p[2] == 0;
}

// A picture with black blocks (see-through) between coloured ones.
Image blocks_picture(int w, int h) {
    Image pic(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = pic.row(y) + x * 4;
            if ((x / 37 + y / 23) % 3 == 0) continue;
            p[0] = static_cast<std::uint8_t>((x * 7) | 1), p[1] = static_cast<std::uint8_t>(y),
            p[2] = 200, p[3] = 255;
        }
    return pic;
}

// Waits until every pixel of the settled screen is what `want` says; `want` returns false for a
// pixel it doesn't judge. The failure names the first pixel that differs.
::testing::AssertionResult screen_shows(
    const std::function<bool(int x, int y, const std::uint8_t* seen, bool& judged)>& want,
    double seconds = 10) {
    std::string last_fault = "the screen file could not be read";
    bool ok = test::pump_until(
        [&] {
            Image screen = test::read_settled_x_screen(2);
            if (screen.empty()) return false;
            // The X server draws the pointer into the screen.
            POINT pointer{};
            GetCursorPos(&pointer);
            for (int y = 0; y < screen.height; ++y)
                for (int x = 0; x < screen.width; ++x) {
                    if (std::abs(x - pointer.x) < 40 && std::abs(y - pointer.y) < 40) continue;
                    const std::uint8_t* p = screen.row(y) + x * 4;
                    bool judged = true;
                    if (!want(x, y, p, judged) && judged) {
                        last_fault = "pixel " + std::to_string(x) + ", " + std::to_string(y) +
                                     " shows B G R " + std::to_string(p[0]) + " " +
                                     std::to_string(p[1]) + " " + std::to_string(p[2]);
                        return false;
                    }
                }
            return true;
        },
        seconds);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << last_fault;
}

class OverlayWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!running_under_wine() || test::x_screen_file().empty())
            GTEST_SKIP() << "needs the X display that scripts/wine-run starts";
    }
    HWND window() const { return static_cast<HWND>(overlay_.hwnd()); }
    // Shows the overlay as a stream does.
    void show() {
        overlay_.streaming = true;
        overlay_.housekeeping();
        ASSERT_TRUE(overlay_.shown);
    }

    Overlay overlay_;
};

TEST_F(OverlayWindow, ClassTitleStylesAndWhenItShows) {
    LogWatch watch;
    overlay_.create(true, true);
    ASSERT_NE(window(), nullptr);
    wchar_t text[64] = {};
    GetClassNameW(window(), text, 64);
    EXPECT_EQ(std::wstring(text), L"PCTwinloomOverlay");
    GetWindowTextW(window(), text, 64);
    EXPECT_EQ(std::wstring(text), L"Twinloom overlay");
    const LONG_PTR ex = GetWindowLongPtrW(window(), GWL_EXSTYLE);
    const LONG_PTR wanted =
        WS_EX_TOPMOST | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE;
    EXPECT_EQ(ex & wanted, wanted);
    EXPECT_EQ(ex & WS_EX_NOREDIRECTIONBITMAP, 0) << "the GDI overlay paints into its window";
    EXPECT_EQ(GetWindowLongPtrW(window(), GWL_STYLE) & WS_POPUP, WS_POPUP);
    COLORREF key = 1;
    DWORD flags = 0;
    ASSERT_TRUE(GetLayeredWindowAttributes(window(), &key, nullptr, &flags));
    EXPECT_EQ(flags & LWA_COLORKEY, static_cast<DWORD>(LWA_COLORKEY));
    EXPECT_EQ(key, RGB(0, 0, 0));
    EXPECT_FALSE(overlay_.fast_present());
    EXPECT_FALSE(overlay_.hardware_planes());

    // Wine can't hide a window from capture: said once, and the flag stays off.
    EXPECT_FALSE(overlay_.hidden_from_capture);
    std::vector<std::string> said = watch.texts();
    EXPECT_EQ(count_of(said, CAPTURE_WARNING), 1u);
    EXPECT_EQ(count_of(said,
                       "Using the GDI overlay: under Wine a Direct3D overlay would show "
                       "black instead of letting the screen through"),
              1u);

    struct Case {
        bool streaming, hidden, shows;
    } cases[] = {
        {false, false, false}, {true, false, true}, {true, true, false},
        {false, true, false},  {true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "streaming " << c.streaming << " hidden " << c.hidden);
        overlay_.streaming = c.streaming;
        overlay_.hidden = c.hidden;
        overlay_.housekeeping();
        EXPECT_EQ(overlay_.shown, c.shows);
        EXPECT_EQ(IsWindowVisible(window()) != FALSE, c.shows);
    }

    // Closing is not the window's to decide.
    SendMessageW(window(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(window()));

    HWND old = window();
    overlay_.destroy();
    EXPECT_EQ(overlay_.hwnd(), nullptr);
    EXPECT_FALSE(IsWindow(old));
    EXPECT_FALSE(overlay_.shown);
}

TEST_F(OverlayWindow, GdiOverlayShowsTheWindowBeneathWhereThePictureIsBlack) {
    DesktopWindow desktop;
    overlay_.create(false, true);
    show();
    const Image pic = blocks_picture(overlay_.width(), overlay_.height());
    // Drawn with row padding, as the tile decoder hands pictures over.
    const int pitch = pic.width * 4 + 64;
    std::vector<std::uint8_t> padded(static_cast<std::size_t>(pitch) * pic.height);
    for (int y = 0; y < pic.height; ++y)
        std::copy_n(pic.row(y), pic.width * 4, &padded[static_cast<std::size_t>(y) * pitch]);
    overlay_.draw_bgra(padded.data(), pitch, pic.width, pic.height);
    EXPECT_TRUE(screen_shows([&](int x, int y, const std::uint8_t* seen, bool&) {
        const std::uint8_t* p = pic.row(y) + x * 4;
        const std::uint8_t* want = is_black(p) ? desktop.picture().row(y) + x * 4 : p;
        return std::equal(seen, seen + 3, want);
    }));

    // Cleared, the overlay lets the whole desktop through.
    overlay_.clear();
    EXPECT_TRUE(screen_shows([&](int x, int y, const std::uint8_t* seen, bool&) {
        return std::equal(seen, seen + 3, desktop.picture().row(y) + x * 4);
    }));
}

// At screen size the GDI overlay stores and paints only the parts a draw names.
TEST_F(OverlayWindow, GdiOverlayPaintsOnlyTheChangedParts) {
    DesktopWindow desktop;
    overlay_.create(false, true);
    show();
    const int sw = overlay_.width(), sh = overlay_.height(), pitch = (sw + 64) * 4;
    std::vector<std::uint8_t> pic(static_cast<std::size_t>(pitch) * sh, 0);
    test::paint_part(pic, pitch, {0, 0, sw, sh}, 1);
    std::vector<std::uint8_t> shown = pic;
    overlay_.draw_bgra(pic.data(), pitch, sw, sh);
    // The whole picture changes, but only two parts are named, one reaching past the screen.
    test::paint_part(pic, pitch, {0, 0, sw, sh}, 2);
    const std::vector<Rect> changed{{64, 64, 128, 64}, {sw - 40, sh - 30, 64, 64}};
    for (const Rect& part : changed)
        test::paint_part(shown, pitch, clipped(part, sw, sh), 2);
    overlay_.draw_bgra(pic.data(), pitch, sw, sh, &changed);
    EXPECT_TRUE(screen_shows([&](int x, int y, const std::uint8_t* seen, bool&) {
        const std::uint8_t* p = &shown[static_cast<std::size_t>(y) * pitch + x * 4];
        const std::uint8_t* want = is_black(p) ? desktop.picture().row(y) + x * 4 : p;
        return std::equal(seen, seen + 3, want);
    }));
}

TEST_F(OverlayWindow, GdiOverlayScalesThePictureToTheScreen) {
    DesktopWindow desktop;
    overlay_.create(false, true);
    show();
    const int sw = overlay_.width(), sh = overlay_.height();
    const int w = sw * 2 / 3, h = sh * 2 / 3;
    const Image pic = blocks_picture(w, h);
    overlay_.draw_bgra(pic.bgra.data(), w * 4, w, h);
    // Away from the edges of the black blocks, each screen pixel shows one of the picture pixels
    // next to where it maps, or the desktop where they are all black.
    EXPECT_TRUE(screen_shows([&](int x, int y, const std::uint8_t* seen, bool& judged) {
        const int px = x * w / sw, py = y * h / sh;
        int black = 0, total = 0;
        bool matches_one = false;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int sx = std::clamp(px + dx, 0, w - 1), sy = std::clamp(py + dy, 0, h - 1);
                const std::uint8_t* p = pic.row(sy) + sx * 4;
                ++total;
                if (is_black(p)) ++black;
                matches_one = matches_one || std::equal(seen, seen + 3, p);
            }
        if (black == total) return std::equal(seen, seen + 3, desktop.picture().row(y) + x * 4);
        judged = black == 0;
        return matches_one;
    }));
}

TEST_F(OverlayWindow, ControlModeBorderOnTheGdiOverlay) {
    DesktopWindow desktop;
    overlay_.create(false, true);
    show();
    overlay_.set_interactive(true);
    const int sw = overlay_.width(), sh = overlay_.height();
    const std::uint8_t blue[] = {255, 199, 87};
    EXPECT_TRUE(screen_shows([&](int x, int y, const std::uint8_t* seen, bool&) {
        const bool border = x < 4 || y < 4 || x >= sw - 4 || y >= sh - 4;
        return std::equal(seen, seen + 3, border ? blue : desktop.picture().row(y) + x * 4);
    }));
    overlay_.set_interactive(false);
    EXPECT_TRUE(screen_shows([&](int x, int y, const std::uint8_t* seen, bool&) {
        return std::equal(seen, seen + 3, desktop.picture().row(y) + x * 4);
    }));
}

}  // namespace
}  // namespace tw
