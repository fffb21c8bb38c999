#pragma once
// Fuzz inputs stay small files, yet some hostile lines are a megabyte long (a peer's name, a
// line just over the reader's cap). A run marker stands for such a stretch: the bytes 0xFE 0xFF,
// a count byte n and a fill byte c become 2^(n mod 21) copies of c, up to a mebibyte. Neither
// 0xFE nor 0xFF occurs in UTF-8, so the marker takes nothing away from the texts the parsers
// would accept; most markers stand for short runs, so that long ones don't slow every run.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tw::fuzz {

// An expanded input stops growing just past the longest line a reader takes (the rest of the
// input is dropped): one line over the cap shows the cap, more would only cost time.
inline constexpr std::size_t EXPANDED_MAX = (std::size_t{1} << 20) + 65536;

inline std::string expand_runs(const std::uint8_t* data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFE && i + 3 < size && data[i + 1] == 0xFF) {
            std::size_t n = std::size_t{1} << (data[i + 2] % 21);
            if (out.size() + n > EXPANDED_MAX) break;
            out.append(n, static_cast<char>(data[i + 3]));
            i += 3;
        } else {
            if (out.size() >= EXPANDED_MAX) break;
            out += static_cast<char>(data[i]);
        }
    }
    return out;
}

}  // namespace tw::fuzz
