#include "sender/tile_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sender/video_format.h"
#include "sender/zlib_compress.h"

namespace tw {

namespace {

constexpr std::size_t TILE_LINE = TILE * 3;          // bytes of one tile line, BGR
constexpr std::size_t TILE_PIXELS = TILE * TILE;
constexpr std::size_t STACKED_TILE = TILE_PIXELS * 3;
constexpr std::size_t MASK_TILE = TILE_PIXELS / 8;

}  // namespace

TileEncoder::TileEncoder(int threshold, int quality, int workers)
    : threshold_(std::clamp(threshold, 0, 255)),
      quality_(std::clamp(quality, 1, 100)),
      workers_(std::max(1, workers)),
      pool_(workers_) {
    for (int i = 0; i < workers_; ++i) jpeg_.push_back(std::make_unique<JpegEncoder>());
}

TileEncoder::~TileEncoder() { pool_.stop(); }

void TileEncoder::resize(int width, int height) {
    width_ = width;
    height_ = height;
    cols_ = (width + TILE - 1) / TILE;
    rows_ = (height + TILE - 1) / TILE;
    pitch_ = static_cast<std::size_t>(cols_) * TILE_LINE;
    std::size_t lines = static_cast<std::size_t>(rows_) * TILE;
    current_.assign(lines * pitch_, 0);
    previous_.assign(lines * pitch_, 0);
    key_.assign(lines * cols_ * TILE, 0);
    bands_.clear();
    int n = std::min(workers_, rows_);
    for (int i = 1; i <= n; ++i) {
        Band b;
        b.first_row = static_cast<int>(std::rint(static_cast<double>(rows_) * (i - 1) / n));
        b.end_row = i == n ? rows_ : static_cast<int>(std::rint(static_cast<double>(rows_) * i / n));
        if (b.end_row > b.first_row) bands_.push_back(std::move(b));
    }
}

void TileEncoder::key_rows(int first_line, int end_line) {
    const std::uint8_t t = static_cast<std::uint8_t>(threshold_);
    std::size_t key_pitch = static_cast<std::size_t>(cols_) * TILE;
    for (int y = first_line; y < end_line && y < height_; ++y) {
        const std::uint8_t* s = source_ + static_cast<std::size_t>(y) * width_ * 3;
        std::uint8_t* c = current_.data() + y * pitch_;
        std::uint8_t* k = key_.data() + y * key_pitch;
        for (int x = 0; x < width_; ++x, s += 3, c += 3) {
            bool visible = s[0] > t || s[1] > t || s[2] > t;
            k[x] = visible ? 255 : 0;
            c[0] = visible ? s[0] : 0;
            c[1] = visible ? s[1] : 0;
            c[2] = visible ? s[2] : 0;
        }
    }
}

void TileEncoder::encode_band(Band& band, JpegEncoder& jpeg) {
    key_rows(band.first_row * TILE, band.end_row * TILE);
    band.image_tiles.clear();
    band.black_tiles.clear();
    band.jpeg.clear();
    band.mask.clear();
    band.changed = false;
    std::size_t key_pitch = static_cast<std::size_t>(cols_) * TILE;

    for (int r = band.first_row; r < band.end_row; ++r) {
        for (int c = 0; c < cols_; ++c) {
            std::size_t line0 = static_cast<std::size_t>(r) * TILE;
            std::size_t at = line0 * pitch_ + c * TILE_LINE;
            bool changed = false;
            for (int j = 0; j < TILE && !changed; ++j)
                changed = std::memcmp(&current_[at + j * pitch_], &previous_[at + j * pitch_],
                                      TILE_LINE) != 0;
            if (!changed) continue;
            // Tiles past the cap stay changed: the previous picture keeps them until they go.
            bool content = false;
            const std::uint8_t* k = &key_[line0 * key_pitch + c * TILE];
            for (int j = 0; j < TILE && !content; ++j)
                for (int x = 0; x < TILE; ++x)
                    if (k[j * key_pitch + x]) {
                        content = true;
                        break;
                    }
            auto number = static_cast<std::uint16_t>(r * cols_ + c);
            if (content) {
                if (static_cast<int>(band.image_tiles.size()) >= MAX_BAND_IMAGE_TILES) continue;
                band.image_tiles.push_back(number);
            } else {
                band.black_tiles.push_back(number);
            }
            band.changed = true;
            for (int j = 0; j < TILE; ++j)
                std::memcpy(&previous_[at + j * pitch_], &current_[at + j * pitch_], TILE_LINE);
        }
    }
    if (band.image_tiles.empty()) return;

    std::size_t n = band.image_tiles.size();
    band.stacked.resize(n * STACKED_TILE);
    band.mask_bits.assign(n * MASK_TILE, 0);
    for (std::size_t i = 0; i < n; ++i) {
        int r = band.image_tiles[i] / cols_, c = band.image_tiles[i] % cols_;
        std::size_t line0 = static_cast<std::size_t>(r) * TILE;
        std::uint8_t* bits = &band.mask_bits[i * MASK_TILE];
        for (int j = 0; j < TILE; ++j) {
            std::memcpy(&band.stacked[(i * TILE + j) * TILE_LINE],
                        &current_[(line0 + j) * pitch_ + c * TILE_LINE], TILE_LINE);
            const std::uint8_t* k = &key_[(line0 + j) * key_pitch + c * TILE];
            for (int x = 0; x < TILE; ++x)
                if (k[x]) bits[j * 8 + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
    }
    jpeg.encode_bgr(band.stacked.data(), TILE, static_cast<int>(n) * TILE, static_cast<int>(TILE_LINE),
                    quality_, band.jpeg);
    zlib_compress(band.mask_bits.data(), band.mask_bits.size(), band.mask);
}

EncodedFrame TileEncoder::encode(const std::uint8_t* bgr, int width, int height,
                                 std::vector<std::uint8_t>& out) {
    if (width != width_ || height != height_) resize(width, height);
    source_ = bgr;
    pool_.run(static_cast<int>(bands_.size()),
              [this](int index, int slot) { encode_band(bands_[index], *jpeg_[slot]); }, false);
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
        for (std::uint16_t t : b.image_tiles) put_u16(p, t), p += 2;
        for (std::uint16_t t : b.black_tiles) put_u16(p, t), p += 2;
        if (!b.jpeg.empty()) std::memcpy(p, b.jpeg.data(), b.jpeg.size()), p += b.jpeg.size();
        if (!b.mask.empty()) std::memcpy(p, b.mask.data(), b.mask.size());
    }
    return result;
}

}  // namespace tw
