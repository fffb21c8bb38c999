#include "common/console.h"

#include <windows.h>

namespace tw {

void write_console_line(const std::string& line) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

TimeOfDay local_time_of_day() {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    return {st.wHour, st.wMinute, st.wSecond};
}

}  // namespace tw
