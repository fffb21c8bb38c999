#pragma once
// Ports for tests that run side by side: no two tests, in one process or in several, reach for the
// same number. Shared by the Linux tests and the Windows tests.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <mutex>
#include <random>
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

// Engines under test take their ports from a range below the one the system hands out for
// port 0 and outgoing connections (32768 and up on Linux, 49152 and up on Windows), so no
// listener or dial of any test lands on a port just handed to an engine. The range holds runs of
// three; run k is claimed by holding CLAIM_BASE + k bound for the rest of the process, which
// keeps other test processes (Linux or Windows, side by side in one namespace) off it.
inline constexpr int RUN_BASE = 12000;
inline constexpr int RUN_COUNT = 5000;
inline constexpr int CLAIM_BASE = RUN_BASE + 3 * RUN_COUNT;  // 27000 .. 31999

// The first of three consecutive ports that an engine can open now: TCP `port` (control), TCP
// `port` + 1 (video) and UDP `port` + 2 (discovery). The run is this process's alone until it
// ends, so a test can take runs for several engines (or for nodes that name each other) before it
// starts any; a run that some other socket still holds is passed over.
inline int free_engine_ports() {
    static std::mutex lock;
    static int next = -1;
    std::lock_guard<std::mutex> guard(lock);
    if (next < 0) {
        // Processes started together begin at different runs, so they seldom try the same one.
        std::random_device seed;
        next = static_cast<int>(seed() % RUN_COUNT);
    }
    for (int attempt = 0; attempt < RUN_COUNT; ++attempt) {
        const int run = next;
        next = (next + 1) % RUN_COUNT;
        Socket claim = bind_plain(SOCK_STREAM, CLAIM_BASE + run);
        if (claim == INVALID_SOCK) continue;  // another process's run
        const int port = RUN_BASE + 3 * run;
        Socket control = bind_plain(SOCK_STREAM, port);
        Socket video = bind_plain(SOCK_STREAM, port + 1);
        Socket discovery = bind_plain(SOCK_DGRAM, port + 2);
        bool free = control != INVALID_SOCK && video != INVALID_SOCK && discovery != INVALID_SOCK;
        close_socket(control);
        close_socket(video);
        close_socket(discovery);
        // The claim stays bound either way: a run left half-open by an earlier process is not
        // tried again by this one.
        if (free) return port;
    }
    throw std::runtime_error("found no three consecutive free ports");
}

}  // namespace tw::test
