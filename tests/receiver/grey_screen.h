#pragma once
// A headless PC's screen for GPU video tests: an overlay shown over a black desktop, and the grey
// level it shows in the middle.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "display/monitor.h"
#include "overlay/overlay.h"

namespace tw::test {

// An overlay on a `width` x `height` screen, showing what it draws as the session that owns it.
inline std::shared_ptr<Overlay> streaming_overlay(int width, int height) {
    set_monitor({{width, height, 60}, {{width, height, 60}}});
    auto overlay = std::make_shared<Overlay>();
    overlay->create(false, false);
    overlay->streaming = true;
    return overlay;
}

// The green level in the middle of the screen, or -1 where the black desktop shows.
inline int shown_grey(Overlay& overlay, int width, int height) {
    Image desktop(width, height);
    std::fill(desktop.bgra.begin(), desktop.bgra.end(), 0);
    overlay.housekeeping();
    Image seen = overlay.composite(desktop);
    const std::uint8_t* p = seen.row(height / 2) + (width / 2) * 4;
    return p[0] == 0 && p[1] == 0 && p[2] == 0 ? -1 : p[1];
}

}  // namespace tw::test
