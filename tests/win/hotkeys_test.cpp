// Global hotkeys on the overlay's window under Wine: which keys are held, what is said when a key
// is taken, the menu key following the role, and a real key press reaching on_hotkey.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/args.h"
#include "common/log_watch.h"
#include "desktop_window.h"
#include "overlay/hotkeys.h"
#include "overlay/overlay.h"
#include "x_screen.h"

namespace tw {
namespace {

// Whether another registrant could have this combination now; it is given back at once.
bool free_to_register(UINT mods, UINT vk) {
    if (!RegisterHotKey(nullptr, 0xBEEF, mods, vk)) return false;
    UnregisterHotKey(nullptr, 0xBEEF);
    return true;
}

class WinHotkeys : public ::testing::Test {
  protected:
    void SetUp() override {
        overlay_.create(false, true);
        overlay_.on_hotkey = [this](int id) { pressed_.push_back(id); };
    }
    void TearDown() override {
        unregister_hotkeys(overlay_);
        overlay_.destroy();
    }
    Overlay overlay_;
    std::vector<int> pressed_;
};

TEST_F(WinHotkeys, FixedKeysAreHeldUnlessTheyTypeACharacter) {
    LogWatch watch;
    register_hotkeys(overlay_, std::nullopt, std::nullopt, std::nullopt);
    std::string typed;
    for (char letter : {'B', 'S', 'H', 'Q'}) {
        const bool types = ctrl_alt_types_character(letter);
        if (types) typed += letter;
        EXPECT_EQ(free_to_register(MOD_CONTROL | MOD_ALT, static_cast<UINT>(letter)), types)
            << "Ctrl+Alt+" << letter;
    }
    std::vector<std::string> said;
    for (char letter : typed)
        said.push_back(std::string("Ctrl+Alt+") + letter +
                       " is off because it types a character on this keyboard");
    EXPECT_EQ(watch.texts(), said);
    std::printf("Ctrl+Alt letters that type a character here: [%s]\n", typed.c_str());

    unregister_hotkeys(overlay_);
    for (char letter : {'B', 'S', 'H', 'Q'})
        EXPECT_TRUE(free_to_register(MOD_CONTROL | MOD_ALT, static_cast<UINT>(letter)));
}

TEST_F(WinHotkeys, TakenToggleKeyIsReported) {
    ASSERT_TRUE(RegisterHotKey(nullptr, 0xCAFE, 0, VK_F8));
    LogWatch watch;
    register_hotkeys(overlay_, parse_key("F8"), parse_key("F7"), std::nullopt);
    UnregisterHotKey(nullptr, 0xCAFE);
    EXPECT_EQ(watch.texts(), std::vector<std::string>{"Warning: the F8 key is already used by "
                                                      "another program, use Ctrl+Alt+H to toggle "
                                                      "instead"});
    EXPECT_FALSE(free_to_register(0, VK_F7)) << "the capture key wasn't registered";
}

TEST_F(WinHotkeys, MenuKeyIsHeldOnlyOnTheMainScreen) {
    register_hotkeys(overlay_, std::nullopt, std::nullopt, parse_key("F9"));
    overlay_.housekeeping();
    EXPECT_TRUE(free_to_register(0, VK_F9));
    overlay_.is_base = true;
    overlay_.housekeeping();
    EXPECT_FALSE(free_to_register(0, VK_F9));
    overlay_.is_base = false;
    overlay_.housekeeping();
    EXPECT_TRUE(free_to_register(0, VK_F9));
}

TEST_F(WinHotkeys, KeyPressReachesOnHotkey) {
    if (test::x_screen_file().empty())
        GTEST_SKIP() << "needs the X display that scripts/wine-run starts";
    register_hotkeys(overlay_, std::nullopt, std::nullopt, std::nullopt);
    // Keys reach Wine through the window that has the X focus, as they would reach any program.
    test::DesktopWindow desktop;
    SetForegroundWindow(desktop.hwnd());
    ASSERT_TRUE(test::pump_until([&] { return GetForegroundWindow() == desktop.hwnd(); }, 10));
    ASSERT_TRUE(test::xdotool("key ctrl+alt+h"));
    ASSERT_TRUE(test::pump_until([&] { return !pressed_.empty(); }, 10));
    EXPECT_EQ(pressed_, std::vector<int>{3});
}

}  // namespace
}  // namespace tw
