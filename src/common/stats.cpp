#include "common/stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"

namespace tw {

namespace {

std::mutex g_live_mutex;
LiveStatus g_live;

struct Spread {
    double mean = -1;
    double wiggle = -1;
};

// Mean of the samples, and the distance between their 5th and 95th percentiles.
Spread spread(std::vector<double>& v, bool with_wiggle) {
    Spread out;
    if (v.empty()) return out;
    std::sort(v.begin(), v.end());
    out.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    if (with_wiggle) {
        auto at = [&](double q) {
            return v[static_cast<std::size_t>(q * static_cast<double>(v.size()))];
        };
        out.wiggle = at(0.95) - at(0.05);
    }
    return out;
}

}  // namespace

LiveStatus live_snapshot() {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    return g_live;
}

void live_set(bool receiving, const StreamLive& value) {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    (receiving ? g_live.receiving : g_live.sending) = value;
}

void live_set_codec(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    g_live.codec = text;
}

void live_clear_streams() {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    g_live.sending = StreamLive{};
    g_live.receiving = StreamLive{};
}

Stats::Stats(std::string name, std::string latency_label)
    : name_(std::move(name)), latency_label_(std::move(latency_label)), window_start_(now()) {}

void Stats::add(std::uint64_t bytes, double work_ms, int squares, double latency_ms) {
    std::string report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_ += 1;
        bytes_ += bytes;
        squares_ += static_cast<std::uint64_t>(std::max(squares, 0));
        work_ms_total_ += work_ms;
        if (latency_ms >= 0) latencies_.push_back(latency_ms);

        double t = now();
        double span = t - window_start_;
        if (span < 2.0) return;

        bool receiving = name_.compare(0, 9, "receiving") == 0;
        double frames = static_cast<double>(frames_);
        double fps = frames / span;
        double mbit = static_cast<double>(bytes_) * 8 / span / 1'000'000;
        double busy = std::min(100.0, work_ms_total_ / (10 * span));
        double changes = screen_changes_ < 0 ? -1 : static_cast<double>(screen_changes_) / span;
        std::string changes_part =
            screen_changes_ < 0 ? "" : format(" (screen changed %3.0f/s)", changes);
        std::string squares_part =
            squares_ == 0 ? "" : format(" | %5.0f squares", static_cast<double>(squares_) / frames);
        report = format(
            "[%s] %5.0f fps%s%s | %6.1f KB/frame | %6.1f Mbit/s | work %4.1f ms (busy %3.0f%%)",
            name_.c_str(), fps, changes_part.c_str(), squares_part.c_str(),
            static_cast<double>(bytes_) / frames / 1024, mbit, work_ms_total_ / frames, busy);

        Spread lat = spread(latencies_, latency_label_ == "delay");
        if (!latencies_.empty()) {
            report += format(" | %s %5.1f ms", latency_label_.c_str(), lat.mean);
            if (latency_label_ == "delay") report += format(" (wiggle %.1f ms)", lat.wiggle);
        }
        Spread screen = spread(screen_times_, true);
        bool exact = !screen_times_.empty() && screen_exact_;
        if (!screen_times_.empty())
            report += format(" | on screen %s%.1f ms (wiggle %.1f ms)",
                             screen_exact_ ? "" : "about ", screen.mean, screen.wiggle);

        StreamLive live;
        live.active = true;
        live.fps = fps;
        live.mbit_per_s = mbit;
        live.busy_percent = busy;
        live.changes_per_s = changes;
        live.delay_ms = lat.mean;
        live.delay_wiggle_ms = lat.wiggle;
        live.screen_ms = screen.mean;
        live.screen_wiggle_ms = screen.wiggle;
        live.screen_exact = exact;
        live.updated = now();
        live_set(receiving, live);

        for (std::size_t i = 0; i < steps_.size(); ++i) {
            report += i == 0 ? "\n           steps: " : ", ";
            report += format("%s %.1f", steps_[i].name.c_str(),
                             steps_[i].total_ms / std::max(steps_[i].count, 1));
        }
        new_window(t);
    }
    log(report);
}

void Stats::add_latency(double ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    latencies_.push_back(ms);
}

void Stats::add_screen(double ms, bool exact) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exact != screen_exact_ && !screen_times_.empty()) screen_times_.clear();
    screen_exact_ = exact;
    screen_times_.push_back(ms);
}

void Stats::captured(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    screen_changes_ = screen_changes_ < 0 ? n : screen_changes_ + n;
}

void Stats::step(const std::string& name, double ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Step& s : steps_) {
        if (s.name == name) {
            s.total_ms += ms;
            s.count += 1;
            return;
        }
    }
    steps_.push_back({name, ms, 1});
}

void Stats::reset(double start) {
    new_window(start);
}

void Stats::new_window(double start) {
    window_start_ = start;
    frames_ = bytes_ = squares_ = 0;
    work_ms_total_ = 0;
    latencies_.clear();
    screen_times_.clear();
    steps_.clear();
    if (screen_changes_ >= 0) screen_changes_ = 0;
}

void GpuPathHealth::failed(double at) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_ += 1;
    last_failure_ = at;
}

bool GpuPathHealth::allowed(double at) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_failure_ < 0) return true;
    if (failures_ >= 3) return false;
    return at - last_failure_ >= 60.0;
}

bool GpuPathHealth::failed_since(double t) {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_failure_ >= 0 && last_failure_ >= t;
}

}  // namespace tw
