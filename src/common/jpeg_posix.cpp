#include <turbojpeg.h>

#include <stdexcept>
#include <string>

#include "common/jpeg.h"

namespace tw {

struct JpegEncoder::Impl {
    tjhandle handle = tjInitCompress();
    // The worst-case output buffer, kept between pictures: made anew, or zeroed as a vector is
    // on each resize, it would cost more than encoding a few squares.
    unsigned char* buffer = nullptr;
    unsigned long capacity = 0;
    ~Impl() {
        if (buffer) tjFree(buffer);
        if (handle) tjDestroy(handle);
    }

    void compress(const std::uint8_t* pixels, int width, int height, int pitch, int format,
                  int quality, std::vector<std::uint8_t>& out) {
        if (!handle) throw std::runtime_error("the JPEG encoder isn't available");
        unsigned long need = tjBufSize(width, height, TJSAMP_420);
        if (need > capacity) {
            if (buffer) tjFree(buffer);
            capacity = 0;
            buffer = tjAlloc(static_cast<int>(need));
            if (!buffer) throw std::runtime_error("no memory for a JPEG picture");
            capacity = need;
        }
        unsigned long size = capacity;
        if (tjCompress2(handle, pixels, width, pitch, height, format, &buffer, &size, TJSAMP_420,
                        quality < 1 ? 1 : (quality > 100 ? 100 : quality),
                        TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0)
            throw std::runtime_error(std::string("JPEG encoding failed: ") +
                                     tjGetErrorStr2(handle));
        out.assign(buffer, buffer + size);
    }
};

JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) {}
JpegEncoder::~JpegEncoder() = default;

void JpegEncoder::encode_bgr(const std::uint8_t* bgr, int width, int height, int pitch, int quality,
                             std::vector<std::uint8_t>& out) {
    impl_->compress(bgr, width, height, pitch, TJPF_BGR, quality, out);
}

void JpegEncoder::encode_bgrx(const std::uint8_t* bgrx, int width, int height, int pitch,
                              int quality, std::vector<std::uint8_t>& out) {
    impl_->compress(bgrx, width, height, pitch, TJPF_BGRX, quality, out);
}

struct JpegDecoder::Impl {
    tjhandle handle = tjInitDecompress();
    ~Impl() {
        if (handle) tjDestroy(handle);
    }
};

JpegDecoder::JpegDecoder() : impl_(std::make_unique<Impl>()) {}
JpegDecoder::~JpegDecoder() = default;

void JpegDecoder::decode_bgrx(const std::uint8_t* data, std::size_t size, int width, int height,
                              std::vector<std::uint8_t>& out) {
    out.resize(static_cast<std::size_t>(width) * height * 4);
    decode_bgrx(data, size, width, height, out.data());
}

void JpegDecoder::decode_bgrx(const std::uint8_t* data, std::size_t size, int width, int height,
                              std::uint8_t* rows) {
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    if (!impl_->handle || size == 0 ||
        tjDecompressHeader3(impl_->handle, data, static_cast<unsigned long>(size), &w, &h,
                            &subsampling, &colorspace) != 0 ||
        w != width || h != height)
        throw std::runtime_error("bad frame");
    // A warning (TJERR_WARNING) means corrupt or missing data, such as a picture cut short whose
    // missing part the decoder made up: that is a bad frame too, and decoding stops at the first.
    if (tjDecompress2(impl_->handle, data, static_cast<unsigned long>(size), rows, width,
                      width * 4, height, TJPF_BGRX,
                      TJFLAG_FASTDCT | TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
        throw std::runtime_error("bad frame");
}

}  // namespace tw
