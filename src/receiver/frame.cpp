/*
 * Manages the memory behind decoded pictures. A pool lends out host buffers through their in_use
 * flag, and a Frame returns its buffer, or unmaps its surface, when it is reset.
 */
#include "receiver/frame.h"

#include <utility>

namespace tw {

void HostBuf::shape(int width, int height) {
    y_pitch = width;
    // Odd sizes round up: a 5 x 5 picture gets 6-byte chroma rows, and 3 of them.
    uv_pitch = (width + 1) / 2 * 2;
    y.resize(static_cast<std::size_t>(y_pitch) * height);
    uv.resize(static_cast<std::size_t>(uv_pitch) * ((height + 1) / 2));
}

bool nv12_readable(std::int64_t pitch, int width, int luma_rows, int height,
                   std::uint64_t available) {
    if (pitch < width || pitch <= 0 || luma_rows < height) return false;
    const std::uint64_t rows = static_cast<std::uint64_t>(luma_rows) + (height + 1) / 2;
    // Dividing avoids the overflow that pitch * rows could hit; pitch is known to be positive
    // here. For 1080 lines stored in 1088 luma rows, 1088 + 540 = 1628 rows must fit.
    return available / static_cast<std::uint64_t>(pitch) >= rows;
}

HostBuf* HostPool::take() {
    for (const std::unique_ptr<HostBuf>& buf : bufs_) {
        std::uint8_t free = 0;
        // Claimed atomically, as a frame may clear the flag on another thread.
        if (buf->in_use.compare_exchange_strong(free, 1)) return buf.get();
    }
    bufs_.push_back(std::make_unique<HostBuf>());
    bufs_.back()->in_use = 1;
    return bufs_.back().get();
}

void Frame::reset() noexcept {
    // Must come before owner.reset(), which may destroy the owner that does the unmapping.
    if (device_ptr && owner) owner->unmap(device_ptr);
    owner.reset();
    if (host) host->in_use = 0;
    device_ptr = 0;
    pitch = 0;
    host = nullptr;
    width = height = 0;
    full_colour = false;
}

void Frame::take_from(Frame& other) noexcept {
    owner = std::move(other.owner);
    device_ptr = std::exchange(other.device_ptr, 0);
    pitch = std::exchange(other.pitch, 0);
    host = std::exchange(other.host, nullptr);
    width = std::exchange(other.width, 0);
    height = std::exchange(other.height, 0);
    full_colour = std::exchange(other.full_colour, false);
}

}  // namespace tw
