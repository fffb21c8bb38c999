#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>

#include <mutex>

#include "common/com_ptr.h"
#include "receiver/receive.h"

namespace tw {

namespace {

// Media Foundation is loaded at run time: a PC without it only loses the GPU video path.
struct MfPlat {
    HMODULE lib = nullptr;
    HRESULT(WINAPI* startup)(ULONG, DWORD) = nullptr;
    HRESULT(WINAPI* shutdown)() = nullptr;
    HRESULT(WINAPI* enum_ex)
    (GUID, UINT32, const MFT_REGISTER_TYPE_INFO*, const MFT_REGISTER_TYPE_INFO*, IMFActivate***,
     UINT32*) = nullptr;
    bool loaded() const { return startup && shutdown && enum_ex; }
};

// GetProcAddress hands out a generic function pointer; go through void* to the real type.
template <class F>
void resolve(HMODULE lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

const MfPlat& mfplat() {
    static const MfPlat m = [] {
        MfPlat p;
        p.lib = LoadLibraryW(L"mfplat.dll");
        if (!p.lib) return p;
        resolve(p.lib, "MFStartup", p.startup);
        resolve(p.lib, "MFShutdown", p.shutdown);
        resolve(p.lib, "MFTEnumEx", p.enum_ex);
        return p;
    }();
    return m;
}

constexpr ULONG MF_VERSION_WIN7 = 0x20070;

bool mf_decoder_exists(const GUID& subtype) {
    const MfPlat& mf = mfplat();
    MFT_REGISTER_TYPE_INFO in{MFMediaType_Video, subtype};
    MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, MFVideoFormat_NV12};
    IMFActivate** list = nullptr;
    UINT32 count = 0;
    HRESULT hr = mf.enum_ex(MFT_CATEGORY_VIDEO_DECODER, 0x51, &in, &out, &list, &count);
    if (FAILED(hr)) return false;
    for (UINT32 i = 0; i < count; ++i)
        if (list[i]) list[i]->Release();
    CoTaskMemFree(list);
    return count > 0;
}

// Runs `probe` with Media Foundation started; false when it cannot start.
template <class Probe>
bool with_mf(Probe probe) {
    ComApartment apartment;
    const MfPlat& mf = mfplat();
    if (!mf.loaded() || FAILED(mf.startup(MF_VERSION_WIN7, MFSTARTUP_LITE))) return false;
    bool result = probe();
    mf.shutdown();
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
