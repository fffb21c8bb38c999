#include "common/log.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/console.h"
#include "common/text.h"

namespace tw {

namespace {
std::mutex g_log_mutex;
std::deque<std::string> g_log_lines;
std::uint64_t g_log_total = 0;

// Standard output is written by a thread of its own, so that a reader who stops reading (a full
// pipe) never blocks a caller of log(), which may hold an engine lock. Lines that don't fit in
// the queue are left out of standard output only, and counted.
class Mirror {
  public:
    void push(const std::string& line) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (queue_.size() >= LOG_MIRROR_QUEUE) {
                ++dropped_;
                return;
            }
            queue_.push_back(line);
            if (!started_) {
                started_ = true;
                try {
                    std::thread([this] { run(); }).detach();
                } catch (...) {
                    started_ = false;
                    queue_.clear();
                    ++dropped_;
                    return;
                }
            }
        }
        ready_.notify_one();
    }
    std::uint64_t dropped() {
        std::lock_guard<std::mutex> lock(lock_);
        return dropped_;
    }
    bool flush(double seconds) {
        std::unique_lock<std::mutex> lock(lock_);
        return idle_.wait_for(lock, std::chrono::duration<double>(seconds),
                              [this] { return queue_.empty() && !writing_; });
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            ready_.wait(lock, [this] { return !queue_.empty(); });
            std::string line = std::move(queue_.front());
            queue_.pop_front();
            writing_ = true;
            lock.unlock();
            write_console_line(line);
            lock.lock();
            writing_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable ready_, idle_;
    std::deque<std::string> queue_;
    std::uint64_t dropped_ = 0;
    bool started_ = false, writing_ = false;
};

// Never destroyed: the writer thread may still use it while the process exits.
Mirror& mirror() {
    static Mirror* m = new Mirror;
    return *m;
}
}  // namespace

void log(const std::string& text) {
    TimeOfDay t = local_time_of_day();
    std::string line =
        format("%02d:%02d:%02d  ", t.hour, t.minute, t.second) + cut_bytes(text, LOG_LINE_MAX);
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log_lines.push_back(line);
        if (g_log_lines.size() > LOG_KEEP) g_log_lines.pop_front();
        ++g_log_total;
    }
    mirror().push(line);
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

std::uint64_t log_mirror_dropped() {
    return mirror().dropped();
}

bool log_mirror_flush(double seconds) {
    return mirror().flush(seconds);
}

}  // namespace tw
