#include "receiver/nvdec_win.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/text.h"

namespace tw {

namespace {

constexpr unsigned CU_CTX_SCHED_SPIN = 1;
constexpr int OUTPUT_SURFACES = 4;

std::string cuda_failure(const char* what, CUresult result) {
    return format("%s failed (CUDA error %d)", what, static_cast<int>(result));
}

int round_up_even(int n) {
    return (n + 1) / 2 * 2;
}

// One NVDEC decoder for one stream format; every picture mapped from it holds it, so it outlives
// the back end's switch to a new format until the last such picture is released.
class NvDec final : public SurfaceOwner {
  public:
    std::shared_ptr<CuCtx> context;
    CUvideoctxlock lock = nullptr;
    CUvideodecoder decoder = nullptr;
    cudaVideoCodec codec = cudaVideoCodec_H264;
    unsigned coded_width = 0, coded_height = 0;
    int left = 0, top = 0, right = 0, bottom = 0;
    int display_width = 0, display_height = 0;
    int target_height = 0;
    bool full_colour = false;
    int surfaces = 0;

    ~NvDec() override {
        const CuvidFns* v = cuvid_fn();
        CtxPush push(context->context);  // without it the decoder still goes
        if (decoder) v->cuvidDestroyDecoder(decoder);
        if (lock) v->cuvidCtxLockDestroy(lock);
    }

    void unmap(std::uint64_t device_ptr) noexcept override {
        CtxPush push(context->context);
        if (push.ok()) cuda_fn()->cuCtxSynchronize();
        cuvid_fn()->cuvidUnmapVideoFrame64(decoder, device_ptr);
    }

    int surface_height() const override { return target_height; }
};

class NvBackend final : public VideoBackend {
  public:
    NvBackend(cudaVideoCodec codec, Cuda* cuda, HostPool& pool)
        : codec_(codec), on_card_(cuda != nullptr), pool_(pool) {
        if (cuda) {
            context_ = std::make_shared<CuCtx>();
            context_->context = cuda->context();
            context_->device = cuda->device();
        } else {
            context_ = device0_context();
        }
    }

    ~NvBackend() override {
        pending_.reset();
        {
            CtxPush push(context_->context);
            destroy_parser();
        }
        decoder_.reset();
        pending_.reset();
    }

    void open(int width, int height) override {
        CtxPush push(context_->context);
        if (!push.ok()) throw DecodeError("cuCtxPushCurrent failed");
        pending_.reset();
        destroy_parser();
        decoder_.reset();
        check_capabilities(width, height);

        CUVIDPARSERPARAMS params{};
        params.CodecType = codec_;
        params.ulMaxNumDecodeSurfaces = 1;  // the sequence callback raises it
        params.ulClockRate = 0;
        params.ulErrorThreshold = 0;
        params.ulMaxDisplayDelay = 0;
        params.pUserData = this;
        params.pfnSequenceCallback = on_sequence;
        params.pfnDecodePicture = on_decode;
        params.pfnDisplayPicture = on_display;
        CUvideoparser parser = nullptr;
        CUresult r = cuvid_fn()->cuvidCreateVideoParser(&parser, &params);
        if (r != CUDA_SUCCESS) throw DecodeError(cuda_failure("cuvidCreateVideoParser", r));
        parser_ = parser;
    }

    void decode(const std::uint8_t* data, std::size_t size, int, int, Frame& frame) override {
        if (!parser_) throw DecodeError("the video decoder isn't open");
        if (size > 0) {
            CtxPush push(context_->context);  // a missing context doesn't push either
            if (!push.ok()) throw DecodeError("cuCtxPushCurrent failed");
            error_.clear();
            error_data_ = false;

            CUVIDSOURCEDATAPACKET packet{};
            packet.flags = CUVID_PKT_ENDOFPICTURE;  // every payload is one whole picture
            packet.payload_size = static_cast<tcu_ulong>(size);
            packet.payload = data;
            packet.timestamp = 0;
            CUresult r = cuvid_fn()->cuvidParseVideoData(parser_, &packet);
            if (!error_.empty()) {
                pending_.reset();
                throw DecodeError(error_, error_data_);
            }
            if (r != CUDA_SUCCESS) {
                pending_.reset();
                throw DecodeError(format("the video data is broken (cuvidParseVideoData error %d)",
                                         static_cast<int>(r)),
                                  true);
            }
        }
        if (pending_.has_picture()) frame = std::move(pending_);
    }

