#pragma once
// The main PC's copy of the second PC's screen, updated band by band from frame packets.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/band_pool.h"
#include "common/jpeg.h"

namespace tw {

struct Band {
    std::uint16_t image_count = 0;
    std::uint16_t black_count = 0;
    std::vector<std::uint16_t> tiles;  // image tiles in JPEG order, then black tiles
    std::vector<std::uint8_t> jpeg;
    std::vector<std::uint8_t> mask;
};

class TileDecoder {
  public:
    // `workers` includes the calling thread; the pool gets workers - 1 threads.
    explicit TileDecoder(int workers);
    ~TileDecoder();
    TileDecoder(const TileDecoder&) = delete;
    TileDecoder& operator=(const TileDecoder&) = delete;

    // Applies the first `count` bands to the picture and returns it (BGRA, alpha 255). Throws
    // std::runtime_error ("bad frame", or the mask decoder's error) on a broken frame.
    const std::uint8_t* decode(int width, int height, const std::vector<Band>& bands, int count);
    std::size_t pitch() const { return pitch_; }
    int width() const { return width_; }
    int height() const { return height_; }

  private:
    struct Scratch {
        std::vector<std::uint8_t> column;  // decoded JPEG, 64 pixels of BGRX per line
        std::vector<std::uint8_t> mask;    // inflated mask bits
        std::unique_ptr<JpegDecoder> jpeg;
    };
    void apply_band(const Band& band, Scratch& scratch);

    int width_ = 0, height_ = 0, cols_ = 0, rows_ = 0;
    std::size_t pitch_ = 0;
    std::vector<std::uint8_t> picture_;
    std::vector<Scratch> scratch_;
    BandPool pool_;
};

}  // namespace tw
