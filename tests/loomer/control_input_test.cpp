// Control mode across the link: the main PC's overlay input going out, and the second PC
// replaying it and letting go of everything when control ends.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/keyboard.h"
#include "display/monitor.h"
#include "loomer/fake_peer.h"
#include "overlay/input_recorder.h"

namespace tw {

[[maybe_unused]] static void PrintTo(const InputRecord& r, std::ostream* os) {
    *os << (r.type == InputRecord::mouse ? "mouse" : "key") << "{dx " << r.dx << ", dy " << r.dy
        << ", data " << r.mouse_data << ", flags " << r.flags << ", vk " << r.vk << ", scan "
        << r.scan << "}";
}

namespace {

using namespace tw::peer_test;

const Key MENU_KEY{45, 0, "insert"};

Args input_args(int port) {
    Args a = engine_args(port);
    a.menu_key = MENU_KEY;
    return a;
}

json menu_event(bool up) {
    return {{"type", "input"}, {"kind", "key"}, {"vk", 45}, {"scan", scan_code_for_vk(45)},
            {"ext", true},     {"menu", true},  {"up", up}};
}

InputMessage key_message(bool up, std::uint32_t vk, std::uint32_t scan) {
    InputMessage m;
    m.kind = up ? InputMessage::key_up : InputMessage::key_down;
    m.vk = vk;
    m.scan = scan;
    return m;
}

// The main PC: this engine is the base, the scripted PC the second PC.
class MainPC : public ::testing::Test {
  protected:
    void start() {
        const int port = free_engine_ports();
        set_monitor({{1001, 501, 60}, {{1001, 501, 60}}});
        e_ = std::make_unique<TestEngine>(input_args(port), "Main");
        fake_ = link_fake(port, fake_hello(LARGE_ID, "Second"));
        ASSERT_TRUE(fake_);
        ASSERT_EQ(e_->engine.status().role, "base");
        overlay().streaming = true;
        overlay().housekeeping();
        ASSERT_TRUE(overlay().shown);
    }
    Overlay& overlay() { return e_->overlay; }
    Loomer& engine() { return e_->engine; }
    // The "input" messages that arrived, once `count` of them did.
    std::vector<json> inputs(std::size_t count) {
        wait_until([&] { return fake_->messages_of("input").size() >= count; }, 2.0);
        fake_->sync();
        return fake_->messages_of("input");
    }

