#include "sender/gpu_encoder.h"

namespace tw {

// There is no NVIDIA encoder library on a headless PC.
void gpu_test_encode(const std::string&, bool) {
    throw NvencError("the NVIDIA encoder library (nvEncodeAPI64.dll) isn't installed");
}

}  // namespace tw
