// A band pool whose later worker can't start: the constructor fails with the system's error
// after joining the workers that did start, instead of ending the process.
#include "common/band_pool.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace {

// Thread starts on this thread that still succeed before one fails; -1 for no failure. Only the
// thread that arms it is affected, so other tests' threads start as usual.
thread_local int t_starts_before_failure = -1;

}  // namespace

// Every thread start in this test program passes through here (std::thread calls
// pthread_create); unless armed it is the system's own.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = [] {
        auto f = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
        if (!f) {
            std::fputs("band_pool_start_test: no pthread_create to pass on to\n", stderr);
            std::abort();
        }
        return f;
    }();
    if (t_starts_before_failure == 0) {
        t_starts_before_failure = -1;
        return EAGAIN;
    }
    if (t_starts_before_failure > 0) --t_starts_before_failure;
    return real(thread, attr, start, arg);
}

namespace tw {
namespace {

TEST(BandPoolStart, LaterWorkerFailingToStartDoesNotEndTheProcess) {
    for (int started : {0, 1, 2}) {
        SCOPED_TRACE(started);
        t_starts_before_failure = started;
        try {
            BandPool pool(3);
            ADD_FAILURE() << "the pool started all its threads";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
        }
        EXPECT_EQ(t_starts_before_failure, -1);
    }
    // Unarmed, the pool starts and works.
    BandPool pool(3);
    EXPECT_EQ(pool.threads(), 3);
    int ran = 0;
    std::mutex lock;
    pool.run(
        6,
        [&](int, int) {
            std::lock_guard<std::mutex> guard(lock);
            ++ran;
        },
        true);
    EXPECT_EQ(ran, 6);
}

}  // namespace
}  // namespace tw
