// The presentation loop's mailbox: the newest picture wins, a picture that is replaced or left
// behind at the stop is given back at once, and each drawn picture's steps are measured on this
// PC's clock.
#include "receiver/handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log_watch.h"
#include "common/loopback_pair.h"
#include "common/net.h"
#include "overlay/overlay.h"
#include "receiver/grey_screen.h"
#include "sender/session_thread.h"

namespace tw {
namespace {

// The longest any wait here may last. It is a limit for a hanging test, not a delay: the waits end
// as soon as their condition holds.
constexpr int SAFETY_MS = test::SessionThread::SAFETY_MS;
constexpr int W = 320, H = 180;

// Card surfaces that only remember which were given back.
struct FakeSurfaces : SurfaceOwner {
    // The show loop gives pictures back on its own thread while the test asks from another, so the
    // list is locked on both sides.
    std::mutex mutex;
    std::vector<std::uint64_t> unmapped;
    void unmap(std::uint64_t device_ptr) noexcept override {
        std::lock_guard<std::mutex> lock(mutex);
        unmapped.push_back(device_ptr);
    }
    int surface_height() const override { return H; }
    bool was_unmapped(std::uint64_t p) {
        std::lock_guard<std::mutex> lock(mutex);
        // Exactly once: a surface given back twice fails the check just like one that was never
        // given back.
        return std::count(unmapped.begin(), unmapped.end(), p) == 1;
    }
};

// A flat grey NV12 picture from `pool`.
Frame grey_frame(HostPool& pool, std::uint8_t luma) {
    Frame f;
    // The buffer counts as in use from here until the frame that holds it is reset or handed on
    // and released.
    f.host = pool.take();
    f.host->shape(W, H);
    std::fill(f.host->y.begin(), f.host->y.end(), luma);
    std::fill(f.host->uv.begin(), f.host->uv.end(), 128);
    f.width = W;
    f.height = H;
    return f;
}

Frame card_frame(const std::shared_ptr<FakeSurfaces>& surfaces, std::uint64_t ptr) {
    Frame f;
    f.owner = surfaces;
    // Just a number that names the surface in was_unmapped(); there is no memory behind it, so
    // nothing may read through it.
    f.device_ptr = ptr;
    f.pitch = 512;
    f.width = W;
    f.height = H;
    return f;
}

test::SessionThread presenting(Socket sock, std::shared_ptr<Overlay> overlay,
                               std::shared_ptr<Handoff> handoff, ClockOffset offset = {}) {
    // The lambda copies the shared pointers, so overlay and mailbox live as long as the loop's
    // thread needs them. The socket is copied as a bare handle, so the tests declare its pair
    // before the loop, which is then destroyed first. Without an `offset` the loop has no clock
    // comparison.
    return test::SessionThread(
        [=](const std::function<bool()>&) { show_loop(sock, *overlay, 20, offset, *handoff); });
}

TEST(Handoff, NewestFrameWinsAndTheOlderIsReleased) {
    HostPool pool;
    auto surfaces = std::make_shared<FakeSurfaces>();
    Handoff handoff;
    std::uint64_t generation = 0;

    Frame first = grey_frame(pool, 60);
    HostBuf* first_buf = first.host;
    handoff.post(first, {});
    EXPECT_FALSE(first.has_picture()) << "posting hands the picture over";
    // The mailbox now holds the one use that `first` had, so posting neither frees the buffer nor
    // counts it twice.
    EXPECT_EQ(first_buf->in_use, 1);

    // Replaced before it was taken: given back by the post that replaced it.
    Frame card = card_frame(surfaces, 0x1000);
    handoff.post(card, {});
    EXPECT_EQ(first_buf->in_use, 0);
    Frame second = grey_frame(pool, 200);
    EXPECT_EQ(second.host, first_buf) << "the freed buffer is reused";
    handoff.post(second, {.bytes = 2});
    // The other direction: a host picture replaces one on the card, and the surface goes back
    // through its owner.
    EXPECT_TRUE(surfaces->was_unmapped(0x1000));

    Frame taken;
    FrameTimes times;
    ASSERT_TRUE(handoff.take(taken, times, generation));
    EXPECT_EQ(taken.host, first_buf);
    // The times must travel with their own picture; the replaced ones were posted with no byte
    // count.
    EXPECT_EQ(times.bytes, 2u);
    EXPECT_EQ(first_buf->in_use, 1) << "the taker holds it until it has drawn it";
    taken.reset();
    EXPECT_EQ(first_buf->in_use, 0);
    // Two grey pictures were made from one buffer, because the first was free again before the
    // second was asked for.
    EXPECT_EQ(pool.size(), 1u);
}

TEST(Handoff, StopDropsTheWaitingFrame) {
    auto surfaces = std::make_shared<FakeSurfaces>();
    Handoff handoff;
    Frame waiting = card_frame(surfaces, 0x2000);
    handoff.post(waiting, {});
    handoff.stop();
    EXPECT_TRUE(surfaces->was_unmapped(0x2000));
    Frame taken;
    FrameTimes times;
    std::uint64_t generation = 0;
    // Runs on the test's own thread, so after a stop take() has to return false at once rather
    // than wait for a picture that won't come.
    EXPECT_FALSE(handoff.take(taken, times, generation));
    EXPECT_FALSE(taken.has_picture());
}

TEST(ShowLoop, DrawsOnlyTheNewestPictureAndGivesItBack) {
    auto overlay = test::streaming_overlay(W, H);
    auto handoff = std::make_shared<Handoff>();
    HostPool pool;
    test::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());

