#include "overlay/keying.h"

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

float clamp01(float v) {
    return v < 0 ? 0 : (v > 1 ? 1 : v);
}

}  // namespace

void KeyedPicture::set_bgra(const std::uint8_t* pixels, int pitch, int w, int h,
                            const std::vector<Rect>* changed) {
    const std::size_t row = static_cast<std::size_t>(w) * 4;
    const bool in_part = changed && !changed->empty() && mode == 0 && width == w && height == h &&
                         bgra.size() == row * h;
    mode = 0;
    threshold = 0;
    width = w;
    height = h;
    if (in_part) {
        copy_parts(pixels, static_cast<std::size_t>(pitch), bgra.data(), row, w, h, *changed);
        return;
    }
    bgra.resize(row * h);
    for (int y = 0; y < h; ++y)
        std::copy_n(pixels + static_cast<std::size_t>(y) * pitch, row, bgra.data() + y * row);
}

void KeyedPicture::set_nv12(const std::uint8_t* y, int y_pitch, const std::uint8_t* uv,
                            int uv_pitch, int w, int h, int thr) {
    mode = 1;
    threshold = thr;
    width = w;
    height = h;
    chroma_width = w < 4 ? 1 : w / 2;
    chroma_height = h < 4 ? 1 : h / 2;
    luma.resize(static_cast<std::size_t>(w) * h);
    for (int r = 0; r < h; ++r)
        std::copy_n(y + static_cast<std::size_t>(r) * y_pitch, w, luma.data() + r * w);
    const std::size_t crow = static_cast<std::size_t>(chroma_width) * 2;
    chroma.resize(crow * chroma_height);
    for (int r = 0; r < chroma_height; ++r)
        std::copy_n(uv + static_cast<std::size_t>(r) * uv_pitch, crow, chroma.data() + r * crow);
}

Premultiplied KeyedPicture::texel(int tx, int ty) const {
    tx = std::clamp(tx, 0, width - 1);
    ty = std::clamp(ty, 0, height - 1);
    const float thr = static_cast<float>(threshold) / 255.0f;
    float r, g, b, yp;
    if (mode == 0) {
        const std::uint8_t* p = &bgra[(static_cast<std::size_t>(ty) * width + tx) * 4];
        b = p[0] / 255.0f, g = p[1] / 255.0f, r = p[2] / 255.0f;
        yp = 1.0f;
    } else {
        const int cx = std::min(tx * chroma_width / width, chroma_width - 1);
        const int cy = std::min(ty * chroma_height / height, chroma_height - 1);
        const float y = luma[static_cast<std::size_t>(ty) * width + tx] / 255.0f;
        const std::uint8_t* c = &chroma[(static_cast<std::size_t>(cy) * chroma_width + cx) * 2];
        const float cb = c[0] / 255.0f - 0.5019608f, cr = c[1] / 255.0f - 0.5019608f;
        yp = 1.164383f * (y - 0.0627451f);
        r = clamp01(yp + 1.596027f * cr);
        g = clamp01(yp - 0.391762f * cb - 0.812968f * cr);
        b = clamp01(yp + 2.017232f * cb);
    }
    const float a = (std::max({r, g, b}) > thr && yp > thr * 0.5f) ? 1.0f : 0.0f;
    return {r * a, g * a, b * a, a};
}

Premultiplied KeyedPicture::sample(int sx, int sy, int sw, int sh) const {
    if (width == sw && height == sh) return texel(sx, sy);
    const float u = (sx + 0.5f) / sw, v = (sy + 0.5f) / sh;
    const float px = u * width - 0.5f, py = v * height - 0.5f;
    const float fx0 = std::floor(px), fy0 = std::floor(py);
    const float fx = px - fx0, fy = py - fy0;
    const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
    const Premultiplied s00 = texel(x0, y0), s10 = texel(x0 + 1, y0), s01 = texel(x0, y0 + 1),
                        s11 = texel(x0 + 1, y0 + 1);
    auto mix = [&](float Premultiplied::*c) {
        return s00.*c * (1 - fx) * (1 - fy) + s10.*c * fx * (1 - fy) + s01.*c * (1 - fx) * fy +
               s11.*c * fx * fy;
    };
    return {mix(&Premultiplied::r), mix(&Premultiplied::g), mix(&Premultiplied::b),
            mix(&Premultiplied::a)};
}

}  // namespace tw
