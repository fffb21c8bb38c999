#include "receiver/mf_backend_win.h"
#include "receiver/nvdec_win.h"
#include "receiver/video_receive.h"

namespace tw {

BackendMakers video_backends(const std::string& codec, Cuda* cuda, HostPool& pool) {
    return {
        [codec, cuda, &pool] { return make_nvdec_backend(codec, cuda, pool); },
        [codec, &pool] { return make_mf_backend(codec, pool); },
    };
}

}  // namespace tw
