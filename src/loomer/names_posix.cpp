#include "common/net.h"
#include "loomer/impl.h"

namespace tw {

std::string computer_name() {
    return host_name();
}

}  // namespace tw
