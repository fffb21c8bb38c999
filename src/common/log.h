#pragma once
// The user-facing log: an in-memory ring of recent lines, mirrored to standard output.

#include <cstdint>
#include <string>
#include <vector>

namespace tw {

inline constexpr std::size_t LOG_KEEP = 500;
// The longest text one line keeps, in bytes; the rest is cut off at a character boundary.
inline constexpr std::size_t LOG_LINE_MAX = 4096;
// Lines waiting for standard output; more are left out of it (never out of the log itself).
inline constexpr std::size_t LOG_MIRROR_QUEUE = 1000;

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

// How many lines standard output missed because it was not taking them fast enough.
std::uint64_t log_mirror_dropped();
// Waits up to `seconds` until every queued line has been written to standard output.
bool log_mirror_flush(double seconds);

}  // namespace tw
