#include <stdexcept>

#include "receiver/video_receive.h"

namespace tw {

// A headless PC has neither decoder library; it never offers GPU video, so only a sender that
// ignores the offer gets here, and hears why.
BackendMakers video_backends(const std::string&, Cuda*, HostPool&) {
    return {
        []() -> std::unique_ptr<VideoBackend> {
            throw std::runtime_error("no NVIDIA video decoder (nvcuvid.dll)");
        },
        []() -> std::unique_ptr<VideoBackend> {
            throw std::runtime_error("no Media Foundation on this Windows");
        },
    };
}

}  // namespace tw
