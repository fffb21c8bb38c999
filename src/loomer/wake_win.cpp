#include "loomer/impl.h"

namespace tw {

// Winsock does not end an accept on a listening socket that is shut down; closing it does.
void OwnedSock::wake() {
    close();
}

}  // namespace tw
