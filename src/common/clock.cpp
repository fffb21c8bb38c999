#include "common/clock.h"

namespace tw {

std::int64_t sleep_due_time(double seconds) {
    double units = -(seconds * 10'000'000.0);
    // Sleeps longer than a day are held to a day: the conversion of larger values is undefined.
    if (!(units > -864'000'000'000.0)) units = -864'000'000'000.0;
    auto due = static_cast<std::int64_t>(units);
    return due < 0 ? due : -1;
}

void favour_process() {}

}  // namespace tw
