#pragma once
// What "Save & apply" decides from the settings before and after: whether the running engine
// must restart, and the text shown beside the button.

#include <string>

#include "common/settings.h"

namespace tw {

// Settings that take effect without restarting the engine.
inline constexpr const char* LIVE_ONLY[] = {"toggle_key",    "capture_key", "menu_key",
                                            "send_menu_key", "allow_input", "show_in_capture",
                                            "fast_overlay"};

// Whether any setting outside LIVE_ONLY differs between `before` and `after`.
bool needs_restart(const Settings& before, const Settings& after);

// The text beside the save button after a save that needed no restart.
std::string saved_message(const Settings& before, const Settings& after);

// The text beside the save button once the restart that a save started has ended: "Saved and
// applied." or "Saved, but couldn't start: see Log.". Other texts are returned unchanged.
std::string message_after_restart(const std::string& message, bool started);

}  // namespace tw
