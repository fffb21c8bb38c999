// Clock sync over the control link against a scripted other PC.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "loomer/fake_peer.h"

namespace tw {
namespace {

using namespace tw::peer_test;

TEST(ClockSync, OffsetOfAClockRunning1000SecondsAhead) {
    TW_REQUIRE_PRIVATE_NETWORK();
    const int port = free_engine_ports();
    TestEngine e(engine_args(port), "Engine");
    EXPECT_FALSE(e->clock_offset());
    auto fake = link_fake(port, fake_hello(LARGE_ID), 1000.0);
    ASSERT_TRUE(fake);
    // A few exchanges, so that the estimate comes from a good one.
    ASSERT_TRUE(wait_until([&] { return fake->messages_of("time_req").size() >= 4; }, 3.0));
    ASSERT_TRUE(fake->sync());
    std::optional<double> offset = e->clock_offset();
    ASSERT_TRUE(offset);
    EXPECT_NEAR(*offset, 1000.0, 0.005);

    // The estimate belongs to the link.
    fake->close();
    EXPECT_TRUE(wait_until([&] { return !e->clock_offset(); }, 2.0));
}

// Replies are made up here with chosen round trips and offsets: this process shares the engine's
// clock, so a reply can claim that its request left any time ago.
TEST(ClockSync, ShortestRoundTripOfTheLastTwelveCounts) {
    TW_REQUIRE_PRIVATE_NETWORK();
    const int port = free_engine_ports();
    TestEngine e(engine_args(port), "Engine");
    auto fake = link_fake(port, fake_hello(LARGE_ID), std::nullopt);
    ASSERT_TRUE(fake);
    struct Reply {
        double round_trip;
        double offset;
        double offset_after;  // the estimate once this reply is in
    } replies[] = {
        {0.300, 1001, 1001}, {0.040, 1002, 1002}, {0.100, 1003, 1002}, {0.140, 1004, 1002},
        {0.160, 1005, 1002}, {0.180, 1006, 1002}, {0.200, 1007, 1002}, {0.220, 1008, 1002},
        {0.240, 1009, 1002}, {0.260, 1010, 1002}, {0.280, 1011, 1002}, {0.300, 1012, 1002},
        {0.320, 1013, 1002},  // the 40 ms reply is the oldest of the last twelve
        {0.340, 1014, 1003},  // and now it is gone: the 100 ms reply is the best left
    };
    int n = 0;
    for (const Reply& r : replies) {
        SCOPED_TRACE(++n);
        double t0 = now() - r.round_trip;
        double ts = t0 + r.round_trip / 2 + r.offset;
        ASSERT_TRUE(fake->send({{"type", "time_resp"}, {"t0", t0}, {"ts", ts}}));
        ASSERT_TRUE(fake->sync());
        std::optional<double> offset = e->clock_offset();
        ASSERT_TRUE(offset);
        EXPECT_NEAR(*offset, r.offset_after, 0.05);
    }
}

TEST(ClockSync, PingerIsSilentWithoutALink) {
    TW_REQUIRE_PRIVATE_NETWORK();
    const int port = free_engine_ports();
    TestEngine e(engine_args(port), "Engine");
    auto fake = FakePeer::dial(port);
    ASSERT_TRUE(fake);
    fake->start_reading(std::nullopt);
    ASSERT_TRUE(fake->hello());
    // Four pinger periods with a connection that has not said hello: nothing but the hello.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(fake->count(), 1u);
    EXPECT_FALSE(e->clock_offset());

    ASSERT_TRUE(fake->send(fake_hello(LARGE_ID)));
    EXPECT_TRUE(fake->wait_for_type("time_req", 2.0));
}

}  // namespace
}  // namespace tw
