#pragma once
// Standard output and the local time of day, behind the platform seam.

#include <string>

namespace tw {

// Writes `line` and one "\n" with a single write; does nothing without a console.
void write_console_line(const std::string& line);

struct TimeOfDay {
    int hour = 0, minute = 0, second = 0;
};
TimeOfDay local_time_of_day();

}  // namespace tw
