// A stream session that meets an error in its main loop ends with that error, joining its
// threads on the way out, and lets the next session capture the screen.
#include "sender/stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/image.h"
#include "common/net.h"
#include "receiver/frame_reader.h"
#include "sender/screen_factory.h"
#include "sender/session_thread.h"

namespace tw {
namespace {

constexpr int SAFETY_MS = test::SessionThread::SAFETY_MS;

// 128 x 64 black with a bright square that moves on every capture.
class ChangingScreen : public ScreenSource {
  public:
    bool acquire(double timeout, ScreenPicture& out) override {
        precise_sleep(std::min(timeout, 0.005));
        int x = static_cast<int>(n_++ % 8) * 16;
        std::fill(image_.bgra.begin(), image_.bgra.end(), 0);
        for (int y = 20; y < 36; ++y)
            std::fill_n(image_.row(y) + x * 4, 16 * 4, 200);
        out.bgra = image_.bgra.data();
        out.pitch = image_.width * 4;
        out.width = image_.width;
        out.height = image_.height;
        out.capture_time = now();
        return true;
    }

  private:
    Image image_{128, 64};
    std::uint64_t n_ = 0;
};

// A connected stream socket pair: `main` is the fake main PC, `second` goes to stream_screen.
struct SocketPair {
    Socket main = INVALID_SOCK, second = INVALID_SOCK;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        main = fds[0];
        second = fds[1];
        set_timeouts(main, SAFETY_MS);
    }
    ~SocketPair() {
        close_socket(main);
        close_socket(second);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// Sends the offer, reads the reply and waits for the first frame packet: the session is then in
// its main loop.
bool streaming(Socket main) {
    const std::string offer = R"({"threshold":20,"quality":80,"gpu_ok":false,"codecs":[]})"
                              "\n";
    std::string reply;
    if (!send_all(main, offer.data(), offer.size()) || !recv_line(main, reply)) return false;
    FrameReader reader;
    FrameHeader header;
    std::vector<Band> bands;
    return reply == R"({"mode":"tiles"})" &&
           reader.read([main](void* b, std::size_t n) { return recv_exact(main, b, n); }, header,
                       bands);
}

class SessionErrors : public ::testing::Test {
  protected:
    void SetUp() override {
        set_screen_factory([] { return std::make_shared<ChangingScreen>(); });
    }
    void TearDown() override { set_screen_factory(nullptr); }
};

TEST_F(SessionErrors, ErrorInTheMainLoopEndsTheSessionWithIt) {
    SocketPair pair;
    ASSERT_NE(pair.main, INVALID_SOCK);
    // Once armed, asking whether to go on fails on the session's own thread (the main loop), not
    // on the capture thread, which asks too.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    test::SessionThread session([sock = pair.second, armed](const std::function<bool()>& go) {
        std::thread::id session_thread = std::this_thread::get_id();
        stream_screen(
            sock,
            [&] {
                if (*armed && std::this_thread::get_id() == session_thread)
                    throw std::runtime_error("the engine went away");
                return go();
            },
            60, true, "auto", false);
    });
    ASSERT_TRUE(streaming(pair.main));
    *armed = true;
    ASSERT_TRUE(session.ended_within(SAFETY_MS));
    EXPECT_EQ(session.stop(), "the engine went away");

    // The capture lock was given back: a new session captures and sends.
    SocketPair next;
    ASSERT_NE(next.main, INVALID_SOCK);
    test::SessionThread again([sock = next.second](const std::function<bool()>& go) {
        stream_screen(sock, go, 60, true, "auto", false);
    });
    EXPECT_TRUE(streaming(next.main));
    EXPECT_EQ(again.stop(), "");
}

}  // namespace
}  // namespace tw
