#pragma once
// The NVIDIA hardware video encoder, as far as the stream's codec check needs it.

#include <stdexcept>
#include <string>

namespace tw {

class NvencError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Encodes one blank 256 x 256 picture with `codec` ("hevc" or "h264"); throws NvencError with
// the reason when this PC cannot.
void gpu_test_encode(const std::string& codec, bool full_colour);

}  // namespace tw
