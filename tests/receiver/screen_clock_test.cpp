#include "receiver/screen_clock.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/stats.h"
#include "display/monitor.h"
#include "overlay/overlay.h"

namespace tw {
namespace {

TEST(ScreenClock, EstimatesWhenTheScreenCannotTell) {
    // 50 Hz: a picture handed over reaches the screen at the vertical blank after the next one,
    // 20 to 40 ms later.
    set_monitor({{640, 360, 50}, {{640, 360, 50}}});
    Overlay overlay;
    Stats stats("receiving", "delay");
    ScreenClock clock;
    stats.reset(now() - 3);  // the next frame counted ends the report window
    double handed = now();
    clock.drawn(overlay, stats, handed - 0.010, handed);
    stats.add(100, 1, 0, -1);

    StreamLive live = live_snapshot().receiving;
    ASSERT_TRUE(live.active);
    EXPECT_FALSE(live.screen_exact);
    EXPECT_GE(live.screen_ms, 10 + 20 - 0.01);
    EXPECT_LE(live.screen_ms, 10 + 40 + 0.01);
}

}  // namespace
}  // namespace tw
