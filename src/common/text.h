#pragma once
// printf-style formatting and UTF-8 / UTF-16 conversion.

#include <cstddef>
#include <string>

namespace tw {

// printf-style formatting into a string of exactly the needed length; empty when encoding fails.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// UTF-8 to UTF-16 and back. Invalid input is replaced (U+FFFD), never rejected. On Windows a
// wstring holds UTF-16 natively; elsewhere each wchar_t holds one UTF-16 code unit.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

// The first `max_chars` characters of a UTF-8 text, never cutting one in half.
std::string cut_chars(const std::string& utf8, std::size_t max_chars);
// The longest start of a UTF-8 text that fits in `max_bytes`, never cutting a character in half.
std::string cut_bytes(const std::string& utf8, std::size_t max_bytes);

}  // namespace tw
