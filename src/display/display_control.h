#pragma once
// Reading and switching the primary monitor's display mode.

#include <string>

#include "display/mode.h"

namespace tw {

// The primary monitor's current mode and its 32-bit, progressive modes, each once, in the order
// the system lists them. Zero and empty fields when it cannot be read.
DisplayInfo get_display_info();

// Switches the primary monitor; `temporary` switches are forgotten by the system when the process
// ends. `text` describes the outcome ("1920x1080 @ 60 Hz: OK (code 0)"). True when the result
// code is 0 or positive.
bool set_display_mode(const Mode& mode, bool temporary, std::string& text);

// The words for a display-change result code; "?" for an unknown one.
const char* display_change_text(long code);
// The outcome text of a switch to `mode` with result `code`.
std::string display_change_report(const Mode& mode, long code);

}  // namespace tw
