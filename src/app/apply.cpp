#include "app/apply.h"

#include <algorithm>
#include <iterator>

namespace tw {

bool needs_restart(const Settings& before, const Settings& after) {
    json a = settings_to_json(before), b = settings_to_json(after);
    for (auto it = b.begin(); it != b.end(); ++it) {
        if (std::find(std::begin(LIVE_ONLY), std::end(LIVE_ONLY), it.key()) != std::end(LIVE_ONLY))
            continue;
        if (!a.contains(it.key()) || a[it.key()] != it.value()) return true;
    }
    return false;
}

std::string saved_message(const Settings& before, const Settings& after) {
    return before.fast_overlay == after.fast_overlay
               ? "Saved."
               : "Saved. The overlay change applies when Twinloom is opened again.";
}

std::string message_after_restart(const std::string& message, bool started) {
    if (message.rfind("Saved. Restarting", 0) != 0) return message;
    return started ? "Saved and applied." : "Saved, but couldn't start: see Log.";
}

}  // namespace tw
