#include "app/status_texts.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

const std::string DOT = "   \xC2\xB7   ";

Status engine_status(const std::string& role, bool linked) {
    Status s;
    s.running = true;
    s.role = role;
    s.name = "DESK";
    s.mode = {1920, 1080, 60};
    if (linked) {
        s.other = "LAPTOP (10.0.0.2)";
        s.other_mode = {2560, 1440, 144};
    }
    return s;
}

// Texts after a busy moment, so that a case that forgets to set a text shows it.
StatusTexts busy_texts() {
    StatusInput in;
    in.engine = engine_status("base", true);
    in.now = 100;
    in.live.codec = "HEVC";
    in.live.receiving = {true, 60, 20, 30, -1, 8, 1, 12, 2, true, 99.5};
    in.control_mode = true;
    StatusTexts t;
    update_status(t, in);
    t.hotkeys_line = "Hotkeys:  F8 overlay on/off";
    return t;
}

TEST(StatusTexts, StartsStopped) {
    StatusTexts t;
    EXPECT_EQ(t.run_label, "Start");
    EXPECT_TRUE(t.run_enabled);
    EXPECT_EQ(t.status_text, "Stopped");
    EXPECT_EQ(t.status_colour, STATUS_GREY);
    EXPECT_EQ(t.this_pc_line, "-");
    EXPECT_EQ(t.fps_text, "-");
    EXPECT_EQ(t.live_line, "");
}

TEST(StatusTexts, EngineStateLightAndLines) {
    struct Case {
        const char* name;
        std::string engine_state;
        std::optional<Status> engine;
        std::string start_error;
        const char* run_label;
        bool run_enabled;
        std::string status_text;
        Rgb colour;
        std::string this_pc;
        std::string other_pc;
        std::string role;
    };
    const std::string main_words = "the MAIN screen (the other PC's picture is drawn on top)";
    const std::string second_words = "the SECOND screen (drawn on top of the main PC)";
    const Case cases[] = {
        {"stopped", "", {}, "", "Start", true, "Stopped", STATUS_GREY, "-", "-", "-"},
        {"start failed",
         "",
         {},
         "Port must be between 1024 and 65533 (Twinloom uses it and the next two)",
         "Start",
         true,
         "Error - see the Log tab",
         STATUS_RED,
         "-",
         "-",
         "-"},
        {"starting",
         "Starting...",
         {},
         "",
         "Start",
         false,
         "Starting...",
         STATUS_ORANGE,
         "-",
         "-",
         "-"},
        {"stopping",
         "Stopping...",
         {},
         "old",
         "Start",
         false,
         "Stopping...",
         STATUS_ORANGE,
         "-",
         "-",
         "-"},
        {"looking", "", engine_status("", false), "", "Stop", true, "Looking for the other PC...",
         STATUS_ORANGE, "DESK" + DOT + "1920x1080 @ 60 Hz", "not connected yet", "-"},
        {"connected as main", "", engine_status("base", true), "an earlier failure", "Stop", true,
         "Connected", STATUS_GREEN, "DESK" + DOT + "1920x1080 @ 60 Hz",
         "LAPTOP (10.0.0.2)" + DOT + "2560x1440 @ 144 Hz", main_words},
        {"connected as second", "", engine_status("overlay", true), "", "Stop", true, "Connected",
         STATUS_GREEN, "DESK" + DOT + "1920x1080 @ 60 Hz",
         "LAPTOP (10.0.0.2)" + DOT + "2560x1440 @ 144 Hz", second_words},
        // The link is gone but the role is still known.
        {"link lost", "", engine_status("base", false), "", "Stop", true,
         "Looking for the other PC...", STATUS_ORANGE, "DESK" + DOT + "1920x1080 @ 60 Hz",
         "not connected yet", main_words},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusInput in;
        in.engine_state = c.engine_state;
        in.engine = c.engine;
        in.start_error = c.start_error;
        StatusTexts t = busy_texts();
        update_status(t, in);
        EXPECT_EQ(t.run_label, c.run_label);
        EXPECT_EQ(t.run_enabled, c.run_enabled);
        EXPECT_EQ(t.status_text, c.status_text);
        EXPECT_EQ(t.status_colour, c.colour);
        EXPECT_EQ(t.this_pc_line, c.this_pc);
        EXPECT_EQ(t.other_pc_line, c.other_pc);
        EXPECT_EQ(t.role_line, c.role);
        EXPECT_EQ(t.hotkeys_line, "Hotkeys:  F8 overlay on/off");
    }
}

