#include "receiver/video_decoder.h"

#include <exception>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/stats.h"

namespace tw {

VideoDecoder::VideoDecoder(BackendMakers makers, bool on_card, GpuPathHealth& health)
    : makers_(std::move(makers)), on_card_(on_card), health_(health) {}

VideoDecoder::~VideoDecoder() {
    nv_.reset();
    mf_.reset();
}

void VideoDecoder::open(int width, int height) {
    std::vector<Kind> candidates;
    if (kind_ != NONE)
        candidates = {kind_};
    else if (no_nvdec_)
        candidates = {MEDIA_FOUNDATION};
    else
        candidates = {NVDEC, MEDIA_FOUNDATION};

    std::string reasons;
    for (Kind candidate : candidates) {
        const bool nvdec = candidate == NVDEC;
        std::unique_ptr<VideoBackend>& backend = nvdec ? nv_ : mf_;
        try {
            if (!backend) {
                backend = nvdec ? makers_.nvdec() : makers_.media_foundation();
            }
            backend->open(width, height);
            if (kind_ != candidate) {
                kind_ = candidate;
                log(backend->decoding_text());
            }
            return;
        } catch (const std::exception& e) {
            if (!reasons.empty()) reasons += "; ";
            reasons += (nvdec ? "nvdec: " : "media foundation: ") + std::string(e.what());
            if (kind_ != candidate) backend.reset();
        }
    }
    throw DecodeError("no GPU video decoder (" + reasons + ")", false);
}

void VideoDecoder::decode(const std::uint8_t* data, std::size_t size, int width, int height,
                          Frame& frame) {
    try {
        if (width != width_ || height != height_) {
            open(width, height);
            produced_ = false;
            width_ = width;
            height_ = height;
        }
        decode_once(data, size, width, height, frame);
    } catch (const std::exception& e) {
        // Pictures kept on the card failed: the overlay takes them through memory next time.
        const auto* decode_error = dynamic_cast<const DecodeError*>(&e);
        if (on_card_ && kind_ != MEDIA_FOUNDATION && !(decode_error && decode_error->data)) {
            health_.failed();
            log("Keeping decoded frames on the graphics card didn't work (" +
                std::string(e.what()) + "); using memory");
        }
        throw;
    }
}

void VideoDecoder::decode_once(const std::uint8_t* data, std::size_t size, int width, int height,
                               Frame& frame) {
    if (kind_ == NVDEC) {
        try {
            nv_->decode(data, size, width, height, frame);
            if (frame.has_picture()) produced_ = true;
            return;
        } catch (const DecodeError& e) {
            // Broken video fails every decoder alike; and once NVDEC has shown it works, or its
            // pictures go to the card, its failure is not a reason to change decoders.
            if (e.data || on_card_ || produced_) throw;
            log("NVIDIA NVDEC doesn't work here (" + std::string(e.what()) + ")");
        }
        nv_.reset();
        no_nvdec_ = true;
        kind_ = NONE;
        open(width, height);
    }
    if (!mf_) throw DecodeError("the video decoder isn't open");
    mf_->decode(data, size, width, height, frame);
}

}  // namespace tw