    std::string decoding_text() const override {
        return std::string("Decoding on the GPU (NVIDIA NVDEC") +
               (on_card_ ? ", frames stay on the graphics card" : "") + ")";
    }

  private:
    // Records the first failure of one parse; the callbacks can't throw through the parser.
    void fail(const char* message, bool data) noexcept {
        if (!error_.empty()) return;
        try {
            error_ = message;
        } catch (...) {
            error_ = "?";
        }
        error_data_ = data;
    }
    void fail(const std::string& message, bool data) noexcept { fail(message.c_str(), data); }

    void destroy_parser() {
        if (!parser_) return;
        closing_ = true;
        cuvid_fn()->cuvidDestroyVideoParser(parser_);
        closing_ = false;
        parser_ = nullptr;
    }

    void check_capabilities(int width, int height) const {
        const CuvidFns* v = cuvid_fn();
        if (!v->cuvidGetDecoderCaps) return;
        CUVIDDECODECAPS caps{};
        caps.eCodecType = codec_;
        caps.eChromaFormat = cudaVideoChromaFormat_420;
        caps.nBitDepthMinus8 = 0;
        if (v->cuvidGetDecoderCaps(&caps) != CUDA_SUCCESS) return;
        if (!caps.bIsSupported)
            throw DecodeError(format("this NVIDIA GPU's video decoder can't decode %s",
                                     codec_ == cudaVideoCodec_HEVC ? "HEVC" : "H.264"));
        if (static_cast<unsigned>(width) > caps.nMaxWidth ||
            static_cast<unsigned>(height) > caps.nMaxHeight)
            throw DecodeError(
                format("%dx%d is too big for this NVIDIA GPU's video decoder (max %ux%u)", width,
                       height, caps.nMaxWidth, caps.nMaxHeight));
    }

    // Runs a callback's work; an exception becomes the recorded error and a failure for the
    // parser, which must not be unwound through.
    template <class Work>
    int guarded(Work work) noexcept {
        constexpr const char* UNKNOWN = "unknown error in the video decoder";
        try {
            return work();
        } catch (const std::exception& e) {
            fail(*e.what() ? e.what() : UNKNOWN, false);
        } catch (...) {
            fail(UNKNOWN, false);
        }
        return 0;
    }

    static int CUDAAPI on_sequence(void* self, CUVIDEOFORMAT* format) {
        auto* b = static_cast<NvBackend*>(self);
        if (b->closing_) return 1;
        return b->guarded([b, format] { return b->sequence(*format); });
    }

