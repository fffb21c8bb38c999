#pragma once
// What the NVIDIA driver doubles saw, read by the tests through each double's `double_stats`
// export. Which double misbehaves, and how, is chosen per process by TW_NV_DOUBLE:
//   old_driver   the encoder library reports API 12.0
//   failing_open nvEncOpenEncodeSessionEx fails
//   busy         nvEncEncodePicture answers BUSY a few times before each picture
//   always_busy  nvEncEncodePicture answers BUSY for ever
// The CUDA library lacking an entry point is a file of its own (nvcuda_lacking.dll).

#include <cstdint>

struct NvDoubleStats {
    // CUDA
    int contexts_pushed = 0;
    int contexts_popped = 0;
    int resources_registered = 0;
    int resources_unregistered = 0;
    unsigned last_mapped = 0;  // count passed to the last cuGraphicsMapResources
    int maps = 0, unmaps = 0;
    int copies = 0;  // cuMemcpy2D calls
    int synchronised = 0;
    // Encoder
    int sessions_opened = 0;
    int sessions_destroyed = 0;
    int encoders_initialised = 0;
    int resources_in_use = 0;  // registered and not yet unregistered
    int busy_answers = 0;
    int pictures = 0;
    int idr_pictures = 0;
    int reconfigured = 0;
    unsigned last_qp = 0;
    unsigned split_mode = 0;
    unsigned mapped_format = 0;
};

using DoubleStatsFn = NvDoubleStats*();
