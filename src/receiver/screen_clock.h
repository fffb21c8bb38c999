#pragma once
// When a drawn picture actually reached the screen: measured from the overlay's present
// statistics where it can tell, estimated from the refresh timing otherwise.

#include <cstdint>

namespace tw {

class Overlay;
class Stats;

// A picture reaches the screen moments after it was captured, and the clock offset is good to a
// few seconds. A capture time that is not finite, or lies a minute or more from the time of
// showing, is broken or hostile: the frame is still shown, but gives no figures.
bool plausible_capture(double capture_local, double shown);

class ScreenClock {
  public:
    explicit ScreenClock(bool measuring = true) : measuring_(measuring) {}
    // Records one drawn frame (capture time and hand-off time on this PC's clock).
    void drawn(Overlay& overlay, Stats& stats, double capture_local, double handed);

  private:
    struct Entry {
        std::uint32_t present = 0;
        double capture = 0, handed = 0;
    };
    Entry ring_[32];
    std::uint32_t next_ = 0;
    std::uint32_t last_displayed_ = 0;
    bool have_displayed_ = false;
    int misses_ = 0;
    bool measuring_;
    bool matched_ = false;
};

}  // namespace tw
