// The second PC's side of the video channel over a loopback connection, against a fake main PC
// and a screen whose picture changes on every capture.
#include "sender/stream.h"

#include <gtest/gtest.h>

#include "common/loopback_pair.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/image.h"
#include "common/json_util.h"
#include "common/log_watch.h"
#include "common/net.h"
#include "receiver/frame_reader.h"
#include "sender/screen_factory.h"
#include "sender/session_thread.h"

namespace tw {
namespace {

// Every blocking call gives up after this long, so a fault fails its test instead of hanging.
constexpr int SAFETY_MS = 10000;
// Long enough that a packet the sender was free to send would have arrived.
constexpr int QUIET_MS = 1500;

const std::string ENCODER_CHECK =
    "NVIDIA encoder check: the NVIDIA encoder library (nvEncodeAPI64.dll) isn't installed";

// 256 x 128 black with a bright square that moves on every capture.
class ChangingScreen : public ScreenSource {
  public:
    bool acquire(double timeout, ScreenPicture& out) override {
        precise_sleep(std::min(timeout, 0.005));
        int x = static_cast<int>(n_++ % 16) * 16;
        std::fill(image_.bgra.begin(), image_.bgra.end(), 0);
        for (int y = 40; y < 56; ++y)
            std::fill_n(image_.row(y) + x * 4, 16 * 4, 200);
        out.bgra = image_.bgra.data();
        out.pitch = image_.width * 4;
        out.width = image_.width;
        out.height = image_.height;
        out.capture_time = now();
        return true;
    }

  private:
    Image image_{256, 128};
    std::uint64_t n_ = 0;
};

// The changing screen, whose third capture fails with `fail`.
class FailingScreen : public ChangingScreen {
  public:
    explicit FailingScreen(std::function<void()> fail) : fail_(std::move(fail)) {}
    bool acquire(double timeout, ScreenPicture& out) override {
        if (++calls_ == 3) fail_();
        return ChangingScreen::acquire(timeout, out);
    }