    std::unique_ptr<TestEngine> e_;
    std::unique_ptr<FakePeer> fake_;
};

TEST_F(MainPC, MenuKeySwitchesControlModeAndForwardsInput) {
    TW_REQUIRE_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(start());
    engine().on_hotkey(7);
    EXPECT_TRUE(overlay().interactive);

    InputMessage move;
    move.kind = InputMessage::mouse_move;
    move.x = 500;
    move.y = 125;
    EXPECT_TRUE(overlay().handle_input(move));
    EXPECT_TRUE(overlay().handle_input(key_message(false, 65, 30)));

    engine().on_hotkey(7);
    EXPECT_FALSE(overlay().interactive);

    json locks = {{"type", "input"},
                  {"kind", "locks"},
                  {"caps", key_toggled(VK_CAPS_LOCK)},
                  {"num", key_toggled(VK_NUM_LOCK)}};
    json moved = {{"type", "input"}, {"kind", "move"}, {"x", 0.5}, {"y", 0.25}};
    json key = {{"type", "input"}, {"kind", "key"}, {"vk", 65},
                {"scan", 30},      {"ext", false},  {"up", false}};
    json key_up = key;
    key_up["up"] = true;
    std::vector<json> want = {menu_event(false), menu_event(true), locks, moved, key,
                              menu_event(false), menu_event(true), key_up};
    EXPECT_EQ(inputs(want.size()), want);
}

TEST_F(MainPC, WithoutSendingTheMenuKeyOnlyControlModeSwitches) {
    TW_REQUIRE_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(start());
    engine().update_live_settings(MENU_KEY, false, true);
    engine().on_hotkey(7);
    EXPECT_TRUE(overlay().interactive);
    engine().on_hotkey(7);
    EXPECT_FALSE(overlay().interactive);
    std::vector<json> sent = inputs(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["kind"], "locks");
}

TEST_F(MainPC, HiddenOverlayClosesTheMenuItLeftOpen) {
    TW_REQUIRE_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(start());
    engine().on_hotkey(7);
    ASSERT_TRUE(overlay().interactive);

    // Nothing streams any more: upkeep ends control mode, but the menu there is still open.
    overlay().streaming = false;
    overlay().housekeeping();
    EXPECT_FALSE(overlay().interactive);
    LogWatch watch;
    engine().on_hotkey(7);  // closes the menu on the second PC
    EXPECT_FALSE(overlay().interactive);
    engine().on_hotkey(7);  // nothing left to close
    EXPECT_EQ(
        watch.texts(),
        std::vector<std::string>{
            "Control mode needs the overlay on screen (it's off or nothing is streaming yet)"});
    std::vector<json> sent = inputs(5);
    std::vector<json> menu;
    for (const json& m : sent)
        if (field(m, "menu") == true) menu.push_back(m);
    EXPECT_EQ(menu, (std::vector<json>{menu_event(false), menu_event(true), menu_event(false),
                                       menu_event(true)}));
}

TEST_F(MainPC, ControlModeEndsWithTheLinkTheRoleOrTheEngine) {
    TW_REQUIRE_PRIVATE_NETWORK();
    enum How { link_drops, roles_flip, engine_stops };
    for (How how : {link_drops, roles_flip, engine_stops}) {
        SCOPED_TRACE(how);
        ASSERT_NO_FATAL_FAILURE(start());
        engine().on_hotkey(7);
        ASSERT_TRUE(overlay().interactive);
        ASSERT_TRUE(overlay().handle_input(key_message(false, 65, 30)));
        LogWatch watch;
        // Each line is logged once the engine has finished with the change.
        if (how == link_drops) {
            fake_->close();
            ASSERT_TRUE(wait_for_log(watch, "Disconnected from Second", 10.0));
        } else if (how == roles_flip) {
            ASSERT_TRUE(fake_->send({{"type", "set_base"}, {"base", LARGE_ID}, {"epoch", 1}}));
            ASSERT_TRUE(wait_for_log(watch, ">>> THIS PC (Main) is now the OVERLAY", 10.0));
            EXPECT_EQ(engine().status().role, "overlay");
        } else {
            engine().stop();
        }
        // The engine has let go; the window's next upkeep switches control mode off, after
        // which its messages are this PC's again.
        EXPECT_FALSE(overlay().keep_interactive);
        overlay().housekeeping();
        EXPECT_FALSE(overlay().interactive);
        EXPECT_EQ(count_containing(watch.texts(),
                                   "Control mode OFF: mouse and keyboard are back on this PC"),
                  1u);
        // Upkeep keeps it off: nothing the engine did left it to come back.
        overlay().housekeeping();
        EXPECT_FALSE(overlay().interactive);
        e_.reset();
        fake_.reset();
    }
}

// The second PC: the scripted PC is the base and sends input; the recorder shows what this PC
// replays.
class SecondPC : public ::testing::Test {
  protected:
    void SetUp() override { clear_recorded_input(); }
    void start(bool allow_input = true) {
        const int port = free_engine_ports();
        Args args = input_args(port);
        args.allow_input = allow_input;
        e_ = std::make_unique<TestEngine>(args, "Second");
        fake_ = link_fake(port, fake_hello(SMALL_ID, "Main"));
        ASSERT_TRUE(fake_);
        ASSERT_EQ(e_->engine.status().role, "overlay");
    }
    Loomer& engine() { return e_->engine; }
    bool wait_records(std::size_t n) {
        return wait_until([&] { return recorded_input().size() >= n; }, 2.0);
    }

