#pragma once
// The video decoder of one GPU video session: NVIDIA NVDEC when it works, Windows Media
// Foundation otherwise, chosen when the stream starts and switched once when NVDEC fails before
// its first picture.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "receiver/frame.h"

namespace tw {

class GpuPathHealth;

// One decoder library behind the session's decoder.
class VideoBackend {
  public:
    virtual ~VideoBackend() = default;
    // Opens, or opens again, for pictures of this size; throws with the reason when it can't.
    virtual void open(int width, int height) = 0;
    // Decodes one payload holding one picture; `frame` gets the picture that came out, if any.
    // Throws DecodeError.
    virtual void decode(const std::uint8_t* data, std::size_t size, int width, int height,
                        Frame& frame) = 0;
    // The line that tells the user which decoder now decodes the stream.
    virtual std::string decoding_text() const = 0;
};

// Make a back end for the session's codec or throw with the reason (no such library, unknown
// codec). Both are always set.
using BackendMaker = std::function<std::unique_ptr<VideoBackend>()>;
struct BackendMakers {
    BackendMaker nvdec;
    BackendMaker media_foundation;
};

class VideoDecoder {
  public:
    enum Kind { NONE = 0, NVDEC = 1, MEDIA_FOUNDATION = 2 };

    // `on_card`: NVDEC keeps its pictures on the graphics card for the overlay, whose `health`
    // hears when that fails.
    VideoDecoder(BackendMakers makers, bool on_card, GpuPathHealth& health);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Opens the first back end that works for this size: the one in use, else NVDEC (unless it
    // was given up) and then Media Foundation. Throws DecodeError naming every failed attempt.
    void open(int width, int height);
    // One packet: opens again when the picture size changed, decodes, and falls back from an
    // NVDEC that never produced a picture to Media Foundation for the same packet.
    void decode(const std::uint8_t* data, std::size_t size, int width, int height, Frame& frame);

    Kind kind() const { return kind_; }

  private:
    void decode_once(const std::uint8_t* data, std::size_t size, int width, int height,
                     Frame& frame);

    BackendMakers makers_;
    bool on_card_;
    GpuPathHealth& health_;
    Kind kind_ = NONE;
    int width_ = -1;
    int height_ = -1;
    bool produced_ = false;
    bool no_nvdec_ = false;
    std::unique_ptr<VideoBackend> nv_;
    std::unique_ptr<VideoBackend> mf_;
};

}  // namespace tw
