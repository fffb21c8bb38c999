#pragma once
// The GDI overlay's picture: video converted to BGRA with dark pixels keyed to black, and any
// picture held at screen size. The window's colour key then makes black see-through.

#include <cstdint>
#include <vector>

#include "common/image.h"

namespace tw {

// NV12 to BGRA (alpha 255). A pixel the keying shader would make see-through (no channel above
// the threshold, or too dark a luma) becomes black as a whole; every other pixel keeps its
// colour. `out` holds width * height pixels, rows without padding.
void nv12_to_keyed_bgra(const std::uint8_t* y, int y_pitch, const std::uint8_t* uv, int uv_pitch,
                        int width, int height, int threshold, std::vector<std::uint8_t>& out);

// Holds a BGRA picture at the size of `screen`: copied row by row when the sizes agree, else
// resampled by nearest neighbour. `columns` is a scratch column map kept between calls. With
// `changed` (not empty) and the sizes agreeing, only those parts are copied: `screen` holds the
// rest already.
void store_at_screen_size(const std::uint8_t* pixels, int pitch, int width, int height,
                          Image& screen, std::vector<int>& columns,
                          const std::vector<Rect>* changed = nullptr);

}  // namespace tw
