#include "common/args.h"

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

const std::string LONG_KEY_MESSAGE =
    "use a function key like F8, a key name like Insert / Home / Delete, a single key like ', "
    "or none";
const std::string NO_KEY_MESSAGE = "no key given: use a key like F8, or none";
const std::string SAME_KEYS_MESSAGE =
    "The overlay key, the hide-from-OBS key and the menu key must all be different";
const std::string PORT_MESSAGE =
    "Port must be between 1024 and 65533 (Twinloom uses it and the next two)";

std::string invalid_argument_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no invalid_argument)";
}

TEST(ParseKey, NamesThatGiveAKey) {
    struct Case {
        const char* text;
        std::uint32_t vk, mods;
        const char* name;
    } cases[] = {
        {"F8", 119, 0, "F8"},
        {"f8", 119, 0, "F8"},
        {"F08", 119, 0, "F8"},
        {"F1", 112, 0, "F1"},
        {"F24", 135, 0, "F24"},
        {"Page Up", 33, 0, "PageUp"},
        {"PAGEUP", 33, 0, "PageUp"},
        {"page down", 34, 0, "Pagedown"},
        {"Scroll Lock", 145, 0, "Scrolllock"},
        {"insert", 45, 0, "Insert"},
        {" Home ", 36, 0, "Home"},
        {"Print Screen", 44, 0, "Printscreen"},
        {"tab", 9, 0, "Tab"},
        // Single characters as the US layout types them; the name is the text as given.
        {"a", 'A', 0, "a"},
        {"A", 'A', MOD_SHIFT_BIT, "A"},
        {"7", '7', 0, "7"},
        {"!", '1', MOD_SHIFT_BIT, "!"},
        {"'", 0xDE, 0, "'"},
        {"?", 0xBF, MOD_SHIFT_BIT, "?"},
        {" ", 0x20, 0, " "},
    };
    for (const Case& c : cases) {
        std::optional<Key> key = parse_key(c.text);
        ASSERT_TRUE(key.has_value()) << "'" << c.text << "'";
        EXPECT_EQ(*key, (Key{c.vk, c.mods, c.name})) << "'" << c.text << "'";
    }
}

TEST(ParseKey, NoneGivesNoKey) {
    for (const char* text : {"none", "NONE", "None", " no ne "})
        EXPECT_FALSE(parse_key(text).has_value()) << "'" << text << "'";
}

TEST(ParseKey, RejectedNames) {
    struct Case {
        const char* text;
        const std::string& message;
    } cases[] = {
        {"", NO_KEY_MESSAGE},
        {"F25", LONG_KEY_MESSAGE},
        {"F0", LONG_KEY_MESSAGE},
        {"F100", LONG_KEY_MESSAGE},
        {"F 8", LONG_KEY_MESSAGE},
        {"Ctrl+F8", LONG_KEY_MESSAGE},
        {"ab", LONG_KEY_MESSAGE},
        {"\xE2\x82\xAC", LONG_KEY_MESSAGE},      // the euro sign: no key on this layout
        {"\xF0\x9F\x98\x80", LONG_KEY_MESSAGE},  // two UTF-16 units
    };
    for (const Case& c : cases)
        EXPECT_EQ(invalid_argument_of([&] { parse_key(c.text); }), c.message)
            << "'" << c.text << "'";
}

