/*
 * Defines the direct-path health record that all streams share, and the sizing of GPU video.
 */
#include "sender/stream_state.h"

#include <cmath>

namespace tw {

GpuPathHealth g_direct_health;

std::pair<int, int> gpu_output_size(int dw, int dh, int max_width) {
    int w = dw, h = dh;
    if (max_width > 0 && max_width < dw) {
        // Rounded up: 1920x1080 with max_width 500 gives 640x360.
        w = std::max((dw + 2) / 3, max_width);
        h = static_cast<int>(std::rint(static_cast<double>(dh) * w / dw));
    }
    return {w & ~1, h & ~1};
}

}  // namespace tw
