#include "common/band_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw {
namespace {

TEST(BandPool, RunsEveryBandOnceNeverTwoOnOneSlot) {
    for (bool caller_works : {false, true}) {
        SCOPED_TRACE(caller_works ? "caller works" : "caller waits");
        const int threads = 3, slots = threads + (caller_works ? 1 : 0);
        BandPool pool(threads);
        for (int round = 0; round < 300; ++round) {
            int count = round % 7 + 1;
            std::vector<std::atomic<int>> runs(count);
            std::vector<std::atomic<bool>> busy(slots);
            std::atomic<int> clashes{0}, bad_slots{0};
            pool.run(
                count,
                [&](int index, int slot) {
                    if (slot < 0 || slot >= slots) {
                        ++bad_slots;
                        return;
                    }
                    if (busy[slot].exchange(true)) ++clashes;
                    ++runs[index];
                    busy[slot] = false;
                },
                caller_works);
            ASSERT_EQ(bad_slots, 0) << "round " << round;
            ASSERT_EQ(clashes, 0) << "round " << round;
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(runs[i], 1) << "round " << round;
        }
    }
}

TEST(BandPool, OneErrorAfterEveryBandHasRun) {
    BandPool pool(2);
    std::atomic<int> ran{0};
    auto job = [&](int index, int) {
        ++ran;
        if (index == 1) throw std::runtime_error("band 1 broke");
        if (index == 3) throw 7;
    };
    std::string error;
    try {
        pool.run(5, job, false);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_TRUE(error == "band 1 broke" || error == "unknown error") << error;
    EXPECT_EQ(ran, 5);

    // The next round starts clean.
    ran = 0;
    EXPECT_NO_THROW(pool.run(
        3, [&](int, int) { ++ran; }, true));
    EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace tw
