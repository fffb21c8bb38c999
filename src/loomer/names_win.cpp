#include <windows.h>

#include "common/text.h"
#include "loomer/impl.h"

namespace tw {

std::string computer_name() {
    wchar_t buf[256] = {};
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &size) || size == 0) return {};
    return narrow(std::wstring(buf, size));
}

}  // namespace tw
