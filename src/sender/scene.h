#pragma once
// A built-in animated screen for a PC without a real one: mostly black, with moving coloured
// shapes, a scrolling strip of text-like marks, a gradient panel and one small object that
// changes every frame. Frame n is the same picture on every run.

#include <cstdint>

#include "common/image.h"

namespace tw {

class Scene {
  public:
    // Draws frame `n` at the given size into the picture it keeps, redrawing only what moves.
    const Image& frame(std::uint64_t n, int width, int height);

  private:
    struct Rect {
        int x = 0, y = 0, w = 0, h = 0;
    };
    void fill(const Rect& r, std::uint8_t b, std::uint8_t g, std::uint8_t red);
    void draw_static();
    void draw_strip(std::uint64_t n);
    Rect shape_rect(int i, std::uint64_t n) const;

    Image picture_;
    Rect drawn_[3];
    bool have_drawn_ = false;
};

}  // namespace tw