    Frame older = grey_frame(pool, 60), newer = grey_frame(pool, 200);
    HostBuf* newer_buf = newer.host;
    // Both are posted before the loop starts, so the older one is already replaced and the outcome
    // doesn't depend on thread timing.
    handoff->post(older, {});
    handoff->post(newer, {});
    test::SessionThread loop = presenting(pair.main, overlay, handoff);

    double deadline = monotonic() + SAFETY_MS / 1000.0;
    // Waits for both signs, because the overlay can have its picture a moment before the loop
    // gives the buffer back.
    while ((!overlay->has_picture() || newer_buf->in_use) && monotonic() < deadline)
        precise_sleep(0.005);
    ASSERT_TRUE(overlay->has_picture());
    EXPECT_EQ(newer_buf->in_use, 0) << "a drawn picture's buffer is free again";
    // 150 lies well between the two luma values, 60 and 200, so the exact colour conversion
    // doesn't matter. A bare desktop would give -1 and fail as well.
    EXPECT_GT(test::shown_grey(*overlay, W, H), 150) << "the older, darker picture was drawn last";

    handoff->stop();
    ASSERT_TRUE(loop.ended_within(SAFETY_MS));
    EXPECT_EQ(loop.stop(), "");
}

TEST(ShowLoop, AStopWithAPictureWaitingDrawsNothing) {
    auto overlay = test::streaming_overlay(W, H);
    auto handoff = std::make_shared<Handoff>();
    HostPool pool;
    test::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    Frame waiting = grey_frame(pool, 200);
    HostBuf* buf = waiting.host;
    handoff->post(waiting, {});
    // Stopped before the loop exists, so its first take() already finds a stopped mailbox with
    // nothing in it.
    handoff->stop();
    test::SessionThread loop = presenting(pair.main, overlay, handoff);
    ASSERT_TRUE(loop.ended_within(SAFETY_MS));
    EXPECT_FALSE(overlay->has_picture());
    EXPECT_EQ(buf->in_use, 0);
}

TEST(ShowLoop, AFailedDrawEndsTheStreamOnce) {
    // The headless PC's overlay draws host pictures only; a picture on the card is a draw that
    // fails.
    auto overlay = test::streaming_overlay(W, H);
    auto handoff = std::make_shared<Handoff>();
    auto surfaces = std::make_shared<FakeSurfaces>();
    test::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // Keeps the read at the end of the test from blocking forever if the loop leaves the
    // connection open.
    set_timeouts(pair.second, SAFETY_MS);
    // Made before the loop starts, so a message from its very first draw is caught.
    LogWatch watch;
    test::SessionThread loop = presenting(pair.main, overlay, handoff);
    Frame card = card_frame(surfaces, 0x3000);
    handoff->post(card, {});
    // Nobody calls handoff->stop() here: the failed draw alone must end the loop, stop the mailbox
    // and give the surface back.
    ASSERT_TRUE(loop.ended_within(SAFETY_MS));
    EXPECT_TRUE(handoff->stopped());
    EXPECT_TRUE(surfaces->was_unmapped(0x3000));
    // The session's socket is shut down, so its reader ends: the other side sees the end.
    std::uint8_t byte;
    EXPECT_FALSE(recv_exact(pair.second, &byte, 1));
    std::vector<std::string> logs = watch.texts();
    // One failure, one message: a loop that went on drawing after the error could log it again.
    EXPECT_EQ(std::count(logs.begin(), logs.end(),
                         "Drawing the overlay failed (the overlay can't take frames from the "
                         "graphics card); restarting the stream"),
              1);
}

// A frame captured at sender time 1000.000 (queued 4 ms, encoded 6 ms), received 20 ms after
// encoding, decoded in 5 ms, drawn 5 ms after the hand-off in 5 ms: 45 ms from capture to done.
TEST(FrameFigures, StepsAndDelayFollowTheClockOffset) {
    const double local = 500.0;  // this PC's clock when the frame was captured
    struct Case {
        const char* what;
        std::optional<double> ahead;   // how far the sender's clock runs ahead of this one's
        std::optional<double> offset;  // what the clock comparison says
        bool figures;
    } cases[] = {
        {"same clock", 0.0, 0.0, true},
        {"sender ahead", 1000.0, 1000.0, true},
        {"sender behind", -400.0, -400.0, true},
        {"no comparison yet", 1000.0, std::nullopt, false},
        {"offset of the wrong sign", 1000.0, -1000.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first three times are on the sender's clock and the rest on this one's. With the
        // sender 1000 s ahead, encoding ends at 1500.010 there, which is 500.010 here; arrival at
        // 500.030 makes the 20 ms of network.
        const double sender = local + *c.ahead;
        FrameTimes t{sender, sender + 0.004, sender + 0.010, local + 0.030, local + 0.035, 1040};
        FrameFigures f = frame_figures(t, local + 0.040, local + 0.045, c.offset);
        // A missing comparison and an implausible one give the same empty result, with -1 for the
        // delay. With the wrong sign, the capture at 1500 would become 2500 here, 2000 s after the
        // picture was drawn.
        if (!c.figures) {
            EXPECT_TRUE(f.steps.empty());
            EXPECT_FALSE(f.capture_local);
            EXPECT_EQ(f.latency_ms, -1);
            continue;
        }
        const std::pair<std::string, double> expected[] = {{"queue", 4},    {"encode", 6},
                                                           {"network", 20}, {"decode", 5},
                                                           {"handoff", 5},  {"draw", 5}};
        // An ASSERT, because the loop below indexes `expected` by the number of steps.
        ASSERT_EQ(f.steps.size(), std::size(expected));
        for (std::size_t i = 0; i < f.steps.size(); ++i) {
            EXPECT_EQ(f.steps[i].first, expected[i].first);
            EXPECT_NEAR(f.steps[i].second, expected[i].second, 1e-6) << expected[i].first;
        }
        ASSERT_TRUE(f.capture_local);
        EXPECT_NEAR(*f.capture_local, local, 1e-9);
        // The six steps leave no gap, so they add up to the delay: 4 + 6 + 20 + 5 + 5 + 5 = 45 ms.
        EXPECT_NEAR(f.latency_ms, 45, 1e-6);
    }
}

TEST(ShowLoop, ReportHasStepsAndDelayOnlyWithComparedClocks) {
    // Two loops at once, told apart in the report by the size of their packets.
    auto plain_overlay = test::streaming_overlay(W, H),
         timed_overlay = test::streaming_overlay(W, H);
    auto plain = std::make_shared<Handoff>(), timed = std::make_shared<Handoff>();
    test::LoopbackPair plain_pair, timed_pair;
    ASSERT_TRUE(plain_pair.ok() && timed_pair.ok());
    LogWatch watch;
    test::SessionThread plain_loop = presenting(plain_pair.main, plain_overlay, plain);
    // Both ends share this PC's clock, so an offset of 0 is the true one. The plain loop gets no
    // offset, which is the one thing that should keep figures out of its report.
    test::SessionThread timed_loop =
        presenting(timed_pair.main, timed_overlay, timed, [] { return std::optional(0.0); });

    auto report = [&](const char* size) -> std::string {
        for (const std::string& line : watch.texts())
            if (line.rfind("[receiving GPU]", 0) == 0 && line.find(size) != std::string::npos)
                return line;
        return "";
    };
    HostPool pool;
    double deadline = monotonic() + SAFETY_MS / 1000.0;
    // Keeps posting until both loops have reported, since one picture may not be enough for a
    // report. The deadline uses the monotonic clock, so a change of the PC's time can't stretch
    // it.
    while ((report("1.0 KB").empty() || report("100.0 KB").empty()) && monotonic() < deadline) {
        double t = now();
        Frame a = grey_frame(pool, 200), b = grey_frame(pool, 200);
        plain->post(a, {t, t, t, t, t, 1024});
        // Spaced 1 ms apart, so queue and encode must both read 1.0 in the report, whatever the
        // machine's speed.
        timed->post(b, {t - 0.003, t - 0.002, t - 0.001, t, t, 100 * 1024});
        precise_sleep(0.02);
    }
    std::string plain_line = report("1.0 KB"), timed_line = report("100.0 KB");
    // Must come before the checks for absent text, which an empty line would pass too.
    EXPECT_NE(plain_line.find(" fps"), std::string::npos) << plain_line;
    EXPECT_EQ(plain_line.find("delay"), std::string::npos) << plain_line;
    EXPECT_EQ(plain_line.find("steps:"), std::string::npos) << plain_line;
    EXPECT_EQ(plain_line.find("on screen"), std::string::npos) << plain_line;
    EXPECT_NE(timed_line.find(" | delay "), std::string::npos) << timed_line;
    EXPECT_NE(timed_line.find(" | on screen about "), std::string::npos) << timed_line;
    EXPECT_NE(timed_line.find("steps: queue 1.0, encode 1.0, network "), std::string::npos)
        << timed_line;
    // The loop measures this step itself, so its value varies and only the label is checked.
    EXPECT_NE(timed_line.find(", handoff "), std::string::npos) << timed_line;

    // The mailboxes are stopped first so that both loops leave take() and their threads can
    // finish.
    plain->stop();
    timed->stop();
    EXPECT_EQ(plain_loop.stop(), "");
    EXPECT_EQ(timed_loop.stop(), "");
}

}  // namespace
}  // namespace tw
