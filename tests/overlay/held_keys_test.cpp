// The list of keys and buttons replayed on this PC and still held: it keeps what a release needs,
// not the main PC's whole event, and it can't grow without bound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "overlay/injector.h"
#include "overlay/input_recorder.h"

namespace tw {
namespace {

// The process's resident memory in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

json key_down(int n) {
    return {{"kind", "key"}, {"vk", 1 + n % 250}, {"scan", n / 250}, {"ext", false}, {"up", false}};
}

bool is_down(const InputRecord& r) {
    return r.type == InputRecord::keyboard ? !(r.flags & KEY_UP) : (r.flags & MOUSE_LEFTDOWN);
}

void start_clean() {
    release_injected();
    clear_recorded_input();
}

TEST(HeldKeys, BigEventsDoNotStayInMemory) {
    start_clean();
    // One event, changed in place, so the test itself allocates no 200 KB copies.
    json event = key_down(0);
    event["extra"] = std::string(200 * 1024, 'x');
    std::size_t before = resident_bytes();
    for (int n = 0; n < 2000; ++n) {
        event["vk"] = 1 + n % 250;
        event["scan"] = n / 250;
        inject_input(event);
    }
    std::size_t after = resident_bytes();
    std::printf("2,000 key-downs with a 200 KB extra member: resident memory %.1f MB -> %.1f MB\n",
                before / 1048576.0, after / 1048576.0);
    EXPECT_LT(after, before + 32 * 1048576) << "grew by " << (after - before) / 1048576 << " MB";
    release_injected();
}

TEST(HeldKeys, ListIsCappedAndReleasedInPressOrder) {
    start_clean();
    const int presses = static_cast<int>(MAX_HELD_INPUTS) + 40;
    const json button = {{"kind", "button"}, {"button", "left"}, {"down", true},
                         {"xbutton", 0},     {"x", 0.5},         {"y", 0.25}};
    // Presses in order; the tenth is a mouse button.
    std::vector<json> pressed;
    for (int n = 0; n < presses; ++n)
        pressed.push_back(n == 10 ? button : key_down(n));
    for (const json& e : pressed)
        inject_input(e);
    // A key that is already held still repeats when the list is full.
    inject_input(pressed[0]);

    std::vector<InputRecord> sent = recorded_input();
    ASSERT_EQ(sent.size(), MAX_HELD_INPUTS + 1)
        << "presses beyond the cap are not replayed: nothing could release them";
    for (const InputRecord& r : sent)
        EXPECT_TRUE(is_down(r));

    clear_recorded_input();
    end_remote_control();
    std::vector<InputRecord> released = recorded_input();
    ASSERT_EQ(released.size(), MAX_HELD_INPUTS);
    for (std::size_t i = 0; i < released.size(); ++i) {
        SCOPED_TRACE(i);
        const InputRecord& r = released[i];
        if (i == 10) {
            EXPECT_EQ(r.type, InputRecord::mouse);
            EXPECT_EQ(r.flags, MOUSE_LEFTUP | MOUSE_MOVE | MOUSE_ABSOLUTE);
            EXPECT_EQ(r.dx, 32768);
            EXPECT_EQ(r.dy, 16384);
            continue;
        }
        EXPECT_EQ(r.type, InputRecord::keyboard);
        EXPECT_EQ(r.flags, KEY_UP);
        EXPECT_EQ(static_cast<std::size_t>(r.vk), 1 + i % 250);
        EXPECT_EQ(static_cast<std::size_t>(r.scan), i / 250);
    }

    // Once released, the list takes presses again.
    clear_recorded_input();
    inject_input(pressed.back());
    release_injected();
    std::vector<InputRecord> again = recorded_input();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].flags, 0u);
    EXPECT_EQ(again[1].flags, KEY_UP);
    EXPECT_EQ(again[1].vk, again[0].vk);
}

}  // namespace
}  // namespace tw
