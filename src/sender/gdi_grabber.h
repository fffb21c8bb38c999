#pragma once
// The slow way to copy the screen: a GDI blit of the whole primary screen into memory.

#include <memory>

#include "sender/screen_source.h"

namespace tw {

class GdiGrabber {
  public:
    GdiGrabber();
    ~GdiGrabber();
    GdiGrabber(const GdiGrabber&) = delete;
    GdiGrabber& operator=(const GdiGrabber&) = delete;

    // Copies the whole screen: 32-bit BGRX rows, valid until the next grab or release(). The
    // capture time is left to the caller.
    ScreenPicture grab();
    // Lets go of the screen's device context and the copy.
    void release();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw
