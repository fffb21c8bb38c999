#pragma once
// Per-stream statistics with a report every two seconds, the live status store the window reads,
// and the failure counter that decides when a GPU path may be tried again.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"

namespace tw {

struct StreamLive {
    bool active = false;
    double fps = 0;
    double mbit_per_s = 0;
    double busy_percent = 0;
    double changes_per_s = -1;
    double delay_ms = -1;
    double delay_wiggle_ms = -1;
    double screen_ms = -1;
    double screen_wiggle_ms = -1;
    bool screen_exact = false;
    double updated = 0;
};

struct LiveStatus {
    StreamLive sending;
    StreamLive receiving;
    std::string codec;
};

LiveStatus live_snapshot();
void live_set(bool receiving, const StreamLive& value);
void live_set_codec(const std::string& text);
void live_clear_streams();

class Stats {
  public:
    Stats(std::string name, std::string latency_label);
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    // One call per frame handled; a negative latency means the frame has no sample.
    void add(std::uint64_t bytes, double work_ms, int squares, double latency_ms);
    void add_latency(double ms);
    void add_screen(double ms, bool exact);
    void captured(int n);
    void step(const std::string& name, double ms);
    // Starts a new window at `start`; only for an object no other thread touches.
    void reset(double start);

  private:
    struct Step {
        std::string name;
        double total_ms = 0;
        int count = 0;
    };
    void new_window(double start);

    std::mutex mutex_;
    std::string name_;
    std::string latency_label_;
    double window_start_ = 0;
    double work_ms_total_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t squares_ = 0;
    std::int64_t screen_changes_ = -1;
    std::vector<double> latencies_;
    std::vector<double> screen_times_;
    bool screen_exact_ = false;
    std::vector<Step> steps_;
};

// Three failures bar a path for good; fewer bar it for 60 s after the last one.
class GpuPathHealth {
  public:
    void failed(double at = now());
    bool allowed(double at = now());
    bool failed_since(double t);

  private:
    std::mutex mutex_;
    int failures_ = 0;
    double last_failure_ = -1;
};

}  // namespace tw
