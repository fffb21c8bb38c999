#pragma once
// The overlay's keying rule on the processor: what the keying shader shows at each screen pixel.
// The headless PC's overlay draws with it, and the shader is held to it.

#include <cstdint>
#include <vector>

#include "common/image.h"

namespace tw {

// A colour premultiplied by its alpha; alpha 0 is see-through.
struct Premultiplied {
    float r = 0, g = 0, b = 0, a = 0;
};

// A picture as the overlay holds it, rows without padding.
struct KeyedPicture {
    int mode = 0;  // 0 BGRA, 1 NV12
    int threshold = 0;
    int width = 0, height = 0;
    // mode 0: width * 4 per row. The overlay's own copy, since the picture it was drawn from
    // changes while the receiver decodes the next frame into it.
    std::vector<std::uint8_t> bgra;
    std::vector<std::uint8_t> luma;    // mode 1: width per row
    std::vector<std::uint8_t> chroma;  // mode 1: chroma_width * 2 per row
    int chroma_width = 0, chroma_height = 0;

    // A BGRA picture is keyed at threshold 0: only black is see-through. With `changed` (not
    // empty) only those parts are copied, when a BGRA picture of that size is held already.
    void set_bgra(const std::uint8_t* pixels, int pitch, int w, int h,
                  const std::vector<Rect>* changed = nullptr);
    // Chroma is half size, or one sample across when the picture is under 4 pixels.
    void set_nv12(const std::uint8_t* y, int y_pitch, const std::uint8_t* uv, int uv_pitch, int w,
                  int h, int threshold);

    // One texel, clamped to the picture: alpha 1 when a channel is above the threshold and the
    // luma is above half of it, else 0.
    Premultiplied texel(int tx, int ty) const;
    // What the overlay shows at pixel (sx, sy) of a sw x sh screen: the texel itself when the
    // sizes agree, else a bilinear blend of keyed texels, so see-through texels add nothing.
    Premultiplied sample(int sx, int sy, int sw, int sh) const;
};

}  // namespace tw
