#include "loomer/impl.h"

namespace tw {

// Shutting a socket down returns a blocked accept (EINVAL) or receive (0) at once, and the
// handle stays valid until the thread that used it has ended.
void OwnedSock::wake() {
    shutdown();
}

}  // namespace tw
