#pragma once
// When to stop using desktop duplication and copy the screen the slow way instead.

#include <exception>
#include <functional>

#include "common/clock.h"

namespace tw {

// One per capture thread, all clear at the start of a stream.
struct DuplHealth {
    bool worked = false;       // duplication gave at least one frame in this stream
    int failures = 0;          // failures in a row
    double first_failure = 0;  // clock reading of the first of them; 0 = none
    std::function<double()> clock = monotonic;

    // Counts the failure `e` and says whether to give duplication up for now.
    bool give_up(const std::exception& e);
    // A frame came through: duplication works.
    void success();
};

}  // namespace tw
