// The engine's platform services on the Windows runtime: the display and input injection.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display/display_control.h"
#include "overlay/injector.h"

namespace tw {
namespace {

TEST(WinDisplay, ReadsTheScreensMode) {
    DisplayInfo info = get_display_info();
    ASSERT_TRUE(info.current.valid());
    EXPECT_EQ(info.current.width, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(info.current.height, GetSystemMetrics(SM_CYSCREEN));

    // The mode list is the system's list less 16- and 8-bit, interlaced and default-rate modes,
    // each mode once. (A virtual screen may report only the default rate.)
    std::vector<Mode> expected;
    for (DWORD i = 0;; ++i) {
        DEVMODEW m{};
        m.dmSize = sizeof m;
        if (!EnumDisplaySettingsW(nullptr, i, &m)) break;
        Mode mode{static_cast<int>(m.dmPelsWidth), static_cast<int>(m.dmPelsHeight),
                  static_cast<int>(m.dmDisplayFrequency)};
        if (m.dmBitsPerPel == 32 && !(m.dmDisplayFlags & DM_INTERLACED) && mode.hz > 1 &&
            std::find(expected.begin(), expected.end(), mode) == expected.end())
            expected.push_back(mode);
    }
    EXPECT_EQ(info.modes, expected);
}

TEST(WinDisplay, SwitchToAModeTheScreenLacksIsRefusedInWords) {
    std::string text;
    EXPECT_FALSE(set_display_mode({1234, 567, 89}, true, text));
    EXPECT_EQ(text.rfind("1234x567 @ 89 Hz: ", 0), 0u) << text;
    EXPECT_NE(text.find("(code -"), std::string::npos) << text;
}

TEST(WinInput, MoveGoesThroughSendInput) {
    send_input_event({{"kind", "move"}, {"x", 0.25}, {"y", 0.75}});
    POINT p{};
    ASSERT_TRUE(GetCursorPos(&p));
    int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    EXPECT_NEAR(p.x, w / 4, 2);
    EXPECT_NEAR(p.y, h * 3 / 4, 2);
}

TEST(WinInput, KeyGoesThroughSendInput) {
    const int vk = 'K';
    send_input_event({{"kind", "key"},
                      {"vk", vk},
                      {"scan", MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)},
                      {"ext", false},
                      {"up", false}});
    EXPECT_TRUE(GetAsyncKeyState(vk) & 0x8000);
    send_input_event({{"kind", "key"},
                      {"vk", vk},
                      {"scan", MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)},
                      {"ext", false},
                      {"up", true}});
    EXPECT_FALSE(GetAsyncKeyState(vk) & 0x8000);
}

}  // namespace
}  // namespace tw
