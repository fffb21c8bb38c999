#pragma once
// Turns captured BGRA screen pictures into the band records of frame packets: finds the 64 x 64
// tiles whose keyed pixels differ from what the main PC has, and packs each band's changed tiles
// as one JPEG column plus a 1-bit mask. Only changed tiles are keyed and copied; each pixel of the
// capture is read where it is.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/band_pool.h"
#include "common/jpeg.h"
#include "sender/tile_kernels.h"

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
    // `kernels` chooses the form of the per-line work; the fastest this processor runs when null.
    TileEncoder(int threshold, int quality, int workers, const TileKernels* kernels = nullptr);
    ~TileEncoder();
    TileEncoder(const TileEncoder&) = delete;
    TileEncoder& operator=(const TileEncoder&) = delete;

    // Encodes one BGRA picture (rows `pitch` bytes apart; the fourth byte of a pixel is not
    // looked at). Appends the band records of the changed bands to `out` and returns their count
    // and the tiles they carry; a band count of 0 means nothing changed. Throws
    // std::runtime_error when a band cannot be encoded.
    EncodedFrame encode(const std::uint8_t* bgra, std::size_t pitch, int width, int height,
                        std::vector<std::uint8_t>& out);

    int bands() const { return static_cast<int>(bands_.size()); }

  private:
    struct Band {
        int first_row = 0, end_row = 0;
        bool changed = false;
        std::vector<std::uint16_t> image_tiles, black_tiles;
        std::vector<std::uint8_t> jpeg, mask;
        // The changed tiles of this packet, keyed BGRX, one under the other: what the JPEG
        // column is made of. Sized by what changed, kept for the next packets.
        std::vector<std::uint8_t> stacked, mask_bits;
        // Per tile of the row being packed: the first line found changed (TILE: unchanged), and
        // the mask bits of its lines from there on.
        std::vector<int> found;
        std::vector<std::uint8_t> row_bits;
    };

    void resize(int width, int height);
    void encode_band(Band& band, JpegEncoder& jpeg);
    // Finds the tiles of tile row `row` whose keyed pixels differ from what the main PC has and
    // keys each of them into the previous picture from the line where it was found changed on,
    // in one pass over the capture (band.found, band.row_bits).
    void sweep_row(int row, Band& band);
    // Keys line `y` of tile column `col` into the previous picture; its mask bits go to `bits`.
    void key_line(int y, int col, std::uint8_t* bits);

    int threshold_, quality_, workers_;
    const TileKernels& kernels_;
    int width_ = 0, height_ = 0, cols_ = 0, rows_ = 0;
    std::size_t pitch_ = 0;  // bytes per line of the previous picture
    // What the main PC has now: the keyed picture as last sent (BGRX, fourth bytes 0), black
    // where nothing was sent, padded to whole tiles. The one full-size picture the sender keeps:
    // changes are found against what the main PC shows, not against the last capture, so that
    // a change in a frame that was never packed is still sent.
    std::vector<std::uint8_t> previous_;
    std::vector<std::uint8_t> black_;  // per tile line of previous_: 1 when all black
    // Per tile: keyed into previous_ but not sent, as it didn't fit into its band's JPEG; sent
    // with the next packet whatever the capture shows then.
    std::vector<std::uint8_t> unsent_;
    const std::uint8_t* source_ = nullptr;
    std::size_t source_pitch_ = 0;
    std::vector<Band> bands_;
    std::vector<std::unique_ptr<JpegEncoder>> jpeg_;  // one per worker
    BandPool pool_;
};

}  // namespace tw
