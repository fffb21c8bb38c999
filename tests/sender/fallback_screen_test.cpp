// The CPU capture's choice between desktop duplication and the slow copy: when it falls back,
// what it logs, and when it tries duplication again, on a clock the test moves by hand.
#include "sender/fallback_screen.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/image.h"
#include "common/log_watch.h"

namespace tw {
namespace {

const std::string NOT_IMPLEMENTED = "DuplicateOutput failed (0x80004001)";
const std::string FALLBACK =
    "Fast capture unavailable (DuplicateOutput failed (0x80004001)); using slower fallback capture";
const std::string WORKS_AGAIN = "Fast capture works again";

// What the test's duplication does on each call, and what it was asked.
struct DuplicationScript {
    std::deque<std::function<bool()>> acquires;  // each returns "a new picture" or throws
    std::deque<std::function<void()>> starts;    // each returns or throws
    std::function<void()> on_read = [] {};
    int resets = 0, recovers = 0, releases = 0, reads = 0;
    Image picture{8, 4};
};

class ScriptedDuplication : public Duplication {
  public:
    explicit ScriptedDuplication(DuplicationScript& s) : s_(s) {}
    void reset() override { ++s_.resets; }
    void start() override { next(s_.starts)(); }
    bool acquire(int) override { return next(s_.acquires)(); }
    ScreenPicture read() override {
        ++s_.reads;
        s_.on_read();
        return {s_.picture.bgra.data(), s_.picture.width * 4, s_.picture.width, s_.picture.height,
                1.0};
    }
    void release() override { ++s_.releases; }
    void recover() override { ++s_.recovers; }

  private:
    template <class F>
    static F next(std::deque<F>& q) {
        if (q.empty()) throw std::logic_error("the test gave no answer for this call");
        F f = std::move(q.front());
        q.pop_front();
        return f;
    }
    DuplicationScript& s_;
};

class CountingCopy : public ScreenCopy {
  public:
    explicit CountingCopy(int& copies) : copies_(copies) {}
    ScreenPicture copy() override {
        ++copies_;
        return {picture_.bgra.data(), picture_.width * 4, picture_.width, picture_.height, 2.0};
    }

  private:
    int& copies_;
    Image picture_{16, 8};
};

std::function<bool()> fails_with(int kind, const std::string& message) {
    return [=]() -> bool { throw NoDuplication(kind, message); };
}
std::function<bool()> gives(bool picture) {
    return [=] { return picture; };
}

class FallbackScreenTest : public ::testing::Test {
  protected:
    FallbackScreenTest()
        : screen_(std::make_unique<ScriptedDuplication>(script_),
                  std::make_unique<CountingCopy>(copies_), [this] { return clock_; }) {}

    // One turn of the capture loop as the capture thread takes it: a failure is a hiccup that
    // recovers; a picture is handed back. Returns the picture's width, 0 for none, -1 for a
    // hiccup.
    int turn(double at) {
        clock_ = at;
        try {
            ScreenPicture pic;
            if (!screen_.acquire(0.1, pic)) return 0;
            screen_.release();
            return pic.width;
        } catch (const std::exception&) {
            screen_.recover();
            return -1;
        }
    }

    DuplicationScript script_;
    int copies_ = 0;
    double clock_ = 100.0;
    FallbackScreen screen_;
};

constexpr int DUPLICATED = 8, COPIED = 16;

TEST_F(FallbackScreenTest, FallsBackAfterTheGraceAndTriesAgainEveryThreeSeconds) {
    LogWatch watch;
    EXPECT_EQ(script_.resets, 1);  // a new stream starts with duplication again
    for (int i = 0; i < 4; ++i)
        script_.acquires.push_back(fails_with(NoDuplication::RETRYABLE, NOT_IMPLEMENTED));
    EXPECT_EQ(turn(100.0), -1);
    EXPECT_EQ(turn(100.5), -1);
    EXPECT_EQ(turn(101.49), -1);
    EXPECT_EQ(script_.recovers, 3);
    EXPECT_EQ(copies_, 0);
    EXPECT_EQ(turn(101.5), 0);  // gives up: this turn only switches
    EXPECT_EQ(watch.texts(), std::vector<std::string>{FALLBACK});
    EXPECT_EQ(script_.resets, 2);

    EXPECT_EQ(turn(101.5), COPIED);
    EXPECT_EQ(turn(104.49), COPIED);
    // The try at 104.5 fails quietly and the turn still copies; the next is due 3 s later.
    script_.starts.push_back([] { throw NoDuplication(NoDuplication::RETRYABLE, "again"); });
    EXPECT_EQ(turn(104.5), COPIED);
    EXPECT_EQ(turn(107.49), COPIED);
    EXPECT_TRUE(script_.starts.empty());
    EXPECT_EQ(copies_, 4);
    EXPECT_EQ(watch.texts(), std::vector<std::string>{FALLBACK});

    script_.starts.push_back([] {});
    EXPECT_EQ(turn(107.5), 0);
    EXPECT_EQ(watch.texts(), (std::vector<std::string>{FALLBACK, WORKS_AGAIN}));
    script_.acquires.push_back(gives(false));
    script_.acquires.push_back(gives(true));
    EXPECT_EQ(turn(107.6), 0);
    EXPECT_EQ(turn(107.7), DUPLICATED);
    EXPECT_EQ(script_.releases, 1);
    EXPECT_EQ(copies_, 4);
}

TEST_F(FallbackScreenTest, DeniedAfterItWorkedKeepsTryingDuplication) {
    LogWatch watch;
    script_.acquires.push_back(gives(true));
    EXPECT_EQ(turn(100.0), DUPLICATED);
    // A secure desktop: denied for a long while, then back.
    for (int i = 0; i < 20; ++i) {
        script_.acquires.push_back(
            fails_with(NoDuplication::DENIED, "DuplicateOutput failed (0x80070005)"));
        EXPECT_EQ(turn(100.0 + i), -1);
    }
    script_.acquires.push_back(gives(true));
    EXPECT_EQ(turn(130.0), DUPLICATED);
    EXPECT_EQ(copies_, 0);
    EXPECT_TRUE(watch.texts().empty());
}

TEST_F(FallbackScreenTest, APictureThatCantBeReadIsNotAFrame) {
    script_.on_read = [] { throw OsError("unsupported screen format 10"); };
    script_.acquires.push_back(gives(true));
    script_.acquires.push_back(gives(true));
    EXPECT_EQ(turn(100.0), -1);
    EXPECT_EQ(turn(100.1), -1);
    EXPECT_EQ(script_.recovers, 2);
    EXPECT_EQ(script_.releases, 0);
    // Duplication never gave a frame, so its failures still get only the short grace.
    script_.acquires.push_back(fails_with(NoDuplication::RETRYABLE, NOT_IMPLEMENTED));
    script_.acquires.push_back(fails_with(NoDuplication::RETRYABLE, NOT_IMPLEMENTED));
    EXPECT_EQ(turn(100.2), -1);
    EXPECT_EQ(turn(101.7), 0);
    EXPECT_EQ(turn(101.7), COPIED);
}

}  // namespace
}  // namespace tw
