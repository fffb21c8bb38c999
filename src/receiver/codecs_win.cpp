/*
 * Finds out which video decoding this PC offers. Both the yes-or-no check and the codec list try
 * the NVIDIA decoder first and turn to Media Foundation for what it does not cover. The first
 * keeps its answer for the life of the process, while the list is kept only once the card has
 * given definite answers. The full-colour check asks the overlay's own CUDA context and has no
 * fallback.
 */
#include <mutex>

#include "common/com_ptr.h"
#include "nvlibs/nvlibs.h"
#include "overlay/overlay.h"
#include "receiver/mfplat_win.h"
#include "receiver/nvdec_win.h"
#include "receiver/receive.h"

namespace tw {

namespace {

// Runs `probe` with Media Foundation started; false when it cannot start.
template <class Probe>
bool with_mf(Probe probe) {
    // Declared first so that it is destroyed last, after MFShutdown.
    ComApartment apartment;
    const MfPlat& mf = mfplat();
    if (!mf.loaded || FAILED(mf.MFStartup(MF_VERSION_WIN7, MFSTARTUP_LITE))) return false;
    bool result = probe();
    mf.MFShutdown();
    return result;
}

// An NVIDIA card that CUDA and the video decoder library can reach.
bool nvidia_decoder_present() {
    const CudaFns* cu = cuda_fn();
    int count = 0;
    return cu && cuvid_fn() && cu->cuDeviceGetCount(&count) == CUDA_SUCCESS && count > 0;
}

}  // namespace

bool gpu_decoder_available() {
    // Initialised once, even with concurrent callers. An exception is turned into false here; if
    // it escaped, the static would stay uninitialised and the next call would probe again.
    static const bool available = [] {
        try {
            if (nvidia_decoder_present()) return true;
            return with_mf([] {
                return mf_decoder_exists(MFVideoFormat_HEVC) ||
                       mf_decoder_exists(MFVideoFormat_H264);
            });
        } catch (...) {
            return false;
        }
    }();
    return available;
}

json decodable_codecs() {
    static std::mutex lock;
    static json cached;
    static bool valid = false;
    std::lock_guard<std::mutex> guard(lock);
    if (valid) return cached;
    // Cleared whenever the card's answer is uncertain, so that a passing failure is not
    // remembered.
    bool hevc = false, h264 = false, cacheable = true;

    if (nvidia_decoder_present()) {
        try {
            std::shared_ptr<CuCtx> context = device0_context();
            CtxPush push(context->context);
            if (!push.ok()) {
                h264 = true;
                cacheable = false;
            } else {
                // The answer has three values: 1 is yes, -1 is unknown, anything else is no.
                // Unknown counts as no for HEVC but as yes for H.264, so -1 for both leaves only
                // H.264 from the card and nothing cached.
                const int hevc_answer =
                    nvdec_decodes(cudaVideoCodec_HEVC, cudaVideoChromaFormat_420);
                hevc = hevc_answer == 1;
                const int h264_answer =
                    nvdec_decodes(cudaVideoCodec_H264, cudaVideoChromaFormat_420);
                // A decoder that can't say what it takes is taken to decode H.264, but not for
                // good: the next offer asks again.
                h264 = h264_answer != 0;
                cacheable = hevc_answer != -1 && h264_answer != -1;
            }
        } catch (...) {
            h264 = true;
            cacheable = false;
        }
    }
    // Media Foundation can only add a codec here, never withdraw one the card has claimed.
    if (!hevc || !h264) {
        with_mf([&] {
            if (!hevc) hevc = mf_decoder_exists(MFVideoFormat_HEVC);
            if (!h264) h264 = mf_decoder_exists(MFVideoFormat_H264);
            return true;
        });
    }
    json result = json::array();
    if (hevc) result.push_back("hevc");
    if (h264) result.push_back("h264");
    if (cacheable) {
        cached = result;
        valid = true;
    }
    return result;
}

// An unknown answer (-1) counts as no, as does a missing or unusable context.
bool card_decodes_full_colour(Overlay& overlay) {
    Cuda* cuda = overlay.gpu_frames_cuda();
    if (!cuda || !cuda->context()) return false;
    CtxPush push(cuda->context());
    return push.ok() && nvdec_decodes(cudaVideoCodec_HEVC, cudaVideoChromaFormat_444) == 1;
}

}  // namespace tw
