#include <algorithm>
#include <cmath>

#include "common/clock.h"
#include "loomer/impl.h"

namespace tw {

inline constexpr std::size_t CLOCK_SAMPLES = 12;

void Loomer::Impl::pinger() {
    while (sleep_for(0.25)) {
        std::shared_ptr<Link> current = link.load();
        if (!current) continue;
        try {
            current->peer.send({{"type", "time_req"}, {"t0", now()}});
        } catch (const std::exception&) {
        }
    }
}

void Loomer::Impl::clock_sample(const json& response) {
    double t0 = response.at("t0").get<double>();
    double ts = response.at("ts").get<double>();
    double t1 = now();
    double round_trip = t1 - t0;
    double o = ts - (t0 + t1) / 2;
    // A "t0" this PC never sent (from the future, or absurd) would win the pick or poison the
    // offset: only believable samples count.
    if (!std::isfinite(t0) || !std::isfinite(ts) || !std::isfinite(o) || round_trip < 0 ||
        round_trip > MAX_ROUND_TRIP)
        return;
    std::lock_guard<std::mutex> lock(clock_lock);
    samples.emplace_back(round_trip, o);
    while (samples.size() > CLOCK_SAMPLES)
        samples.pop_front();
    // The shortest round trip says the most about the offset: its two legs are the most alike.
    auto best = std::min_element(samples.begin(), samples.end());
    offset = best->second;
    has_offset = true;
}

std::optional<double> Loomer::Impl::clock_offset() {
    std::lock_guard<std::mutex> lock(clock_lock);
    if (!has_offset) return std::nullopt;
    return offset;
}

void Loomer::Impl::forget_clock() {
    std::lock_guard<std::mutex> lock(clock_lock);
    has_offset = false;
    samples.clear();
}

}  // namespace tw
