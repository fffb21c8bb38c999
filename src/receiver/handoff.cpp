/*
 * Carries decoded pictures from the decoding thread to the drawing loop through a single slot.
 * post() overwrites the slot and raises a generation number; take() waits until that number
 * differs from the one the caller last saw, then moves the picture out. The loop draws it,
 * releases it, and turns its timestamps into per-stage figures. Stopping is permanent and can come
 * from outside or from a failed draw.
 */
#include "receiver/handoff.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "common/clock.h"
#include "common/log.h"
#include "common/stats.h"
#include "overlay/overlay.h"
#include "receiver/screen_clock.h"

namespace tw {

namespace {

// A bounded wait, so that a stop is seen even if a wake-up went missing.
constexpr auto WAIT_STEP = std::chrono::milliseconds(250);

void draw(Overlay& overlay, const Frame& frame, int threshold) {
    if (frame.host) {
        const HostBuf& b = *frame.host;
        overlay.draw_nv12(b.y.data(), b.y_pitch, b.uv.data(), b.uv_pitch, frame.width, frame.height,
                          threshold);
        return;
    }
    // A surface on the graphics card holds its planes one after another, a surface height apart.
    const std::uint64_t plane =
        frame.pitch * static_cast<std::uint64_t>(frame.owner ? frame.owner->surface_height() : 0);
    // With a pitch of 2048 and a surface height of 1088, the second plane starts 2228224 bytes in.
    // The surface height is used because it can exceed the picture's height.
    const std::uint64_t p = frame.device_ptr;
    if (frame.full_colour)
        overlay.draw_yuv444_cuda(p, p + plane, p + 2 * plane, frame.pitch, frame.width,
                                 frame.height, threshold);
    else
        overlay.draw_nv12_cuda(p, frame.pitch, p + plane, frame.pitch, frame.width, frame.height,
                               threshold);
}

}  // namespace

void Handoff::post(Frame& frame, const FrameTimes& times) {
    // Declared outside the locked block so that the old picture is released after the mutex is
    // free; unmapping a surface would otherwise hold up the other thread.
    Frame replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        replaced = std::move(frame_);
        frame_ = std::move(frame);
        times_ = times;
        ++generation_;
    }
    wake_.notify_one();
    replaced.reset();
}

bool Handoff::take(Frame& frame, FrameTimes& times, std::uint64_t& generation) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The loop also covers spurious wake-ups and timeouts. A caller that last saw 3 and now finds
    // 5 simply never sees picture 4.
    while (!stop_ && generation_ == generation)
        wake_.wait_for(lock, WAIT_STEP);
    if (stop_) return false;
    frame = std::move(frame_);
    times = times_;
    generation = generation_;
    return true;
}

void Handoff::stop() {
    Frame dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        dropped = std::move(frame_);
    }
    wake_.notify_all();
    dropped.reset();
}

bool Handoff::stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

// The offset is the sender's clock minus this PC's. With an offset of 90, a capture at 100.000 is
// 10.000 here; encoding that ended at 100.010 and arrival at 10.015 give 5 ms of network time. The
// steps add up to the whole delay from capture to t_done.
FrameFigures frame_figures(const FrameTimes& t, double t_draw, double t_done,
                           std::optional<double> clock_offset) {
    FrameFigures f;
    if (!clock_offset) return f;
    const double off = *clock_offset;
    const double capture_local = t.capture_time - off;
    if (!plausible_capture(capture_local, t_done)) return f;
    f.capture_local = capture_local;
    f.steps = {
        {"queue", (t.encode_start - t.capture_time) * 1000},
        {"encode", (t.encode_end - t.encode_start) * 1000},
        {"network", (t.received_at - (t.encode_end - off)) * 1000},
        {"decode", (t.handed_at - t.received_at) * 1000},
        {"handoff", (t_draw - t.handed_at) * 1000},
        {"draw", (t_done - t_draw) * 1000},
    };
    // Clamped because a slightly wrong offset could make it negative, and the default of -1 stands
    // for no delay known.
    f.latency_ms = std::max(0.0, (t_done - capture_local) * 1000);
    return f;
}

void show_loop(Socket sock, Overlay& overlay, int threshold, const ClockOffset& clock_offset,
               Handoff& handoff) {
    favour_thread(false);
    Stats stats("receiving GPU", "delay");
    ScreenClock clock;
    std::uint64_t generation = 0;
    Frame frame;
    FrameTimes times;
    while (handoff.take(frame, times, generation)) {
        // A post may carry no picture; its generation is still consumed, so the loop goes back to
        // waiting.
        if (!frame.has_picture()) {
            frame.reset();
            continue;
        }
        const double t_draw = now();
        std::string error;
        try {
            draw(overlay, frame, threshold);
        } catch (const std::exception& e) {
            // An empty error means success below, so an exception with an empty message needs a
            // text of its own.
            error = *e.what() ? e.what() : "unknown error";
        } catch (...) {
            error = "unknown error";
        }
        const double t_done = now();
        if (!error.empty()) {
            log("Drawing the overlay failed (" + error + "); restarting the stream");
            handoff.stop();
            shutdown_only(sock);
            frame.reset();
            return;
        }
        // Given back before the bookkeeping, so that the buffer or surface is free for reuse as
        // early as possible.
        frame.reset();

        std::optional<double> offset;
        if (clock_offset) offset = clock_offset();
        FrameFigures f = frame_figures(times, t_draw, t_done, offset);
        for (const auto& [name, ms] : f.steps)
            stats.step(name, ms);
        if (f.capture_local) clock.drawn(overlay, stats, *f.capture_local, t_done);
        // Counted even without a clock offset; the delay is then passed as -1.
        stats.add(times.bytes, (t_done - t_draw) * 1000, 0, f.latency_ms);
    }
}

}  // namespace tw
