/*
 * Adds a wave per colour channel to a level of 140 and lays the same small noise on all three; the
 * index shifts the waves and seeds the noise.
 */
#include "photos.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tw {

Image photo_like(int index, int width, int height) {
    Image img(width, height);
    std::uint32_t grain = 977u * static_cast<std::uint32_t>(index + 1);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* p = img.row(y);
        for (int x = 0; x < width; ++x, p += 4) {
            // Carried from pixel to pixel and wrapping in 32 bits, so the loop order decides the
            // grain; noise runs from -4 to 4.
            grain = grain * 1103515245u + 12345u;
            int noise = static_cast<int>((grain >> 16) % 9) - 4;
            double u = (x + 37 * index) / 53.0, v = (y + 11 * index) / 31.0;
            auto c = [&](double wave) {
                return static_cast<std::uint8_t>(std::clamp(140 + wave + noise, 0.0, 255.0));
            };
            p[0] = c(80 * std::sin(u + 0.4 * v + index));
            p[1] = c(70 * std::cos(0.6 * u - v));
            p[2] = c(90 * std::sin(0.3 * u + 0.8 * v + 2 * index));
            p[3] = 255;
        }
    }
    return img;
}

}  // namespace tw
