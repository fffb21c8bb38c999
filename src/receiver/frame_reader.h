#pragma once
// Reading one frame packet of changed tiles, with every check made before anything is allocated.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "receiver/tile_decoder.h"
#include "sender/video_format.h"

namespace tw {

// Receives exactly `size` bytes; false when the connection ended.
using ReadExact = std::function<bool(void* buffer, std::size_t size)>;

class FrameReader {
  public:
    // Reads the next frame into `header` and the first header.band_count entries of `bands`
    // (the list only grows). False when the connection ended; throws std::runtime_error for a
    // packet that breaks the format.
    bool read(const ReadExact& read_exact, FrameHeader& header, std::vector<Band>& bands);

    // Bytes of the last frame on the wire, and the tiles it carried.
    std::size_t frame_bytes() const { return frame_bytes_; }
    int squares() const { return squares_; }

  private:
    std::vector<std::uint32_t> seen_ = std::vector<std::uint32_t>(65536, 0);
    std::uint32_t stamp_ = 0;
    std::vector<std::uint8_t> raw_;
    std::size_t frame_bytes_ = 0;
    int squares_ = 0;
};

}  // namespace tw
