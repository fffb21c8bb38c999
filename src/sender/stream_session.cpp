#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/log.h"
#include "common/power.h"
#include "common/stats.h"
#include "common/text.h"
#include "sender/area_resizer.h"
#include "sender/gpu_encoder.h"
#include "sender/screen_source.h"
#include "sender/stream.h"
#include "sender/stream_decision.h"
#include "sender/tile_encoder.h"
#include "sender/video_format.h"

namespace tw {

namespace {

constexpr auto STEP = std::chrono::milliseconds(250);
constexpr int MAX_CREDITS = 2;

// Lets one session capture the screen at a time; waits are bounded so a stop is seen.
class CaptureLock {
  public:
    bool try_lock_for(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, wait, [&] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        cv_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
};

CaptureLock g_capture_lock;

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
        if (!cv_.wait_for(lock, STEP, [&] { return count_ > 0; })) return false;
        --count_;
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_;
};

// Three frame buffers of packed BGR at the size the stream sends.
struct CpuSlots {
    CpuSlots(int w, int h) : width(w), height(h) {
        for (auto& b : buffers)
            b.assign(static_cast<std::size_t>(w) * h * 3, 0);
    }
    int width, height;
    std::array<std::vector<std::uint8_t>, 3> buffers;
};

struct Stream {
    explicit Stream(const std::function<bool()>& go) : keep_going(go) {}

    const std::function<bool()>& keep_going;
    int max_width = 0, threshold = 20, quality = 80;
    double started = monotonic();
    std::atomic<bool> stopped{false};
    std::atomic<bool> reader_stop{false};
    Semaphore credits{MAX_CREDITS};
    std::mutex send_times_lock;
    std::deque<double> send_times;
    Stats stats{"sending", "round trip"};

    std::mutex lock;
    std::condition_variable new_frame;
    std::uint64_t frame_counter = 0;
    std::shared_ptr<CpuSlots> latest;
    int latest_index = -1;
    double latest_time = 0;
    const CpuSlots* in_flight = nullptr;
    int in_flight_index = -1;
    std::string error;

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
    void publish(const std::shared_ptr<CpuSlots>& slots, int index, double capture_time) {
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
    // The next buffer after `last` that is neither being packed nor waiting to be.
    int choose_slot(const CpuSlots* slots, int last) {
        std::lock_guard<std::mutex> guard(lock);
        int busy = in_flight == slots ? in_flight_index : -1;
        int waiting = latest.get() == slots ? latest_index : -1;
        for (int k = 1; k <= 3; ++k) {
            int i = (last + k) % 3;
            if (i != busy && i != waiting) return i;
        }
        return last < 0 ? 0 : last;
    }
};

void read_acks(Socket sock, Stream& s) {
    while (!s.reader_stop) {
        int ready = wait_readable(sock, 250);
        if (ready == 0) continue;
        if (ready < 0) break;
        char buf[64];
        int n = sock_recv(sock, buf, sizeof buf);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            bool answered = false;
            {
                std::lock_guard<std::mutex> lock(s.send_times_lock);
                if (!s.send_times.empty()) {
                    s.stats.add_latency((now() - s.send_times.front()) * 1000);
                    s.send_times.pop_front();
                    answered = true;
                }
            }
            // A byte with no packet out to answer must not let one more packet go: the sender
            // may hold a credit it has not spent yet.
            if (answered) s.credits.release();
        }
    }
    s.stop();
}

void capture_thread(Stream& s) {
    favour_thread(true);
    try {
        std::shared_ptr<ScreenSource> source = screen_source();
        std::shared_ptr<CpuSlots> slots;
        int last = -1;
        AreaResizer resizer;
        while (s.streaming()) {
            try {
                ScreenPicture pic;
                if (!source->acquire(0.1, pic)) continue;
                auto [w, h] = scaled_size(pic.width, pic.height, s.max_width);
                if (!slots || slots->width != w || slots->height != h) {
                    slots = std::make_shared<CpuSlots>(w, h);
                    last = -1;
                }
                int index = s.choose_slot(slots.get(), last);
                std::uint8_t* out = slots->buffers[index].data();
                if (w == pic.width && h == pic.height)
                    bgra_to_bgr(pic.bgra, pic.pitch, w, h, out);
                else
                    resizer.resize_bgra_to_bgr(pic.bgra, pic.pitch, pic.width, pic.height, out, w,
                                               h);
                double captured = pic.capture_time;
                source->release();
                last = index;
                s.publish(slots, index, captured);
            } catch (const std::exception& e) {
                log(format("Capture hiccup (%s), restarting capture", exc_name(e).c_str()));
                source->recover();
                s.nap(0.5);
            }
        }
    } catch (const std::exception& e) {
        log(format("Capture stopped: %s", e.what()));
    } catch (...) {
        log("Capture stopped");
    }
    s.stop();
}

class Packer {
  public:
    Packer(Stream& s, Socket sock, double interval)
        : s_(s), sock_(sock), interval_(interval), tiles_(s.threshold, s.quality, workers()) {
        out_.reserve(1 << 20);
    }

