/*
 * Passes input records to Windows: each becomes one INPUT, and the batch goes out in a single
 * SendInput call, which keeps other input from being interleaved with it.
 */
#include <windows.h>

#include <vector>

#include "overlay/injector.h"

namespace tw {

void send_input_records(const std::vector<InputRecord>& records) {
    // Value-initialised, so fields not set below stay zero; a zero time makes Windows supply the
    // timestamp.
    std::vector<INPUT> inputs(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const InputRecord& r = records[i];
        INPUT& in = inputs[i];
        if (r.type == InputRecord::mouse) {
            in.type = INPUT_MOUSE;
            in.mi.dx = r.dx;
            in.mi.dy = r.dy;
            in.mi.mouseData = r.mouse_data;
            in.mi.dwFlags = r.flags;
        } else {
            in.type = INPUT_KEYBOARD;
            in.ki.wVk = r.vk;
            in.ki.wScan = r.scan;
            in.ki.dwFlags = r.flags;
        }
    }
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

bool key_toggled(std::uint32_t vk) {
    // The low bit is the toggle state; the high bit would say the key is held down.
    return (GetKeyState(static_cast<int>(vk)) & 1) != 0;
}

}  // namespace tw
