#include "sender/fallback_screen.h"

#include <cmath>

#include "common/log.h"
#include "common/text.h"

namespace tw {

FallbackScreen::FallbackScreen(std::unique_ptr<Duplication> fast, std::unique_ptr<ScreenCopy> slow,
                               std::function<double()> clock)
    : fast_(std::move(fast)), slow_(std::move(slow)), clock_(std::move(clock)) {
    health_.clock = clock_;
    // Each stream starts with duplication again, even when an earlier one had fallen back.
    fast_->reset();
}

bool FallbackScreen::acquire(double timeout, ScreenPicture& out) {
    if (!copying_) {
        bool got;
        try {
            got = fast_->acquire(static_cast<int>(std::lround(timeout * 1000)));
        } catch (const std::exception& e) {
            if (!health_.give_up(e)) throw;
            log(format("Fast capture unavailable (%s); using slower fallback capture", e.what()));
            fast_->reset();
            retry_at_ = clock_() + RETRY_EVERY;
            copying_ = true;
            return false;
        }
        if (!got) return false;
        held_ = true;
        out = fast_->read();
        return true;
    }
    if (clock_() >= retry_at_) {
        retry_at_ = clock_() + RETRY_EVERY;
        try {
            fast_->start();
            log("Fast capture works again");
            copying_ = false;
            return false;
        } catch (...) {
            // Still not working: stay on the copy until the next try.
        }
    }
    out = slow_->copy();
    return true;
}

void FallbackScreen::release() {
    if (!held_) return;
    held_ = false;
    fast_->release();
    health_.success();
}

void FallbackScreen::recover() {
    held_ = false;
    fast_->recover();
}

}  // namespace tw
