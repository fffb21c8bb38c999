#pragma once
// The headless PC's monitor: a current mode and a list of modes held in memory. Its owner (the
// node, a test) sets it up; switching answers like a real display driver.

#include "display/mode.h"

namespace tw {

// Replaces the monitor: its current mode and every mode it offers.
void set_monitor(const DisplayInfo& info);

// Ordinary code reads and switches the monitor through get_display_info and set_display_mode.
// A monitor that was never set shows one 1920x1080 mode at 60 Hz.

}  // namespace tw
