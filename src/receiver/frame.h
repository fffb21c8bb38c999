#pragma once
// A decoded picture on its way from the video decoder to the overlay: NV12 in host memory, in a
// buffer of the session's pool, or a surface that the NVIDIA decoder mapped on the graphics card.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw {

// A decoder's failure; `data` is true when the video itself is at fault (broken or unsupported),
// false when the decoder failed on good data.
class DecodeError : public std::runtime_error {
  public:
    explicit DecodeError(const std::string& message, bool data = false)
        : std::runtime_error(message), data(data) {}
    bool data;
};

// An NV12 picture in host memory: luma rows, then interleaved U, V rows for every two luma rows.
struct HostBuf {
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> uv;
    int y_pitch = 0;
    int uv_pitch = 0;
    std::atomic<std::uint8_t> in_use{0};

    // Sizes the planes for a picture: pitches of the width (chroma rounded up to even).
    void shape(int width, int height);
};

// The session's host buffers; a buffer is reused once the frame holding it lets go.
class HostPool {
  public:
    // A buffer marked in use: the first free one, or a new one.
    HostBuf* take();
    std::size_t size() const { return bufs_.size(); }

  private:
    std::vector<std::unique_ptr<HostBuf>> bufs_;
};

// Whether a decoder's NV12 picture can be read as `width` x `height`: rows of `pitch` bytes, the
// chroma rows after all of the decoder's `luma_rows` rows, `available` bytes from the first row on.
bool nv12_readable(std::int64_t pitch, int width, int luma_rows, int height,
                   std::uint64_t available);

// Whatever mapped a surface on the graphics card; the surface stays valid until unmapped.
class SurfaceOwner {
  public:
    virtual ~SurfaceOwner() = default;
    virtual void unmap(std::uint64_t device_ptr) noexcept = 0;
    // Rows of one plane of the surface: the next plane starts that many pitches further on.
    virtual int surface_height() const = 0;
};

// One decoded picture. Moving hands it on; reset() and the destructor give back what it holds.
class Frame {
  public:
    std::shared_ptr<SurfaceOwner> owner;
    std::uint64_t device_ptr = 0;
    std::uint64_t pitch = 0;
    HostBuf* host = nullptr;
    int width = 0;
    int height = 0;
    bool full_colour = false;

    Frame() = default;
    ~Frame() { reset(); }
    Frame(Frame&& other) noexcept { take_from(other); }
    Frame& operator=(Frame&& other) noexcept {
        if (this != &other) {
            reset();
            take_from(other);
        }
        return *this;
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    bool has_picture() const { return device_ptr != 0 || host != nullptr; }
    void reset() noexcept;

  private:
    void take_from(Frame& other) noexcept;
};

}  // namespace tw
