#include "common/log.h"
#include "loomer/impl.h"
#include "receiver/receive.h"
#include "sender/stream.h"

namespace tw {

void Loomer::Impl::video_server() {
    while (running) {
        std::string ip;
        Socket s = accept_tcp(video_listener->get(), &ip);
        if (s == INVALID_SOCK) {
            if (!running) return;
            sleep_for(0.05);
            continue;
        }
        auto sock = std::make_shared<OwnedSock>(s);
        if (!running) {
            sock->close();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(link_lock);
            std::shared_ptr<Link> current = link.load();
            // Only the linked second PC may stream here, from one of the addresses it named.
            if (role != 1 || !current || !current->peer.ips.count(ip)) {
                sock->close();
                continue;
            }
            shut_video_locked();
            video_sock = sock;
        }
        std::shared_ptr<Impl> self = shared_from_this();
        spawn([self, sock] { self->receiver(sock); });
    }
}

void Loomer::Impl::receiver(const std::shared_ptr<OwnedSock>& sock) {
    int refresh;
    {
        std::lock_guard<std::mutex> lock(display_lock);
        refresh = display.current.hz;
    }
    json offer = {{"threshold", args.threshold},
                  {"quality", args.quality},
                  {"max_width", args.max_width},
                  {"max_fps", args.max_fps},
                  {"refresh", refresh}};
    std::weak_ptr<Impl> weak = shared_from_this();
    ClockOffset offset = [weak]() -> std::optional<double> {
        if (auto engine = weak.lock()) return engine->clock_offset();
        return std::nullopt;
    };
    try {
        receive_screen(sock->get(), overlay, offer, offset);
        log("Other PC's screen stream stopped (connection closed)");
    } catch (const std::exception& e) {
        log(std::string("Other PC's screen stream stopped: ") + e.what());
        sleep_for(2);
    } catch (...) {
        log("Other PC's screen stream stopped");
    }
    sock->close();
}

void Loomer::Impl::start_sender(std::uint64_t gen, const std::string& address, int port) {
    std::shared_ptr<Impl> self = shared_from_this();
    spawn([self, gen, address, port] { self->sender(gen, address, port); });
}

void Loomer::Impl::sender(std::uint64_t gen, const std::string& address, int port) {
    auto keep_going = [this, gen] { return running && generation == gen; };
    while (keep_going()) {
        Socket s = connect_to(address, port, 3000);
        if (s == INVALID_SOCK) {
            sleep_for(0.5);
            continue;
        }
        set_timeouts(s, 0);
        auto sock = std::make_shared<OwnedSock>(s);
        {
            std::lock_guard<std::mutex> lock(link_lock);
            if (!keep_going()) {
                sock->close();
                return;
            }
            video_sock = sock;
        }
        int this_hz;
        {
            std::lock_guard<std::mutex> lock(display_lock);
            this_hz = display.current.hz;
        }
        try {
            stream_screen(sock->get(), keep_going, this_hz, args.cpu, args.codec, args.full_colour);
        } catch (const std::exception& e) {
            log(std::string("Streaming stopped: ") + e.what());
            sleep_for(2);
        } catch (...) {
        }
        sock->close();
        sleep_for(0.2);
    }
}

}  // namespace tw
