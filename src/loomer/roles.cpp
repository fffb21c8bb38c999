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
    // Control mode ends before anyone can see the new role, so that a PC seen to be the overlay
    // never still holds the cursor or swallows keys; and once more after, for a menu key that
    // switched it on in between: that one read the old role when it checked, so it let go of
    // nothing itself.
    if (new_role != 1) overlay.end_control_mode();
    role = new_role;
    if (new_role != 1) overlay.end_control_mode();
    ++generation;
    shut_video_locked();
    // A sender waiting between attempts sees the new generation at once.
    { std::lock_guard<std::mutex> lock(sleep_lock); }
    sleep_cv.notify_all();

    overlay.is_base = new_role == 1;
    remote_control = false;
    if (new_role != 2) later(end_remote_control);

    std::shared_ptr<Link> current = link.load();
    std::string other = current ? current->peer.name : "the other PC";
    if (new_role == 1) {
        later([text = ">>> THIS PC (" + name + ") is now the BASE screen. " + other +
                      " is overlaid on top."] { log(text); });
    } else if (new_role == 2) {
        later([text = ">>> THIS PC (" + name + ") is now the OVERLAY. It is drawn on top of " +
                      other + "."] { log(text); });
        if (current) start_sender_locked();
    }
}

void Loomer::Impl::request_base(std::uint64_t new_base) {
    LinkGuard lock(*this);
    std::shared_ptr<Link> current = link.load();
    if (!current) {
        later([] { log("Not connected to the other PC yet"); });
        return;
    }
    if (epoch < std::numeric_limits<std::int64_t>::max()) ++epoch;
    apply_base(new_base);
    post(current, {{"type", "set_base"}, {"base", new_base}, {"epoch", epoch}}, 0);
}

}  // namespace tw
