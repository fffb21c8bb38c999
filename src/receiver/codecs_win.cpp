#include <mutex>

#include "common/com_ptr.h"
#include "receiver/mfplat_win.h"
#include "receiver/receive.h"

namespace tw {

namespace {

// Runs `probe` with Media Foundation started; false when it cannot start.
template <class Probe>
bool with_mf(Probe probe) {
    ComApartment apartment;
    const MfPlat& mf = mfplat();
    if (!mf.loaded || FAILED(mf.MFStartup(MF_VERSION_WIN7, MFSTARTUP_LITE))) return false;
    bool result = probe();
    mf.MFShutdown();
    return result;
}

}  // namespace

// The NVIDIA decoder libraries are not used by this version, so Media Foundation decides.
bool gpu_decoder_available() {
    static const bool available = [] {
        try {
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
    bool hevc = false, h264 = false;
    with_mf([&] {
        hevc = mf_decoder_exists(MFVideoFormat_HEVC);
        h264 = mf_decoder_exists(MFVideoFormat_H264);
        return true;
    });
    cached = json::array();
    if (hevc) cached.push_back("hevc");
    if (h264) cached.push_back("h264");
    valid = true;
    return cached;
}

}  // namespace tw
