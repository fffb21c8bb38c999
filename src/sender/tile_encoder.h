#pragma once
// Turns BGR screen pictures into the band records of frame packets: keys every pixel against the
// threshold, finds the 64 x 64 tiles that changed since the last packet, and packs each band's
// changed tiles as one JPEG column plus a 1-bit mask.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/band_pool.h"
#include "common/jpeg.h"

namespace tw {

// A JPEG is at most 65,535 rows tall, so one band carries at most this many image tiles; the
// rest stay changed and go in the next packet.
inline constexpr int MAX_BAND_IMAGE_TILES = 1023;

struct EncodedFrame {
    int band_count = 0;
    int tiles = 0;  // image plus black tiles
};

class TileEncoder {
  public:
    TileEncoder(int threshold, int quality, int workers);
    ~TileEncoder();
    TileEncoder(const TileEncoder&) = delete;
    TileEncoder& operator=(const TileEncoder&) = delete;

    // Encodes one packed BGR picture (rows of width * 3 bytes). Appends the band records of the
    // changed bands to `out` and returns their count and the tiles they carry; a band count of 0
    // means nothing changed. Throws std::runtime_error when a band cannot be encoded.
    EncodedFrame encode(const std::uint8_t* bgr, int width, int height,
                        std::vector<std::uint8_t>& out);

    int bands() const { return static_cast<int>(bands_.size()); }

  private:
    struct Band {
        int first_row = 0, end_row = 0;
        bool changed = false;
        std::vector<std::uint16_t> image_tiles, black_tiles;
        std::vector<std::uint8_t> jpeg, mask;
        std::vector<std::uint8_t> stacked, mask_bits;
    };

    void resize(int width, int height);
    void encode_band(Band& band, JpegEncoder& jpeg);
    bool tile_changed(int row, int col) const;
    // Keys tile (row, col) into `out` (64 lines of 192 bytes, padding black) and its mask bits
    // into `bits` (512 bytes); true when any pixel stays visible.
    bool key_tile(int row, int col, std::uint8_t* out, std::uint8_t* bits) const;

    int threshold_, quality_, workers_;
    int width_ = 0, height_ = 0, cols_ = 0, rows_ = 0;
    std::size_t pitch_ = 0;  // bytes per line of the previous picture
    // What the main PC has now: the keyed picture as last sent, black where nothing was sent.
    std::vector<std::uint8_t> previous_;
    std::vector<std::uint8_t> black_;  // per tile line of previous_: 1 when all black
    const std::uint8_t* source_ = nullptr;
    std::vector<Band> bands_;
    std::vector<std::unique_ptr<JpegEncoder>> jpeg_;  // one per worker
    BandPool pool_;
};

}  // namespace tw
