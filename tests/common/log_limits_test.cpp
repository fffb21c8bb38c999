#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/blocked_stdout.h"
#include "common/log.h"
#include "common/log_watch.h"
#include "common/text.h"

namespace tw {
namespace {

TEST(LogLimits, CutsTextsAtCharacterBoundaries) {
    const std::string e_acute = "\xC3\xA9";   // two bytes
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case {
        std::string text;
        std::size_t max_chars, max_bytes;
        std::string by_chars, by_bytes;
    } cases[] = {
        {"abcdef", 3, 3, "abc", "abc"},
        {"abc", 64, 64, "abc", "abc"},
        {"", 0, 0, "", ""},
        {e_acute + e_acute + "x", 2, 3, e_acute + e_acute, e_acute},
        {"a" + euro + "b", 2, 3, "a" + euro, "a"},
        {euro + euro, 1, 5, euro, euro},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cut_chars(c.text, c.max_chars), c.by_chars) << c.text;
        EXPECT_EQ(cut_bytes(c.text, c.max_bytes), c.by_bytes) << c.text;
    }
}

TEST(LogLimits, OneLineKeepsAtMostTheCap) {
    LogWatch watch;
    // A megabyte from the other PC would otherwise sit in the log 500 times over.
    std::string huge(1 << 20, 'n');
    log(huge);
    log(std::string(LOG_LINE_MAX - 1, 'a') + "\xE2\x82\xAC");
    std::vector<std::string> texts = watch.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], std::string(LOG_LINE_MAX, 'n'));
    EXPECT_EQ(texts[1], std::string(LOG_LINE_MAX - 1, 'a'));
}

TEST(LogLimits, BlockedStandardOutputNeverHoldsUpACaller) {
    constexpr int LINES = 3000;
    std::uint64_t before_total = log_snapshot().total;
    std::uint64_t before_dropped = log_mirror_dropped();
    bool finished = false;
    std::future<void> done;
    {
        test::BlockedStdout blocked;
        ASSERT_TRUE(blocked.ok());
        done = std::async(std::launch::async, [] {
            for (int i = 0; i < LINES; ++i)
                log(format("line %d while nobody reads", i));
        });
        finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }  // the pipe closes here, which frees a writer stuck in it
    done.wait();
    ASSERT_TRUE(finished) << "log() waited for standard output";
    LogSnapshot snap = log_snapshot();
    EXPECT_EQ(snap.total, before_total + LINES);
    EXPECT_EQ(snap.lines.back().substr(10), format("line %d while nobody reads", LINES - 1));
    // The mirror kept what its queue holds and counted the rest as missed.
    EXPECT_GE(log_mirror_dropped() - before_dropped,
              static_cast<std::uint64_t>(LINES) - LOG_MIRROR_QUEUE - 1);
}

}  // namespace
}  // namespace tw
