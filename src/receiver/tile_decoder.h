#pragma once
// The main PC's copy of the second PC's screen, updated band by band from frame packets.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/band_pool.h"
#include "common/image.h"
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
    // What the last decode changed in the picture: its image and black tiles clipped to the
    // picture, the tiles of a tile row that touch merged into one rectangle, top to bottom and
    // left to right. The whole picture when it was re-made at a new size, or when the frame
    // broke part of the way through; empty when nothing changed.
    const std::vector<Rect>& changed() const { return changed_; }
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
    void note_changed(const std::vector<Band>& bands, int count);

    int width_ = 0, height_ = 0, cols_ = 0, rows_ = 0;
    std::size_t pitch_ = 0;
    // The second PC's screen as far as it was sent: a frame carries only the tiles that changed,
    // so the others keep what earlier frames left here.
    std::vector<std::uint8_t> picture_;
    std::vector<Rect> changed_;
    std::vector<std::uint8_t> marked_;  // one flag per tile, for note_changed
    std::vector<Scratch> scratch_;
    BandPool pool_;
};

}  // namespace tw
