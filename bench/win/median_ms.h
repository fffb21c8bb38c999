#pragma once
// The median time of one frame, in milliseconds. Run under Wine on the shared machine the figures
// are rough; the median keeps one slow frame from skewing them.

#include <algorithm>
#include <functional>
#include <vector>

#include "common/clock.h"

namespace tw {

inline double median_ms(const std::function<void()>& frame, int frames = 60) {
    frame();  // the first frame makes what later frames reuse
    std::vector<double> times;
    for (int i = 0; i < frames; ++i) {
        double t0 = now();
        frame();
        times.push_back((now() - t0) * 1000);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace tw
