#include "receiver/video_reader.h"

#include <algorithm>
#include <stdexcept>

namespace tw {

namespace {

// The buffer grows only as far as the bytes that actually arrive (doubling), so a header that
// announces a huge payload and then stops costs no huge allocation.
constexpr std::size_t FIRST_STEP = 1 << 20;

}  // namespace

bool VideoReader::read(const ReadExact& read_exact, VideoHeader& header) {
    std::uint8_t head[VIDEO_HEADER_SIZE];
    if (!read_exact(head, sizeof head)) return false;
    if (!read_video_header(head, header)) throw std::runtime_error(DIFFERENT_VERSION);
    if (header.payload_size > MAX_BLOB) throw std::runtime_error("bad frame");
    const std::size_t size = header.payload_size;
    std::size_t got = 0;
    while (got < size) {
        const std::size_t step = std::min(size - got, std::max(FIRST_STEP, got));
        if (payload_.size() < got + step) payload_.resize(got + step);
        if (!read_exact(payload_.data() + got, step)) return false;
        got += step;
    }
    return true;
}

}  // namespace tw
