#pragma once
// Media Foundation, loaded at run time from the system folder: a PC without it only loses the
// GPU video path.

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>

namespace tw {

struct MfPlat {
    bool loaded = false;
    HRESULT(WINAPI* MFStartup)(ULONG, DWORD) = nullptr;
    HRESULT(WINAPI* MFShutdown)() = nullptr;
    HRESULT(WINAPI* MFTEnumEx)
    (GUID, UINT32, const MFT_REGISTER_TYPE_INFO*, const MFT_REGISTER_TYPE_INFO*, IMFActivate***,
     UINT32*) = nullptr;
    HRESULT(WINAPI* MFCreateSample)(IMFSample**) = nullptr;
    HRESULT(WINAPI* MFCreateMediaType)(IMFMediaType**) = nullptr;
    HRESULT(WINAPI* MFCreateMemoryBuffer)(DWORD, IMFMediaBuffer**) = nullptr;
    HRESULT(WINAPI* MFCreateAlignedMemoryBuffer)(DWORD, DWORD, IMFMediaBuffer**) = nullptr;
};

// The entry table, made once per process; `loaded` only when every entry resolved.
const MfPlat& mfplat();

// The version MFStartup is asked for (Windows 7's).
inline constexpr ULONG MF_VERSION_WIN7 = 0x20070;

// Whether a synchronous decoder transform turns `subtype` into NV12 (Media Foundation started).
bool mf_decoder_exists(const GUID& subtype);

}  // namespace tw
