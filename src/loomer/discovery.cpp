#include <algorithm>
#include <map>

#include "common/clock.h"
#include "loomer/impl.h"

namespace tw {

bool Loomer::Impl::is_named_peer(const std::string& ip) const {
    if (peer_host.empty()) return true;
    std::string addr = named_peer_address();
    return !addr.empty() && ip == addr;
}

std::string Loomer::Impl::named_peer_address() const {
    std::lock_guard<std::mutex> lock(peer_addr_lock);
    return peer_addr;
}

void Loomer::Impl::peer_lookup() {
    // A name lookup may block for seconds, so it runs here, never on a loop that handles the
    // network; the loops use the last answer.
    for (;;) {
        std::string addr = resolve_ipv4(peer_host);
        if (!addr.empty()) {
            std::lock_guard<std::mutex> lock(peer_addr_lock);
            peer_addr = addr;
        }
        if (!sleep_for(addr.empty() ? PEER_LOOKUP_RETRY : PEER_LOOKUP_EVERY)) return;
    }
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
    if (std::string addr = named_peer_address(); !addr.empty()) out.insert(addr);
    return out;
}

void Loomer::Impl::discovery_announce(std::shared_ptr<OwnedSock> sock) {
    while (running) {
        if (!link.load()) {
            std::string payload = hello_packet();
            for (const std::string& target : broadcast_targets())
                send_udp(sock->get(), target, discovery_port, payload.data(), payload.size());
            std::string addr = named_peer_address();
            if (peer_port != 0 && !addr.empty()) dial(addr, peer_port);
        }
        sleep_for(1.0);
    }
}

void Loomer::Impl::discovery_listen(std::shared_ptr<OwnedSock> sock) {
    // When each id was first heard since the last link, and when it was last heard.
    struct Heard {
        double first = 0, last = 0;
    };
    std::map<std::uint64_t, Heard> first_heard;
    Socket s = sock->get();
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
    // One dial at a time, counted with the accepted connections that wait for their hello, and
    // never the same address twice in quick succession: datagrams (whose source address anyone
    // can forge) can't make this engine open connections in numbers, or at one host over and over.
    {
        LinkGuard lock(*this);
        if (dialing || link.load() || !running) return;
        double t = monotonic();
        for (auto it = dialed_at.begin(); it != dialed_at.end();)
            it = t - it->second >= DIAL_AGAIN_AFTER ? dialed_at.erase(it) : std::next(it);
        if (dialed_at.count(address)) return;
        if (pending_hellos.load() >= MAX_PENDING_HELLOS) return;
        dialed_at[address] = t;
        dialing = true;
        pending_hellos.fetch_add(1);
    }
    std::shared_ptr<Impl> self = shared_from_this();
    bool started = spawn([self, address, port] {
        Socket s = connect_to(address, port, 3000);
        if (s == INVALID_SOCK || !self->running) {
            close_socket(s);
            self->dial_done();
            return;
        }
        auto l = std::make_shared<Link>(s, address);
        {
            std::lock_guard<std::mutex> lock(self->links_lock);
            if (!self->running) {
                l->close();
                self->dial_done();
                return;
            }
            self->links.insert(l);
        }
        self->control_session(l, true);
    });
    if (!started) dial_done();
}

void Loomer::Impl::dial_done() {
    pending_hellos.fetch_sub(1);
    LinkGuard lock(*this);
    dialing = false;
}

}  // namespace tw
