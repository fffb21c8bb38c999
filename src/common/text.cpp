#include "common/text.h"

#include <cstdarg>
#include <cstdio>

namespace tw {

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n));
        std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    }
    va_end(again);
    return out;
}

namespace {
bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
}  // namespace

std::string cut_chars(const std::string& utf8, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (continuation(utf8[i])) continue;
        if (chars++ == max_chars) return utf8.substr(0, i);
    }
    return utf8;
}

std::string cut_bytes(const std::string& utf8, std::size_t max_bytes) {
    if (utf8.size() <= max_bytes) return utf8;
    std::size_t end = max_bytes;
    while (end > 0 && continuation(utf8[end]))
        --end;
    return utf8.substr(0, end);
}

}  // namespace tw
