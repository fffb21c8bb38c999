#pragma once
// Two connected TCP sockets on loopback: `second` dialled `main` at a port the system picked.

#include "common/free_ports.h"
#include "common/net.h"

namespace tw::test {

struct LoopbackPair {
    Socket listener = INVALID_SOCK, second = INVALID_SOCK, main = INVALID_SOCK;
    int port = 0;

    LoopbackPair() {
        listener = listen_on_free_port(port);
        second = connect_to("127.0.0.1", port, 2000);
        if (second != INVALID_SOCK) main = accept_tcp(listener, nullptr);
    }
    ~LoopbackPair() {
        close_socket(main);
        close_socket(second);
        close_socket(listener);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
    bool ok() const { return second != INVALID_SOCK && main != INVALID_SOCK; }
};

}  // namespace tw::test
