#include <windows.h>

#include "sender/gpu_encoder.h"

namespace tw {

void gpu_test_encode(const std::string&, bool) {
    HMODULE lib = LoadLibraryW(L"nvEncodeAPI64.dll");
    if (!lib) throw NvencError("the NVIDIA encoder library (nvEncodeAPI64.dll) isn't installed");
    FreeLibrary(lib);
    // The encoder sessions are not built into this version: CPU squares carry the picture.
    throw NvencError("GPU video encoding isn't available in this version of Twinloom");
}

}  // namespace tw
