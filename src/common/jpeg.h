#pragma once
// Baseline JPEG for the tile stream: the second PC encodes stacked 32-bit BGRX tiles, the main PC
// decodes them to 32-bit BGRX. Either side reads what the other writes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tw {

// One per worker thread.
class JpegEncoder {
  public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Encodes a BGR picture (`pitch` bytes per row) at quality 1..100 into `out` (replaced).
    // Throws std::runtime_error with a message for the user.
    void encode_bgr(const std::uint8_t* bgr, int width, int height, int pitch, int quality,
                    std::vector<std::uint8_t>& out);
    // The same for a BGRX picture; the fourth byte of each pixel is not looked at.
    void encode_bgrx(const std::uint8_t* bgrx, int width, int height, int pitch, int quality,
                     std::vector<std::uint8_t>& out);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Room for `bytes` of decoded rows in `buffer` (resized), starting 16 bytes past a 32-byte
// boundary: libjpeg-turbo writes rows that start on one with non-temporal stores, which send them
// past the cache just before a caller reads them back (a third slower here, and whether it
// happened depended on where the allocator put the buffer).
inline std::uint8_t* rows_in_cache(std::vector<std::uint8_t>& buffer, std::size_t bytes) {
    buffer.resize(bytes + 32);
    const auto base = reinterpret_cast<std::uintptr_t>(buffer.data());
    return buffer.data() + (48 - base % 32) % 32;
}

// One per worker thread.
class JpegDecoder {
  public:
    JpegDecoder();
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // Decodes a JPEG that must be exactly width x height into BGRX rows of width * 4 bytes in
    // `out` (resized). Throws std::runtime_error("bad frame") for anything else.
    void decode_bgrx(const std::uint8_t* data, std::size_t size, int width, int height,
                     std::vector<std::uint8_t>& out);
    // The same into `rows`, which holds width * height * 4 bytes.
    void decode_bgrx(const std::uint8_t* data, std::size_t size, int width, int height,
                     std::uint8_t* rows);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw
