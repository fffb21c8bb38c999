#include "common/console.h"

#include <ctime>
#include <unistd.h>

namespace tw {

void write_console_line(const std::string& line) {
    std::string out = line + "\n";
    ssize_t ignored = ::write(STDOUT_FILENO, out.data(), out.size());
    (void)ignored;
}

TimeOfDay local_time_of_day() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace tw
