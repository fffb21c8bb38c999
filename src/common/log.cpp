#include "common/log.h"

#include <deque>
#include <mutex>

#include "common/console.h"
#include "common/text.h"

namespace tw {

namespace {
std::mutex g_log_mutex;
std::deque<std::string> g_log_lines;
std::uint64_t g_log_total = 0;
}  // namespace

void log(const std::string& text) {
    TimeOfDay t = local_time_of_day();
    std::string line = format("%02d:%02d:%02d  ", t.hour, t.minute, t.second) + text;
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log_lines.push_back(line);
        if (g_log_lines.size() > LOG_KEEP) g_log_lines.pop_front();
        ++g_log_total;
    }
    write_console_line(line);
}

LogSnapshot log_snapshot() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return LogSnapshot{{g_log_lines.begin(), g_log_lines.end()}, g_log_total};
}

std::vector<std::string> log_lines_since(const LogSnapshot& snap, std::uint64_t seen_total) {
    std::uint64_t fresh = snap.total > seen_total ? snap.total - seen_total : 0;
    std::size_t take =
        fresh < snap.lines.size() ? static_cast<std::size_t>(fresh) : snap.lines.size();
    return {snap.lines.end() - static_cast<std::ptrdiff_t>(take), snap.lines.end()};
}

}  // namespace tw
