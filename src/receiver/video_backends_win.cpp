#include <stdexcept>

#include "receiver/mf_backend_win.h"
#include "receiver/video_receive.h"

namespace tw {

BackendMakers video_backends(const std::string& codec, HostPool& pool) {
    return {
        [codec]() -> std::unique_ptr<VideoBackend> {
            if (codec != "hevc" && codec != "h264")
                throw std::runtime_error("unknown video format '" + codec + "'");
            // This version decodes through Media Foundation only.
            throw std::runtime_error("no NVIDIA video decoder (nvcuvid.dll)");
        },
        [codec, &pool] { return make_mf_backend(codec, pool); },
    };
}

}  // namespace tw
