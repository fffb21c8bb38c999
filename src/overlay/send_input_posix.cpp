/*
 * Records input instead of injecting it. Each batch passed to send_input_records is appended to
 * one shared log, updates two simulated lock-key states, and then goes to the listener if one is
 * set. The log, the listener and both states share one mutex, so the other functions see a batch
 * whole or not at all.
 */
#include <mutex>

#include "overlay/input_recorder.h"

namespace tw {

namespace {

std::mutex g_recorder_lock;
std::vector<InputRecord> g_recorded;
std::function<void(const std::vector<InputRecord>&)> g_listener;
bool g_caps = false, g_num = false;

}  // namespace

void send_input_records(const std::vector<InputRecord>& records) {
    std::function<void(const std::vector<InputRecord>&)> listener;
    {
        std::lock_guard<std::mutex> lock(g_recorder_lock);
        for (const InputRecord& r : records) {
            g_recorded.push_back(r);
            // A press of a lock key flips its state, as a keyboard does.
            if (r.type == InputRecord::keyboard && !(r.flags & KEY_UP)) {
                if (r.vk == VK_CAPS_LOCK) g_caps = !g_caps;
                if (r.vk == VK_NUM_LOCK) g_num = !g_num;
            }
        }
        // Copied under the lock but called after it is released: std::mutex is not recursive, so a
        // listener that called recorded_input() with the lock held would deadlock.
        listener = g_listener;
    }
    if (listener) listener(records);
}

bool key_toggled(std::uint32_t vk) {
    std::lock_guard<std::mutex> lock(g_recorder_lock);
    if (vk == VK_CAPS_LOCK) return g_caps;
    if (vk == VK_NUM_LOCK) return g_num;
    return false;
}

std::vector<InputRecord> recorded_input() {
    std::lock_guard<std::mutex> lock(g_recorder_lock);
    return g_recorded;
}

// Only the log is emptied; the caps and num states and the listener carry over.
void clear_recorded_input() {
    std::lock_guard<std::mutex> lock(g_recorder_lock);
    g_recorded.clear();
}

void set_input_listener(std::function<void(const std::vector<InputRecord>&)> listener) {
    std::lock_guard<std::mutex> lock(g_recorder_lock);
    g_listener = std::move(listener);
}

json input_record_json(const InputRecord& r) {
    if (r.type == InputRecord::mouse)
        return json{{"type", "mouse"},
                    {"dx", r.dx},
                    {"dy", r.dy},
                    {"mouse_data", r.mouse_data},
                    {"flags", r.flags}};
    return json{{"type", "keyboard"}, {"vk", r.vk}, {"scan", r.scan}, {"flags", r.flags}};
}

}  // namespace tw
