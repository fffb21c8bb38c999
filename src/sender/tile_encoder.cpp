#include "sender/tile_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <emmintrin.h>

#include "sender/video_format.h"
#include "sender/zlib_compress.h"

namespace tw {

namespace {

constexpr std::size_t TILE_LINE = TILE * 3;  // bytes of one tile line, BGR
constexpr std::size_t TILE_PIXELS = TILE * TILE;
constexpr std::size_t STACKED_TILE = TILE_PIXELS * 3;
constexpr std::size_t MASK_TILE = TILE_PIXELS / 8;

}  // namespace

TileEncoder::TileEncoder(int threshold, int quality, int workers)
    : threshold_(std::clamp(threshold, 0, 255)),
      quality_(std::clamp(quality, 1, 100)),
      workers_(std::max(1, workers)),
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

namespace {

// Keys `pixels` BGR pixels: a pixel whose three channels are all at or below `t` becomes black.
// Returns whether any pixel stays visible; `bits` (optional) gets one bit per pixel, MSB first.
// Keys `pixels` BGR pixels (at most 64): a pixel whose three channels are all at or below `t`
// becomes black. `out` gets the keyed line, padded with black to 64 pixels; `bits` (optional)
// gets one bit per pixel, most significant first, 8 bytes. Returns whether any pixel is visible.
bool key_line(const std::uint8_t* src, std::uint8_t* out, int pixels, std::uint8_t t,
              std::uint8_t* bits) {
    std::uint64_t flags = 0;  // bit x: pixel x is visible
    int x = 0;
    if (t < 255) {
        // Five pixels (15 bytes) per step; the 16th byte loaded is the next pixel's and is
        // written again by the next step.
        const __m128i above = _mm_set1_epi8(static_cast<char>(t + 1));
        const __m128i firsts = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0);
        for (; x + 6 <= pixels; x += 5) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x));
            __m128i over = _mm_cmpeq_epi8(_mm_max_epu8(v, above), v);  // 0xFF where > t
            __m128i any =
                _mm_or_si128(over, _mm_or_si128(_mm_srli_si128(over, 1), _mm_srli_si128(over, 2)));
            __m128i first = _mm_and_si128(any, firsts);
            __m128i keep = _mm_or_si128(
                first, _mm_or_si128(_mm_slli_si128(first, 1), _mm_slli_si128(first, 2)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x), _mm_and_si128(v, keep));
            unsigned m = static_cast<unsigned>(_mm_movemask_epi8(first));
            std::uint64_t five =
                (m & 1) | ((m >> 2) & 2) | ((m >> 4) & 4) | ((m >> 6) & 8) | ((m >> 8) & 16);
            flags |= five << x;
        }
    }
    for (; x < pixels; ++x) {
        const std::uint8_t* p = src + 3 * x;
        bool visible = p[0] > t || p[1] > t || p[2] > t;
        std::uint8_t keep = visible ? 0xFF : 0;
        out[3 * x] = p[0] & keep;
        out[3 * x + 1] = p[1] & keep;
        out[3 * x + 2] = p[2] & keep;
        flags |= static_cast<std::uint64_t>(visible) << x;
    }
    if (pixels < TILE)
        std::memset(out + 3 * pixels, 0, static_cast<std::size_t>(TILE - pixels) * 3);
    if (bits)
        for (int b = 0; b < 8; ++b) {
            // Bit x of `flags` becomes bit 7 - (x % 8) of byte x / 8.
            auto byte = static_cast<std::uint8_t>(flags >> (8 * b));
            byte = static_cast<std::uint8_t>(
                ((byte * 0x0802u & 0x22110u) | (byte * 0x8020u & 0x88440u)) * 0x10101u >> 16);
            bits[b] = byte;
        }
    return flags != 0;
}

bool all_zero(const std::uint8_t* p, std::size_t bytes) {
    std::uint64_t acc = 0;
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        acc |= v;
    }
    for (; i < bytes; ++i)
        acc |= p[i];
    return acc == 0;
}

}  // namespace

