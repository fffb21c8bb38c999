#include "sender/tile_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sender/video_format.h"
#include "sender/zlib_compress.h"

namespace tw {

namespace {

constexpr std::size_t TILE_LINE = TILE * 4;  // bytes of one tile line, BGRX
constexpr std::size_t TILE_PIXELS = TILE * TILE;
constexpr std::size_t STACKED_TILE = TILE_PIXELS * 4;
constexpr std::size_t MASK_TILE = TILE_PIXELS / 8;

// The mask bytes of one line from its visible pixels (bit x of `flags`): pixel x is bit
// 7 - (x % 8) of byte x / 8.
void mask_bytes(std::uint64_t flags, std::uint8_t* bits) {
    for (int b = 0; b < 8; ++b) {
        auto byte = static_cast<std::uint8_t>(flags >> (8 * b));
        byte = static_cast<std::uint8_t>(
            ((byte * 0x0802u & 0x22110u) | (byte * 0x8020u & 0x88440u)) * 0x10101u >> 16);
        bits[b] = byte;
    }
}

}  // namespace

TileEncoder::TileEncoder(int threshold, int quality, int workers, const TileKernels* kernels)
    : threshold_(std::clamp(threshold, 0, 255)),
      quality_(std::clamp(quality, 1, 100)),
      workers_(std::max(1, workers)),
      kernels_(kernels ? *kernels : tile_kernels()),
      pool_(workers_) {
    for (int i = 0; i < workers_; ++i)
        jpeg_.push_back(std::make_unique<JpegEncoder>());
}

TileEncoder::~TileEncoder() {
    pool_.stop();
}

void TileEncoder::resize(int width, int height) {
    width_ = width;
    height_ = height;
    cols_ = (width + TILE - 1) / TILE;
    rows_ = (height + TILE - 1) / TILE;
    pitch_ = static_cast<std::size_t>(cols_) * TILE_LINE;
    previous_.assign(static_cast<std::size_t>(rows_) * TILE * pitch_, 0);
    black_.assign(static_cast<std::size_t>(rows_) * TILE * cols_, 1);
    unsent_.assign(static_cast<std::size_t>(rows_) * cols_, 0);
    bands_.clear();
    int n = std::min(workers_, rows_);
    for (int i = 1; i <= n; ++i) {
        Band b;
        b.first_row = static_cast<int>(std::rint(static_cast<double>(rows_) * (i - 1) / n));
        b.end_row =
            i == n ? rows_ : static_cast<int>(std::rint(static_cast<double>(rows_) * i / n));
        if (b.end_row > b.first_row) bands_.push_back(std::move(b));
    }
}

void TileEncoder::key_line(int y, int col, std::uint8_t* bits) {
    const std::uint8_t* src = source_ + static_cast<std::size_t>(y) * source_pitch_ +
                              static_cast<std::size_t>(col) * TILE * 4;
    std::uint8_t* prev = &previous_[y * pitch_ + col * TILE_LINE];
    // Pixels past the picture's edge stay black in previous_: only the picture's are written.
    std::uint64_t shown = kernels_.key(src, prev, std::min(TILE, width_ - col * TILE),
                                       static_cast<std::uint8_t>(threshold_));
    mask_bytes(shown, bits);
    black_[static_cast<std::size_t>(y) * cols_ + col] = shown == 0;
}

void TileEncoder::sweep_row(int row, Band& band) {
    std::vector<int>& found = band.found;
    found.assign(cols_, TILE);
    band.row_bits.resize(static_cast<std::size_t>(cols_) * MASK_TILE);
    for (int c = 0; c < cols_; ++c)
        if (std::exchange(unsent_[static_cast<std::size_t>(row) * cols_ + c], 0)) found[c] = 0;
    const auto t = static_cast<std::uint8_t>(threshold_);
    const int lines = std::min(TILE, height_ - row * TILE);  // lines below stay black on both sides
    // Line by line across the whole row of tiles, so that the capture is read once, in the order
    // it lies in memory: a line of a tile already found changed is keyed while it is at hand.
    for (int j = 0; j < lines; ++j) {
        const int y = row * TILE + j;
        const std::uint8_t* src = source_ + static_cast<std::size_t>(y) * source_pitch_;
        const std::uint8_t* black = &black_[static_cast<std::size_t>(y) * cols_];
        const std::uint8_t* prev = &previous_[y * pitch_];
        auto changed_here = [&](int c) {
            found[c] = j;
            key_line(y, c, &band.row_bits[c * MASK_TILE + j * 8]);
        };
        for (int c = 0; c < cols_;) {
            if (found[c] < TILE) {
                key_line(y, c, &band.row_bits[c * MASK_TILE + j * 8]);
                ++c;
                continue;
            }
            if (!black[c]) {
                if (kernels_.differs(src + c * TILE * 4, prev + c * TILE_LINE,
                                     std::min(TILE, width_ - c * TILE), t))
                    changed_here(c);
                ++c;
                continue;
            }
            // Where the main PC has black, the common case on an overlay, only the capture needs
            // reading: first the whole run of such tiles at once, then tile by tile only when
            // something in the run shows.
            int run = c;
            while (run < cols_ && found[run] == TILE && black[run])
                ++run;
            if (kernels_.any_visible(src + c * TILE * 4, std::min(run * TILE, width_) - c * TILE,
                                     t))
                for (int k = c; k < run; ++k)
                    if (kernels_.any_visible(src + k * TILE * 4, std::min(TILE, width_ - k * TILE),
                                             t))
                        changed_here(k);
            c = run;
        }
    }
    // Lines below the picture have no visible pixels.
    for (int c = 0; c < cols_; ++c)
        if (found[c] < TILE)
            std::memset(&band.row_bits[c * MASK_TILE + lines * 8], 0,
                        static_cast<std::size_t>(TILE - lines) * 8);
}

void TileEncoder::encode_band(Band& band, JpegEncoder& jpeg) {
    band.image_tiles.clear();
    band.black_tiles.clear();
    band.jpeg.clear();
    band.mask.clear();
    band.changed = false;
    std::size_t images = 0;
    for (int r = band.first_row; r < band.end_row; ++r) {
        sweep_row(r, band);
        const int lines = std::min(TILE, height_ - r * TILE);
        for (int c = 0; c < cols_; ++c) {
            const int from = band.found[c];
            if (from == TILE) continue;
            const std::uint8_t* prev =
                &previous_[static_cast<std::size_t>(r) * TILE * pitch_ + c * TILE_LINE];
            const std::uint8_t* black = &black_[static_cast<std::size_t>(r) * TILE * cols_ + c];
            std::uint8_t* bits = &band.row_bits[c * MASK_TILE];
            // The lines above the one found changed are what the main PC has already; their
            // mask bits are read from them (a keyed pixel shows exactly when it isn't black).
            std::uint8_t scratch[TILE_LINE];
            for (int j = 0; j < from; ++j) {
                if (black[j * cols_])
                    std::memset(bits + j * 8, 0, 8);
                else
                    mask_bytes(kernels_.key(prev + j * pitch_, scratch,
                                            std::min(TILE, width_ - c * TILE), 0),
                               bits + j * 8);
            }
            bool content = false;
            for (int j = 0; j < lines && !content; ++j)
                content = !black[j * cols_];
            auto number = static_cast<std::uint16_t>(r * cols_ + c);
            if (!content) {
                band.black_tiles.push_back(number);
                band.changed = true;
                continue;
            }
            if (static_cast<int>(images) >= MAX_BAND_IMAGE_TILES) {
                // Past what one JPEG holds: the main PC gets it with the next packet.
                unsent_[number] = 1;
                continue;
            }
            if (band.stacked.size() < (images + 1) * STACKED_TILE) {
                band.stacked.resize((images + 1) * STACKED_TILE);
                band.mask_bits.resize((images + 1) * MASK_TILE);
            }
            std::uint8_t* tile = &band.stacked[images * STACKED_TILE];
            for (int j = 0; j < TILE; ++j)
                std::memcpy(tile + j * TILE_LINE, prev + j * pitch_, TILE_LINE);
            std::memcpy(&band.mask_bits[images * MASK_TILE], bits, MASK_TILE);
            band.image_tiles.push_back(number);
            band.changed = true;
            ++images;
        }
    }
    if (images == 0) return;
    jpeg.encode_bgrx(band.stacked.data(), TILE, static_cast<int>(images) * TILE,
                     static_cast<int>(TILE_LINE), quality_, band.jpeg);
    zlib_compress(band.mask_bits.data(), images * MASK_TILE, band.mask);
}

EncodedFrame TileEncoder::encode(const std::uint8_t* bgra, std::size_t pitch, int width, int height,
                                 std::vector<std::uint8_t>& out) {
    if (width != width_ || height != height_) resize(width, height);
    source_ = bgra;
    source_pitch_ = pitch;
    if (bands_.size() == 1) {
        // One band gains nothing from a worker: handing it over and back costs two thread
        // switches a frame, and on a busy machine each of them waits for a processor. Errors
        // come out as the pool reports them.
        try {
            encode_band(bands_[0], *jpeg_[0]);
        } catch (const std::exception& e) {
            throw std::runtime_error(e.what());
        } catch (...) {
            throw std::runtime_error("unknown error");
        }
    } else {
        pool_.run(
            static_cast<int>(bands_.size()),
            [this](int index, int slot) { encode_band(bands_[index], *jpeg_[slot]); }, false);
    }
    EncodedFrame result;
    for (const Band& b : bands_) {
        if (!b.changed) continue;
        ++result.band_count;
        result.tiles += static_cast<int>(b.image_tiles.size() + b.black_tiles.size());
        std::size_t at = out.size();
        out.resize(at + BAND_HEADER_SIZE + 2 * (b.image_tiles.size() + b.black_tiles.size()) +
                   b.jpeg.size() + b.mask.size());
        std::uint8_t* p = out.data() + at;
        write_band_header(p, {static_cast<std::uint16_t>(b.image_tiles.size()),
                              static_cast<std::uint16_t>(b.black_tiles.size()),
                              static_cast<std::uint32_t>(b.jpeg.size()),
                              static_cast<std::uint32_t>(b.mask.size())});
        p += BAND_HEADER_SIZE;
        for (std::uint16_t t : b.image_tiles)
            put_u16(p, t), p += 2;
        for (std::uint16_t t : b.black_tiles)
            put_u16(p, t), p += 2;
        if (!b.jpeg.empty()) std::memcpy(p, b.jpeg.data(), b.jpeg.size()), p += b.jpeg.size();
        if (!b.mask.empty()) std::memcpy(p, b.mask.data(), b.mask.size());
    }
    return result;
}

}  // namespace tw
