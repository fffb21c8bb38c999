#include "common/clock.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Clock, SleepDueTimeIn100NanosecondUnits) {
    struct Case {
        double seconds;
        std::int64_t due;
    } cases[] = {
        {0.00001, -100}, {1.0, -10'000'000}, {0.25, -2'500'000},
        {0.0000001, -1}, {0.00000001, -1},  // less than one unit still waits the shortest time
        {0.0, -1},       {-1.0, -1},         {-0.5, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sleep_due_time(c.seconds), c.due) << c.seconds;
}

TEST(Clock, NowCountsSecondsLikeTheSteadyClock) {
    auto steady0 = std::chrono::steady_clock::now();
    double t0 = now();
    precise_sleep(0.05);
    double t1 = now();
    double steady =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - steady0).count();
    // The reading is taken inside the steady clock's interval and spans the sleep, so in
    // seconds it lies between the two.
    EXPECT_GE(t1 - t0, 0.05 * 0.95);
    EXPECT_LE(t1 - t0, steady + 1e-6);
    double m0 = monotonic(), n = now(), m1 = monotonic();
    EXPECT_LE(m0, n);
    EXPECT_LE(n, m1);
}

TEST(Clock, PreciseSleepOfNothingReturnsAtOnce) {
    for (double seconds : {0.0, -1.0, -1e9}) {
        double t0 = monotonic();
        precise_sleep(seconds);
        EXPECT_LT(monotonic() - t0, 0.5) << seconds;
    }
}

TEST(Clock, PreciseSleepWaitsAboutTheAskedTime) {
    for (double seconds : {0.002, 0.03}) {
        double t0 = monotonic();
        precise_sleep(seconds);
        double slept = monotonic() - t0;
        EXPECT_GE(slept, seconds * 0.95) << seconds;
        EXPECT_LT(slept, seconds + 1.0) << seconds;
    }
}

int thread_nice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

TEST(Clock, FavourThreadRaisesOnlyTheCallingThread) {
    // Raising a thread needs the privilege to lower nice values; without it there is nothing
    // to observe.
    bool privileged = false;
    std::thread([&] {
        privileged = setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -1) == 0;
    }).join();
    if (!privileged) GTEST_SKIP() << "this process may not raise thread priorities";

    int before = thread_nice();
    int moderate = 0, critical = 0;
    std::thread([&] {
        favour_thread(true);
        moderate = thread_nice();
    }).join();
    std::thread([&] {
        favour_thread(false);
        critical = thread_nice();
    }).join();
    EXPECT_LT(moderate, before);
    EXPECT_LT(critical, moderate);
    EXPECT_EQ(thread_nice(), before);
}

}  // namespace
}  // namespace tw
