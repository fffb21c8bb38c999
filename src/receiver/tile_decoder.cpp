#include "receiver/tile_decoder.h"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>
#include <stdexcept>

#include "common/jpeg.h"
#include "receiver/baseline_jpeg.h"
#include "receiver/inflater.h"
#include "sender/video_format.h"

namespace tw {

namespace {

constexpr std::size_t TILE_PIXELS = TILE * TILE;
constexpr std::size_t MASK_TILE = TILE_PIXELS / 8;
constexpr std::size_t MASK_SLACK = 16777216;

[[noreturn]] void bad_frame() {
    throw std::runtime_error("bad frame");
}

const std::uint8_t* black_row() {
    static const std::vector<std::uint8_t> row = [] {
        std::vector<std::uint8_t> r(TILE * 4, 0);
        for (int i = 0; i < TILE; ++i)
            r[i * 4 + 3] = 255;
        return r;
    }();
    return row.data();
}

// For each mask byte, the colour bits of its eight pixels to keep (most significant bit first),
// as two groups of four 32-bit pixels.
const __m128i* mask_words(std::uint8_t m) {
    struct Table {
        alignas(16) std::uint32_t words[256][8];
        Table() {
            for (int m = 0; m < 256; ++m)
                for (int b = 0; b < 8; ++b)
                    words[m][b] = (m >> (7 - b)) & 1 ? 0x00FFFFFFu : 0;
        }
    };
    static const Table table;
    return reinterpret_cast<const __m128i*>(table.words[m]);
}

}  // namespace

TileDecoder::TileDecoder(int workers) : pool_(workers >= 2 ? workers - 1 : 0) {
    scratch_.resize(static_cast<std::size_t>(std::max(1, workers)));
    for (Scratch& s : scratch_)
        s.jpeg = std::make_unique<JpegDecoder>();
}

TileDecoder::~TileDecoder() {
    pool_.stop();
}

const std::uint8_t* TileDecoder::decode(int width, int height, const std::vector<Band>& bands,
                                        int count) {
    changed_.clear();
    if (width != width_ || height != height_) {
        if (width > MAX_PICTURE_SIDE || height > MAX_PICTURE_SIDE || width < 0 || height < 0)
            bad_frame();
        width_ = width;
        height_ = height;
        cols_ = (width + TILE - 1) / TILE;
        rows_ = (height + TILE - 1) / TILE;
        pitch_ = static_cast<std::size_t>(cols_) * TILE * 4;
        picture_.assign(static_cast<std::size_t>(rows_) * TILE * pitch_, 0);
        for (std::size_t i = 3; i < picture_.size(); i += 4)
            picture_[i] = 255;
        if (width > 0 && height > 0) changed_.push_back({0, 0, width, height});
    }
    if (count <= 0) return picture_.data();
    try {
        if (count == 1 || pool_.threads() == 0) {
            for (int i = 0; i < count; ++i)
                apply_band(bands[i], scratch_[0]);
        } else {
            pool_.run(
                count, [&](int index, int slot) { apply_band(bands[index], scratch_[slot]); },
                true);
        }
    } catch (...) {
        // Some bands may have landed and others not: only the whole picture is sure to cover it.
        changed_.assign(1, {0, 0, width_, height_});
        throw;
    }
    if (changed_.empty()) note_changed(bands, count);
    return picture_.data();
}

void TileDecoder::note_changed(const std::vector<Band>& bands, int count) {
    marked_.assign(static_cast<std::size_t>(cols_) * rows_, 0);
    for (int i = 0; i < count; ++i)
        for (std::uint16_t t : bands[i].tiles)
            marked_[t] = 1;  // apply_band has checked every tile number
    for (int r = 0; r < rows_; ++r) {
        const std::uint8_t* row = marked_.data() + static_cast<std::size_t>(r) * cols_;
        for (int c = 0; c < cols_;) {
            if (!row[c]) {
                ++c;
                continue;
            }
            int end = c;
            while (end < cols_ && row[end])
                ++end;
            const int x = c * TILE, y = r * TILE;
            changed_.push_back(
                {x, y, std::min(end * TILE, width_) - x, std::min(y + TILE, height_) - y});
            c = end;
        }
    }
}

void TileDecoder::apply_band(const Band& band, Scratch& scratch) {
    std::size_t n = band.image_count;
    if (band.tiles.empty()) return;
    std::size_t limit = static_cast<std::size_t>(cols_) * rows_;
    for (std::uint16_t t : band.tiles)
        if (t >= limit) bad_frame();

    auto tile_origin = [&](std::uint16_t t) {
        std::size_t r = t / cols_, c = t % cols_;
        return picture_.data() + r * TILE * pitch_ + c * TILE * 4;
    };
    for (std::size_t i = n; i < band.tiles.size(); ++i) {
        std::uint8_t* d = tile_origin(band.tiles[i]);
        for (int j = 0; j < TILE; ++j)
            std::memcpy(d + j * pitch_, black_row(), TILE * 4);
    }
    if (n == 0) return;
    // Tiles are always baseline JPEG; any other kind is refused before a decoder spends time on it.
    if (!baseline_jpeg(band.jpeg.data(), band.jpeg.size(), TILE, static_cast<int>(n) * TILE))
        bad_frame();
    // Read back below, so written through the cache.
    std::uint8_t* column = rows_in_cache(scratch.column, n * TILE_PIXELS * 4);
    scratch.jpeg->decode_bgrx(band.jpeg.data(), band.jpeg.size(), TILE, static_cast<int>(n) * TILE,
                              column);
    inflate_zlib(band.mask.data(), band.mask.size(), scratch.mask, n * MASK_TILE + MASK_SLACK);

    const std::uint8_t* mask = scratch.mask.data();
    const std::size_t mask_bytes = scratch.mask.size();
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* d = tile_origin(band.tiles[i]);
        const std::uint8_t* src = column + i * TILE_PIXELS * 4;
        for (int j = 0; j < TILE; ++j) {
            const std::uint8_t* in = src + static_cast<std::size_t>(j) * TILE * 4;
            std::uint8_t* out = d + j * pitch_;
            std::size_t first = (i * TILE_PIXELS + static_cast<std::size_t>(j) * TILE) / 8;
            for (int byte = 0; byte < TILE / 8; ++byte) {
                // Missing mask bytes count as keyed.
                std::uint8_t m = first + byte < mask_bytes ? mask[first + byte] : 0;
                const std::size_t at = static_cast<std::size_t>(byte) * 32;
                auto* to = reinterpret_cast<__m128i*>(out + at);
                if (m == 0) {  // eight keyed pixels
                    _mm_storeu_si128(to, opaque);
                    _mm_storeu_si128(to + 1, opaque);
                    continue;
                }
                auto* from = reinterpret_cast<const __m128i*>(in + at);
                __m128i a = _mm_loadu_si128(from), b = _mm_loadu_si128(from + 1);
                if (m != 0xFF) {  // only some of them visible
                    const __m128i* keep = mask_words(m);
                    a = _mm_and_si128(a, keep[0]);
                    b = _mm_and_si128(b, keep[1]);
                }
                _mm_storeu_si128(to, _mm_or_si128(a, opaque));
                _mm_storeu_si128(to + 1, _mm_or_si128(b, opaque));
            }
        }
    }
}

}  // namespace tw
