#include "sender/screen_source.h"

#include <cmath>

#include "common/clock.h"
#include "display/display_control.h"
#include "sender/gpu_encoder.h"

namespace tw {

std::string exc_name(const std::exception& e) {
    if (dynamic_cast<const OsError*>(&e)) return "OSError";
    if (dynamic_cast<const NvencError*>(&e)) return "RuntimeError";
    return "Exception";
}

namespace {

double screen_epoch() {
    static const double epoch = now();
    return epoch;
}

}  // namespace

std::uint64_t PacedSource::frame_at(double t, int hz) {
    double elapsed = t - screen_epoch();
    return elapsed <= 0 ? 0 : static_cast<std::uint64_t>(elapsed * (hz > 0 ? hz : 60));
}

bool PacedSource::acquire(double timeout, ScreenPicture& out) {
    Mode mode = get_display_info().current;
    if (!mode.valid()) throw OsError("screen size unknown");
    double period = 1.0 / (mode.hz > 0 ? mode.hz : 60);
    double t = now();
    if (!started_) {
        started_ = true;
        next_ = frame_at(t, mode.hz);
    }
    double due = screen_epoch() + static_cast<double>(next_) * period;
    if (due > t + 2 * period) {  // the refresh rate dropped: pick up at the current frame
        next_ = frame_at(t, mode.hz);
        due = screen_epoch() + static_cast<double>(next_) * period;
    }
    if (due > t + timeout) {
        precise_sleep(timeout);
        return false;
    }
    if (due > t) precise_sleep(due - t);
    // A PC that falls behind skips frames rather than drawing a backlog.
    double late = now() - due;
    if (late > period) next_ += static_cast<std::uint64_t>(std::floor(late / period));
    const Image& img = picture(next_, mode.width, mode.height);
    ++next_;
    out.bgra = img.bgra.data();
    out.pitch = img.width * 4;
    out.width = img.width;
    out.height = img.height;
    out.capture_time = now();
    return true;
}

}  // namespace tw