TEST(ParseResolution, Texts) {
    using Res = std::optional<std::pair<int, int>>;
    struct Case {
        const char* text;
        Res want;
    } cases[] = {
        {"1920x1080", std::pair(1920, 1080)},
        {"1920 X 1080", std::pair(1920, 1080)},
        {"1920x 1080", std::pair(1920, 1080)},
        {" 1280x720 ", std::pair(1280, 720)},
        {"", std::nullopt},
        {"    ", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_resolution(c.text), c.want) << "'" << c.text << "'";
}

TEST(ParseResolution, RejectedTextsAreQuotedInTheMessage) {
    for (const char* text : {"1920*1080", "x1080", "1920x", "1920x1080p", "1920x1080x1", "wide",
                             "axb", "99999999999x1080", "1920.5x1080"})
        EXPECT_EQ(invalid_argument_of([&] { parse_resolution(text); }),
                  std::string("Resolution must look like 1920x1080, not '") + text + "'");
}

TEST(SettingsToArgs, DefaultsGiveTheDefaultEngine) {
    Args a = settings_to_args(Settings{});
    EXPECT_FALSE(a.base);
    EXPECT_EQ(a.peer, "");
    EXPECT_EQ(a.threshold, 20);
    EXPECT_EQ(a.toggle_key, (Key{119, 0, "F8"}));
    EXPECT_EQ(a.capture_key, (Key{120, 0, "F9"}));
    EXPECT_EQ(a.menu_key, (Key{45, 0, "Insert"}));
    EXPECT_TRUE(a.send_menu_key);
    EXPECT_TRUE(a.allow_input);
    EXPECT_EQ(a.match, "full");
    EXPECT_FALSE(a.manual_resolution.has_value());
    EXPECT_FALSE(a.cpu);
    EXPECT_EQ(a.codec, "auto");
    EXPECT_EQ(a.prefer, "resolution");
    EXPECT_EQ(a.max_width, 1920);
    EXPECT_EQ(a.quality, 80);
    EXPECT_EQ(a.port, 47800);
}

TEST(SettingsToArgs, CopiesEveryChoice) {
    Settings s;
    s.base = true;
    s.send_menu_key = false;
    s.allow_input = false;
    s.match = "manual";
    s.manual_resolution = "2560 x 1440";
    s.manual_hz = 144;
    s.max_hz = 120;
    s.prefer = "refresh";
    s.show_in_capture = true;
    s.fast_overlay = false;
    s.encoder = "cpu";
    s.codec = "h264";
    s.full_colour = true;
    s.max_fps = 30;
    s.restore = true;
    s.port = 50000;
    s.toggle_key = "none";
    Args a = settings_to_args(s);
    EXPECT_TRUE(a.base);
    EXPECT_FALSE(a.send_menu_key);
    EXPECT_FALSE(a.allow_input);
    EXPECT_EQ(a.match, "manual");
    EXPECT_EQ(a.manual_resolution, std::pair(2560, 1440));
    EXPECT_EQ(a.manual_hz, 144);
    EXPECT_EQ(a.max_hz, 120);
    EXPECT_EQ(a.prefer, "refresh");
    EXPECT_TRUE(a.show_in_capture);
    EXPECT_FALSE(a.fast_overlay);
    EXPECT_TRUE(a.cpu);
    EXPECT_EQ(a.codec, "h264");
    EXPECT_TRUE(a.full_colour);
    EXPECT_EQ(a.max_fps, 30);
    EXPECT_TRUE(a.restore);
    EXPECT_EQ(a.port, 50000);
    EXPECT_FALSE(a.toggle_key.has_value());
}

TEST(SettingsToArgs, NumbersAreHeldInTheirRanges) {
    struct Case {
        int Settings::*field;
        int given;
        int Args::*out;
        int want;
    } cases[] = {
        {&Settings::threshold, 300, &Args::threshold, 254},
        {&Settings::threshold, -5, &Args::threshold, 0},
        {&Settings::threshold, 254, &Args::threshold, 254},
        {&Settings::quality, 0, &Args::quality, 1},
        {&Settings::quality, 150, &Args::quality, 100},
        {&Settings::quality, 1, &Args::quality, 1},
        {&Settings::max_width, -1, &Args::max_width, 0},
        {&Settings::max_width, 0, &Args::max_width, 0},
        {&Settings::max_hz, INT_MIN, &Args::max_hz, 0},
        {&Settings::manual_hz, -60, &Args::manual_hz, 0},
        {&Settings::max_fps, -7, &Args::max_fps, 0},
    };
    for (const Case& c : cases) {
        Settings s;
        s.*c.field = c.given;
        EXPECT_EQ(settings_to_args(s).*c.out, c.want) << c.given;
    }
}

TEST(SettingsToArgs, PortRange) {
    struct Case {
        int port;
        bool ok;
    } cases[] = {{1023, false}, {1024, true},     {65533, true},    {65534, false},
                 {-1, false},   {INT_MIN, false}, {INT_MAX, false}, {0, false}};
    for (const Case& c : cases) {
        Settings s;
        s.port = c.port;
        EXPECT_EQ(invalid_argument_of([&] { settings_to_args(s); }),
                  c.ok ? "(no invalid_argument)" : PORT_MESSAGE)
            << c.port;
    }
}

TEST(SettingsToArgs, KeysMustDiffer) {
    struct Case {
        const char *toggle, *capture, *menu;
        bool ok;
    } cases[] = {
        {"F8", "F9", "f8", false},
        {"F8", "Insert", "Insert", false},
        {"Page Up", "pageup", "Insert", false},
        {"none", "none", "Insert", true},  // unset keys are not compared
        {"none", "none", "none", true},
        {"a", "A", "Insert", true},  // same key, different modifiers
    };
    for (const Case& c : cases) {
        Settings s;
        s.toggle_key = c.toggle;
        s.capture_key = c.capture;
        s.menu_key = c.menu;
        EXPECT_EQ(invalid_argument_of([&] { settings_to_args(s); }),
                  c.ok ? "(no invalid_argument)" : SAME_KEYS_MESSAGE)
            << c.toggle << ", " << c.capture << ", " << c.menu;
    }
}

// One fault per check, in the order the checks run; each message is the first one reported
// while that fault and every later one are present.
struct Fault {
    std::function<void(Settings&)> apply;
    std::string message;
};
const std::vector<Fault>& faults_in_check_order() {
    static const std::vector<Fault> faults = {
        {[](Settings& s) { s.toggle_key = ""; }, "Hotkey: " + NO_KEY_MESSAGE},
        {[](Settings& s) { s.capture_key = "Ctrl+F9"; }, "Hotkey: " + LONG_KEY_MESSAGE},
        {[](Settings& s) { s.menu_key = "F9"; }, SAME_KEYS_MESSAGE},
        {[](Settings& s) { s.match = "Full"; },
         "match must be one of: full, resolution, manual, off"},
        {[](Settings& s) { s.encoder = "GPU"; }, "encoder must be one of: gpu, cpu"},
        {[](Settings& s) { s.codec = "h265"; }, "codec must be one of: auto, hevc, h264"},
        {[](Settings& s) { s.prefer = ""; }, "prefer must be one of: resolution, refresh"},
        {[](Settings& s) { s.port = 80; }, PORT_MESSAGE},
        {[](Settings& s) { s.manual_resolution = "1920*1080"; },
         "Resolution must look like 1920x1080, not '1920*1080'"},
    };
    return faults;
}

TEST(SettingsToArgs, EveryMessageAndTheFirstFailureWins) {
    const std::vector<Fault>& faults = faults_in_check_order();
    for (std::size_t first = 0; first < faults.size(); ++first) {
        Settings s;
        for (std::size_t i = first; i < faults.size(); ++i)
            faults[i].apply(s);
        EXPECT_EQ(invalid_argument_of([&] { settings_to_args(s); }), faults[first].message);
    }
    // Alone, each fault gives its own message.
    for (const Fault& f : faults) {
        Settings s;
        f.apply(s);
        EXPECT_EQ(invalid_argument_of([&] { settings_to_args(s); }), f.message);
    }
}

TEST(SettingsToArgs, PeerLosesOnlyOuterSpacesAndTabs) {
    struct Case {
        const char* given;
        const char* want;
    } cases[] = {
        {"\t 192.168.1.7:47800  ", "192.168.1.7:47800"},
        {"  my pc\t", "my pc"},
        {" \t ", ""},
        {"10.0.0.2\n", "10.0.0.2\n"},
    };
    for (const Case& c : cases) {
        Settings s;
        s.peer = c.given;
        EXPECT_EQ(settings_to_args(s).peer, c.want) << "'" << c.given << "'";
    }
}

TEST(Args, AutoMatchIsExactlyFullAndResolution) {
    struct Case {
        const char* match;
        bool automatic;
    } cases[] = {{"full", true},  {"resolution", true}, {"manual", false}, {"off", false},
                 {"Full", false}, {"", false},          {" full", false}};
    for (const Case& c : cases)
        EXPECT_EQ(is_auto_match(c.match), c.automatic) << c.match;
}

TEST(Args, ExtendedKeysAreTheNavigationBlock) {
    // Insert, Delete, Home, End, Page Up, Page Down, the arrows and Print Screen.
    for (std::uint32_t vk :
         {0x2Du, 0x2Eu, 0x24u, 0x23u, 0x21u, 0x22u, 0x25u, 0x26u, 0x27u, 0x28u, 0x2Cu})
        EXPECT_TRUE(is_extended_vk(vk)) << vk;
    // Pause, Scroll Lock, Caps Lock, Tab, Space, the letters, F8 and the numeric keypad's 0.
    for (std::uint32_t vk : {0x13u, 0x91u, 0x14u, 0x09u, 0x20u, 0x41u, 0x77u, 0x60u, 0u, 0x12Du})
        EXPECT_FALSE(is_extended_vk(vk)) << vk;
}

}  // namespace
}  // namespace tw
