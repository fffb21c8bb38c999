#include "common/clock.h"

namespace tw {

std::int64_t sleep_due_time(double seconds) {
    auto due = static_cast<std::int64_t>(-(seconds * 10'000'000.0));
    return due < 0 ? due : -1;
}

void favour_process() {}

}  // namespace tw
