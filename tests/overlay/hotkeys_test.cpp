// Hotkeys on the headless PC, where the table of registrations stands in for the system's: what
// is registered, what is said when a key is taken, the menu key following the role, and delivery.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/args.h"
#include "common/log_watch.h"
#include "display/monitor.h"
#include "overlay/hotkey_table.h"
#include "overlay/hotkeys.h"
#include "overlay/overlay.h"

namespace tw {
namespace {

constexpr std::uint32_t CTRL_ALT = MOD_CONTROL_BIT | MOD_ALT_BIT;

class Hotkeys : public ::testing::Test {
  protected:
    void SetUp() override {
        set_monitor({{640, 480, 60}, {{640, 480, 60}}});
        overlay_.create(false, false);
        overlay_.on_hotkey = [this](int id) { pressed_.push_back(id); };
    }
    void TearDown() override { unregister_hotkeys(overlay_); }

    // The ids this overlay holds, in registration order.
    std::vector<int> held_ids() const {
        std::vector<int> ids;
        for (const HotkeyHolder& h : registered_hotkeys())
            if (h.overlay == &overlay_) ids.push_back(h.id);
        return ids;
    }

    Overlay overlay_;
    std::vector<int> pressed_;
};

TEST_F(Hotkeys, FixedAndChosenKeysAreRegisteredAndDelivered) {
    LogWatch watch;
    register_hotkeys(overlay_, parse_key("F8"), parse_key("pause"), parse_key("F9"));
    EXPECT_EQ(held_ids(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(watch.texts(), std::vector<std::string>{});

    for (char letter : {'B', 'S', 'H', 'Q'})
        EXPECT_TRUE(press_hotkey(CTRL_ALT, static_cast<std::uint32_t>(letter)));
    EXPECT_TRUE(press_hotkey(0, 0x77));   // F8
    EXPECT_TRUE(press_hotkey(0, 19));     // Pause
    EXPECT_FALSE(press_hotkey(0, 0x78));  // F9 waits for the main-screen role
    EXPECT_EQ(pressed_, (std::vector<int>{1, 2, 3, 4, 5, 6}));

    unregister_hotkeys(overlay_);
    EXPECT_EQ(held_ids(), std::vector<int>{});
    EXPECT_FALSE(press_hotkey(CTRL_ALT, 'H'));
}

TEST_F(Hotkeys, WithoutToggleOrCaptureKeyNothingIsSaidAboutThem) {
    LogWatch watch;
    register_hotkeys(overlay_, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(held_ids(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(watch.texts(), std::vector<std::string>{});
}

TEST_F(Hotkeys, KeysHeldElsewhereAreReportedAndTheRestGoOn) {
    Overlay other;
    other.create(false, false);
    register_hotkeys(other, parse_key("F8"), parse_key("pause"), std::nullopt);
    LogWatch watch;
    register_hotkeys(overlay_, parse_key("F8"), parse_key("pause"), std::nullopt);
    EXPECT_EQ(held_ids(), std::vector<int>{});
    EXPECT_EQ(watch.texts(),
              (std::vector<std::string>{
                  "Warning: Ctrl+Alt+B is already used by another program, that hotkey won't work",
                  "Warning: Ctrl+Alt+S is already used by another program, that hotkey won't work",
                  "Warning: Ctrl+Alt+H is already used by another program, that hotkey won't work",
                  "Warning: Ctrl+Alt+Q is already used by another program, that hotkey won't work",
                  "Warning: the F8 key is already used by another program, use Ctrl+Alt+H to "
                  "toggle instead",
                  "Warning: the Pause key is already used by another program, pick another key "
                  "in Settings",
              }));
    unregister_hotkeys(other);
}

TEST_F(Hotkeys, MenuKeyFollowsTheRole) {
    register_hotkeys(overlay_, std::nullopt, std::nullopt, parse_key("F9"));
    auto menu_held = [&] {
        for (const HotkeyHolder& h : registered_hotkeys())
            if (h.overlay == &overlay_ && h.id == 7) return h.vk;
        return 0u;
    };
    overlay_.housekeeping();
    EXPECT_EQ(menu_held(), 0u) << "registered on the second screen";

    overlay_.is_base = true;
    overlay_.housekeeping();
    EXPECT_EQ(menu_held(), 0x78u);
    EXPECT_TRUE(press_hotkey(0, 0x78));
    EXPECT_EQ(pressed_, std::vector<int>{7});

    // A new menu key replaces the old one at the next pass.
    register_hotkeys(overlay_, std::nullopt, std::nullopt, parse_key("F10"));
    overlay_.housekeeping();
    EXPECT_EQ(menu_held(), 0x79u);
    EXPECT_FALSE(press_hotkey(0, 0x78));

    overlay_.is_base = false;
    overlay_.housekeeping();
    EXPECT_EQ(menu_held(), 0u);
}

TEST_F(Hotkeys, TakenMenuKeyIsReportedOnce) {
    Overlay other;
    other.create(false, false);
    register_hotkeys(other, parse_key("F9"), std::nullopt, std::nullopt);
    register_hotkeys(overlay_, std::nullopt, std::nullopt, parse_key("F9"));
    overlay_.is_base = true;
    LogWatch watch;
    for (int pass = 0; pass < 3; ++pass)
        overlay_.housekeeping();
    EXPECT_EQ(watch.texts(),
              std::vector<std::string>{"Warning: the F9 key is already used by another program, "
                                       "pick another menu key in Settings"});

    // Once the other program lets go, a change of role tries again.
    unregister_hotkeys(other);
    overlay_.is_base = false;
    overlay_.housekeeping();
    overlay_.is_base = true;
    overlay_.housekeeping();
    EXPECT_TRUE(press_hotkey(0, 0x78));
    EXPECT_EQ(pressed_, std::vector<int>{7});
}

TEST_F(Hotkeys, FailingHandlerIsLogged) {
    register_hotkeys(overlay_, std::nullopt, std::nullopt, std::nullopt);
    overlay_.on_hotkey = [](int id) {
        if (id == 1) throw std::runtime_error("no engine");
        throw 7;
    };
    LogWatch watch;
    EXPECT_TRUE(press_hotkey(CTRL_ALT, 'B'));
    EXPECT_TRUE(press_hotkey(CTRL_ALT, 'S'));
    EXPECT_EQ(watch.texts(),
              (std::vector<std::string>{"Hotkey error: no engine", "Hotkey error: unknown error"}));
}

TEST_F(Hotkeys, ClosedOverlayLetsGoOfItsKeys) {
    register_hotkeys(overlay_, parse_key("F8"), std::nullopt, std::nullopt);
    overlay_.destroy();
    EXPECT_EQ(held_ids(), std::vector<int>{});
    Overlay next;
    next.create(false, false);
    LogWatch watch;
    register_hotkeys(next, parse_key("F8"), std::nullopt, std::nullopt);
    EXPECT_EQ(watch.texts(), std::vector<std::string>{});
    unregister_hotkeys(next);
}

}  // namespace
}  // namespace tw
