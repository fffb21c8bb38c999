#pragma once
// The user-facing log: an in-memory ring of recent lines, mirrored to standard output.

#include <cstdint>
#include <string>
#include <vector>

namespace tw {

inline constexpr std::size_t LOG_KEEP = 500;

struct LogSnapshot {
    std::vector<std::string> lines;  // oldest first
    std::uint64_t total = 0;         // every line ever logged, including those dropped
};

// Appends one time-stamped line ("HH:MM:SS  text"). Any thread.
void log(const std::string& text);

// The buffered lines and the total, taken together.
LogSnapshot log_snapshot();

// The lines of `snap` that a reader who last saw `seen_total` has not seen yet.
std::vector<std::string> log_lines_since(const LogSnapshot& snap, std::uint64_t seen_total);

}  // namespace tw
