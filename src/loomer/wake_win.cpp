#include "loomer/impl.h"

namespace tw {

// Winsock does not end an accept on a listening socket that is shut down, and closing a handle
// under a thread that still uses it is not safe: the engine's accept and receive loops wait in
// short slices instead and see the stop themselves. Shutting down still wakes a stream's reader.
void OwnedSock::wake() {
    shutdown();
}

}  // namespace tw
