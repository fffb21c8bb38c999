// What sealing costs the stream, and how long the handshake and a pairing take on loopback.
//
// For each size (1920x1080 and 3840x2160 by default, both at 60 Hz) the second PC streams a
// screen whose every frame differs (four photo-like pictures in turn) as CPU squares to the main
// PC, once over a pass-through channel (the baseline: the same messages, nothing sealed) and once
// sealed as the engine seals every video connection, in one run. The two PCs are two processes
// joined by a loopback connection, so that each side's processor time is its own. Printed per
// run: frames per second, the delay from capture to decoded picture, and each side's processor
// use in percent of one core (all its threads); then sealed minus baseline.
//
// usage: seal_figures [SECONDS] [WxH ...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/stats.h"
#include "display/monitor.h"
#include "overlay/overlay.h"
#include "photos.h"
#include "receiver/receive.h"
#include "sender/screen_factory.h"
#include "sender/stream.h"
#include "trust/cpace.h"
#include "trust/link_handshake.h"
#include "trust/pairing.h"
#include "trust/records.h"

namespace tw {
namespace {

// Four different photo-like pictures shown in turn: every frame changes the whole screen.
class ChangingScreen : public PacedSource {
  public:
    ChangingScreen(int w, int h) {
        for (int k = 0; k < 4; ++k)
            pictures_.push_back(photo_like(k, w, h));
    }

  protected:
    const Image& picture(std::uint64_t n, int, int) override { return pictures_[n % 4]; }

