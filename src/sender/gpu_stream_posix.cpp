#include "common/log.h"
#include "sender/gpu_encoder.h"
#include "sender/stream_state.h"

namespace tw {

// A headless PC has no NVIDIA encoder, so its codec check never chooses GPU video; these only
// refuse if asked.
std::unique_ptr<VideoEncoder> make_video_encoder(const Stream&, int) {
    throw NvencError("the NVIDIA encoder library (nvEncodeAPI64.dll) isn't installed");
}

void gpu_capture_thread(Stream& s) {
    log("Capture stopped: GPU video isn't available on this PC");
    s.stop();
}

}  // namespace tw
