#pragma once
// Labels on pictures without a font library: a built-in 5 x 7 pixel font (with two more rows for
// descenders) of the printable ASCII letters, digits and common punctuation, drawn scaled up.

#include <cstdint>
#include <string>

#include "common/image.h"

namespace tw {

struct Colour {
    std::uint8_t b = 0, g = 0, r = 0;
};

// Size of one character cell at scale 1, spacing included.
inline constexpr int GLYPH_ADVANCE = 6;
inline constexpr int GLYPH_HEIGHT = 9;

// Width in pixels of `text` drawn at `scale`.
int text_width(const std::string& text, int scale);
// Draws `text` with its top left corner at (x, y), each font pixel a scale x scale square; what
// falls outside the picture is cut off. Characters the font lacks are drawn as a hollow box.
void draw_text(Image& image, int x, int y, const std::string& text, int scale, Colour colour);

}  // namespace tw
