#pragma once
// Ports for tests that run side by side: every port a test uses comes from the system, so two
// tests never reach for the same number. Shared by the Linux tests and the Windows tests.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/net.h"

namespace tw::test {

#ifdef _WIN32
using SockLen = int;
inline constexpr int CLOSE_ON_EXEC = 0;
#else
using SockLen = socklen_t;
// Test processes start node processes, which must not inherit the ports held here.
inline constexpr int CLOSE_ON_EXEC = SOCK_CLOEXEC;
#endif

// The port a socket is bound to; 0 when it is not bound.
inline int local_port(Socket s) {
    sockaddr_in a{};
    SockLen len = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound on every interface to `port`, 0 for one
// the system picks. It asks for no address reuse, so it fails wherever any socket holds the
// port, as another program's socket would.
inline Socket bind_plain(int type, int port) {
    net_init();
    Socket s = static_cast<Socket>(::socket(AF_INET, type | CLOSE_ON_EXEC, 0));
    if (s == INVALID_SOCK) return s;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close_socket(s);
    return s;
}

// A TCP listener (listen_tcp) on a port the system picked; `port` gets its number.
inline Socket listen_on_free_port(int& port) {
    Socket s = listen_tcp(0);
    port = local_port(s);
    return s;
}

// A port where nothing listens and nothing can start to: the process holds it bound, without
// listening, until it ends, so every connection to it is refused.
inline int refused_port() {
    static const int port = [] {
        Socket held = bind_plain(SOCK_STREAM, 0);
        if (held == INVALID_SOCK) throw std::runtime_error("no port to hold for refused_port");
        return local_port(held);
    }();
    return port;
}

// The first of three consecutive ports that an engine can open now: TCP `port` (control), TCP
// `port` + 1 (video) and UDP `port` + 2 (discovery). The system picks the first; a run whose
// other two are taken is passed over. No run is handed out twice in a process, so a test can
// take runs for several engines (or for nodes that name each other) before it starts any.
inline int free_engine_ports() {
    static std::mutex lock;
    static std::set<int> given;
    std::lock_guard<std::mutex> guard(lock);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Socket control = bind_plain(SOCK_STREAM, 0), video = INVALID_SOCK, discovery = INVALID_SOCK;
        const int port = control == INVALID_SOCK ? 0 : local_port(control);
        bool fresh = port > 0 && port + 2 <= 65535 && !given.count(port) &&
                     !given.count(port + 1) && !given.count(port + 2);
        if (fresh) {
            video = bind_plain(SOCK_STREAM, port + 1);
            discovery = bind_plain(SOCK_DGRAM, port + 2);
        }
        bool free = fresh && video != INVALID_SOCK && discovery != INVALID_SOCK;
        close_socket(control);
        close_socket(video);
        close_socket(discovery);
        if (free) {
            given.insert({port, port + 1, port + 2});
            return port;
        }
    }
    throw std::runtime_error("found no three consecutive free ports");
}

}  // namespace tw::test