  private:
    std::vector<Image> pictures_;
};

double cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

Key32 fixed_key(std::uint8_t fill) {
    Key32 k;
    k.fill(fill);
    return k;
}

// The channel each side streams on: sealed with fixed keys, or the pass-through baseline.
std::unique_ptr<Channel> channel_for(Socket s, bool sealed, bool main_side) {
    if (!sealed) return std::make_unique<PlainChannel>(s);
    CipherState to_second(fixed_key(1)), to_main(fixed_key(2));
    return main_side ? std::unique_ptr<Channel>(std::make_unique<SealedChannel>(
                           s, to_second, to_main, VIDEO_MESSAGE_MAX))
                     : std::make_unique<SealedChannel>(s, to_main, to_second, VIDEO_MESSAGE_MAX);
}

struct Figures {
    double fps = 0, delay_ms = 0, main_cpu = 0, second_cpu = 0;
};

// One run: the second PC in a child process, the main PC here. Returns the main PC's figures
// with the child's processor use, measured after `warm` seconds for `seconds`.
Figures run(int w, int h, bool sealed, double warm, double seconds) {
    int port = 0;
    Socket listener = INVALID_SOCK;
    for (port = 48200; port < 48300 && listener == INVALID_SOCK; ++port) {
        try {
            listener = listen_tcp(port);
        } catch (const std::exception&) {
        }
    }
    --port;
    int report[2];
    if (pipe(report) != 0) std::exit(1);
    pid_t child = fork();
    if (child == 0) {
        close_socket(listener);
        set_monitor({{w, h, 60}, {{w, h, 60}}});
        set_screen_factory([w, h] { return std::make_shared<ChangingScreen>(w, h); });
        Socket s = connect_to("127.0.0.1", port, 3000);
        if (s == INVALID_SOCK) _exit(1);
        auto ch = channel_for(s, sealed, false);
        const double start = monotonic();
        double cpu_from = -1, cpu_to = -1;
        std::atomic<bool> done{false};
        std::thread clock([&] {
            precise_sleep(warm);
            cpu_from = cpu_seconds();
            precise_sleep(seconds);
            cpu_to = cpu_seconds();
            done = true;
        });
        stream_screen(
            *ch, [&] { return !done && monotonic() - start < warm + seconds + 5; }, 60, true,
            "auto", false);
        clock.join();
        double busy = (cpu_to - cpu_from) / seconds * 100;
        if (write(report[1], &busy, sizeof busy) != sizeof busy) _exit(1);
        _exit(0);
    }
    close(report[1]);
    set_monitor({{w, h, 60}, {{w, h, 60}}});
    Socket s = accept_tcp(listener, nullptr);
    close_socket(listener);
    auto ch = channel_for(s, sealed, true);
    Overlay overlay;
    overlay.create(false, true);
    const double start = monotonic();
    std::atomic<bool> done{false};
    Figures f;
    std::thread clock([&] {
        precise_sleep(warm);
        double cpu_from = cpu_seconds();
        live_clear_streams();
        double fps_sum = 0, delay_sum = 0;
        int windows = 0;
        double last = 0;
        for (double end = monotonic() + seconds; monotonic() < end;) {
            precise_sleep(0.1);
            LiveStatus live = live_snapshot();
            if (live.receiving.active && live.receiving.updated != last) {
                last = live.receiving.updated;
                fps_sum += live.receiving.fps;
                delay_sum += live.receiving.delay_ms;
                ++windows;
            }
        }
        f.main_cpu = (cpu_seconds() - cpu_from) / seconds * 100;
        f.fps = windows ? fps_sum / windows : 0;
        f.delay_ms = windows ? delay_sum / windows : -1;
        done = true;
        shutdown_only(s);
    });
    try {
        receive_screen(
            *ch, overlay,
            json{{"threshold", 20},
                 {"quality", 80},
                 {"max_width", 0},
                 {"max_fps", 0},
                 {"refresh", 60}},
            [] { return std::optional<double>(0.0); },
            [&] { return !done && monotonic() - start < warm + seconds + 5; });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "receive: %s\n", e.what());
    }
    clock.join();
    close_socket(s);
    double busy = -1;
    if (read(report[0], &busy, sizeof busy) != sizeof busy) busy = -1;
    close(report[0]);
    waitpid(child, nullptr, 0);
    f.second_cpu = busy;
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median milliseconds of the handshake on a loopback connection (clear hellos and three
// messages), and of a whole pairing run between two fresh stores.
void handshake_and_pairing_times(FILE* table) {
    KeyPair a = KeyPair::generate(), b = KeyPair::generate();
    std::vector<double> hs, pair;
    for (int i = 0; i < 50; ++i) {
        Socket listener = INVALID_SOCK;
        int port = 0;
        for (port = 48400; port < 48500 && listener == INVALID_SOCK; ++port) {
            try {
                listener = listen_tcp(port);
            } catch (const std::exception&) {
            }
        }
        --port;
        double t0 = monotonic();
        std::optional<NoiseResult> ra, rb;
        std::thread responder([&] {
            Socket s = accept_tcp(listener, nullptr);
            const std::string mine = clear_hello_line();
            std::string theirs;
            std::string sent = mine + "\n";
            send_all(s, sent.data(), sent.size());
            read_clear_line(s, theirs, {}, monotonic() + 5);
            rb = run_handshake(s, false, link_prologue(theirs, mine), b, {}, monotonic() + 5);
            close_socket(s);
        });
        Socket s = connect_to("127.0.0.1", port, 3000);
        const std::string mine = clear_hello_line();
        std::string theirs, sent = mine + "\n";
        send_all(s, sent.data(), sent.size());
        read_clear_line(s, theirs, {}, monotonic() + 5);
        ra = run_handshake(s, true, link_prologue(mine, theirs), a, {}, monotonic() + 5);
        responder.join();
        hs.push_back((monotonic() - t0) * 1000);
        close_socket(s);
        close_socket(listener);
        if (!ra || !rb) std::fprintf(stderr, "handshake failed\n");

        char da[] = "/tmp/seal-figures-a-XXXXXX", db[] = "/tmp/seal-figures-b-XXXXXX";
        if (!mkdtemp(da) || !mkdtemp(db)) continue;
        {
            Trust ta(da), tb(db);
            Hash64 h{};
            random_fill(h.data(), h.size());
            double p0 = monotonic();
            PairingRun ri(ta, true, "123456", h, ta.public_key(), tb.public_key(), "A");
            PairingRun rr(tb, false, "123456", h, tb.public_key(), ta.public_key(), "B");
            std::optional<json> to_r = ri.start(), to_i;
            while (to_r || to_i) {
                if (to_r) {
                    to_i = rr.receive(*to_r).send;
                    to_r.reset();
                } else {
                    to_r = ri.receive(*to_i).send;
                    to_i.reset();
                }
            }
            pair.push_back((monotonic() - p0) * 1000);
        }
        std::error_code ec;
        std::filesystem::remove_all(da, ec);
        std::filesystem::remove_all(db, ec);
    }
    std::fprintf(table, "handshake on loopback (clear hellos + XX): median %.2f ms over %zu\n",
                 median(hs), hs.size());
    std::fprintf(table,
                 "pairing run (CPace, both confirmations, keys kept): median %.2f ms over %zu\n",
                 median(pair), pair.size());
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
    using namespace tw;
    // The streams' own log lines go nowhere; the table goes to standard output.
    int out = dup(1);
    if (out < 0 || !std::freopen("/dev/null", "w", stdout)) return 1;
    FILE* table = fdopen(out, "w");
    if (!table) return 1;
    double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    std::vector<std::pair<int, int>> sizes;
    for (int i = 2; i < argc; ++i) {
        int w = 0, h = 0;
        if (std::sscanf(argv[i], "%dx%d", &w, &h) == 2) sizes.emplace_back(w, h);
    }
    if (sizes.empty()) sizes = {{1920, 1080}, {3840, 2160}};
    handshake_and_pairing_times(table);
    std::fprintf(table, "%-10s %-12s %6s %9s %9s %9s\n", "size", "channel", "fps", "delay ms",
                 "main %", "second %");
    for (auto [w, h] : sizes) {
        Figures base = run(w, h, false, 4, seconds);
        Figures sealed = run(w, h, true, 4, seconds);
        for (auto [name, f] : {std::pair{"baseline", base}, std::pair{"sealed", sealed}})
            std::fprintf(table, "%4dx%-5d %-12s %6.1f %9.1f %9.1f %9.1f\n", w, h, name, f.fps,
                         f.delay_ms, f.main_cpu, f.second_cpu);
        std::fflush(table);
        std::fprintf(table, "%4dx%-5d %-12s %+6.1f %+9.2f %+9.1f %+9.1f\n", w, h, "sealed-base",
                     sealed.fps - base.fps, sealed.delay_ms - base.delay_ms,
                     sealed.main_cpu - base.main_cpu, sealed.second_cpu - base.second_cpu);
    }
    return 0;
}
