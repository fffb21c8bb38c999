// Median milliseconds per frame of the overlay's drawing: the GDI overlay painting a 1920x1080
// BGRA picture, and the Direct3D overlay's keying shader rendering one and reading it back.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/image.h"
#include "median_ms.h"
#include "overlay/overlay.h"
#include "overlay/overlay_seam_win.h"

namespace tw {
namespace {

// A picture with black between coloured blocks, as a desktop with windows looks.
std::vector<std::uint8_t> blocks(int w, int h) {
    std::vector<std::uint8_t> pic(static_cast<std::size_t>(w) * h * 4, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if ((x / 64 + y / 48) % 3) {
                std::uint8_t* p = &pic[(static_cast<std::size_t>(y) * w + x) * 4];
                p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y),
                p[2] = 200, p[3] = 255;
            }
    return pic;
}

}  // namespace
}  // namespace tw

int main() {
    using namespace tw;
    const int w = 1920, h = 1080;
    const std::vector<std::uint8_t> pic = blocks(w, h);
    try {
        Overlay gdi;
        gdi.create(false, false);  // GDI under Wine
        gdi.streaming = true;
        gdi.housekeeping();
        std::printf("GDI overlay drawing %dx%d BGRA on a %dx%d screen: %.2f ms\n", w, h,
                    gdi.width(), gdi.height(),
                    median_ms([&] { gdi.draw_bgra(pic.data(), w * 4, w, h); }));
        gdi.destroy();

        overlay_ignore_wine(true);
        Overlay d3d;
        d3d.create(false, false);
        volatile unsigned sink = 0;
        const double shader = median_ms([&] {
            d3d.draw_bgra(pic.data(), w * 4, w, h);
            Image seen = overlay_render_offscreen(d3d);
            sink = sink + (seen.empty() ? 0 : seen.bgra[0]);
        });
        if (overlay_render_offscreen(d3d).empty()) {
            std::printf("the Direct3D overlay didn't start\n");
            return 1;
        }
        std::printf(
            "Direct3D overlay: upload, keying shader, present, render again offscreen and "
            "read back %dx%d: %.2f ms\n",
            w, h, shader);
    } catch (const std::exception& e) {
        std::printf("figures stopped: %s\n", e.what());
        return 1;
    }
    return 0;
}
