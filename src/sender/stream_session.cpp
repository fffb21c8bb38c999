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
#include <utility>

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
#include "sender/stream_state.h"
#include "sender/tile_encoder.h"
#include "sender/video_format.h"

namespace tw {

namespace {

constexpr auto STEP = STREAM_STEP;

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

void read_acks(Channel& channel, Stream& s) {
    while (!s.reader_stop) {
        char buf[64];
        int n = channel.read_some(buf, sizeof buf, 250);
        if (n == 0) continue;
        if (n < 0) break;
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

class Packer {
  public:
    Packer(Stream& s, Channel& channel, int fps, double interval)
        : s_(s), channel_(channel), fps_(fps), interval_(interval) {
        if (!s.gpu) tiles_ = std::make_unique<TileEncoder>(s.threshold, s.quality, workers());
        out_.reserve(1 << 20);
    }

    // GPU video: packs a frame of the slots. 0 sent, 1 nothing to send (credit given back), 2
    // the send failed. Packing runs on one thread at a time: the session thread packs published
    // frames, the capture thread packs its own on the direct GPU path, and a switch between the
    // two must not overlap them.
    int pack(const std::shared_ptr<Slots>& slots, int index, double capture_time) {
        std::lock_guard<std::mutex> packing(packing_);
        if (slots->direct() && g_direct_health.failed_since(s_.started)) {
            clear_in_flight();
            s_.credits.release();
            return 1;
        }
        next_time_ = interval_ > 0 ? std::max(now(), next_time_ + interval_) : 0;
        double t0 = now();
        try {
            if (!video_) video_ = make_video_encoder(s_, fps_);
            video_->encode(slots, index, out_, VIDEO_HEADER_SIZE);
        } catch (const std::exception& e) {
            clear_in_flight();
            if (!slots->direct() || video_->device_removed(*slots)) throw;
            log(format("Encoding straight from the graphics card didn't work (%s); using memory",
                       e.what()));
            g_direct_health.failed();
            video_->unbind();
            s_.credits.release();
            return 1;
        }
        write_video_header(
            out_.data(),
            {++seq_, static_cast<std::uint16_t>(slots->width),
             static_cast<std::uint16_t>(slots->height),
             static_cast<std::uint32_t>(out_.size() - VIDEO_HEADER_SIZE), capture_time, t0, now()});
        clear_in_flight();
        return send(t0, 0);
    }

    // Packs a captured BGRA picture as CPU squares, scaled first when the main PC asked for a
    // narrower picture; same results as pack().
    int pack_picture(const ScreenPicture& pic) {
        std::lock_guard<std::mutex> packing(packing_);
        next_time_ = interval_ > 0 ? std::max(now(), next_time_ + interval_) : 0;
        double t0 = now();
        const std::uint8_t* pixels = pic.bgra;
        std::size_t pitch = static_cast<std::size_t>(pic.pitch);
        auto [w, h] = scaled_size(pic.width, pic.height, s_.max_width);
        if (w != pic.width || h != pic.height) {
            // Only while the main PC wants a narrower picture: the scaled picture is what the
            // squares are found in.
            scaled_.resize(static_cast<std::size_t>(w) * h * 4);
            resizer_.resize_bgra_to_bgrx(pic.bgra, pic.pitch, pic.width, pic.height, scaled_.data(),
                                         w, h);
            pixels = scaled_.data();
            pitch = static_cast<std::size_t>(w) * 4;
        } else if (!scaled_.empty()) {
            std::vector<std::uint8_t>().swap(scaled_);
        }
        out_.assign(FRAME_HEADER_SIZE, 0);
        EncodedFrame frame = tiles_->encode(pixels, pitch, w, h, out_);
        if (frame.band_count == 0) {
            s_.credits.release();
            return 1;
        }
        write_frame_header(out_.data(),
                           {++seq_, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                            static_cast<std::uint8_t>(frame.band_count), pic.capture_time});
        return send(t0, frame.tiles);
    }

    double next_time() const { return next_time_; }

  private:
    int send(double t0, int tiles) {
        {
            std::lock_guard<std::mutex> lock(s_.send_times_lock);
            s_.send_times.push_back(now());
        }
        if (!channel_.send_message(out_.data(), out_.size())) return 2;
        s_.stats.add(out_.size(), (now() - t0) * 1000, tiles, -1);
        return 0;
    }

    void clear_in_flight() {
        std::lock_guard<std::mutex> lock(s_.lock);
        s_.in_flight = nullptr;
        s_.in_flight_index = -1;
    }

    Stream& s_;
    Channel& channel_;
    int fps_;
    double interval_;
    std::mutex packing_;
    double next_time_ = 0;
    std::uint32_t seq_ = 0;
    std::vector<std::uint8_t> out_;
    std::unique_ptr<TileEncoder> tiles_;
    AreaResizer resizer_;
    std::vector<std::uint8_t> scaled_;
    std::unique_ptr<VideoEncoder> video_;
};

// CPU squares: the capture thread takes a credit, captures the newest picture and packs it
// straight from the capture, so no copy of the screen is made and the delay starts when the
// packet can go. The baseline the squares are found against is what the main PC has, so a
// change shown only between two captures is missed only if it is gone by the next one.
void capture_thread(Stream& s, Packer& packer) {
    favour_thread(true);
    try {
        std::shared_ptr<ScreenSource> source = screen_source();
        while (s.streaming()) {
            if (!s.wait_credit()) continue;
            ScreenPicture pic;
            try {
                if (!source->acquire(0.1, pic)) {
                    s.credits.release();
                    continue;
                }
            } catch (const std::exception& e) {
                s.credits.release();
                log(format("Capture hiccup (%s), restarting capture", exc_name(e).c_str()));
                source->recover();
                s.nap(0.5);
                continue;
            }
            s.stats.captured(1);
            int result;
            try {
                result = packer.pack_picture(pic);
            } catch (const std::exception& e) {
                source->release();
                std::lock_guard<std::mutex> lock(s.lock);
                s.error = e.what();
                break;
            }
            source->release();
            if (result == 2) break;
        }
    } catch (const std::exception& e) {
        log(format("Capture stopped: %s", e.what()));
    } catch (...) {
        log("Capture stopped");
    }
    s.stop();
}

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
        std::shared_ptr<Slots> slots;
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
        if (!slots) {
            // Withdrawn while a credit was awaited: the capture now packs its own frames.
            s.credits.release();
            continue;
        }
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
    // A band per core, up to four: the packing thread only waits while they work, so even a
    // two-core PC packs two bands at once.
    static const int n = [] {
        unsigned hw = std::thread::hardware_concurrency();
        if (hw == 0) return 1;
        return std::clamp(static_cast<int>(hw), 1, 4);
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
                   const std::string& codec_pref, bool full_colour, LinkStreams* link) {
    PlainChannel channel(sock);
    stream_screen(channel, keep_going, this_hz, cpu, codec_pref, full_colour, link);
}

void stream_screen(Channel& channel, const std::function<bool()>& keep_going, int this_hz, bool cpu,
                   const std::string& codec_pref, bool full_colour, LinkStreams* link) {
    favour_process();
    favour_thread(cpu);
    StayAwake awake;
    set_nodelay(channel.socket());

    std::string line;
    if (!channel.read_line(line, keep_going)) return;
    json offer = parse_json(line);
    if (offer.is_discarded())
        throw std::runtime_error("bad stream settings from the main PC (" + parse_error_text(line) +
                                 ")");

    LinkStreams alone;
    LinkStreams& memory = link ? *link : alone;
    std::string encoder_failed;
    {
        std::lock_guard<std::mutex> lock(memory.lock);
        encoder_failed = memory.encoder_failed;
    }
    StreamDecision d = decide_stream(offer, cpu, codec_pref, full_colour, pick_codec,
                                     full_colour_encodes, encoder_failed);
    if (!d.why_not_gpu.empty()) {
        bool told;
        {
            std::lock_guard<std::mutex> lock(memory.lock);
            told = std::exchange(memory.told_why_not_gpu, true);
        }
        if (!told)
            log("GPU video isn't possible here (" + d.why_not_gpu + "); sending CPU squares");
    }
    if (!channel.send_line(dump_compact(d.reply))) return;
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

    Stream s(keep_going, d.gpu);
    s.codec = d.codec;
    s.full_colour = d.full_colour;
    s.max_width = cfg_int(offer, "max_width", 0);
    s.threshold = cfg_int(offer, "threshold", 20);
    s.quality = cfg_int(offer, "quality", 80);

    std::thread reader([&] { read_acks(channel, s); });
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
        Packer packer(s, channel, pacing.fps, pacing.interval);
        s.wait_credit = [&] {
            if (!s.credits.take()) return false;
            double wait = packer.next_time() - now();
            if (wait > 0) precise_sleep(wait);
            return true;
        };
        s.send = [&](const std::shared_ptr<Slots>& slots, int index, double captured) {
            try {
                return packer.pack(slots, index, captured) != 2;
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(s.lock);
                s.error = e.what();
                return false;
            }
        };
        std::thread capturer([&] {
            if (s.gpu)
                gpu_capture_thread(s);
            else
                capture_thread(s, packer);
        });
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
    if (!error.empty()) {
        // On GPU video the packing side's errors are the encoder's: the link's next streams
        // send CPU squares instead of failing the same way again.
        if (s.gpu) {
            std::lock_guard<std::mutex> lock(memory.lock);
            memory.encoder_failed = error;
        }
        throw std::runtime_error(error);
    }
}

}  // namespace tw
