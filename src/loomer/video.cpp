#include "loomer/impl.h"

namespace tw {

// Until the picture streams, the video port only checks who connects and closes the connection.
void Loomer::Impl::video_server() {
    while (running) {
        std::string ip;
        Socket s = accept_tcp(video_listener->get(), &ip);
        if (s == INVALID_SOCK) {
            if (!running) return;
            sleep_for(0.05);
            continue;
        }
        close_socket(s);
    }
}

void Loomer::Impl::start_sender(std::uint64_t, const std::string&, int) {}

}  // namespace tw
