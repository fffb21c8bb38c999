#include <limits>

#include "common/log.h"
#include "loomer/impl.h"
#include "overlay/injector.h"

namespace tw {

void Loomer::Impl::shut_video_locked() {
    if (video_sock) video_sock->shutdown();
    video_sock.reset();
}

void Loomer::Impl::apply_base(std::optional<std::uint64_t> new_base) {
    base = new_base;
    int new_role = !new_base ? 0 : (*new_base == id ? 1 : 2);
    if (new_role == role) return;
    role = new_role;
    std::uint64_t gen = ++generation;
    shut_video_locked();

    overlay.is_base = new_role == 1;
    remote_control = false;
    if (new_role != 1) overlay.keep_interactive = false;
    if (new_role != 2) end_remote_control();

    std::shared_ptr<Link> current = link.load();
    std::string other = current ? current->peer.name : "the other PC";
    if (new_role == 1) {
        log(">>> THIS PC (" + name + ") is now the BASE screen. " + other + " is overlaid on top.");
    } else if (new_role == 2) {
        log(">>> THIS PC (" + name + ") is now the OVERLAY. It is drawn on top of " + other + ".");
        if (current) {
            int port = video_port;
            {
                std::lock_guard<std::mutex> lock(current->hello_lock);
                port = port_value(field(current->peer.hello, "video")).value_or(video_port);
            }
            start_sender(gen, current->peer.ip, port);
        }
    }
}

void Loomer::Impl::request_base(std::uint64_t new_base) {
    std::lock_guard<std::mutex> lock(link_lock);
    std::shared_ptr<Link> current = link.load();
    if (!current) {
        log("Not connected to the other PC yet");
        return;
    }
    if (epoch < std::numeric_limits<std::int64_t>::max()) ++epoch;
    apply_base(new_base);
    post(current, {{"type", "set_base"}, {"base", new_base}, {"epoch", epoch}}, 0);
}

}  // namespace tw
