#include <algorithm>
#include <mutex>

#include "display/display_control.h"
#include "display/monitor.h"

namespace tw {

namespace {

std::mutex g_monitor_lock;
DisplayInfo g_monitor{{1920, 1080, 60}, {{1920, 1080, 60}}};

constexpr long MODE_NOT_SUPPORTED = -2;

}  // namespace

void set_monitor(const DisplayInfo& info) {
    std::lock_guard<std::mutex> lock(g_monitor_lock);
    g_monitor = info;
}

DisplayInfo get_display_info() {
    std::lock_guard<std::mutex> lock(g_monitor_lock);
    DisplayInfo out;
    out.current = g_monitor.current;
    for (const Mode& m : g_monitor.modes) {
        if (m.hz <= 1) continue;  // 0 and 1 stand for the hardware default rate
        if (std::find(out.modes.begin(), out.modes.end(), m) == out.modes.end())
            out.modes.push_back(m);
    }
    return out;
}

bool set_display_mode(const Mode& mode, bool, std::string& text) {
    long code = MODE_NOT_SUPPORTED;
    {
        std::lock_guard<std::mutex> lock(g_monitor_lock);
        if (std::find(g_monitor.modes.begin(), g_monitor.modes.end(), mode) !=
            g_monitor.modes.end()) {
            g_monitor.current = mode;
            code = 0;
        }
    }
    text = display_change_report(mode, code);
    return code >= 0;
}

}  // namespace tw
