#pragma once
// The Windows Media Foundation back end of the video decoder: a synchronous H.264 or HEVC decoder
// transform in low-latency mode, one payload per sample, NV12 pictures in host memory.

#include <memory>
#include <string>

#include "receiver/frame.h"
#include "receiver/video_decoder.h"

namespace tw {

// Starts Media Foundation for a `codec` ("hevc" or "h264") stream; throws std::runtime_error with
// the reason when it can't. open() then picks the decoder.
std::unique_ptr<VideoBackend> make_mf_backend(const std::string& codec, HostPool& pool);

}  // namespace tw