    // 0 sent, 1 nothing to send (credit given back), 2 the send failed.
    int pack(const std::shared_ptr<CpuSlots>& slots, int index, double capture_time) {
        next_time_ = interval_ > 0 ? std::max(now(), next_time_ + interval_) : 0;
        double t0 = now();
        out_.assign(FRAME_HEADER_SIZE, 0);
        EncodedFrame frame;
        try {
            frame = tiles_.encode(slots->buffers[index].data(), slots->width, slots->height, out_);
        } catch (...) {
            clear_in_flight();
            throw;
        }
        if (frame.band_count == 0) {
            clear_in_flight();
            s_.credits.release();
            return 1;
        }
        write_frame_header(out_.data(),
                           {++seq_, static_cast<std::uint16_t>(slots->width),
                            static_cast<std::uint16_t>(slots->height),
                            static_cast<std::uint8_t>(frame.band_count), capture_time});
        clear_in_flight();
        {
            std::lock_guard<std::mutex> lock(s_.send_times_lock);
            s_.send_times.push_back(now());
        }
        if (!send_all(sock_, out_.data(), out_.size())) return 2;
        s_.stats.add(out_.size(), (now() - t0) * 1000, frame.tiles, -1);
        return 0;
    }

    double next_time() const { return next_time_; }

  private:
    void clear_in_flight() {
        std::lock_guard<std::mutex> lock(s_.lock);
        s_.in_flight = nullptr;
        s_.in_flight_index = -1;
    }

