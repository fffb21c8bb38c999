#pragma once
// Down-scaling by area averaging: every output pixel is the mean of the source area it covers.

#include <cstdint>
#include <utility>
#include <vector>

namespace tw {

struct Tap {
    int source = 0;
    float weight = 0;
};

// The taps of each output index for scaling `source` samples to `output` samples; offsets has
// output + 1 entries and taps[offsets[i] .. offsets[i+1]) belong to output index i.
void make_taps(int source, int output, std::vector<int>& offsets, std::vector<Tap>& taps);

// The size a picture is sent at: `max_width` wide when it is narrower than the source (height
// scaled to match, rounded to nearest), else the source size.
std::pair<int, int> scaled_size(int width, int height, int max_width);

class AreaResizer {
  public:
    // Scales a BGRA picture into a packed BGR picture of out_w x out_h (rows of out_w * 3).
    void resize_bgra_to_bgr(const std::uint8_t* src, int pitch, int src_w, int src_h,
                            std::uint8_t* dst, int out_w, int out_h);
    // The same into a BGRX picture (rows of out_w * 4, fourth bytes 0).
    void resize_bgra_to_bgrx(const std::uint8_t* src, int pitch, int src_w, int src_h,
                             std::uint8_t* dst, int out_w, int out_h);

  private:
    void resize(const std::uint8_t* src, int pitch, int src_w, int src_h, std::uint8_t* dst,
                int out_w, int out_h, int out_bytes);
    struct Direction {
        int source = -1, output = -1;
        std::vector<int> offsets;
        std::vector<Tap> taps;
        void build(int s, int o);
    };
    Direction h_, v_;
    std::vector<float> row_;  // one output row, B G R
};

}  // namespace tw