TEST(StatusTexts, LiveFigures) {
    const char* WAITING = "waiting for frames (has anything on the second screen changed?)";
    // Times to the screen and delays as the receiver reports them.
    StreamLive shown = {true, 59.6, 25.56, 40.4, -1, 8.04, 1.96, 12.34, 3.21, true, 99};
    StreamLive delay_only = {true, 30, 5.04, 12.6, -1, 7.26, 1.04, -1, -1, false, 99};
    StreamLive screen_only = {true, 30, 5.04, 12.6, -1, -1, -1, 16.66, 0.44, false, 99};
    StreamLive nothing_timed = {true, 30, 5.04, 12.6, -1, -1, -1, -1, -1, false, 99};
    StreamLive sending = {true, 29.7, 14.2, 35.2, 12.4, 4.5, -1, -1, -1, false, 99};
    StreamLive sending_uncounted = sending;
    sending_uncounted.changes_per_s = -1;
    StreamLive idle = shown;
    idle.active = false;

    struct Case {
        const char* name;
        std::optional<std::string> role;  // none: no engine
        bool receiving;
        StreamLive slot;
        double now;
        std::string fps, delay, wiggle, line;
    };
    const Case cases[] = {
        {"main, time to the screen shown", "base", true, shown, 100, "60", "12.3", "3.2",
         "HEVC" + DOT + "25.6 Mbit/s" + DOT + "handed to Windows after 8.0 ms" + DOT +
             "drawing 40% busy"},
        {"main, delay only", "base", true, delay_only, 100, "30", "7.3", "1.0",
         "HEVC" + DOT + "5.0 Mbit/s" + DOT + "drawing 13% busy"},
        {"main, screen time without a delay", "base", true, screen_only, 100, "30", "16.7", "0.4",
         "HEVC" + DOT + "5.0 Mbit/s" + DOT + "drawing 13% busy"},
        {"main, nothing timed", "base", true, nothing_timed, 100, "30", "-", "-",
         "HEVC" + DOT + "5.0 Mbit/s" + DOT + "drawing 13% busy"},
        {"second", "overlay", false, sending, 100, "30", "-", "-",
         "screen changes 12/s" + DOT + "HEVC" + DOT + "encoder 35% busy" + DOT +
             "delay and wiggle show on the main PC"},
        {"second, changes not counted", "overlay", false, sending_uncounted, 100, "30", "-", "-",
         "HEVC" + DOT + "encoder 35% busy" + DOT + "delay and wiggle show on the main PC"},
        {"just fresh", "base", true, shown, 101.99, "60", "12.3", "3.2",
         "HEVC" + DOT + "25.6 Mbit/s" + DOT + "handed to Windows after 8.0 ms" + DOT +
             "drawing 40% busy"},
        {"three seconds old", "base", true, shown, 102, "-", "-", "-", WAITING},
        {"inactive", "base", true, idle, 100, "-", "-", "-", WAITING},
        // Each role reads its own slot.
        {"main reads only the receiving slot", "base", false, shown, 100, "-", "-", "-", WAITING},
        {"second reads only the sending slot", "overlay", true, sending, 100, "-", "-", "-",
         WAITING},
        {"no role yet", "", true, shown, 100, "-", "-", "-", ""},
        {"no engine", std::nullopt, true, shown, 100, "-", "-", "-", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusInput in;
        if (c.role) in.engine = engine_status(*c.role, true);
        in.live.codec = "HEVC";
        (c.receiving ? in.live.receiving : in.live.sending) = c.slot;
        in.now = c.now;
        StatusTexts t = busy_texts();
        update_status(t, in);
        EXPECT_EQ(t.fps_text, c.fps);
        EXPECT_EQ(t.delay_text, c.delay);
        EXPECT_EQ(t.wiggle_text, c.wiggle);
        EXPECT_EQ(t.live_line, c.line);
    }
}

TEST(StatusTexts, ControlAndOverlayLines) {
    struct Case {
        const char* name;
        std::optional<std::string> role;  // none: no engine
        bool control, hidden, hidden_from_capture;
        const char* control_line;
        const char* overlay_line;
        const char* capture_line;
    };
    const char* CONTROL_ON =
        "Control mode ON: your mouse and keyboard are controlling the second PC";
    const char* ELSEWHERE = "switches it on the main PC";
    const Case cases[] = {
        {"main, control on", "base", true, false, true, CONTROL_ON, "Overlay is ON",
         "Hidden from OBS / Discord"},
        {"main, overlay off and visible", "base", false, true, false, "Control mode off",
         "Overlay is OFF", "Visible to OBS / Discord"},
        {"second", "overlay", false, true, true, "(used on the main PC)", ELSEWHERE, ELSEWHERE},
        {"no role yet", "", false, false, false, "(used on the main PC)", "Overlay is ON",
         "Visible to OBS / Discord"},
        {"no engine", std::nullopt, false, true, true, "(used on the main PC)", "Overlay is OFF",
         "Hidden from OBS / Discord"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusInput in;
        if (c.role) in.engine = engine_status(*c.role, true);
        in.control_mode = c.control;
        in.overlay_hidden = c.hidden;
        in.hidden_from_capture = c.hidden_from_capture;
        StatusTexts t = busy_texts();
        update_status(t, in);
        EXPECT_EQ(t.control_line, c.control_line);
        EXPECT_EQ(t.overlay_line, c.overlay_line);
        EXPECT_EQ(t.capture_line, c.capture_line);
    }
}

TEST(StatusTexts, PcNamesAreOfferedForFonts) {
    StatusInput in;
    in.engine = engine_status("base", true);
    in.engine->name = "\xD0\x9F\xD0\x9A";  // ПК
    std::vector<std::string> seen;
    StatusTexts t;
    update_status(t, in, [&](const std::string& text) { seen.push_back(text); });
    EXPECT_EQ(seen, (std::vector<std::string>{t.this_pc_line, t.other_pc_line}));
    EXPECT_EQ(t.this_pc_line, "\xD0\x9F\xD0\x9A" + DOT + "1920x1080 @ 60 Hz");
}

TEST(HotkeyHints, ListsTheKeysThatWork) {
    struct Case {
        const char* name;
        const char* toggle;
        const char* capture;
        const char* menu;
        std::set<char> typing;  // Ctrl+Alt letters that type a character
        std::string want;
    };
    const Case cases[] = {
        {"defaults",
         "F8",
         "F9",
         "Insert",
         {},
         "Hotkeys:  Insert menu + control mode" + DOT + "F8 overlay on/off" + DOT +
             "F9 hide from OBS" + DOT + "Ctrl+Alt+S swap" + DOT + "Ctrl+Alt+B make this PC main" +
             DOT + "Ctrl+Alt+Q quit"},
        {"Ctrl+Alt+S types",
         "F8",
         "F9",
         "Insert",
         {'S'},
         "Hotkeys:  Insert menu + control mode" + DOT + "F8 overlay on/off" + DOT +
             "F9 hide from OBS" + DOT + "Ctrl+Alt+B make this PC main" + DOT + "Ctrl+Alt+Q quit"},
        // The names are those of the parsed keys; H is not in the line at all.
        {"typed names",
         "f08",
         "page up",
         "none",
         {'B', 'H'},
         "Hotkeys:  F8 overlay on/off" + DOT + "PageUp hide from OBS" + DOT + "Ctrl+Alt+S swap" +
             DOT + "Ctrl+Alt+Q quit"},
        {"nothing left", "none", "none", "none", {'S', 'B', 'Q'}, "Hotkeys:  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.toggle_key = c.toggle;
        s.capture_key = c.capture;
        s.menu_key = c.menu;
        std::string line = hotkey_hints(settings_to_args(s),
                                        [&](char letter) { return c.typing.count(letter) > 0; });
        EXPECT_EQ(line, c.want);
    }
}

}  // namespace
}  // namespace tw