    int sequence(const CUVIDEOFORMAT& f) {
        const bool full = f.chroma_format == cudaVideoChromaFormat_444;
        const bool chroma_ok = f.chroma_format == cudaVideoChromaFormat_420 || (full && on_card_);
        if (!chroma_ok || f.bit_depth_luma_minus8 != 0 || f.bit_depth_chroma_minus8 != 0) {
            fail(format("the video format isn't supported (chroma format %d, %d-bit)",
                        static_cast<int>(f.chroma_format), f.bit_depth_luma_minus8 + 8),
                 true);
            return 0;
        }
        const int display_width = f.display_area.right - f.display_area.left;
        const int display_height = f.display_area.bottom - f.display_area.top;
        if (display_width <= 0 || display_height <= 0 || f.coded_width == 0 ||
            f.coded_height == 0) {
            fail("the video data is broken (bad picture size)", true);
            return 0;
        }
        const int least = f.min_num_decode_surfaces;
        const int surfaces = least == 0 ? 22 : std::max(least, std::min(least + 2, 32));

        if (const NvDec* d = decoder_.get()) {
            const bool same =
                d->codec == f.codec && d->full_colour == full && d->coded_width == f.coded_width &&
                d->coded_height == f.coded_height && d->left == f.display_area.left &&
                d->top == f.display_area.top && d->right == f.display_area.right &&
                d->bottom == f.display_area.bottom && d->surfaces >= (least == 0 ? 20 : least);
            if (same) return d->surfaces;
        }

        const CuvidFns* v = cuvid_fn();
        auto made = std::make_shared<NvDec>();
        made->context = context_;
        CUresult r = v->cuvidCtxLockCreate(&made->lock, context_->context);
        if (r != CUDA_SUCCESS) {
            made->lock = nullptr;
            fail(cuda_failure("cuvidCtxLockCreate", r), false);
            return 0;
        }
        CUVIDDECODECREATEINFO info{};
        info.ulWidth = info.ulMaxWidth = f.coded_width;
        info.ulHeight = info.ulMaxHeight = f.coded_height;
        info.ulNumDecodeSurfaces = static_cast<tcu_ulong>(surfaces);
        info.CodecType = f.codec;
        info.ChromaFormat = f.chroma_format;
        info.ulCreationFlags = cudaVideoCreate_PreferCUVID;
        info.bitDepthMinus8 = 0;
        info.display_area.left = static_cast<short>(f.display_area.left);
        info.display_area.top = static_cast<short>(f.display_area.top);
        info.display_area.right = static_cast<short>(f.display_area.right);
        info.display_area.bottom = static_cast<short>(f.display_area.bottom);
        info.OutputFormat = full ? cudaVideoSurfaceFormat_YUV444 : cudaVideoSurfaceFormat_NV12;
        info.DeinterlaceMode = f.progressive_sequence ? cudaVideoDeinterlaceMode_Weave
                                                      : cudaVideoDeinterlaceMode_Adaptive;
        info.ulTargetWidth = static_cast<tcu_ulong>(round_up_even(display_width));
        info.ulTargetHeight = static_cast<tcu_ulong>(round_up_even(display_height));
        info.ulNumOutputSurfaces = OUTPUT_SURFACES;
        info.vidLock = made->lock;
        r = v->cuvidCreateDecoder(&made->decoder, &info);
        if (r != CUDA_SUCCESS) {
            made->decoder = nullptr;
            fail(cuda_failure("cuvidCreateDecoder", r), false);
            return 0;
        }
        made->codec = f.codec;
        made->coded_width = f.coded_width;
        made->coded_height = f.coded_height;
        made->left = f.display_area.left;
        made->top = f.display_area.top;
        made->right = f.display_area.right;
        made->bottom = f.display_area.bottom;
        made->display_width = display_width;
        made->display_height = display_height;
        made->target_height = round_up_even(display_height);
        made->full_colour = full;
        made->surfaces = surfaces;
        decoder_ = std::move(made);
        return surfaces;
    }

    static int CUDAAPI on_decode(void* self, CUVIDPICPARAMS* picture) {
        auto* b = static_cast<NvBackend*>(self);
        if (b->closing_) return 1;
        if (!b->decoder_) {
            b->fail("the video data is broken (a picture came before the sequence header)", true);
            return 0;
        }
        CUresult r = cuvid_fn()->cuvidDecodePicture(b->decoder_->decoder, picture);
        if (r != CUDA_SUCCESS) {
            b->fail(cuda_failure("cuvidDecodePicture", r), false);
            return 0;
        }
        return 1;
    }

    static int CUDAAPI on_display(void* self, CUVIDPARSERDISPINFO* info) {
        auto* b = static_cast<NvBackend*>(self);
        return b->guarded([b, info] { return b->display(info); });
    }

    int display(const CUVIDPARSERDISPINFO* info) {
        if (!info || closing_ || !decoder_) return 1;
        const CuvidFns* v = cuvid_fn();
        CUVIDPROCPARAMS proc{};
        proc.progressive_frame = info->progressive_frame;
        proc.second_field = info->repeat_first_field + 1;
        proc.top_field_first = info->top_field_first;
        proc.unpaired_field = info->repeat_first_field < 0;
        unsigned long long pointer = 0;
        unsigned pitch = 0;
        CUresult r = v->cuvidMapVideoFrame64(decoder_->decoder, info->picture_index, &pointer,
                                             &pitch, &proc);
        if (r != CUDA_SUCCESS) {
            fail(cuda_failure("cuvidMapVideoFrame", r), false);
            return 0;
        }
        Frame frame;
        frame.owner = decoder_;
        frame.device_ptr = pointer;
        frame.pitch = pitch;
        frame.width = decoder_->display_width;
        frame.height = decoder_->display_height;
        frame.full_colour = decoder_->full_colour;

        CUVIDGETDECODESTATUS status{};
        if (v->cuvidGetDecodeStatus(decoder_->decoder, info->picture_index, &status) ==
                CUDA_SUCCESS &&
            status.decodeStatus == cuvidDecodeStatus_Error) {
            fail("the video data is broken (NVDEC decode error)", true);
            return 0;  // the frame unmaps as it goes
        }
        if (on_card_) {
            pending_ = std::move(frame);
            return 1;
        }
        return to_host(frame) ? 1 : 0;
    }