  private:
    std::function<void()> fail_;
    int calls_ = 0;
};

// A connected loopback pair: `main` is the fake main PC, `second` goes to stream_screen.
struct Pair : test::LoopbackPair {
    Pair() {
        if (ok()) set_timeouts(main, SAFETY_MS);
    }
};

// stream_screen with CPU squares or GPU video chosen on this PC.
test::SessionThread stream(Socket sock, bool cpu) {
    return test::SessionThread([sock, cpu](const std::function<bool()>& keep_going) {
        stream_screen(sock, keep_going, 60, cpu, "auto", false);
    });
}

bool send_text(Socket s, const std::string& text) {
    return send_all(s, text.data(), text.size());
}

bool ack(Socket s, int count = 1) {
    std::vector<std::uint8_t> bytes(count, 1);
    return send_all(s, bytes.data(), bytes.size());
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

bool wait_for_line(const LogWatch& watch, const std::string& line) {
    double end = monotonic() + SAFETY_MS / 1000.0;
    while (count_lines(watch.texts(), line) == 0) {
        if (monotonic() >= end) return false;
        precise_sleep(0.01);
    }
    return true;
}

class StreamSession : public ::testing::Test {
  protected:
    void SetUp() override {
        set_screen_factory([] { return std::make_shared<ChangingScreen>(); });
    }
    void TearDown() override { set_screen_factory(nullptr); }

    // Reads one frame packet; false when none came.
    bool next_packet(Socket s, FrameHeader& header) {
        return reader_.read([s](void* buf, std::size_t n) { return recv_exact(s, buf, n); }, header,
                            bands_);
    }

    FrameReader reader_;
    std::vector<Band> bands_;
};

TEST_F(StreamSession, SendsTwoPacketsAheadOfTheAcks) {
    Pair pair;
    ASSERT_TRUE(pair.ok());
    LogWatch watch;
    test::SessionThread session = stream(pair.second, true);
    ASSERT_TRUE(send_text(pair.main, R"({"gpu_ok":false,"codecs":[]})"
                                     "\n"));
    std::string reply;
    ASSERT_TRUE(recv_line(pair.main, reply));
    EXPECT_EQ(reply, R"({"mode":"tiles"})");

    FrameHeader h;
    for (std::uint32_t seq : {1u, 2u}) {
        ASSERT_TRUE(next_packet(pair.main, h));
        EXPECT_EQ(h.seq, seq);
        EXPECT_EQ(h.width, 256);
        EXPECT_EQ(h.height, 128);
        EXPECT_GT(h.band_count, 0);
    }
    EXPECT_EQ(wait_readable(pair.main, QUIET_MS), 0) << "a third packet came before any ack";

    // Each ack lets exactly one more packet out.
    for (std::uint32_t seq = 3; seq <= 8; ++seq) {
        ASSERT_TRUE(ack(pair.main));
        ASSERT_TRUE(next_packet(pair.main, h));
        EXPECT_EQ(h.seq, seq);
    }
    EXPECT_EQ(session.stop(), "");

    std::vector<std::string> logs = watch.texts();
    std::string streaming = "Streaming this screen with " + std::to_string(workers()) +
                            " CPU cores (threshold 20, every new frame)";
    EXPECT_NE(std::find(logs.begin(), logs.end(), streaming), logs.end());
}

TEST_F(StreamSession, ExtraAcksLetNoMorePacketsOut) {
    Pair pair;
    ASSERT_TRUE(pair.ok());
    test::SessionThread session = stream(pair.second, true);
    // Two packets a second keep the sender waiting, credit in hand, between packets.
    ASSERT_TRUE(send_text(pair.main, R"({"max_fps":2})"
                                     "\n"));
    std::string reply;
    ASSERT_TRUE(recv_line(pair.main, reply));

    FrameHeader h;
    ASSERT_TRUE(next_packet(pair.main, h));
    ASSERT_TRUE(next_packet(pair.main, h));
    ASSERT_TRUE(ack(pair.main, 2));
    // The extra bytes must reach the sender while it waits to send packet 3 (half a second
    // after the first two); nothing can be watched for, so this one pause is a sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(ack(pair.main, 3));

    ASSERT_TRUE(next_packet(pair.main, h));
    EXPECT_EQ(h.seq, 3u);
    ASSERT_TRUE(next_packet(pair.main, h));
    EXPECT_EQ(h.seq, 4u);
    EXPECT_EQ(wait_readable(pair.main, QUIET_MS), 0) << "more than two packets without an ack";
    EXPECT_EQ(session.stop(), "");
}

TEST_F(StreamSession, ScalesToTheMainPcsWidth) {
    Pair pair;
    ASSERT_TRUE(pair.ok());
    test::SessionThread session = stream(pair.second, true);
    ASSERT_TRUE(send_text(pair.main, R"({"max_width":100})"
                                     "\n"));
    std::string reply;
    ASSERT_TRUE(recv_line(pair.main, reply));
    FrameHeader h;
    ASSERT_TRUE(next_packet(pair.main, h));
    EXPECT_EQ(h.width, 100);
    EXPECT_EQ(h.height, 50);
    EXPECT_EQ(session.stop(), "");
}

TEST_F(StreamSession, OfferThatIsNotJsonEndsTheStream) {
    Pair pair;
    ASSERT_TRUE(pair.ok());
    test::SessionThread session = stream(pair.second, true);
    ASSERT_TRUE(send_text(pair.main, "threshold=20\n"));
    ASSERT_TRUE(session.ended_within(SAFETY_MS));
    EXPECT_EQ(session.stop(),
              "bad stream settings from the main PC (" + parse_error_text("threshold=20") + ")");
}

// With GPU video chosen and no encoder here, streams send CPU squares and say why once per link;
// a stream that has no link to remember it by says it every time.
TEST_F(StreamSession, CpuSquaresWhereGpuVideoIsImpossible) {
    const std::string why =
        "GPU video isn't possible here (this PC has no usable NVIDIA GPU video encoder (NVENC)); "
        "sending CPU squares";
    auto link = std::make_shared<LinkStreams>();
    LogWatch watch;
    for (bool on_link : {true, true, false}) {
        SCOPED_TRACE(on_link ? "on the link" : "on no link");
        Pair pair;
        ASSERT_TRUE(pair.ok());
        test::SessionThread session(
            [sock = pair.second, link = on_link ? link : nullptr](const auto& keep_going) {
                stream_screen(sock, keep_going, 60, false, "auto", false, link.get());
            });
        ASSERT_TRUE(send_text(pair.main, R"({"gpu_ok":true,"codecs":["hevc","h264"]})"
                                         "\n"));
        std::string reply;
        ASSERT_TRUE(recv_line(pair.main, reply));
        EXPECT_EQ(json::parse(reply), json({{"mode", "tiles"}}));
        FrameHeader h;
        ASSERT_TRUE(next_packet(pair.main, h));
        EXPECT_EQ(h.width, 256);
        EXPECT_EQ(session.stop(), "");
    }
    std::vector<std::string> logs = watch.texts();
    EXPECT_EQ(count_lines(logs, why), 2u);
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.rfind("Can't stream", 0) == 0; }),
              0);
    // The encoder's own reason is told once per process, so an earlier test may already have
    // logged it.
    EXPECT_LE(count_lines(logs, ENCODER_CHECK), 1u);
    std::vector<std::string> all = log_snapshot().lines;
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& line) {
        return line.find(ENCODER_CHECK) != std::string::npos;
    }));
}

