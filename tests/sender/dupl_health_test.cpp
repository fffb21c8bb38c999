// The rule that decides when desktop duplication is given up for the slow copy, on a clock the
// test moves by hand.
#include "sender/dupl_health.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sender/screen_source.h"

namespace tw {
namespace {

enum class Fail { OTHER, OS, DENIED, RETRYABLE, NOT_POSSIBLE, FRAME };

struct Step {
    double at;     // clock reading
    Fail fail;     // FRAME: a frame came through instead
    bool give_up;  // expected answer (not looked at for FRAME)
};

struct Case {
    const char* name;
    bool worked;  // a frame came through before the first step
    std::vector<Step> steps;
};

// Feeds one failure of the given sort to the rule.
bool feed(DuplHealth& h, Fail fail) {
    switch (fail) {
        case Fail::OTHER:
            return h.give_up(std::runtime_error("bad index"));
        case Fail::OS:
            return h.give_up(OsError("screen capture lost (0x887A0026)"));
        case Fail::DENIED:
            return h.give_up(
                NoDuplication(NoDuplication::DENIED, "DuplicateOutput failed (0x80070005)"));
        case Fail::RETRYABLE:
            return h.give_up(NoDuplication(NoDuplication::RETRYABLE, "main screen not found"));
        case Fail::NOT_POSSIBLE:
            return h.give_up(NoDuplication(NoDuplication::NOT_POSSIBLE, "the screen is rotated"));
        case Fail::FRAME:
            break;
    }
    return false;
}

TEST(DuplHealth, GivesUpByTheRule) {
    const std::vector<Case> cases = {
        {"never worked: failures for 1.5 s",
         false,
         {{100.0, Fail::RETRYABLE, false},
          {100.5, Fail::OS, false},
          {101.49, Fail::RETRYABLE, false},
          {101.5, Fail::RETRYABLE, true}}},
        {"never worked: denied counts like any failure",
         false,
         {{100.0, Fail::DENIED, false}, {101.6, Fail::DENIED, true}}},
        {"never worked: not possible gives up at once", false, {{100.0, Fail::NOT_POSSIBLE, true}}},
        {"never worked: a fault of our own gives up at once", false, {{100.0, Fail::OTHER, true}}},
        {"worked: only the fifth failure in a row, however long they take",
         true,
         {{100.0, Fail::RETRYABLE, false},
          {200.0, Fail::OS, false},
          {300.0, Fail::RETRYABLE, false},
          {400.0, Fail::OS, false},
          {400.1, Fail::RETRYABLE, true}}},
        {"worked: denied neither gives up nor counts",
         true,
         {{100.0, Fail::RETRYABLE, false},
          {101.0, Fail::RETRYABLE, false},
          {102.0, Fail::RETRYABLE, false},
          {103.0, Fail::DENIED, false},
          {110.0, Fail::DENIED, false},
          {200.0, Fail::DENIED, false},
          {201.0, Fail::RETRYABLE, false},
          {202.0, Fail::RETRYABLE, true}}},
        {"worked: not possible still gives up at once", true, {{100.0, Fail::NOT_POSSIBLE, true}}},
        {"worked: a fault of our own is retried", true, {{100.0, Fail::OTHER, false}}},
        {"a frame clears the count",
         true,
         {{100.0, Fail::OS, false},
          {100.1, Fail::OS, false},
          {100.2, Fail::OS, false},
          {100.3, Fail::OS, false},
          {100.4, Fail::FRAME, false},
          {100.5, Fail::OS, false},
          {100.6, Fail::OS, false},
          {100.7, Fail::OS, false},
          {100.8, Fail::OS, false},
          {100.9, Fail::OS, true}}},
        {"a first frame after failures turns the grace into the count",
         false,
         {{100.0, Fail::OS, false},
          {100.4, Fail::FRAME, false},
          {105.0, Fail::OS, false},
          {110.0, Fail::OS, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double clock = 50.0;
        DuplHealth h;
        h.clock = [&clock] { return clock; };
        if (c.worked) h.success();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            clock = s.at;
            if (s.fail == Fail::FRAME) {
                h.success();
                continue;
            }
            EXPECT_EQ(feed(h, s.fail), s.give_up) << "step " << i << " at " << s.at;
        }
    }
}

}  // namespace
}  // namespace tw