    bool to_host(Frame& mapped) {
        const int width = mapped.width, height = mapped.height;
        HostBuf* buf = pool_.take();
        Frame host;
        host.host = buf;
        buf->shape(width, height);

        CUDA_MEMCPY2D copy{};
        copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
        copy.srcDevice = static_cast<CUdeviceptr>(mapped.device_ptr);
        copy.srcPitch = static_cast<size_t>(mapped.pitch);
        copy.dstMemoryType = CU_MEMORYTYPE_HOST;
        copy.dstHost = buf->y.data();
        copy.dstPitch = static_cast<size_t>(buf->y_pitch);
        copy.WidthInBytes = static_cast<size_t>(width);
        copy.Height = static_cast<size_t>(height);
        CUresult r = cuda_fn()->cuMemcpy2D_v2(&copy);
        if (r == CUDA_SUCCESS) {
            copy.srcDevice = static_cast<CUdeviceptr>(
                mapped.device_ptr +
                mapped.pitch * static_cast<std::uint64_t>(decoder_->target_height));
            copy.dstHost = buf->uv.data();
            copy.dstPitch = static_cast<size_t>(buf->uv_pitch);
            copy.WidthInBytes = static_cast<size_t>(buf->uv_pitch);
            copy.Height = static_cast<size_t>((height + 1) / 2);
            r = cuda_fn()->cuMemcpy2D_v2(&copy);
        }
        if (r != CUDA_SUCCESS) {
            fail(cuda_failure("cuMemcpy2D", r), false);
            return false;  // both frames give back what they hold as they go
        }
        host.width = width;
        host.height = height;
        mapped.reset();
        pending_ = std::move(host);
        return true;
    }

    cudaVideoCodec codec_;
    bool on_card_;
    HostPool& pool_;
    std::shared_ptr<CuCtx> context_;
    CUvideoparser parser_ = nullptr;
    std::shared_ptr<NvDec> decoder_;
    Frame pending_;
    std::string error_;
    bool error_data_ = false;
    bool closing_ = false;
};

}  // namespace

CuCtx::~CuCtx() {
    if (retained) cuda_fn()->cuDevicePrimaryCtxRelease(device);
}

std::shared_ptr<CuCtx> device0_context() {
    const CudaFns* cu = cuda_fn();
    if (!cu) throw std::runtime_error("the NVIDIA CUDA library (nvcuda.dll) isn't installed");
    auto made = std::make_shared<CuCtx>();
    CUresult r = cu->cuDeviceGet(&made->device, 0);
    if (r != CUDA_SUCCESS) throw std::runtime_error(cuda_failure("cuDeviceGet", r));
    cu->cuDevicePrimaryCtxSetFlags(made->device, CU_CTX_SCHED_SPIN);
    r = cu->cuDevicePrimaryCtxRetain(&made->context, made->device);
    if (r != CUDA_SUCCESS) throw std::runtime_error(cuda_failure("cuDevicePrimaryCtxRetain", r));
    made->retained = true;
    return made;
}

int nvdec_decodes(cudaVideoCodec codec, cudaVideoChromaFormat chroma) {
    const CuvidFns* v = cuvid_fn();
    if (!v || !v->cuvidGetDecoderCaps) return -1;
    CUVIDDECODECAPS caps{};
    caps.eCodecType = codec;
    caps.eChromaFormat = chroma;
    caps.nBitDepthMinus8 = 0;
    if (v->cuvidGetDecoderCaps(&caps) != CUDA_SUCCESS) return -1;
    return caps.bIsSupported ? 1 : 0;
}

std::unique_ptr<VideoBackend> make_nvdec_backend(const std::string& codec, Cuda* cuda,
                                                 HostPool& pool) {
    cudaVideoCodec type;
    if (codec == "hevc")
        type = cudaVideoCodec_HEVC;
    else if (codec == "h264")
        type = cudaVideoCodec_H264;
    else
        throw std::runtime_error("unknown video format '" + codec + "'");
    if (!cuda_fn() || !cuvid_fn())
        throw std::runtime_error("no NVIDIA video decoder (nvcuvid.dll)");
    return std::make_unique<NvBackend>(type, cuda, pool);
}

}  // namespace tw
