#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/clock.h"
#include "common/log.h"
#include "common/power.h"
#include "common/stats.h"
#include "overlay/overlay.h"
#include "receiver/frame_reader.h"
#include "receiver/offered_format.h"
#include "receiver/receive.h"
#include "receiver/screen_clock.h"
#include "receiver/tile_decoder.h"
#include "receiver/video_receive.h"
#include "sender/stream.h"
#include "sender/video_format.h"

namespace tw {

namespace {

std::mutex g_owner_lock;
std::atomic<std::uint64_t> g_next_token{0};

// Band workers including the receiving thread, a band per core up to four: the receiving thread
// does nothing else while a frame is decoded.
int receive_workers() {
    unsigned hw = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(hw), 1, 4);
}

// Releases the overlay at the end of a session, unless a newer session has taken it.
class OverlayOwnership {
  public:
    explicit OverlayOwnership(Overlay& overlay) : overlay_(overlay), token_(++g_next_token) {
        std::lock_guard<std::mutex> lock(g_owner_lock);
        overlay_.owner_token.exchange(token_);
        overlay_.streaming.exchange(true);
    }
    ~OverlayOwnership() {
        std::lock_guard<std::mutex> lock(g_owner_lock);
        if (overlay_.owner_token.load() != token_) return;
        overlay_.streaming.exchange(false);
        try {
            overlay_.clear();
        } catch (...) {
        }
    }
    OverlayOwnership(const OverlayOwnership&) = delete;
    OverlayOwnership& operator=(const OverlayOwnership&) = delete;

  private:
    Overlay& overlay_;
    std::uint64_t token_;
};

void receive_squares(Channel& channel, Overlay& overlay, const ClockOffset& clock_offset,
                     const KeepGoing& keep_going) {
    favour_thread(true);
    Stats stats("receiving", "delay");
    ScreenClock clock(true);
    TileDecoder decoder(receive_workers());
    FrameReader reader;
    std::vector<Band> bands;
    FrameHeader header;
    auto read_exact = [&channel, &keep_going](void* buf, std::size_t n) {
        return channel.read_exact(buf, n, keep_going);
    };
    for (;;) {
        if (!reader.read(read_exact, header, bands)) return;
        double t0 = now();
        const std::uint8_t* picture =
            decoder.decode(header.width, header.height, bands, header.band_count);
        bool visible = header.width != 0 && header.height != 0;
        // The overlay copies only the tiles this frame changed into what it holds.
        if (visible)
            overlay.draw_bgra(picture, static_cast<int>(decoder.pitch()), header.width,
                              header.height, &decoder.changed());
        double t1 = now();
        const std::uint8_t ack = 1;
        if (!channel.send_message(&ack, 1)) return;
        double latency = -1;
        if (clock_offset) {
            if (std::optional<double> off = clock_offset()) {
                double capture_local = header.capture_time - *off;
                if (plausible_capture(capture_local, t1)) {
                    if (visible) clock.drawn(overlay, stats, capture_local, t1);
                    latency = std::max(0.0, (t1 - capture_local) * 1000);
                }
            }
        }
        stats.add(reader.frame_bytes(), (t1 - t0) * 1000, reader.squares(), latency);
    }
}

}  // namespace

void receive_screen(Socket sock, Overlay& overlay, const json& offer_base,
                    const ClockOffset& clock_offset, const KeepGoing& keep_going) {
    PlainChannel channel(sock);
    receive_screen(channel, overlay, offer_base, clock_offset, keep_going);
}

void receive_screen(Channel& channel, Overlay& overlay, const json& offer_base,
                    const ClockOffset& clock_offset, const KeepGoing& keep_going) {
    favour_process();
    favour_thread(false);
    StayAwake awake;
    set_nodelay(channel.socket());

    json offer = offer_base.is_object() ? offer_base : json::object();
    offer["gpu_ok"] = gpu_decoder_available();
    offer["codecs"] = decodable_codecs();
    if (card_decodes_full_colour(overlay)) offer["codecs"].push_back("hevc444");
    if (!channel.send_line(dump_compact(offer))) return;

    std::string line;
    if (!channel.read_line(line, keep_going)) return;
    json reply = parse_json(line);
    if (reply.is_discarded())
        throw std::runtime_error("the other PC sent a bad reply (" + parse_error_text(line) + ")");
    if (!reply.is_object()) throw std::runtime_error("the other PC sent a bad reply");

    const json& mode_value = field(reply, "mode");
    std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : "";
    if (mode == "none") {
        const json& problem = field(reply, "problem");
        log("The other PC can't stream: " + jstr(problem));
        return;
    }
    const json& codec_value = field(reply, "codec");
    std::string codec = codec_value.is_string() ? codec_value.get<std::string>() : "h264";
    if (mode == "gpu") {
        const json& chroma = field(reply, "chroma");
        bool full = chroma.is_number() && chroma.get<double>() == 444;
        check_offered_format(offer, codec, full);
        live_set_codec(upper(codec) + (full ? " GPU video, full colour" : " GPU video"));
        log("Receiving the other PC's screen as GPU video (" + upper(codec) +
            (full ? ", full colour" : "") + ", NVENC -> NVDEC)");
        OverlayOwnership owner(overlay);
        receive_video(channel, overlay, offer_base, clock_offset, codec, keep_going);
        return;
    }
    live_set_codec("CPU squares");
    log("Receiving the other PC's screen as CPU squares");
    OverlayOwnership owner(overlay);
    receive_squares(channel, overlay, clock_offset, keep_going);
}

}  // namespace tw
