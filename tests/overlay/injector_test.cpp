// Input injection: the records each event turns into, and the bookkeeping that releases what was
// pressed and closes the menu the main PC left open. On Linux the records go to the recorder.
#include "overlay/injector.h"

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/keyboard.h"
#include "common/log_watch.h"
#include "overlay/input_recorder.h"

namespace tw {

[[maybe_unused]] static void PrintTo(const InputRecord& r, std::ostream* os) {
    *os << (r.type == InputRecord::mouse ? "mouse" : "key") << "{dx " << r.dx << ", dy " << r.dy
        << ", data " << r.mouse_data << ", flags " << r.flags << ", vk " << r.vk << ", scan "
        << r.scan << "}";
}

namespace {

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t flags, std::uint32_t data = 0) {
    InputRecord r;
    r.type = InputRecord::mouse;
    r.dx = dx;
    r.dy = dy;
    r.mouse_data = data;
    r.flags = flags | MOUSE_MOVE | MOUSE_ABSOLUTE;
    return r;
}

InputRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    InputRecord r;
    r.type = InputRecord::keyboard;
    r.vk = vk;
    r.scan = scan;
    r.flags = flags;
    return r;
}

TEST(Injector, RecordsOfEachEvent) {
    struct Case {
        const char* event;
        std::vector<InputRecord> records;
    } cases[] = {
        {R"({"kind":"move","x":0.5,"y":0.25})", {mouse(32768, 16384, 0)}},
        {R"({"kind":"move","x":1.5,"y":-0.2})", {mouse(65535, 0, 0)}},
        {R"({"kind":"move","x":true,"y":"0.5"})", {mouse(65535, 0, 0)}},
        {R"({"kind":"move"})", {mouse(0, 0, 0)}},
        {R"({"kind":"button","button":"left","down":true,"x":1,"y":1})",
         {mouse(65535, 65535, MOUSE_LEFTDOWN)}},
        {R"({"kind":"button","button":"left","down":false})", {mouse(0, 0, MOUSE_LEFTUP)}},
        {R"({"kind":"button","button":"right","down":1})", {mouse(0, 0, MOUSE_RIGHTDOWN)}},
        {R"({"kind":"button","button":"right"})", {mouse(0, 0, MOUSE_RIGHTUP)}},
        {R"({"kind":"button","button":"middle","down":true})", {mouse(0, 0, MOUSE_MIDDLEDOWN)}},
        {R"({"kind":"button","button":"middle","down":false})", {mouse(0, 0, MOUSE_MIDDLEUP)}},
        {R"({"kind":"button","button":"x","xbutton":2,"down":true})",
         {mouse(0, 0, MOUSE_XDOWN, 2)}},
        {R"({"kind":"button","button":"x","xbutton":1,"down":false})", {mouse(0, 0, MOUSE_XUP, 1)}},
        {R"({"kind":"button","button":"left","xbutton":2,"down":true})",
         {mouse(0, 0, MOUSE_LEFTDOWN)}},
        {R"({"kind":"button","button":"back","down":true})", {}},
        {R"({"kind":"button","button":1,"down":true})", {}},
        {R"({"kind":"button","down":true})", {}},
        {R"({"kind":"wheel","delta":240,"x":0.5,"y":0.5})",
         {mouse(32768, 32768, MOUSE_WHEEL, 240)}},
        {R"({"kind":"wheel","delta":-120})", {mouse(0, 0, MOUSE_WHEEL, 0xFFFFFF88u)}},
        {R"({"kind":"hwheel","delta":120})", {mouse(0, 0, MOUSE_HWHEEL, 120)}},
        {R"({"kind":"key","vk":65,"scan":30,"ext":false,"up":false})", {key(65, 30, 0)}},
        {R"({"kind":"key","vk":45,"scan":82,"ext":true,"up":true})",
         {key(45, 82, KEY_EXTENDED | KEY_UP)}},
        {R"({"kind":"key","vk":321,"scan":286})", {key(65, 30, 0)}},
        {R"({"kind":"key","vk":"66","scan":48.7,"ext":"yes","up":0})", {key(66, 48, KEY_EXTENDED)}},
        {R"({"kind":"scroll","delta":120})", {}},
        {R"({"kind":5})", {}},
        {R"({})", {}},
        {R"([1,2])", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(input_records(json::parse(c.event)), c.records) << c.event;
    // Values JSON text cannot carry but a JSON value can.
    json odd = {{"kind", "move"},
                {"x", std::numeric_limits<double>::infinity()},
                {"y", std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_EQ(input_records(odd), std::vector<InputRecord>{mouse(0, 0, 0)});
}

TEST(Injector, LockKeysArePressedOnlyWhenTheirStateDiffers) {
    const bool caps = key_toggled(VK_CAPS_LOCK), num = key_toggled(VK_NUM_LOCK);
    const std::uint16_t caps_scan = static_cast<std::uint16_t>(scan_code_for_vk(VK_CAPS_LOCK));
    const std::uint16_t num_scan = static_cast<std::uint16_t>(scan_code_for_vk(VK_NUM_LOCK));
    const std::vector<InputRecord> caps_press = {key(VK_CAPS_LOCK, caps_scan, 0),
                                                 key(VK_CAPS_LOCK, caps_scan, KEY_UP)};
    const std::vector<InputRecord> num_press = {key(VK_NUM_LOCK, num_scan, KEY_EXTENDED),
                                                key(VK_NUM_LOCK, num_scan, KEY_EXTENDED | KEY_UP)};
    struct Case {
        json event;
        std::vector<InputRecord> records;
    } cases[] = {
        {{{"kind", "locks"}, {"caps", caps}, {"num", num}}, {}},
        {{{"kind", "locks"}, {"caps", !caps}}, caps_press},
        {{{"kind", "locks"}, {"num", !num}}, num_press},
        {{{"kind", "locks"}, {"num", !num}, {"caps", !caps}}, {}},
        {{{"kind", "locks"}}, {}},
    };
    cases[3].records = caps_press;  // Caps Lock first, whatever the member order
    cases[3].records.insert(cases[3].records.end(), num_press.begin(), num_press.end());
    for (const Case& c : cases)
        EXPECT_EQ(input_records(c.event), c.records) << c.event;
}

// Injection with the recorder watching; the process-wide bookkeeping starts empty.
class Injection : public ::testing::Test {
  protected:
    void SetUp() override {
        end_remote_control();
        clear_recorded_input();
    }
    void TearDown() override {
        end_remote_control();
        clear_recorded_input();
    }
    // Records sent from now on.
    std::vector<InputRecord> since(std::size_t from) {
        std::vector<InputRecord> all = recorded_input();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
};

const json KEY_A = json::parse(R"({"kind":"key","vk":65,"scan":30,"ext":false,"up":false})");
const json KEY_A_UP = json::parse(R"({"kind":"key","vk":65,"scan":30,"ext":false,"up":true})");
const json LEFT = json::parse(R"({"kind":"button","button":"left","down":true,"x":0,"y":0})");

TEST_F(Injection, PressesAreReleasedOnceInPressOrder) {
    inject_input(KEY_A);
    inject_input(KEY_A);  // auto-repeat
    inject_input(LEFT);
    std::size_t pressed = recorded_input().size();
    ASSERT_EQ(pressed, 3u);
    release_injected();
    EXPECT_EQ(since(pressed),
              (std::vector<InputRecord>{key(65, 30, KEY_UP), mouse(0, 0, MOUSE_LEFTUP)}));
    release_injected();
    EXPECT_EQ(recorded_input().size(), pressed + 2);
}

TEST_F(Injection, ReleasesEndTheirPress) {
    inject_input(KEY_A);
    inject_input(KEY_A_UP);
    inject_input(json::parse(R"({"kind":"key","vk":66,"scan":48,"up":true})"));  // never pressed
    EXPECT_EQ(recorded_input(),
              (std::vector<InputRecord>{key(65, 30, 0), key(65, 30, KEY_UP), key(66, 48, KEY_UP)}));
    release_injected();
    EXPECT_EQ(recorded_input().size(), 3u);
}

TEST_F(Injection, OnlyRealButtonsAndKeysAreHeld) {
    const char* presses[] = {
        R"({"kind":"button","button":"back","down":true})",
        R"({"kind":"button","button":"x","xbutton":3,"down":true})",
        R"({"kind":"button","button":"x","xbutton":0,"down":true})",
        R"({"kind":"button","button":7,"down":true})",
        R"({"kind":"button","down":true})",
        R"({"kind":"key","vk":0,"scan":5})",
        R"({"kind":"key","vk":255,"scan":5})",
        R"({"kind":"key","vk":512,"scan":5})",
    };
    for (const char* p : presses)
        inject_input(json::parse(p));
    std::size_t pressed = recorded_input().size();
    release_injected();
    EXPECT_EQ(since(pressed), std::vector<InputRecord>{}) << "nothing real was held";

    // A key code is judged by the key that is actually pressed: its low byte.
    inject_input(json::parse(R"({"kind":"key","vk":321,"scan":30})"));
    inject_input(json::parse(R"({"kind":"button","button":"x","xbutton":2,"down":true})"));
    pressed = recorded_input().size();
    release_injected();
    EXPECT_EQ(since(pressed),
              (std::vector<InputRecord>{key(65, 30, KEY_UP), mouse(0, 0, MOUSE_XUP, 2)}));
}

TEST_F(Injection, MenuLeftOpenIsClosedWhenControlEnds) {
    const json menu_down = {{"kind", "key"}, {"vk", 45},    {"scan", 82},
                            {"ext", true},   {"up", false}, {"menu", true}};
    json menu_up = menu_down;
    menu_up["up"] = true;
    const std::string closed =
        "Closed the menu here (the main PC is no longer controlling this PC)";
    for (int presses : {1, 2, 3}) {
        SCOPED_TRACE(presses);
        for (int i = 0; i < presses; ++i) {
            inject_input(menu_down);
            inject_input(menu_up);
        }
        std::size_t sent = recorded_input().size();
        LogWatch watch;
        end_remote_control();
        if (presses % 2 == 1) {
            EXPECT_EQ(since(sent), (std::vector<InputRecord>{key(45, 82, KEY_EXTENDED),
                                                             key(45, 82, KEY_EXTENDED | KEY_UP)}));
            EXPECT_EQ(watch.texts(), std::vector<std::string>{closed});
        } else {
            EXPECT_EQ(since(sent), std::vector<InputRecord>{});
            EXPECT_EQ(watch.texts(), std::vector<std::string>{});
        }
        // Closed once; a second end finds nothing open.
        LogWatch again;
        end_remote_control();
        EXPECT_EQ(again.texts(), std::vector<std::string>{});
    }
}

TEST_F(Injection, EndOfControlReleasesKeysBeforeClosingTheMenu) {
    inject_input(KEY_A);
    inject_input(
        json::parse(R"({"kind":"key","vk":45,"scan":82,"ext":true,"up":false,"menu":true})"));
    inject_input(
        json::parse(R"({"kind":"key","vk":45,"scan":82,"ext":true,"up":true,"menu":true})"));
    std::size_t sent = recorded_input().size();
    end_remote_control();
    EXPECT_EQ(since(sent), (std::vector<InputRecord>{key(65, 30, KEY_UP), key(45, 82, KEY_EXTENDED),
                                                     key(45, 82, KEY_EXTENDED | KEY_UP)}));
}

}  // namespace
}  // namespace tw
