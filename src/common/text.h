#pragma once
// printf-style formatting and UTF-8 / UTF-16 conversion.

#include <string>

namespace tw {

// printf-style formatting into a string of exactly the needed length; empty when encoding fails.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// UTF-8 to UTF-16 and back. Invalid input is replaced (U+FFFD), never rejected. On Windows a
// wstring holds UTF-16 natively; elsewhere each wchar_t holds one UTF-16 code unit.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

}  // namespace tw
