// A frame header's capture time is the other PC's word: one that is not a number, is infinite or
// lies far from now is no figure. The frame is still shown and acknowledged, but gives no delay
// and no time-to-screen sample.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log_watch.h"
#include "common/net.h"
#include "display/monitor.h"
#include "overlay/overlay.h"
#include "receiver/receive.h"
#include "receiver/tile_frames.h"
#include "sender/session_thread.h"

namespace tw {
namespace {

constexpr int SAFETY_MS = test::SessionThread::SAFETY_MS;
constexpr int W = 600, H = 360;

// A connected stream socket pair: `main` goes to receive_screen, `second` is the fake second PC.
struct SocketPair {
    Socket main = INVALID_SOCK, second = INVALID_SOCK;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        main = fds[0];
        second = fds[1];
        set_timeouts(second, SAFETY_MS);
    }
    ~SocketPair() {
        close_socket(main);
        close_socket(second);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

TEST(FrameTimes, OnlyPlausibleCaptureTimesGiveFigures) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double capture;  // the header's capture time
        bool from_now;   // `capture` is an offset from now() rather than a time
        bool figures;    // the report shows a delay and a time to screen
    } cases[] = {
        {"now", 0, true, true},
        {"not a number", nan, false, false},
        {"+inf", inf, false, false},
        {"-inf", -inf, false, false},
        {"1e300", 1e300, false, false},
        {"-1e300", -1e300, false, false},
        {"an hour ago", -3600, true, false},
        {"an hour ahead", 3600, true, false},
    };
    const int n = static_cast<int>(std::size(cases));

    // One session per case, all at once; each tells its report apart by the squares its frames
    // carry (case i sends i + 1 black tiles).
    set_monitor({{W, H, 60}, {{W, H, 60}}});
    std::vector<std::shared_ptr<Overlay>> overlays;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<std::unique_ptr<test::SessionThread>> sessions;
    // On every way out the fake second PCs hang up first, so the sessions end before they are
    // waited for.
    struct HangUp {
        std::vector<std::unique_ptr<SocketPair>>& pairs;
        ~HangUp() {
            for (auto& pair : pairs)
                shutdown_only(pair->second);
        }
    } hang_up{pairs};
    LogWatch watch;
    for (int i = 0; i < n; ++i) {
        overlays.push_back(std::make_shared<Overlay>());
        overlays.back()->create(false, false);
        pairs.push_back(std::make_unique<SocketPair>());
        ASSERT_NE(pairs.back()->main, INVALID_SOCK);
        sessions.push_back(std::make_unique<test::SessionThread>(
            [sock = pairs.back()->main, overlay = overlays.back()](const std::function<bool()>&) {
                receive_screen(sock, *overlay, json::object(), [] { return std::optional(0.0); });
            }));
        std::string offer;
        ASSERT_TRUE(recv_line(pairs.back()->second, offer));
        const std::string reply = "{\"mode\":\"tiles\"}\n";
        ASSERT_TRUE(send_all(pairs.back()->second, reply.data(), reply.size()));
    }

    const std::regex squares(R"(\| +([0-9]+) squares)");
    auto report = [&](int i) -> std::string {
        for (const std::string& line : watch.texts()) {
            std::smatch m;
            if (line.rfind("[receiving]", 0) == 0 && std::regex_search(line, m, squares) &&
                std::stoi(m[1]) == i + 1)
                return line;
        }
        return "";
    };
    auto all_reported = [&] {
        for (int i = 0; i < n; ++i)
            if (report(i).empty()) return false;
        return true;
    };
    double deadline = monotonic() + SAFETY_MS / 1000.0;
    std::uint32_t seq = 0;
    while (!all_reported() && monotonic() < deadline) {
        ++seq;
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(cases[i].name);
            std::vector<std::uint16_t> black;
            for (int t = 0; t <= i; ++t)
                black.push_back(static_cast<std::uint16_t>(t));
            double capture = cases[i].from_now ? now() + cases[i].capture : cases[i].capture;
            test::Bytes packet =
                test::packet(W, H, {test::band_record({}, black, {}, {})}, seq, capture);
            std::uint8_t ack = 0;
            ASSERT_TRUE(send_all(pairs[i]->second, packet.data(), packet.size()));
            ASSERT_TRUE(recv_exact(pairs[i]->second, &ack, 1));
            ASSERT_EQ(ack, 1);
        }
        precise_sleep(0.02);
    }

    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].name);
        std::string line = report(i);
        ASSERT_FALSE(line.empty());
        EXPECT_NE(line.find(" fps"), std::string::npos) << line;
        EXPECT_EQ(line.find(" | delay ") != std::string::npos, cases[i].figures) << line;
        EXPECT_EQ(line.find(" | on screen") != std::string::npos, cases[i].figures) << line;
        EXPECT_TRUE(overlays[i]->has_picture());
        shutdown_only(pairs[i]->second);
        EXPECT_EQ(sessions[i]->stop(), "");
    }
}

}  // namespace
}  // namespace tw