bool TileEncoder::tile_changed(int row, int col) const {
    int pixels = std::min(TILE, width_ - col * TILE);
    std::size_t bytes = static_cast<std::size_t>(pixels) * 3;
    std::uint8_t keyed[TILE_LINE];
    for (int j = 0; j < TILE; ++j) {
        int y = row * TILE + j;
        if (y >= height_) break;  // lines below the picture stay black on both sides
        const std::uint8_t* src = source_ + (static_cast<std::size_t>(y) * width_ + col * TILE) * 3;
        std::size_t line = static_cast<std::size_t>(y) * cols_ + col;
        // A black line where the main PC has a black line: the common case on an overlay.
        if (black_[line] && all_zero(src, bytes)) continue;
        const std::uint8_t* prev = &previous_[y * pitch_ + col * TILE_LINE];
        // Keying a picture twice changes nothing, so a source line equal to the keyed line the
        // main PC has is unchanged without keying it.
        if (std::memcmp(src, prev, bytes) == 0) continue;
        key_line(src, keyed, pixels, static_cast<std::uint8_t>(threshold_), nullptr);
        if (std::memcmp(keyed, prev, bytes) != 0) return true;
    }
    return false;
}

bool TileEncoder::key_tile(int row, int col, std::uint8_t* out, std::uint8_t* bits) const {
    int pixels = std::min(TILE, width_ - col * TILE);
    bool content = false;
    for (int j = 0; j < TILE; ++j) {
        int y = row * TILE + j;
        if (y >= height_) {
            // Lines below the picture are black and keyed.
            std::memset(out + j * TILE_LINE, 0, (TILE - j) * TILE_LINE);
            std::memset(bits + j * 8, 0, static_cast<std::size_t>(TILE - j) * 8);
            break;
        }
        const std::uint8_t* src = source_ + (static_cast<std::size_t>(y) * width_ + col * TILE) * 3;
        content |= key_line(src, out + j * TILE_LINE, pixels, static_cast<std::uint8_t>(threshold_),
                            bits + j * 8);
    }
    return content;
}

void TileEncoder::encode_band(Band& band, JpegEncoder& jpeg) {
    band.image_tiles.clear();
    band.black_tiles.clear();
    band.jpeg.clear();
    band.mask.clear();
    band.changed = false;
    std::size_t images = 0;
    for (int r = band.first_row; r < band.end_row; ++r) {
        for (int c = 0; c < cols_; ++c) {
            if (!tile_changed(r, c)) continue;
            // Tiles past the cap stay changed: the previous picture keeps them until they go.
            if (band.stacked.size() < (images + 1) * STACKED_TILE) {
                band.stacked.resize((images + 1) * STACKED_TILE);
                band.mask_bits.resize((images + 1) * MASK_TILE);
            }
            std::uint8_t* tile = &band.stacked[images * STACKED_TILE];
            bool content = key_tile(r, c, tile, &band.mask_bits[images * MASK_TILE]);
            auto number = static_cast<std::uint16_t>(r * cols_ + c);
            if (content) {
                if (static_cast<int>(images) >= MAX_BAND_IMAGE_TILES) continue;
                band.image_tiles.push_back(number);
                ++images;
            } else {
                band.black_tiles.push_back(number);
            }
            band.changed = true;
            std::uint8_t* prev =
                &previous_[static_cast<std::size_t>(r) * TILE * pitch_ + c * TILE_LINE];
            for (int j = 0; j < TILE; ++j) {
                std::memcpy(prev + j * pitch_, tile + j * TILE_LINE, TILE_LINE);
                black_[(static_cast<std::size_t>(r) * TILE + j) * cols_ + c] =
                    all_zero(tile + j * TILE_LINE, TILE_LINE);
            }
        }
    }
    if (images == 0) return;
    jpeg.encode_bgr(band.stacked.data(), TILE, static_cast<int>(images) * TILE,
                    static_cast<int>(TILE_LINE), quality_, band.jpeg);
    zlib_compress(band.mask_bits.data(), images * MASK_TILE, band.mask);
}

EncodedFrame TileEncoder::encode(const std::uint8_t* bgr, int width, int height,
                                 std::vector<std::uint8_t>& out) {
    if (width != width_ || height != height_) resize(width, height);
    source_ = bgr;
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
