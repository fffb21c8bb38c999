/*
 * Exercises the statistics of a stream, the live status they feed, and the rule that decides when
 * a failing GPU path may be tried again. A Stats object gathers samples in a window, and the add
 * that finds the window two seconds old writes one log entry, fills the sending or receiving slot
 * and starts a new window. The usual order is to age the window, feed samples, then let
 * report_of() make the closing add. The slots outlive the Stats objects, so tests that read them
 * clear them first. The GPU tests mostly pass their own times instead of waiting.
 */
#include "common/stats.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/log_watch.h"

namespace tw {
namespace {

// Makes the current window 2.5 s old, so the next add writes the report. Everything fed to
// the object before this is dropped with the old window.
void age_window(Stats& s) {
    // The age is also what the rates are divided by: 5 changes in this window show as 2 per
    // second. The time the test itself takes makes it slightly longer, so rates are compared with
    // a tolerance.
    s.reset(now() - 2.5);
}

// The one log entry that this add writes.
std::string report_of(Stats& s, std::uint64_t bytes, double work_ms, int squares,
                      double latency_ms) {
    // Needs a window that is already old enough, and must start watching before the add that
    // writes the entry.
    LogWatch watch;
    s.add(bytes, work_ms, squares, latency_ms);
    std::vector<std::string> texts = watch.texts();
    // ASSERT_EQ can't be used in a function that returns a value, so the check goes on and the
    // next line guards against an empty list.
    EXPECT_EQ(texts.size(), 1u);
    return texts.empty() ? std::string() : texts.back();
}

// What follows the head line: the latency, screen and step parts.
std::string tail_of(const std::string& report) {
    // The first "%)" closes the busy part, as in "(busy   0%)", which is the last thing in the
    // head line.
    std::size_t end = report.find("%)");
    // Without that mark the whole report is returned, so the caller's comparison fails and shows
    // it.
    return end == std::string::npos ? report : report.substr(end + 2);
}

// What a slot holds with no stream. -1 stands for "not measured" in the members where 0 is a
// possible measurement.
void expect_cleared(const StreamLive& v) {
    EXPECT_FALSE(v.active);
    EXPECT_EQ(v.fps, 0);
    EXPECT_EQ(v.mbit_per_s, 0);
    EXPECT_EQ(v.busy_percent, 0);
    EXPECT_EQ(v.changes_per_s, -1);
    EXPECT_EQ(v.delay_ms, -1);
    EXPECT_EQ(v.delay_wiggle_ms, -1);
    EXPECT_EQ(v.screen_ms, -1);
    EXPECT_EQ(v.screen_wiggle_ms, -1);
    EXPECT_FALSE(v.screen_exact);
    EXPECT_EQ(v.updated, 0);
}

// A name that begins with exactly "receiving" goes to the receiving slot and any other name tried
// here to the sending one. Case matters, and "receive" is too short to match.
TEST(Stats, ReportGoesToTheSlotItsNameChooses) {
    struct Case {
        const char* name;
        bool receiving;
    } cases[] = {
        {"receiving", true},    {"receiving GPU", true}, {"sending", false},
        {"sending GPU", false}, {"receive", false},      {"Receiving", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the slot filled by the previous case would still be active.
        live_clear_streams();
        Stats s(c.name, "delay");
        age_window(s);
        std::string report = report_of(s, 1000, 1, 0, -1);
        // rfind with position 0 can only match at the very start, so this tests for a prefix.
        EXPECT_EQ(report.rfind(std::string("[") + c.name + "] ", 0), 0u) << report;
        LiveStatus live = live_snapshot();
        EXPECT_EQ(live.receiving.active, c.receiving);
        EXPECT_EQ(live.sending.active, !c.receiving);
    }
}

TEST(Stats, FullReportLineAndLiveSlot) {
    live_clear_streams();
    Stats s("receiving", "delay");
    age_window(s);
    // Fed after age_window(), because its reset would drop these counts and samples.
    s.captured(5);
    for (int ms = 1; ms <= 19; ++ms)
        s.add_latency(ms);
    s.add_screen(12, false);
    s.add_screen(8, false);
    // A step that comes again is averaged: decode has (2 + 4) / 2 = 3.0 and takes one place in the
    // line.
    s.step("decode", 2);
    s.step("draw", 1);
    s.step("decode", 4);
    // The slot's time stamp is taken during the add, so clock readings on both sides of it give
    // its bounds.
    double before = now();
    // Over a 2.5 s window: 1 frame is 0.4 fps, 5 changes are 2 per second, 40,960 bits are
    // 0.016 Mbit/s and 4 ms of work is 0.16 % busy. Latencies 1..20 have the mean 10.5 and,
    // sorted, v[19] - v[1] = 18 as their wiggle; screen times 8 and 12 give 10 and 4.
    std::string report = report_of(s, 5120, 4, 30, 20);
    double after = now();

    // The text is rounded, so 0.4 fps shows as 0, while the slot keeps the fraction. 5120 bytes
    // make 5.0 KB, with 1024 bytes to a KB.
    EXPECT_EQ(report,
              "[receiving]     0 fps (screen changed   2/s) |    30 squares |    5.0 KB/frame |"
              "    0.0 Mbit/s | work  4.0 ms (busy   0%) | delay  10.5 ms (wiggle 18.0 ms) |"
              " on screen about 10.0 ms (wiggle 4.0 ms)\n"
              "           steps: decode 3.0, draw 1.0");

    StreamLive live = live_snapshot().receiving;
    EXPECT_TRUE(live.active);
    EXPECT_NEAR(live.fps, 0.4, 0.02);
    EXPECT_NEAR(live.mbit_per_s, 0.016384, 0.001);
    EXPECT_NEAR(live.busy_percent, 0.16, 0.01);
    EXPECT_NEAR(live.changes_per_s, 2.0, 0.1);
    // Means and wiggles don't depend on the window's length, so they are compared without the
    // tolerance that the rates need.
    EXPECT_DOUBLE_EQ(live.delay_ms, 10.5);
    EXPECT_DOUBLE_EQ(live.delay_wiggle_ms, 18);
    EXPECT_DOUBLE_EQ(live.screen_ms, 10);
    EXPECT_DOUBLE_EQ(live.screen_wiggle_ms, 4);
    EXPECT_FALSE(live.screen_exact);
    EXPECT_GE(live.updated, before);
    EXPECT_LE(live.updated, after);
    expect_cleared(live_snapshot().sending);
}

// Only the exact label "delay" gets a wiggle. Other labels, even "Delay", show the mean alone and
// leave the slot's wiggle at -1.
TEST(Stats, LatencyPartDependsOnItsLabel) {
    struct Case {
        const char* label;
        std::vector<double> extra;  // given with add_latency
        // Zero is a real latency and is counted, so only a negative value can mean that the frame
        // brought none.
        double with_frame;          // given with add; negative means none
        const char* tail;
        double mean, wiggle;
    } cases[] = {
        {"delay", {}, -1, "", -1, -1},
        {"delay", {7}, -1, " | delay   7.0 ms (wiggle 0.0 ms)", 7, 0},
        {"delay", {}, 0, " | delay   0.0 ms (wiggle 0.0 ms)", 0, 0},
        // Sorted 10, 20, 30: v[floor(2.85)] - v[floor(0.15)].
        {"delay", {30, 10}, 20, " | delay  20.0 ms (wiggle 20.0 ms)", 20, 20},
        {"round trip", {4, 8}, -1, " | round trip   6.0 ms", 6, -1},
        {"round trip", {}, -1, "", -1, -1},
        {"Delay", {7}, -1, " | Delay   7.0 ms", 7, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label + std::string(" -> ") + c.tail);
        live_clear_streams();
        Stats s("sending", c.label);
        age_window(s);
        for (double ms : c.extra)
            s.add_latency(ms);
        // The frame's own latency joins the samples given before it: 30 and 10 with 20 average 20.
        EXPECT_EQ(tail_of(report_of(s, 0, 0, 0, c.with_frame)), c.tail);
        StreamLive live = live_snapshot().sending;
        EXPECT_DOUBLE_EQ(live.delay_ms, c.mean);
        EXPECT_DOUBLE_EQ(live.delay_wiggle_ms, c.wiggle);
    }
}

// When the kind of sample changes, those of the other kind gathered so far are dropped. Of 5
// measured, then 100 and 50 estimated, only the last two count: mean 75, wiggle 50. The word
// "about" marks an estimate in the text.
TEST(Stats, WindowNeverMixesMeasuredAndEstimatedScreenTimes) {
    struct Case {
        std::vector<std::pair<double, bool>> samples;  // (ms, exact)
        const char* tail;
        double mean, wiggle;
        bool exact;
    } cases[] = {
        {{}, "", -1, -1, false},
        {{{9, true}}, " | on screen 9.0 ms (wiggle 0.0 ms)", 9, 0, true},
        {{{100, false}, {5, true}, {7, true}}, " | on screen 6.0 ms (wiggle 2.0 ms)", 6, 2, true},
        {{{5, true}, {100, false}, {50, false}},
         " | on screen about 75.0 ms (wiggle 50.0 ms)",
         75,
         50,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        live_clear_streams();
        Stats s("receiving GPU", "delay");
        age_window(s);
        for (auto [ms, exact] : c.samples)
            s.add_screen(ms, exact);
        // The -1 adds no latency, so the screen part follows the head line directly.
        EXPECT_EQ(tail_of(report_of(s, 0, 0, 0, -1)), c.tail);
        StreamLive live = live_snapshot().receiving;
        EXPECT_DOUBLE_EQ(live.screen_ms, c.mean);
        EXPECT_DOUBLE_EQ(live.screen_wiggle_ms, c.wiggle);
        EXPECT_EQ(live.screen_exact, c.exact);
    }
}

// Until captured() has been called, the report leaves the rate out and the slot says -1, so "not
// counted" can't be mistaken for "nothing changed".
TEST(Stats, ScreenChangesAreShownOnlyOnceCounted) {
    live_clear_streams();
    Stats s("sending", "round trip");
    age_window(s);
    std::string report = report_of(s, 0, 0, 0, -1);
    EXPECT_EQ(report.find("screen changed"), std::string::npos) << report;
    EXPECT_EQ(live_snapshot().sending.changes_per_s, -1);

    age_window(s);
    // Even a count of zero switches the rate on.
    s.captured(0);
    report = report_of(s, 0, 0, 0, -1);
    EXPECT_NE(report.find("[sending]     0 fps (screen changed   0/s) |"), std::string::npos)
        << report;
    EXPECT_EQ(live_snapshot().sending.changes_per_s, 0);

    // A new window counts from zero, so the rate is still shown without a new call.
    age_window(s);
    report = report_of(s, 0, 0, 0, -1);
    EXPECT_NE(report.find("(screen changed   0/s)"), std::string::npos) << report;

    age_window(s);
    // Calls within one window add up: 3 + 2 = 5 changes over 2.5 s are 2 per second.
    s.captured(3);
    s.captured(2);
    report = report_of(s, 0, 0, 0, -1);
    EXPECT_NE(report.find("(screen changed   2/s)"), std::string::npos) << report;
    EXPECT_NEAR(live_snapshot().sending.changes_per_s, 2.0, 0.1);
}

// A million ms of work in a 2.5 s window would come to about 40,000 %, so the value is capped at
// 100 in both the text and the slot.
TEST(Stats, BusyNeverExceedsAHundredPercent) {
    live_clear_streams();
    Stats s("sending", "round trip");
    age_window(s);
    // Work times from parallel workers can add up to more than the wall time.
    std::string report = report_of(s, 0, 1e6, 0, -1);
    EXPECT_NE(report.find("(busy 100%)"), std::string::npos) << report;
    EXPECT_EQ(live_snapshot().sending.busy_percent, 100);
}

// Steps appear in the order they were first named, not by name or length. The second "queue" joins
// the first: (1.5 + 2.5) / 2 = 2.0.
TEST(Stats, StepsLineInFirstUseOrder) {
    Stats s("receiving GPU", "delay");
    age_window(s);
    s.step("queue", 1.5);
    s.step("network", 3);
    s.step("queue", 2.5);
    s.step("draw", 0.3);
    std::string report = report_of(s, 0, 0, 0, -1);
    EXPECT_EQ(tail_of(report), "\n           steps: queue 2.0, network 3.0, draw 0.3");

    // The steps belong to their window.
    age_window(s);
    EXPECT_EQ(tail_of(report_of(s, 0, 0, 0, -1)), "");
}

TEST(Stats, ReportsOnceAWindowHasLastedTwoSeconds) {
    live_clear_streams();
    Stats s("sending", "round trip");
    // A window that still has half a second to go; the first frames land well inside it.
    double start = now() - 1.5;
    // Set back by 1.5 s only, so that the first three adds gather samples without a report.
    s.reset(start);
    LogWatch watch;
    s.add(2048, 10, 0, 5);
    s.add(2048, 10, 10, -1);
    s.add(2048, 10, 0, 15);
    EXPECT_TRUE(watch.texts().empty()) << "reported before the window was two seconds old";

    // The wait is worked out from the window's start, so time already spent on the adds is not
    // waited for twice. The extra 10 ms puts the last add clearly past the two-second mark.
    precise_sleep(start + 2.0 - now() + 0.01);
    s.add(2048, 10, 30, -1);
    // Four frames in just over 2 s: 2 fps, 10 squares and 2 KB each, 40 ms of work is 2 % busy;
    // the two latency samples average 10 ms.
    std::vector<std::string> texts = watch.texts();
    // Fatal on a mismatch, because the next check reads texts[0].
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              "[sending]     2 fps |    10 squares |    2.0 KB/frame |    0.0 Mbit/s |"
              " work 10.0 ms (busy   2%) | round trip  10.0 ms");

    // The report started a new window.
    s.add(2048, 10, 0, -1);
    // Still one entry: the frame that closed the last window also opened a new one, which is far
    // from two seconds old.
    EXPECT_EQ(watch.texts().size(), 1u);
}

// The first argument of live_set() picks the slot, true for receiving and false for sending. The
// codec is stored apart from both, so ending the streams does not lose it.
TEST(LiveStatus, ClearingResetsBothSlotsAndKeepsTheCodec) {
    live_set_codec("CPU squares");
    StreamLive r;
    r.active = true;
    r.fps = 30;
    r.delay_ms = 12;
    live_set(true, r);
    StreamLive s;
    s.active = true;
    s.fps = 60;
    live_set(false, s);

    LiveStatus live = live_snapshot();
    EXPECT_EQ(live.codec, "CPU squares");
    EXPECT_EQ(live.receiving.fps, 30);
    EXPECT_EQ(live.receiving.delay_ms, 12);
    EXPECT_EQ(live.sending.fps, 60);

    live_clear_streams();
    // The snapshot is a copy and does not follow later changes, so it has to be taken again.
    live = live_snapshot();
    expect_cleared(live.receiving);
    expect_cleared(live.sending);
    EXPECT_EQ(live.codec, "CPU squares");
}

// A failure bars the path for 60 seconds, and the end of that time is already allowed: after 100
// it opens at 160. A second failure at 130 starts the minute again, up to 190. Waiting does not
// wipe the count: the third failure, at 200, comes after the path had opened again and still bars
// it for good.
TEST(GpuPathHealth, FailuresBarThePathForAMinuteAndThreeForGood) {
    struct Check {
        double at;
        bool allowed;
    };
    struct Case {
        const char* what;
        std::vector<double> failures;
        std::vector<Check> checks;
    } cases[] = {
        {"never failed", {}, {{0, true}, {1e9, true}}},
        {"one failure", {100}, {{100, false}, {159.9, false}, {160, true}, {1e6, true}}},
        {"two failures", {100, 130}, {{185, false}, {189.9, false}, {190, true}}},
        {"three failures", {100, 130, 200}, {{259.9, false}, {260, false}, {1e9, false}}},
    };
    for (const Case& c : cases) {
        // A new object for each case, since it remembers its failures for as long as it lives.
        GpuPathHealth h;
        for (double t : c.failures)
            h.failed(t);
        for (const Check& k : c.checks)
            EXPECT_EQ(h.allowed(k.at), k.allowed) << c.what << " at " << k.at;
    }
}

// Only the latest failure is compared, and its own moment counts: with failures at 100 and 130,
// asking since 130 gives true and since 130.5 gives false.
TEST(GpuPathHealth, FailedSinceLooksAtTheLastFailure) {
    GpuPathHealth h;
    // Asked with a negative time, so a "never failed" state stored as a failure at time zero would
    // be caught.
    EXPECT_FALSE(h.failed_since(-5)) << "a path that never failed";
    h.failed(100);
    h.failed(130);
    EXPECT_TRUE(h.failed_since(0));
    EXPECT_TRUE(h.failed_since(130));
    EXPECT_FALSE(h.failed_since(130.5));

    // Without an argument, failed() and allowed() go by the current time of now(), so this part
    // uses the real clock.
    GpuPathHealth live;
    double before = now();
    live.failed();
    EXPECT_FALSE(live.allowed());
    EXPECT_TRUE(live.failed_since(before));
    // Read after the failure, so now() + 60 is at least a full minute later and the bar has ended.
    EXPECT_TRUE(live.allowed(now() + 60));
}

}  // namespace
}  // namespace tw
