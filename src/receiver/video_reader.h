#pragma once
// Reading one video packet: the header with its checks, then the payload into a buffer that is
// reused from packet to packet.

#include <cstdint>
#include <vector>

#include "receiver/frame_reader.h"
#include "sender/video_format.h"

namespace tw {

class VideoReader {
  public:
    // Reads the next packet into `header` and payload(). False when the connection ended;
    // throws std::runtime_error for a packet that breaks the format.
    bool read(const ReadExact& read_exact, VideoHeader& header);
    const std::uint8_t* payload() const { return payload_.data(); }

  private:
    std::vector<std::uint8_t> payload_;
};

}  // namespace tw
