#pragma once
// The presentation loop of GPU video: the decoding thread posts each decoded picture into a
// one-slot mailbox, and the loop draws whatever is newest, so a slow draw never holds up decoding.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/net.h"
#include "receiver/frame.h"
#include "receiver/receive.h"

namespace tw {

class Overlay;

// When a picture went through each stage: the first three on the sender's clock (from the
// packet), the last two on this PC's.
struct FrameTimes {
    double capture_time = 0;
    double encode_start = 0;
    double encode_end = 0;
    double received_at = 0;
    double handed_at = 0;
    std::uint64_t bytes = 0;  // the packet on the wire, header included
};

class Handoff {
  public:
    // Puts `frame` into the slot and leaves `frame` empty; a picture still waiting there was
    // never drawn and is released.
    void post(Frame& frame, const FrameTimes& times);
    // Waits for a picture newer than `generation` and moves it out of the slot; false once
    // stopped, even when a picture waits.
    bool take(Frame& frame, FrameTimes& times, std::uint64_t& generation);
    // Ends the presentation: wakes the loop and releases a picture that was never taken.
    void stop();
    bool stopped();

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    Frame frame_;
    FrameTimes times_;
    std::uint64_t generation_ = 0;
    bool stop_ = false;
};

// The per-stage times of one drawn picture and its delay. Without a clock comparison (or with a
// capture time no real frame has) there are no steps and no delay.
struct FrameFigures {
    std::vector<std::pair<std::string, double>> steps;  // milliseconds, in report order
    std::optional<double> capture_local;                // capture time on this PC's clock
    double latency_ms = -1;
};
FrameFigures frame_figures(const FrameTimes& t, double t_draw, double t_done,
                           std::optional<double> clock_offset);

// Draws posted pictures until the hand-off stops. A failed draw stops it too, and shuts the
// socket down so that the session ends and a new one starts.
void show_loop(Socket sock, Overlay& overlay, int threshold, const ClockOffset& clock_offset,
               Handoff& handoff);

}  // namespace tw
