// Display matching on the in-memory monitor: with a scripted other PC, the manual mode at start,
// and the restore at stop.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display/display_control.h"
#include "display/monitor.h"
#include "loomer/fake_peer.h"

namespace tw {
namespace {

using namespace tw::peer_test;

// The log lines that are not about the link itself.
std::vector<std::string> display_lines(const LogWatch& watch) {
    std::vector<std::string> out;
    for (const std::string& l : watch.texts())
        if (l.rfind(">>> THIS PC", 0) != 0 && l.rfind("Connected to", 0) != 0 &&
            l.rfind("Disconnected from", 0) != 0)
            out.push_back(l);
    return out;
}

// Two screens whose common modes are 2560x1440 at 60 Hz and 1920x1080 at 144 Hz: the preference
// decides between them.
const DisplayInfo WIDE{{3840, 2160, 144}, {{3840, 2160, 144}, {2560, 1440, 60}, {1920, 1080, 144}}};
const DisplayInfo WIDE_OTHER{{3840, 2160, 144},
                             {{3840, 2160, 120}, {2560, 1440, 60}, {1920, 1080, 144}}};
// Common resolutions 2560x1440 and 1920x1080 but no common mode.
const DisplayInfo FAST{{3840, 2160, 144},
                       {{3840, 2160, 144}, {2560, 1440, 60}, {2560, 1440, 120}, {1920, 1080, 144}}};
const DisplayInfo SLOW_OTHER{{2560, 1440, 75}, {{2560, 1440, 75}, {1920, 1080, 60}}};
const DisplayInfo PLAIN{{1920, 1080, 60}, {{1920, 1080, 60}, {1280, 720, 60}}};

struct MatchCase {
    const char* what;
    DisplayInfo own;
    std::string match, prefer;
    int max_hz;
    DisplayInfo other;
    json other_match, other_prefer;  // null: the member is left out
    bool this_is_base;
    std::vector<std::string> logged;
    std::optional<Mode> switched_to;  // announced to the other PC and set on the monitor
};

const std::string THIS_PC = "This PC: 3840x2160 @ 144 Hz | other PC: ";

TEST(DisplayMatching, BothPCsReachTheBasePCsTarget) {
    TW_REQUIRE_PRIVATE_NETWORK();
    const MatchCase cases[] = {
        {"full, this PC's preference as the base",
         WIDE,
         "full",
         "refresh",
         0,
         WIDE_OTHER,
         "full",
         "resolution",
         true,
         {THIS_PC + "3840x2160 @ 144 Hz | matched (same resolution + refresh rate): "
                    "1920x1080 @ 144 Hz",
          "Set display 1920x1080 @ 144 Hz: OK (code 0) (matched)"},
         Mode{1920, 1080, 144}},
        {"full, the other PC's preference as the base",
         WIDE,
         "full",
         "refresh",
         0,
         WIDE_OTHER,
         "full",
         "resolution",
         false,
         {THIS_PC + "3840x2160 @ 144 Hz | matched (same resolution + refresh rate): "
                    "2560x1440 @ 60 Hz",
          "Set display 2560x1440 @ 60 Hz: OK (code 0) (matched)"},
         Mode{2560, 1440, 60}},
        {"the other PC's preference missing counts as resolution",
         WIDE,
         "full",
         "refresh",
         0,
         WIDE_OTHER,
         "full",
         nullptr,
         false,
         {THIS_PC + "3840x2160 @ 144 Hz | matched (same resolution + refresh rate): "
                    "2560x1440 @ 60 Hz",
          "Set display 2560x1440 @ 60 Hz: OK (code 0) (matched)"},
         Mode{2560, 1440, 60}},
        {"resolution: same resolution, own rate",
         FAST,
         "resolution",
         "resolution",
         0,
         SLOW_OTHER,
         "full",
         "resolution",
         true,
         {THIS_PC + "2560x1440 @ 75 Hz | matched (same resolution, own refresh rate): "
                    "2560x1440 @ 120 Hz",
          "Set display 2560x1440 @ 120 Hz: OK (code 0) (matched)"},
         Mode{2560, 1440, 120}},
        {"the base's resolution wins over this PC's full",
         FAST,
         "full",
         "resolution",
         0,
         SLOW_OTHER,
         "resolution",
         "resolution",
         false,
         {THIS_PC + "2560x1440 @ 75 Hz | matched (same resolution, own refresh rate): "
                    "2560x1440 @ 120 Hz",
          "Set display 2560x1440 @ 120 Hz: OK (code 0) (matched)"},
         Mode{2560, 1440, 120}},
        {"full without a common mode",
         FAST,
         "full",
         "resolution",
         0,
         SLOW_OTHER,
         "resolution",
         "resolution",
         true,
         {"No resolution + refresh rate that both PCs support (within their max refresh rates) "
          "was found; leaving displays as they are"},
         std::nullopt},
        {"max_hz keeps the common mode at or below it",
         {{1920, 1080, 144}, {{1920, 1080, 60}, {1920, 1080, 144}}},
         "full",
         "refresh",
         60,
         {{1920, 1080, 144}, {{1920, 1080, 60}, {1920, 1080, 144}}},
         "full",
         "refresh",
         true,
         {"This PC: 1920x1080 @ 144 Hz | other PC: 1920x1080 @ 144 Hz | matched (same resolution "
          "+ refresh rate): 1920x1080 @ 60 Hz",
          "Set display 1920x1080 @ 60 Hz: OK (code 0) (matched)"},
         Mode{1920, 1080, 60}},
        {"already there",
         PLAIN,
         "full",
         "resolution",
         0,
         PLAIN,
         "full",
         "resolution",
         true,
         {"This PC: 1920x1080 @ 60 Hz | other PC: 1920x1080 @ 60 Hz | matched (same resolution + "
          "refresh rate): 1920x1080 @ 60 Hz",
          "Display already at 1920x1080 @ 60 Hz (matched)"},
         std::nullopt},
        {"the other PC's match missing counts as full",
         WIDE,
         "full",
         "refresh",
         0,
         WIDE_OTHER,
         nullptr,
         "resolution",
         true,
         {THIS_PC + "3840x2160 @ 144 Hz | matched (same resolution + refresh rate): "
                    "1920x1080 @ 144 Hz",
          "Set display 1920x1080 @ 144 Hz: OK (code 0) (matched)"},
         Mode{1920, 1080, 144}},
        {"the other PC keeps its own display",
         WIDE,
         "full",
         "refresh",
         0,
         WIDE_OTHER,
         "off",
         "resolution",
         true,
         {"Fake sets its own display (Don't change this PC's display), so displays aren't "
          "matched automatically"},
         std::nullopt},
        {"the other PC picks its own mode",
         WIDE,
         "resolution",
         "refresh",
         0,
         WIDE_OTHER,
         "manual",
         "resolution",
         false,
         {"Fake sets its own display (Manual: this PC uses the resolution and refresh rate I "
          "pick), so displays aren't matched automatically"},
         std::nullopt},
        {"a match value this PC does not know",
         WIDE,
         "full",
         "refresh",
         0,
         WIDE_OTHER,
         "sideways",
         "resolution",
         true,
         {"Fake sets its own display (sideways), so displays aren't matched automatically"},
         std::nullopt},
        {"this PC keeps its own display",
         WIDE,
         "off",
         "refresh",
         0,
         WIDE_OTHER,
         "full",
         "resolution",
         true,
         {},
         std::nullopt},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.what);
        const int port = free_engine_ports();
        set_monitor(c.own);
        Args args = engine_args(port);
        args.match = c.match;
        args.prefer = c.prefer;
        args.max_hz = c.max_hz;
        TestEngine e(args, "Engine");
        LogWatch watch;
        json hello = fake_hello(c.this_is_base ? LARGE_ID : SMALL_ID, "Fake", c.other);
        if (c.other_match.is_null())
            hello.erase("match");
        else
            hello["match"] = c.other_match;
        if (c.other_prefer.is_null())
            hello.erase("prefer");
        else
            hello["prefer"] = c.other_prefer;
        auto fake = link_fake(port, hello);
        ASSERT_TRUE(fake);
        ASSERT_EQ(e->status().role, c.this_is_base ? "base" : "overlay");
        if (!c.logged.empty()) {
            EXPECT_TRUE(wait_for_log(watch, c.logged.back(), 2.0));
        }
        if (c.switched_to) {
            std::optional<json> told = fake->wait_for_type("display", 2.0);
            ASSERT_TRUE(told);
            EXPECT_EQ(*told,
                      (json{{"type", "display"}, {"current", mode_to_json(*c.switched_to)}}));
        }
        ASSERT_TRUE(fake->sync());
        e->stop();
        EXPECT_EQ(display_lines(watch), c.logged);
        EXPECT_EQ(get_display_info().current, c.switched_to.value_or(c.own.current));
        EXPECT_EQ(e->display_current(), c.switched_to.value_or(c.own.current));
        EXPECT_EQ(fake->messages_of("display").size(), c.switched_to ? 1u : 0u);
    }
}

TEST(DisplayMatching, ManualModeAtStart) {
    TW_REQUIRE_PRIVATE_NETWORK();
    struct Case {
        const char* what;
        std::optional<std::pair<int, int>> resolution;
        int hz;
        std::vector<std::string> logged;
        Mode after;
    } cases[] = {
        {"resolution the monitor lacks",
         std::make_pair(1024, 768),
         0,
         {"Manual display mode: this monitor has no 1024x768 mode; leaving it as it is"},
         {1920, 1080, 60}},
        {"resolution at the monitor's own rate",
         std::make_pair(1280, 720),
         0,
         {"Set display 1280x720 @ 60 Hz: OK (code 0) (manual)"},
         {1280, 720, 60}},
        {"resolution and rate",
         std::make_pair(1280, 720),
         50,
         {"Set display 1280x720 @ 50 Hz: OK (code 0) (manual)"},
         {1280, 720, 50}},
        {"a rate alone",
         std::nullopt,
         75,
         {"Set display 1920x1080 @ 75 Hz: OK (code 0) (manual)"},
         {1920, 1080, 75}},
        {"a rate the monitor lacks",
         std::make_pair(1920, 1080),
         90,
         {"Could not switch display: 1920x1080 @ 90 Hz: mode not supported (code -2)"},
         {1920, 1080, 60}},
        {"the mode it already has",
         std::make_pair(1920, 1080),
         60,
         {"Display already at 1920x1080 @ 60 Hz (manual)"},
         {1920, 1080, 60}},
        {"neither resolution nor rate", std::nullopt, 0, {}, {1920, 1080, 60}},
    };
    const DisplayInfo monitor{
        {1920, 1080, 60}, {{1920, 1080, 60}, {1920, 1080, 75}, {1280, 720, 50}, {1280, 720, 60}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int port = free_engine_ports();
        set_monitor(monitor);
        Args args = engine_args(port);
        args.match = "manual";
        args.manual_resolution = c.resolution;
        args.manual_hz = c.hz;
        LogWatch watch;
        TestEngine e(args, "Engine");
        if (!c.logged.empty()) {
            EXPECT_TRUE(wait_for_log(watch, c.logged.back(), 2.0));
        }
        e->stop();  // waits for the manual-mode thread
        EXPECT_EQ(watch.texts(), c.logged);
        EXPECT_EQ(get_display_info().current, c.after);
    }
}

TEST(DisplayMatching, RestoreAtStopPutsTheStartModeBack) {
    TW_REQUIRE_PRIVATE_NETWORK();
    for (bool restore : {true, false}) {
        SCOPED_TRACE(restore);
        const int port = free_engine_ports();
        set_monitor(WIDE);
        Args args = engine_args(port);
        args.match = "full";
        args.prefer = "refresh";
        args.restore = restore;
        TestEngine e(args, "Engine");
        LogWatch watch;
        auto fake = link_fake(port, fake_hello(LARGE_ID, "Fake", WIDE_OTHER));
        ASSERT_TRUE(fake);
        ASSERT_TRUE(fake->wait_for_type("display", 2.0));
        ASSERT_EQ(get_display_info().current, (Mode{1920, 1080, 144}));
        e->stop();
        if (restore) {
            EXPECT_EQ(get_display_info().current, WIDE.current);
            EXPECT_EQ(count_containing(watch.texts(),
                                       "Restored display: 3840x2160 @ 144 Hz: OK (code 0)"),
                      1u);
        } else {
            EXPECT_EQ(get_display_info().current, (Mode{1920, 1080, 144}));
            EXPECT_EQ(count_containing(watch.texts(), "Restored display"), 0u);
        }
    }
}

}  // namespace
}  // namespace tw