    Stream& s_;
    Socket sock_;
    double interval_;
    double next_time_ = 0;
    std::uint32_t seq_ = 0;
    std::vector<std::uint8_t> out_;
    TileEncoder tiles_;
};

void main_loop(Stream& s, Packer& packer) {
    std::uint64_t seen = 0;
    while (s.streaming()) {
        {
            std::unique_lock<std::mutex> lock(s.lock);
            if (s.frame_counter == seen && !s.stopped && s.keep_going()) {
                s.new_frame.wait_for(lock, STEP);
                continue;
            }
        }
        if (!s.credits.take()) continue;
        double wait = packer.next_time() - now();
        if (wait > 0) precise_sleep(wait);
        std::shared_ptr<CpuSlots> slots;
        int index;
        double captured;
        {
            std::lock_guard<std::mutex> lock(s.lock);
            slots = s.latest;
            index = s.latest_index;
            captured = s.latest_time;
            seen = s.frame_counter;
            s.in_flight = slots.get();
            s.in_flight_index = index;
        }
        if (!slots) break;
        int result;
        try {
            result = packer.pack(slots, index, captured);
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(s.lock);
            s.error = e.what();
            break;
        }
        if (result == 2) break;
    }
}

}  // namespace

int workers() {
    static const int n = [] {
        unsigned hw = std::thread::hardware_concurrency();
        if (hw == 0) return 1;
        return std::clamp(static_cast<int>(hw) - 1, 1, 4);
    }();
    return n;
}

std::string upper(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string pick_codec(const std::string& pref, bool only) {
    struct Entry {
        std::string codec;
        double checked = 0;
    };
    static std::mutex mutex;
    static std::map<std::string, Entry> cache;
    static std::string last_why;
    std::lock_guard<std::mutex> lock(mutex);
    std::string key = only ? "only " + pref : pref;
    if (auto it = cache.find(key); it != cache.end()) {
        if (!it->second.codec.empty() || monotonic() - it->second.checked < 10.0)
            return it->second.codec;
    }
    std::vector<std::string> candidates;
    if (only)
        candidates = {pref};
    else if (pref == "h264")
        candidates = {"h264", "hevc"};
    else
        candidates = {"hevc", "h264"};
    std::string answer, why;
    for (const std::string& c : candidates) {
        try {
            gpu_test_encode(c, false);
            answer = c;
            break;
        } catch (const std::exception& e) {
            why = e.what();
        }
    }
    if (answer.empty()) {
        if (why != last_why) log("NVIDIA encoder check: " + why);
        last_why = why;
    } else {
        last_why.clear();
    }
    cache[key] = {answer, monotonic()};
    return answer;
}

bool full_colour_encodes() {
    static const bool ok = [] {
        try {
            gpu_test_encode("hevc", true);
            return true;
        } catch (...) {
            return false;
        }
    }();
    return ok;
}

void stream_screen(Socket sock, const std::function<bool()>& keep_going, int this_hz, bool cpu,
                   const std::string& codec_pref, bool full_colour) {
    favour_process();
    favour_thread(cpu);
    StayAwake awake;
    set_nodelay(sock);

    std::string line;
    if (!recv_line(sock, line, keep_going)) return;
    json offer = parse_json(line);
    if (offer.is_discarded())
        throw std::runtime_error("bad stream settings from the main PC (" + parse_error_text(line) +
                                 ")");

    StreamDecision d =
        decide_stream(offer, cpu, codec_pref, full_colour, pick_codec, full_colour_encodes);
    if (!d.problem.empty()) {
        log("Can't stream: " + d.problem);
        send_line(sock, d.reply);
        for (int i = 0; i < 50 && keep_going(); ++i)
            precise_sleep(0.1);
        return;
    }
    if (!send_line(sock, d.reply)) return;
    live_set_codec(d.gpu
                       ? upper(d.codec) + (d.full_colour ? " GPU video, full colour" : " GPU video")
                       : "CPU squares");

    int f = cfg_int(offer, "max_fps", 0), r = cfg_int(offer, "refresh", 0);
    std::string encoder = d.gpu ? "the NVIDIA GPU encoder (NVENC, " + upper(d.codec) + ")"
                                : format("%d CPU cores", workers());
    std::string rate = f > 0 ? format("max %d fps", f) : "every new frame";
    log(format("Streaming this screen with %s (threshold %d, %s)", encoder.c_str(),
               cfg_int(offer, "threshold", 20), rate.c_str()));
    Pacing pacing = decide_pacing(f, r, this_hz);

    Stream s(keep_going);
    s.max_width = cfg_int(offer, "max_width", 0);
    s.threshold = cfg_int(offer, "threshold", 20);
    s.quality = cfg_int(offer, "quality", 80);

    std::thread reader([&] { read_acks(sock, s); });
    struct ReaderGuard {
        Stream& s;
        std::thread& t;
        ~ReaderGuard() {
            s.reader_stop = true;
            if (t.joinable()) t.join();
        }
    } reader_guard{s, reader};

    while (!g_capture_lock.try_lock_for(STEP))
        if (!keep_going() || s.stopped) return;
    struct CaptureRelease {
        bool held = true;
        void release() {
            if (held) g_capture_lock.unlock();
            held = false;
        }
        ~CaptureRelease() { release(); }
    } capture;

    std::string error;
    {
        // GPU video is refused before this point on PCs without the encoder, so the tiles path
        // is the one that runs here.
        Packer packer(s, sock, pacing.interval);
        std::thread capturer([&] { capture_thread(s); });
        // Stops the stream and joins the capture thread on every way out, an exception from the
        // main loop included, before the packer goes: a thread left joinable ends the process.
        struct CaptureJoin {
            Stream& s;
            std::thread& t;
            ~CaptureJoin() {
                s.stop();
                if (t.joinable()) t.join();
            }
        } capture_join{s, capturer};
        main_loop(s, packer);
        {
            std::lock_guard<std::mutex> lock(s.lock);
            error = s.error;
        }
    }
    capture.release();
    s.reader_stop = true;
    if (reader.joinable()) reader.join();
    if (!error.empty()) throw std::runtime_error(error);
}

}  // namespace tw