    std::unique_ptr<TestEngine> e_;
    std::unique_ptr<FakePeer> fake_;
};

const json KEY_A = {{"type", "input"}, {"kind", "key"}, {"vk", 65},
                    {"scan", 30},      {"ext", false},  {"up", false}};
const json LEFT_DOWN = {{"type", "input"}, {"kind", "button"}, {"button", "left"}, {"down", true},
                        {"xbutton", 0},    {"x", 0.5},         {"y", 1.0}};

InputRecord key_record(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    InputRecord r;
    r.type = InputRecord::keyboard;
    r.vk = vk;
    r.scan = scan;
    r.flags = flags;
    return r;
}
InputRecord mouse_record(std::int32_t dx, std::int32_t dy, std::uint32_t flags) {
    InputRecord r;
    r.dx = dx;
    r.dy = dy;
    r.flags = flags | MOUSE_MOVE | MOUSE_ABSOLUTE;
    return r;
}

TEST_F(SecondPC, InputIsReplayed) {
    TW_REQUIRE_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(fake_->send({{"type", "input"}, {"kind", "move"}, {"x", 0.25}, {"y", 0.75}}));
    ASSERT_TRUE(fake_->send(KEY_A));
    ASSERT_TRUE(wait_records(2));
    EXPECT_EQ(recorded_input(),
              (std::vector<InputRecord>{mouse_record(16384, 49151, 0), key_record(65, 30, 0)}));
}

TEST_F(SecondPC, MenuKeyOnTheSecondPCIsRefused) {
    TW_REQUIRE_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(start());
    LogWatch watch;
    engine().on_hotkey(7);
    EXPECT_EQ(watch.texts(), std::vector<std::string>{
                                 "The menu key works on the main PC while it's connected to the "
                                 "second PC"});
    EXPECT_TRUE(fake_->messages_of("input").empty());
}

TEST_F(SecondPC, HeldKeysAndButtonsAreReleasedWhenControlEnds) {
    TW_REQUIRE_PRIVATE_NETWORK();
    enum How { link_drops, roles_change, engine_stops };
    for (How how : {link_drops, roles_change, engine_stops}) {
        SCOPED_TRACE(how);
        clear_recorded_input();
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_TRUE(fake_->send(KEY_A));
        ASSERT_TRUE(fake_->send(LEFT_DOWN));
        ASSERT_TRUE(wait_records(2));
        if (how == link_drops) {
            fake_->close();
        } else if (how == roles_change) {
            ASSERT_TRUE(fake_->send({{"type", "set_base"}, {"base", engine().id()}, {"epoch", 1}}));
        } else {
            engine().stop();
        }
        EXPECT_TRUE(wait_records(4));
        EXPECT_EQ(recorded_input(), (std::vector<InputRecord>{
                                        key_record(65, 30, 0),
                                        mouse_record(32768, 65535, MOUSE_LEFTDOWN),
                                        key_record(65, 30, KEY_UP),
                                        mouse_record(32768, 65535, MOUSE_LEFTUP),
                                    }));
        e_.reset();
        fake_.reset();
        // Nothing was left to release a second time.
        EXPECT_EQ(recorded_input().size(), 4u);
    }
}

TEST_F(SecondPC, MenuLeftOpenIsClosedWhenControlEnds) {
    TW_REQUIRE_PRIVATE_NETWORK();
    const std::string closed =
        "Closed the menu here (the main PC is no longer controlling this PC)";
    for (int presses : {1, 2}) {
        SCOPED_TRACE(presses);
        clear_recorded_input();
        ASSERT_NO_FATAL_FAILURE(start());
        LogWatch watch;
        for (int i = 0; i < presses; ++i) {
            ASSERT_TRUE(fake_->send(menu_event(false)));
            ASSERT_TRUE(fake_->send(menu_event(true)));
        }
        ASSERT_TRUE(wait_records(2 * presses));
        fake_->close();
        ASSERT_TRUE(wait_for_log(watch, "Disconnected from Main", 2.0));
        std::vector<InputRecord> records = recorded_input();
        const std::uint16_t scan = static_cast<std::uint16_t>(scan_code_for_vk(45));
        if (presses == 1) {
            EXPECT_EQ(count_containing(watch.texts(), closed), 1u);
            EXPECT_EQ(records, (std::vector<InputRecord>{
                                   key_record(45, scan, KEY_EXTENDED),
                                   key_record(45, scan, KEY_EXTENDED | KEY_UP),
                                   key_record(45, scan, KEY_EXTENDED),
                                   key_record(45, scan, KEY_EXTENDED | KEY_UP),
                               }));
        } else {
            EXPECT_EQ(count_containing(watch.texts(), closed), 0u);
            EXPECT_EQ(records.size(), 4u);
        }
        e_.reset();
        fake_.reset();
    }
}

TEST_F(SecondPC, InputSwitchedOffIsRefusedAndLoggedOnce) {
    TW_REQUIRE_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(start());
    LogWatch watch;
    ASSERT_TRUE(fake_->send(KEY_A));
    ASSERT_TRUE(wait_records(1));
    engine().update_live_settings(MENU_KEY, true, false);
    json key_b = KEY_A;
    key_b["vk"] = 66;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(fake_->send(key_b));
        ASSERT_TRUE(fake_->sync());
    }
    // The key still held from before is let go; nothing new is replayed.
    EXPECT_EQ(recorded_input(),
              (std::vector<InputRecord>{key_record(65, 30, 0), key_record(65, 30, KEY_UP)}));
    EXPECT_EQ(
        watch.texts(),
        std::vector<std::string>{
            "The main PC tried to control this PC, but that's switched off in Settings here"});
}

}  // namespace
}  // namespace tw
