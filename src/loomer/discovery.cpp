#include <algorithm>
#include <map>

#include "common/clock.h"
#include "loomer/impl.h"

namespace tw {

bool Loomer::Impl::is_named_peer(const std::string& ip) const {
    if (peer_host.empty() || ip == peer_host) return true;
    return !is_dotted_ipv4(peer_host) && ip == resolve_ipv4(peer_host);
}

std::string Loomer::Impl::hello_packet() const {
    return dump_compact(json{{"app", APP_NAME}, {"ctl", control_port}, {"id", id}, {"name", name}});
}

std::set<std::string> Loomer::Impl::broadcast_targets() const {
    std::set<std::string> out{"255.255.255.255"};
    std::vector<std::string> nets = broadcast_ips();
    out.insert(nets.begin(), nets.end());
    if (nets.empty()) {
        for (const std::string& ip : local_ips()) {
            std::size_t dot = ip.rfind('.');
            if (dot != std::string::npos) out.insert(ip.substr(0, dot + 1) + "255");
        }
    }
    if (!peer_host.empty()) out.insert(peer_host);
    return out;
}

void Loomer::Impl::discovery_announce() {
    while (running) {
        if (!link.load()) {
            std::string payload = hello_packet();
            for (const std::string& target : broadcast_targets()) {
                std::string ip = resolve_ipv4(target);
                if (ip.empty()) continue;
                send_udp(announce_sock->get(), ip, discovery_port, payload.data(), payload.size());
            }
            if (peer_port != 0) dial(peer_host, peer_port);
        }
        sleep_for(1.0);
    }
}

void Loomer::Impl::discovery_listen() {
    // When each id was first heard since the last link, and when it was last heard.
    struct Heard {
        double first = 0, last = 0;
    };
    std::map<std::uint64_t, Heard> first_heard;
    Socket s = discovery_sock->get();
    set_timeouts(s, 250);  // so that a stop is seen even if the socket is not woken
    char buf[2048];
    while (running) {
        std::string from;
        int n = recv_udp(s, buf, sizeof buf, &from);
        if (!running) return;
        if (n < 0) {
            int e = net_error();
            if (e == NET_EWOULDBLOCK || e == NET_ETIMEDOUT || e == NET_EAGAIN ||
                e == NET_EMSGSIZE || e == NET_ECONNRESET)
                continue;
            if (e == NET_EINTR || e == NET_EINVAL || e == NET_ENOTSOCK || e == NET_EBADF) return;
            sleep_for(0.05);
            continue;
        }
        json msg = parse_json(std::string_view(buf, static_cast<std::size_t>(n)));
        if (msg.is_discarded()) continue;
        if (link.load()) {
            first_heard.clear();
            continue;
        }
        const json& other_id = field(msg, "id");
        if (field(msg, "app") != APP_NAME) continue;
        if (!other_id.is_number_unsigned() &&
            !(other_id.is_number_integer() && other_id.get<std::int64_t>() >= 0))
            continue;
        std::uint64_t other = other_id.get<std::uint64_t>();
        if (other == id) continue;
        // A named peer is the only PC this engine links with.
        if (!is_named_peer(from)) continue;

        double t = monotonic();
        for (auto it = first_heard.begin(); it != first_heard.end();)
            it = t - it->second.last > FIRST_HEARD_FORGET ? first_heard.erase(it) : std::next(it);
        auto it = first_heard.find(other);
        if (it == first_heard.end()) {
            if (first_heard.size() >= MAX_FIRST_HEARD) {
                auto stalest = std::min_element(
                    first_heard.begin(), first_heard.end(),
                    [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
                first_heard.erase(stalest);
            }
            it = first_heard.emplace(other, Heard{t, t}).first;
        }
        it->second.last = t;

        if (id >= other && t - it->second.first <= 3.0) {
            std::string payload = hello_packet();
            send_udp(s, from, discovery_port, payload.data(), payload.size());
            continue;
        }
        dial(from, port_value(field(msg, "ctl")).value_or(control_port));
    }
}

void Loomer::Impl::dial(const std::string& address, int port) {
    {
        std::lock_guard<std::mutex> lock(link_lock);
        if (dialing || link.load()) return;
        dialing = true;
    }
    std::shared_ptr<Impl> self = shared_from_this();
    spawn([self, address, port] {
        Socket s = connect_to(address, port, 3000);
        {
            std::lock_guard<std::mutex> lock(self->link_lock);
            self->dialing = false;
        }
        if (s == INVALID_SOCK) return;
        if (!self->running) {
            close_socket(s);
            return;
        }
        auto l = std::make_shared<Link>(s, address);
        {
            std::lock_guard<std::mutex> lock(self->links_lock);
            if (!self->running) {
                l->close();
                return;
            }
            self->links.insert(l);
        }
        self->control_session(l, true);
    });
}

}  // namespace tw
