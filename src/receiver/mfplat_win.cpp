#include "receiver/mfplat_win.h"

#include "common/com_ptr.h"

namespace tw {

namespace {

// GetProcAddress hands out a generic function pointer; go through void* to the real type.
template <class F>
bool resolve(HMODULE lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
    return fn != nullptr;
}

// Synchronous, in-process transforms, the system's preferred first.
constexpr UINT32 ENUM_FLAGS =
    MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_SORTANDFILTER;

}  // namespace

const MfPlat& mfplat() {
    static const MfPlat table = [] {
        MfPlat m;
        // Only the system's own copy: a DLL of that name planted beside the program never runs.
        HMODULE lib = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!lib) return m;
        m.loaded = resolve(lib, "MFStartup", m.MFStartup) &&
                   resolve(lib, "MFShutdown", m.MFShutdown) &&
                   resolve(lib, "MFTEnumEx", m.MFTEnumEx) &&
                   resolve(lib, "MFCreateSample", m.MFCreateSample) &&
                   resolve(lib, "MFCreateMediaType", m.MFCreateMediaType) &&
                   resolve(lib, "MFCreateMemoryBuffer", m.MFCreateMemoryBuffer) &&
                   resolve(lib, "MFCreateAlignedMemoryBuffer", m.MFCreateAlignedMemoryBuffer);
        return m;
    }();
    return table;
}

bool mf_decoder_exists(const GUID& subtype) {
    const MfPlat& mf = mfplat();
    if (!mf.loaded) return false;
    MFT_REGISTER_TYPE_INFO in{MFMediaType_Video, subtype};
    MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, MFVideoFormat_NV12};
    IMFActivate** list = nullptr;
    UINT32 count = 0;
    if (FAILED(mf.MFTEnumEx(MFT_CATEGORY_VIDEO_DECODER, ENUM_FLAGS, &in, &out, &list, &count)))
        return false;
    for (UINT32 i = 0; i < count; ++i)
        if (list[i]) list[i]->Release();
    CoTaskMemFree(list);
    return count > 0;
}

}  // namespace tw
