#include "app/apply.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/form.h"

namespace tw {
namespace {

struct RestartCase {
    const char* what;
    std::function<void(Settings&)> change;
    bool restart;
};

TEST(SaveAndApply, RestartsOnlyForSettingsTheEngineCannotTakeLive) {
    const RestartCase cases[] = {
        {"nothing", [](Settings&) {}, false},
        {"toggle key", [](Settings& s) { s.toggle_key = "F2"; }, false},
        {"capture key", [](Settings& s) { s.capture_key = "none"; }, false},
        {"menu key", [](Settings& s) { s.menu_key = "Home"; }, false},
        {"send menu key", [](Settings& s) { s.send_menu_key = !s.send_menu_key; }, false},
        {"allow input", [](Settings& s) { s.allow_input = !s.allow_input; }, false},
        {"show in capture", [](Settings& s) { s.show_in_capture = !s.show_in_capture; }, false},
        {"fast overlay", [](Settings& s) { s.fast_overlay = !s.fast_overlay; }, false},
        {"port", [](Settings& s) { s.port = 47900; }, true},
        {"peer", [](Settings& s) { s.peer = "10.0.0.2"; }, true},
        {"threshold", [](Settings& s) { s.threshold = 30; }, true},
        {"quality, which has no control", [](Settings& s) { s.quality = 70; }, true},
        {"starts as", [](Settings& s) { s.base = !s.base; }, true},
        {"a live key and the port",
         [](Settings& s) {
             s.menu_key = "End";
             s.port = 47810;
         },
         true},
    };
    for (const RestartCase& c : cases) {
        Settings before, after;
        c.change(after);
        EXPECT_EQ(needs_restart(before, after), c.restart) << c.what;
    }
}

TEST(SaveAndApply, MessagesBesideTheButton) {
    Settings before, after;
    EXPECT_EQ(saved_message(before, after), "Saved.");
    after.fast_overlay = !before.fast_overlay;
    EXPECT_EQ(saved_message(before, after),
              "Saved. The overlay change applies when Twinloom is opened again.");

    EXPECT_EQ(message_after_restart("Saved. Restarting to apply...", true), "Saved and applied.");
    EXPECT_EQ(message_after_restart("Saved. Restarting to apply...", false),
              "Saved, but couldn't start: see Log.");
    // A message from a later save stays as it is.
    EXPECT_EQ(message_after_restart("Saved.", false), "Saved.");
    EXPECT_EQ(message_after_restart("", true), "");
}

TEST(SpinButtons, ReadMoveAndClampTheTypedNumber) {
    struct Case {
        const char* text;
        int step;
        const char* result;
    } cases[] = {
        {"47800", 1, "47801"}, {"47800", -1, "47799"}, {" 1030\t", -10, "1024"},
        {"65533", 1, "65533"}, {"70000", -1, "65533"}, {"x", 1, "1025"},
        {"", -1, "1024"},      {"1.5", 1, "1025"},     {"99999999999", 1, "1025"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(spin_text(c.text, 1024, 65533, c.step), c.result) << c.text << " " << c.step;
    EXPECT_EQ(spin_text("995", 0, 1000, 10), "1000");
    EXPECT_EQ(spin_text("5", 0, 1000, -10), "0");
}

}  // namespace
}  // namespace tw