TEST_F(StreamSession, SecondSessionCapturesOnlyAfterTheFirstEnds) {
    auto screens = std::make_shared<std::atomic<int>>(0);
    set_screen_factory([screens] {
        ++*screens;
        return std::make_shared<ChangingScreen>();
    });
    Pair first, second;
    ASSERT_TRUE(first.ok() && second.ok());
    std::string reply;
    FrameHeader h;
    test::SessionThread older = stream(first.second, true);
    ASSERT_TRUE(send_text(first.main, "{}\n"));
    ASSERT_TRUE(recv_line(first.main, reply));
    ASSERT_TRUE(next_packet(first.main, h));

    // The newer session answers its main PC, then waits for the screen.
    test::SessionThread newer = stream(second.second, true);
    ASSERT_TRUE(send_text(second.main, "{}\n"));
    ASSERT_TRUE(recv_line(second.main, reply));
    EXPECT_EQ(reply, R"({"mode":"tiles"})");
    EXPECT_EQ(wait_readable(second.main, QUIET_MS), 0) << "both sessions sent pictures at once";
    EXPECT_EQ(*screens, 1) << "the newer session captured while the older one still did";

    EXPECT_EQ(older.stop(), "");
    ASSERT_TRUE(next_packet(second.main, h));
    EXPECT_EQ(h.seq, 1u);
    EXPECT_EQ(*screens, 2);
    EXPECT_EQ(newer.stop(), "");
}

TEST_F(StreamSession, CaptureErrorIsAHiccupAndCaptureGoesOn) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        std::string logged;
    } cases[] = {
        {"failed system call", [] { throw OsError("AcquireNextFrame failed (0x887A0027)"); },
         "Capture hiccup (OSError), restarting capture"},
        {"other error", [] { throw std::runtime_error("no picture"); },
         "Capture hiccup (Exception), restarting capture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_screen_factory([fail = c.fail] { return std::make_shared<FailingScreen>(fail); });
        Pair pair;
        ASSERT_TRUE(pair.ok());
        LogWatch watch;
        test::SessionThread session = stream(pair.second, true);
        ASSERT_TRUE(send_text(pair.main, "{}\n"));
        std::string reply;
        ASSERT_TRUE(recv_line(pair.main, reply));
        // Two pictures came before the failure. Each capture waits for a credit, so the third,
        // which fails, comes once the main PC has answered, and a third packet carries a
        // picture taken after it.
        FrameHeader h;
        for (std::uint32_t seq : {1u, 2u}) {
            ASSERT_TRUE(next_packet(pair.main, h));
            EXPECT_EQ(h.seq, seq);
        }
        ASSERT_TRUE(ack(pair.main, 2));
        ASSERT_TRUE(wait_for_line(watch, c.logged));
        ASSERT_TRUE(next_packet(pair.main, h));
        EXPECT_EQ(h.seq, 3u);
        EXPECT_EQ(session.stop(), "");
        std::vector<std::string> logs = watch.texts();
        EXPECT_EQ(count_lines(logs, c.logged), 1u);
        EXPECT_EQ(count_lines(logs, "Capture stopped"), 0u);
    }
}

TEST_F(StreamSession, CaptureThatCannotGoOnEndsTheStream) {
    struct Case {
        const char* what;
        ScreenFactory screen;
        std::string logged;
        int packets;  // sent before the failure, each answered
    } cases[] = {
        {"no screen to capture",
         []() -> std::shared_ptr<ScreenSource> { throw std::runtime_error("the screen is gone"); },
         "Capture stopped: the screen is gone", 0},
        {"not a standard exception",
         [] { return std::make_shared<FailingScreen>([] { throw 42; }); }, "Capture stopped", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_screen_factory(c.screen);
        Pair pair;
        ASSERT_TRUE(pair.ok());
        LogWatch watch;
        test::SessionThread session = stream(pair.second, true);
        ASSERT_TRUE(send_text(pair.main, "{}\n"));
        std::string reply;
        ASSERT_TRUE(recv_line(pair.main, reply));
        for (int i = 0; i < c.packets; ++i) {
            FrameHeader h;
            ASSERT_TRUE(next_packet(pair.main, h));
            ASSERT_TRUE(ack(pair.main, 1));
        }
        // The engine still wants the stream; only the capture's end can end it.
        ASSERT_TRUE(session.ended_within(SAFETY_MS)) << "streaming went on without capture";
        EXPECT_EQ(session.stop(), "");
        std::vector<std::string> logs = watch.texts();
        EXPECT_EQ(count_lines(logs, c.logged), 1u) << c.logged;
        EXPECT_FALSE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
            return l.rfind("Capture hiccup", 0) == 0;
        }));
    }
}

}  // namespace
}  // namespace tw
