#pragma once
// What one sending stream's threads share: the newest captured frame, the frame being packed,
// the credits, and the GPU video side that each platform provides.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/stats.h"

namespace tw {

inline constexpr auto STREAM_STEP = std::chrono::milliseconds(250);
inline constexpr int MAX_CREDITS = 2;

// A set of frame buffers that the capture fills and the packer reads, one slot at a time.
struct Slots {
    virtual ~Slots() = default;
    virtual int count() const = 0;
    // Textures handed straight to the encoder on the capture's graphics card.
    virtual bool direct() const { return false; }
    int width = 0, height = 0;
};

class Semaphore {
  public:
    explicit Semaphore(int count) : count_(count) {}
    // Adds a credit, never beyond MAX_CREDITS whatever the reader sends.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (count_ < MAX_CREDITS) ++count_;
        }
        cv_.notify_one();
    }
    // Takes a credit, waiting at most one step; false when none came.
    bool take() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, STREAM_STEP, [&] { return count_ > 0; })) return false;
        --count_;
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_;
};

struct Stream {
    Stream(const std::function<bool()>& go, bool on_gpu)
        : keep_going(go), gpu(on_gpu), stats(on_gpu ? "sending GPU" : "sending", "round trip") {}

    const std::function<bool()>& keep_going;
    bool gpu = false;
    std::string codec;
    bool full_colour = false;
    int max_width = 0, threshold = 20, quality = 80;
    double started = monotonic();
    std::atomic<bool> stopped{false};
    std::atomic<bool> reader_stop{false};
    Semaphore credits{MAX_CREDITS};
    std::mutex send_times_lock;
    std::deque<double> send_times;
    Stats stats;

    std::mutex lock;
    std::condition_variable new_frame;
    std::uint64_t frame_counter = 0;
    std::shared_ptr<Slots> latest;
    int latest_index = -1;
    double latest_time = 0;
    const Slots* in_flight = nullptr;
    int in_flight_index = -1;
    std::string error;

    // Set by the session: take a credit (false when none came within a step), and pack a frame
    // on the calling thread (false when the stream should end).
    std::function<bool()> wait_credit;
    std::function<bool(const std::shared_ptr<Slots>&, int, double)> send;

    bool streaming() const { return !stopped && keep_going(); }
    void stop() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopped = true;
        }
        new_frame.notify_all();
    }
    // Sleeps `seconds` in short slices, ending early when the stream stops.
    void nap(double seconds) {
        double end = monotonic() + seconds;
        while (streaming()) {
            double left = end - monotonic();
            if (left <= 0) break;
            precise_sleep(std::clamp(left, 0.001, 0.05));
        }
    }
    void publish(const std::shared_ptr<Slots>& slots, int index, double capture_time) {
        {
            std::lock_guard<std::mutex> guard(lock);
            latest = slots;
            latest_index = index;
            latest_time = capture_time;
            ++frame_counter;
        }
        new_frame.notify_all();
        stats.captured(1);
    }
    // Forgets a published frame that nobody packed, so that it is never packed late.
    void withdraw() {
        std::lock_guard<std::mutex> guard(lock);
        latest.reset();
        latest_index = -1;
    }
    // The next slot after `last` that is neither being packed nor waiting to be.
    int choose_slot(const Slots* slots, int last) {
        std::lock_guard<std::mutex> guard(lock);
        int busy = in_flight == slots ? in_flight_index : -1;
        int waiting = latest.get() == slots ? latest_index : -1;
        int n = slots->count();
        for (int k = 1; k <= n; ++k) {
            int i = ((last < 0 ? -1 : last) + k) % n;
            if (i != busy && i != waiting) return i;
        }
        return last < 0 ? 0 : last;
    }
};

// Failures of handing frames straight to the encoder on the capture's card, process-wide.
extern GpuPathHealth g_direct_health;

// The size the GPU path sends a desktop of dw x dh at: the desktop size, or max_width wide but
// never less than a third of the desktop, both rounded down to even.
std::pair<int, int> gpu_output_size(int dw, int dh, int max_width);

// Encodes GPU frames for the packer: bound to one set of slots at a time.
class VideoEncoder {
  public:
    virtual ~VideoEncoder() = default;
    // Appends the picture of slot `index` to `out` after its first `offset` bytes.
    virtual void encode(const std::shared_ptr<Slots>& slots, int index,
                        std::vector<std::uint8_t>& out, std::size_t offset) = 0;
    // Closes the encoder and forgets the slots it was bound to.
    virtual void unbind() = 0;
    // The graphics card that holds the slots was removed.
    virtual bool device_removed(const Slots& slots) const = 0;
};

// One per platform: the encoder for a stream's GPU video at `fps`, and the capture thread body
// of GPU video (it ends by stopping the stream).
std::unique_ptr<VideoEncoder> make_video_encoder(const Stream& s, int fps);
void gpu_capture_thread(Stream& s);

}  // namespace tw
