#pragma once
// Replaying the main PC's input on this PC, and releasing whatever is still held when control ends.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "overlay/input_event.h"

namespace tw {

// One input record as the system's input call takes it.
struct InputRecord {
    enum Type : std::uint8_t { mouse = 0, keyboard = 1 };
    Type type = mouse;
    std::int32_t dx = 0, dy = 0;  // absolute, 0..65535
    std::uint32_t mouse_data = 0;
    std::uint32_t flags = 0;
    std::uint16_t vk = 0, scan = 0;
    bool operator==(const InputRecord&) const = default;
};

inline constexpr std::uint32_t MOUSE_MOVE = 0x0001, MOUSE_LEFTDOWN = 0x0002, MOUSE_LEFTUP = 0x0004,
                               MOUSE_RIGHTDOWN = 0x0008, MOUSE_RIGHTUP = 0x0010,
                               MOUSE_MIDDLEDOWN = 0x0020, MOUSE_MIDDLEUP = 0x0040,
                               MOUSE_XDOWN = 0x0080, MOUSE_XUP = 0x0100, MOUSE_WHEEL = 0x0800,
                               MOUSE_HWHEEL = 0x1000, MOUSE_ABSOLUTE = 0x8000;
inline constexpr std::uint32_t KEY_EXTENDED = 0x0001, KEY_UP = 0x0002;
inline constexpr std::uint32_t VK_CAPS_LOCK = 0x14, VK_NUM_LOCK = 0x90;

// Keys and buttons replayed and held down at once, at most. A keyboard has about a hundred keys
// and a mouse five buttons, so only a broken or hostile main PC holds more; a press beyond this
// is not replayed, so that everything pressed here can still be released.
inline constexpr std::size_t MAX_HELD_INPUTS = 256;

// The records one event turns into (none for an unknown or incomplete event).
std::vector<InputRecord> input_records(const json& event);

// Replays one event; errors are logged, not passed on.
void inject_input(const json& event);
// Sends the records of one event in a single system call (none when there are no records).
void send_input_event(const json& event);
// Releases every key and button this PC replayed and still holds.
void release_injected();
// release_injected, then closes the menu when the forwarded menu key left it open.
void end_remote_control();

// Platform: hands records to the system; the toggle state of a lock key.
void send_input_records(const std::vector<InputRecord>& records);
bool key_toggled(std::uint32_t vk);

}  // namespace tw
