#include "common/clock.h"

#include <cerrno>
#include <ctime>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tw {

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double monotonic() {
    return now();
}

void precise_sleep(double seconds) {
    if (!(seconds > 0)) return;
    std::int64_t ns = -sleep_due_time(seconds) * 100;
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void favour_thread(bool moderate) {
    // Lowering the nice value needs privileges; without them the thread keeps its priority.
    auto tid = static_cast<id_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, tid, moderate ? -5 : -15);
}

}  // namespace tw
