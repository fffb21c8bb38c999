#pragma once
// The NVIDIA NVDEC back end of the video decoder: a video parser and decoder on the overlay's
// graphics card, whose pictures stay on the card, or on CUDA device 0, whose pictures are copied
// to host memory as NV12. Also the CUDA context helpers the decoder probes share with it.

#include <memory>
#include <string>

#include "nvlibs/nvlibs.h"
#include "receiver/frame.h"
#include "receiver/video_decoder.h"

namespace tw {

// A CUDA context and its device; a retained primary context is released with the last owner.
struct CuCtx {
    CUcontext context = nullptr;
    CUdevice device = 0;
    bool retained = false;

    CuCtx() = default;
    CuCtx(const CuCtx&) = delete;
    CuCtx& operator=(const CuCtx&) = delete;
    ~CuCtx();
};

// The retained primary context of CUDA device 0 (spin scheduling); throws std::runtime_error.
std::shared_ptr<CuCtx> device0_context();

// Whether NVDEC decodes `codec` in `chroma` at 8 bits: 1 yes, 0 no, -1 when it can't tell (no
// capability query, or the query fails). A CUDA context must be current.
int nvdec_decodes(cudaVideoCodec codec, cudaVideoChromaFormat chroma);

// The NVDEC back end for a "hevc" or "h264" stream: with `cuda` its pictures stay on that card,
// without it they go to `pool`. Throws std::runtime_error when the codec is unknown or the decoder
// library is missing.
std::unique_ptr<VideoBackend> make_nvdec_backend(const std::string& codec, Cuda* cuda,
                                                 HostPool& pool);

}  // namespace tw
