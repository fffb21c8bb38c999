#pragma once
// The screen for CPU squares on a PC with two ways to capture: desktop duplication, and a slow
// full copy for when duplication doesn't work.

#include <functional>
#include <memory>

#include "common/clock.h"
#include "sender/dupl_health.h"
#include "sender/screen_source.h"

namespace tw {

// Desktop duplication on the graphics card that shows the main screen.
class Duplication {
  public:
    virtual ~Duplication() = default;
    // Forgets an earlier stream's duplication; makes nothing new.
    virtual void reset() = 0;
    // Makes the capture and its duplication where they don't exist yet; throws when it can't.
    virtual void start() = 0;
    // Starts when needed, then waits up to `timeout_ms` for a new picture and holds it; false
    // when none came.
    virtual bool acquire(int timeout_ms) = 0;
    // The held picture in memory, valid until release().
    virtual ScreenPicture read() = 0;
    // Hands the held picture back.
    virtual void release() = 0;
    // After a failure: hands back what is held and throws away what can't be used again.
    virtual void recover() = 0;
};

// A full copy of the screen, paced to the display.
class ScreenCopy {
  public:
    virtual ~ScreenCopy() = default;
    // The pixels stay valid until the next copy.
    virtual ScreenPicture copy() = 0;
};

// Duplication first; after DuplHealth gives it up, the copy, with a new try at duplication every
// RETRY_EVERY seconds until one works.
class FallbackScreen : public ScreenSource {
  public:
    static constexpr double RETRY_EVERY = 3.0;

    FallbackScreen(std::unique_ptr<Duplication> fast, std::unique_ptr<ScreenCopy> slow,
                   std::function<double()> clock = monotonic);

    bool acquire(double timeout, ScreenPicture& out) override;
    void release() override;
    void recover() override;

  private:
    std::unique_ptr<Duplication> fast_;
    std::unique_ptr<ScreenCopy> slow_;
    std::function<double()> clock_;
    DuplHealth health_;
    bool copying_ = false;  // on the slow copy
    bool held_ = false;     // a duplicated picture is out
    double retry_at_ = 0;
};

}  // namespace tw
