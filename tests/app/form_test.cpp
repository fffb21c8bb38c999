#include "app/form.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw {

// Shows a record as its JSON in failure messages.
[[maybe_unused]] static void PrintTo(const Settings& s, std::ostream* os) {
    *os << settings_to_json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

Settings changed(const std::function<void(Settings&)>& change) {
    Settings s;
    change(s);
    return s;
}

TEST(Form, DefaultsShowTheirLabels) {
    FormState state;
    load_form(state, Settings{});
    const Form& f = state.form;
    EXPECT_FALSE(f.base);
    EXPECT_EQ(f.match, "Match both PCs: same resolution and refresh rate");
    EXPECT_EQ(f.max_hz, "No limit");
    EXPECT_EQ(f.manual_resolution, "Keep the current one");
    EXPECT_EQ(f.manual_hz, "Automatic");
    EXPECT_EQ(f.prefer, "Biggest resolution");
    EXPECT_EQ(f.codec, "Automatic (HEVC if possible)");
    EXPECT_EQ(f.max_width, "1920 wide (1080p)");
    EXPECT_EQ(text_of(f.toggle_key), "F8");
    EXPECT_EQ(text_of(f.capture_key), "F9");
    EXPECT_EQ(text_of(f.menu_key), "Insert");
    EXPECT_EQ(text_of(f.max_fps), "0");
    EXPECT_EQ(text_of(f.port), "47800");
    EXPECT_EQ(text_of(f.peer), "");
    EXPECT_TRUE(f.hide_from_capture);
    EXPECT_EQ(f.threshold, 20);
    EXPECT_EQ(state.width_choices.size(), 4u);
}

// Whatever the form shows, saving it gives back the record it was loaded from; `quality`, which
// has no control, comes from the record being edited.
TEST(Form, LoadThenReadGivesTheSameSettings) {
    const std::vector<Settings> cases = {
        Settings{},
        changed([](Settings& s) {
            s.base = true;
            s.peer = "192.168.1.20:47900";
            s.threshold = 37;
            s.toggle_key = "F2";
            s.capture_key = "PageUp";
            s.menu_key = "none";
            s.send_menu_key = false;
            s.allow_input = false;
            s.match = "manual";
            s.max_hz = 144;
            s.manual_resolution = "1280x720";
            s.manual_hz = 75;
            s.prefer = "refresh";
            s.show_in_capture = true;
            s.fast_overlay = false;
            s.encoder = "cpu";
            s.codec = "hevc";
            s.full_colour = true;
            s.max_fps = 30;
            s.max_width = 0;
            s.restore = true;
            s.port = 50000;
        }),
        changed([](Settings& s) {
            s.match = "resolution";
            s.codec = "h264";
            s.max_width = 1280;
            s.peer = "Büro-PC";
        }),
        changed([](Settings& s) {
            s.match = "off";
            s.max_width = 1600;
            s.max_fps = -4;
            s.threshold = 300;
        }),
        // A width the list lacks is added to it and saved back unchanged.
        changed([](Settings& s) { s.max_width = 2560; }),
    };
    for (const Settings& s : cases) {
        FormState state;
        load_form(state, s);
        Settings editing;
        editing.quality = 55;
        Settings want = s;
        want.quality = 55;
        EXPECT_EQ(read_form(state, editing), want) << settings_to_json(s).dump();
    }
}

TEST(Form, AnUnlistedWidthIsAddedOnce) {
    FormState state;
    Settings s = changed([](Settings& s) { s.max_width = 2560; });
    load_form(state, s);
    load_form(state, Settings{});
    load_form(state, s);
    EXPECT_EQ(state.form.max_width, "2560 wide");
    ASSERT_EQ(state.width_choices.size(), 5u);
    EXPECT_EQ(state.width_choices.back().label, "2560 wide");
    EXPECT_EQ(state.width_choices.back().width, 2560);
}

// Words the lists don't know show as the first row and are saved as its value.
TEST(Form, UnknownChoicesFallBackToTheFirstRow) {
    FormState state;
    load_form(state, changed([](Settings& s) {
                  s.match = "Full";
                  s.prefer = "fps";
                  s.codec = "av1";
              }));
    EXPECT_EQ(state.form.match, MATCH_MODES[0].second);
    EXPECT_EQ(state.form.prefer, "Biggest resolution");
    EXPECT_EQ(state.form.codec, "Automatic (HEVC if possible)");

    state.form.match = "no such label";
    state.form.prefer = "";
    state.form.codec = "VP9";
    state.form.max_width = "4000 wide";
    state.form.encoder = "";
    state.form.max_hz = "fast";
    state.form.manual_hz = "75Hz";
    Settings n = read_form(state, changed([](Settings& s) {
                               s.match = "off";
                               s.prefer = "refresh";
                               s.codec = "h264";
                               s.max_width = 0;
                               s.encoder = "cpu";
                               s.max_hz = 60;
                               s.manual_hz = 60;
                           }));
    EXPECT_EQ(n.match, "full");
    EXPECT_EQ(n.prefer, "resolution");
    EXPECT_EQ(n.codec, "auto");
    EXPECT_EQ(n.max_width, 1920);
    EXPECT_EQ(n.encoder, "gpu");
    EXPECT_EQ(n.max_hz, 0);
    EXPECT_EQ(n.manual_hz, 0);
}

TEST(Form, TypedTextsAreStrippedOfBlanksAtBothEnds) {
    FormState state;
    load_form(state, Settings{});
    set_text(state.form.toggle_key, " F7\t");
    set_text(state.form.capture_key, "\r\nPage Up ");
    set_text(state.form.menu_key, "\tnone");
    set_text(state.form.peer, " \t10.0.0.2  keep\n");
    Settings n = read_form(state, Settings{});
    EXPECT_EQ(n.toggle_key, "F7");
    EXPECT_EQ(n.capture_key, "Page Up");
    EXPECT_EQ(n.menu_key, "none");
    EXPECT_EQ(n.peer, "10.0.0.2  keep");
}

TEST(Form, MaxFpsAndPortMustBeWholeNumbers) {
    struct Case {
        const char* max_fps;
        const char* port;
        bool ok;
        int want_fps;
        int want_port;
    };
    const Case cases[] = {
        {"", "47800", true, 0, 47800},
        {" \t ", "47800", true, 0, 47800},
        {" 30\t", "\r\n47801 ", true, 30, 47801},
        {"-5", "+1024", true, -5, 1024},
        {"2147483647", "-2147483648", true, INT32_MAX, INT32_MIN},
        {"1.5", "47800", false, 0, 0},
        {"", "x", false, 0, 0},
        {"", "", false, 0, 0},
        {"30fps", "47800", false, 0, 0},
        {"", "0x10", false, 0, 0},
        {"2147483648", "47800", false, 0, 0},
        {"", "-2147483649", false, 0, 0},
        {"", "99999999999999999999", false, 0, 0},
        {"3 0", "47800", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("max_fps '") + c.max_fps + "', port '" + c.port + "'");
        FormState state;
        load_form(state, Settings{});
        set_text(state.form.max_fps, c.max_fps);
        set_text(state.form.port, c.port);
        if (!c.ok) {
            try {
                read_form(state, Settings{});
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Max fps and Port must be whole numbers");
            }
            continue;
        }
        Settings n = read_form(state, Settings{});
        EXPECT_EQ(n.max_fps, c.want_fps);
        EXPECT_EQ(n.port, c.want_port);
    }
}

// Texts longer than their fields are cut where a character ends, so what is saved back is still
// whole UTF-8.
TEST(Form, LongTextsAreCutAtACharacterBoundary) {
    const std::string a125(125, 'a'), x28(28, 'x');
    struct Case {
        std::string peer;
        std::string key;
        std::string want_peer;
        std::string want_key;
    };
    const Case cases[] = {
        // 127 bytes fit whole.
        {a125 + "é", x28 + "€", a125 + "é", x28 + "€"},
        // One byte too many: the two-byte é goes whole.
        {a125 + "aé", "x" + x28 + "€", a125 + "a", "x" + x28},
        // A three-byte character with two bytes of room goes whole too.
        {a125 + "€", "xx" + x28 + "€", a125, "xx" + x28},
        // A four-byte character straddling the end.
        {a125 + "a\xF0\x9F\x98\x80", x28 + "\xF0\x9F\x98\x80", a125 + "a", x28},
    };
    for (const Case& c : cases) {
        FormState state;
        load_form(state, changed([&](Settings& s) {
                      s.peer = c.peer;
                      s.toggle_key = c.key;
                      s.capture_key = c.key;
                      s.menu_key = c.key;
                  }));
        Settings n = read_form(state, Settings{});
        EXPECT_EQ(n.peer, c.want_peer);
        EXPECT_EQ(n.toggle_key, c.want_key);
        EXPECT_EQ(n.capture_key, c.want_key);
        EXPECT_EQ(n.menu_key, c.want_key);
    }
}

}  // namespace
}  // namespace tw
