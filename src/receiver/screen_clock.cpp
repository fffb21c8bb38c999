#include "receiver/screen_clock.h"

#include <algorithm>
#include <cmath>

#include "common/stats.h"
#include "overlay/overlay.h"

namespace tw {

bool plausible_capture(double capture_local, double shown) {
    double age = shown - capture_local;
    return std::isfinite(age) && age >= -10 && age <= 60;
}

void ScreenClock::drawn(Overlay& overlay, Stats& stats, double capture_local, double handed) {
    std::uint32_t presented = 0, displayed = 0;
    double time = 0;
    if (measuring_ && overlay.screen_time(presented, displayed, time)) {
        ring_[next_ % 32] = {presented, capture_local, handed};
        ++next_;
        if (!have_displayed_ || displayed != last_displayed_) {
            have_displayed_ = true;
            last_displayed_ = displayed;
            for (const Entry& e : ring_) {
                if (e.present != displayed || e.present == 0) continue;
                stats.add_screen(std::max(0.0, (time - e.capture) * 1000), true);
                stats.step("Windows", (time - e.handed) * 1000);
                matched_ = true;
                return;
            }
        }
        if (matched_) return;
        if (++misses_ < 1000) return;
        measuring_ = false;
    }
    if (overlay.estimate_screen_time(handed, time))
        stats.add_screen(std::max(0.0, (time - capture_local) * 1000), false);
}

}  // namespace tw
