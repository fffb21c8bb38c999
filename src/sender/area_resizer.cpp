#include "sender/area_resizer.h"

#include <algorithm>
#include <cmath>

namespace tw {

void make_taps(int source, int output, std::vector<int>& offsets, std::vector<Tap>& taps) {
    offsets.assign(1, 0);
    taps.clear();
    double scale = static_cast<double>(source) / output;
    for (int i = 0; i < output; ++i) {
        double lo = i * scale, hi = (i + 1) * scale;
        int end = std::min(source, static_cast<int>(std::ceil(hi - 1e-9)));
        for (int k = static_cast<int>(std::floor(lo)); k < end; ++k) {
            double w = (std::min<double>(k + 1, hi) - std::max<double>(k, lo)) / scale;
            if (w > 1e-7) taps.push_back({k, static_cast<float>(w)});
        }
        offsets.push_back(static_cast<int>(taps.size()));
    }
}

std::pair<int, int> scaled_size(int width, int height, int max_width) {
    if (max_width <= 0 || max_width >= width) return {width, height};
    // Computed in floating point so that 1366 x 768 at 1280 gives 720, not 719.
    int h = static_cast<int>(std::rint(static_cast<double>(height) * max_width / width));
    return {max_width, std::max(1, h)};
}

void AreaResizer::Direction::build(int s, int o) {
    if (s == source && o == output) return;
    source = s;
    output = o;
    make_taps(s, o, offsets, taps);
}

void AreaResizer::resize_bgra_to_bgr(const std::uint8_t* src, int pitch, int src_w, int src_h,
                                     std::uint8_t* dst, int out_w, int out_h) {
    resize(src, pitch, src_w, src_h, dst, out_w, out_h, 3);
}

void AreaResizer::resize_bgra_to_bgrx(const std::uint8_t* src, int pitch, int src_w, int src_h,
                                      std::uint8_t* dst, int out_w, int out_h) {
    resize(src, pitch, src_w, src_h, dst, out_w, out_h, 4);
}

void AreaResizer::resize(const std::uint8_t* src, int pitch, int src_w, int src_h,
                         std::uint8_t* dst, int out_w, int out_h, int out_bytes) {
    h_.build(src_w, out_w);
    v_.build(src_h, out_h);
    row_.assign(static_cast<std::size_t>(out_w) * 3, 0.0f);
    for (int y = 0; y < out_h; ++y) {
        std::fill(row_.begin(), row_.end(), 0.0f);
        for (int t = v_.offsets[y]; t < v_.offsets[y + 1]; ++t) {
            const Tap& vt = v_.taps[t];
            const std::uint8_t* s = src + static_cast<std::size_t>(vt.source) * pitch;
            for (int x = 0; x < out_w; ++x) {
                float b = 0, g = 0, r = 0;
                for (int k = h_.offsets[x]; k < h_.offsets[x + 1]; ++k) {
                    const Tap& ht = h_.taps[k];
                    const std::uint8_t* p = s + static_cast<std::size_t>(ht.source) * 4;
                    b += p[0] * ht.weight;
                    g += p[1] * ht.weight;
                    r += p[2] * ht.weight;
                }
                float* acc = &row_[static_cast<std::size_t>(x) * 3];
                acc[0] += b * vt.weight;
                acc[1] += g * vt.weight;
                acc[2] += r * vt.weight;
            }
        }
        std::uint8_t* d = dst + static_cast<std::size_t>(y) * out_w * out_bytes;
        for (int x = 0; x < out_w; ++x, d += out_bytes) {
            for (int c = 0; c < 3; ++c)
                d[c] = static_cast<std::uint8_t>(std::min(row_[x * 3 + c] + 0.5f, 255.0f));
            if (out_bytes == 4) d[3] = 0;
        }
    }
}

}  // namespace tw
