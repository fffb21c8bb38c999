#include "receiver/frame_reader.h"

#include <stdexcept>

namespace tw {

namespace {

constexpr std::size_t JPEG_PER_TILE = 64 * 1024;
constexpr std::size_t MASK_PER_TILE = 1024;

[[noreturn]] void bad_frame() {
    throw std::runtime_error("bad frame");
}

}  // namespace

bool FrameReader::read(const ReadExact& read_exact, FrameHeader& header, std::vector<Band>& bands) {
    std::uint8_t head[FRAME_HEADER_SIZE];
    if (!read_exact(head, sizeof head)) return false;
    if (!read_frame_header(head, header)) throw std::runtime_error(DIFFERENT_VERSION);
    // No sender makes more bands than this; refusing more keeps a peer from making the reader
    // allocate hundreds of band buffers.
    if (header.band_count > MAX_BANDS) bad_frame();
    if (bands.size() < header.band_count) bands.resize(header.band_count);

    if (++stamp_ == 0) {
        std::fill(seen_.begin(), seen_.end(), 0);
        stamp_ = 1;
    }
    frame_bytes_ = FRAME_HEADER_SIZE;
    squares_ = 0;
    for (int b = 0; b < header.band_count; ++b) {
        std::uint8_t bh[BAND_HEADER_SIZE];
        if (!read_exact(bh, sizeof bh)) return false;
        BandHeader h = read_band_header(bh);
        if (h.jpeg_size > MAX_BLOB || h.mask_size > MAX_BLOB) bad_frame();
        // Sizes no honest band reaches are refused before any buffer is sized for them.
        if (h.jpeg_size > h.image_count * JPEG_PER_TILE + JPEG_PER_TILE) bad_frame();
        if (h.mask_size > h.image_count * MASK_PER_TILE + MASK_PER_TILE) bad_frame();

        Band& band = bands[b];
        band.image_count = h.image_count;
        band.black_count = h.black_count;
        std::size_t count = static_cast<std::size_t>(h.image_count) + h.black_count;
        band.tiles.resize(count);
        raw_.resize(count * 2);
        if (count && !read_exact(raw_.data(), raw_.size())) return false;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t t = get_u16(&raw_[i * 2]);
            // Workers write tiles without locks, so a tile may appear only once per frame.
            if (seen_[t] == stamp_) bad_frame();
            seen_[t] = stamp_;
            band.tiles[i] = t;
        }
        band.jpeg.resize(h.jpeg_size);
        band.mask.resize(h.mask_size);
        if (h.jpeg_size && !read_exact(band.jpeg.data(), h.jpeg_size)) return false;
        if (h.mask_size && !read_exact(band.mask.data(), h.mask_size)) return false;
        frame_bytes_ += BAND_HEADER_SIZE + count * 2 + h.jpeg_size + h.mask_size;
        squares_ += static_cast<int>(count);
    }
    return true;
}

}  // namespace tw
