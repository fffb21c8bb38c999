// Screen capture on the Windows runtime: the GDI copy of a known window, desktop duplication's
// failure under Wine, and the CPU stream falling back to the copy.
#include <windows.h>
#include <dxgi.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/json_util.h"
#include "common/log_watch.h"
#include "common/loopback_pair.h"
#include "common/net.h"
#include "pattern_window.h"
#include "receiver/frame_reader.h"
#include "receiver/tile_decoder.h"
#include "sender/fallback_screen.h"
#include "sender/gdi_grabber.h"
#include "sender/gpu_capture.h"
#include "sender/session_thread.h"
#include "sender/stream.h"

namespace tw {
namespace {

constexpr double SAFETY = 15.0;  // seconds any wait in these tests may take
const std::string NOT_IMPLEMENTED = "DuplicateOutput failed (0x80004001)";
const std::string FALLBACK =
    "Fast capture unavailable (DuplicateOutput failed (0x80004001)); using slower fallback capture";
const std::string HICCUP = "Capture hiccup (OSError), restarting capture";

// The pattern window on the screen, already drawn: Wine shows a window a little after it is made.
class PatternScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(window_.ok());
        GdiGrabber grabber;
        long long difference = 0;
        ASSERT_TRUE(test::pump_until(
            [&] {
                ScreenPicture p = grabber.grab();
                difference = window_.first_difference(p.bgra, p.pitch, p.width, p.height);
                return difference < 0;
            },
            SAFETY))
            << "the copy differs from the window from pixel " << difference << " on";
    }

    test::PatternWindow window_;
};

TEST_F(PatternScreen, GdiCopiesAKnownWindowExactly) {
    GdiGrabber grabber;
    ScreenPicture p = grabber.grab();
    EXPECT_EQ(p.width, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(p.height, GetSystemMetrics(SM_CYSCREEN));
    EXPECT_EQ(p.pitch, p.width * 4);
    EXPECT_EQ(window_.first_difference(p.bgra, p.pitch, p.width, p.height), -1);
    // Let go and copy again: the grabber makes its objects anew.
    grabber.release();
    p = grabber.grab();
    EXPECT_EQ(window_.first_difference(p.bgra, p.pitch, p.width, p.height), -1);
}

TEST(WinCapture, DuplicateOutputErrorsSayHowToReact) {
    struct Case {
        HRESULT hr;
        int kind;
        const char* message;
    };
    const Case cases[] = {
        {E_ACCESSDENIED, NoDuplication::DENIED, "DuplicateOutput failed (0x80070005)"},
        {DXGI_ERROR_UNSUPPORTED, NoDuplication::NOT_POSSIBLE,
         "DuplicateOutput failed (0x887A0004)"},
        {E_NOTIMPL, NoDuplication::RETRYABLE, "DuplicateOutput failed (0x80004001)"},
        {DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, NoDuplication::RETRYABLE,
         "DuplicateOutput failed (0x887A0022)"},
    };
    for (const Case& c : cases) {
        NoDuplication e = duplicate_output_error(c.hr);
        EXPECT_EQ(e.kind(), c.kind) << c.message;
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

TEST(WinCapture, DuplicationFailsUnderWineAndTheInstanceIsReplaced) {
    std::shared_ptr<GpuCapture> first = GpuCapture::get();
    ASSERT_TRUE(first);
    EXPECT_EQ(GpuCapture::get(), first);  // kept while it is sound
    EXPECT_FALSE(first->duplicating());
    try {
        first->duplicate();
        FAIL() << "desktop duplication started under Wine";
    } catch (const NoDuplication& e) {
        EXPECT_EQ(e.kind(), NoDuplication::RETRYABLE);
        EXPECT_EQ(std::string(e.what()), NOT_IMPLEMENTED);
    }
    // A failure that may come from a stale device makes the next get() start afresh.
    std::shared_ptr<GpuCapture> second = GpuCapture::get();
    EXPECT_NE(second, first);
    EXPECT_EQ(GpuCapture::existing(), second);
    GpuCapture::Acquired frame;
    EXPECT_THROW(second->acquire(frame, 100), NoDuplication);
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Mean difference per channel between a decoded picture and the pattern.
double pattern_error(const std::uint8_t* bgra, std::size_t pitch, int w, int h) {
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t want[3];
            test::pattern_pixel(x, y, want);
            const std::uint8_t* p = bgra + y * pitch + x * 4;
            for (int c = 0; c < 3; ++c)
                sum += std::abs(int(p[c]) - int(want[c]));
        }
    return sum / (w * h * 3.0);
}

TEST_F(PatternScreen, CpuStreamFallsBackToTheCopyAndSendsTheScreen) {
    test::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    set_timeouts(pair.main, static_cast<int>(SAFETY * 1000));
    LogWatch watch;
    Socket sock = pair.second;
    test::SessionThread session([sock](const std::function<bool()>& keep_going) {
        stream_screen(sock, keep_going, 60, true, "auto", false);
    });
    const std::string offer = "{\"gpu_ok\":false,\"codecs\":[]}\n";
    ASSERT_TRUE(send_all(pair.main, offer.data(), offer.size()));
    std::string reply;
    ASSERT_TRUE(recv_line(pair.main, reply));
    EXPECT_EQ(parse_json(reply), parse_json(R"({"mode":"tiles"})"));

    // Duplication never gives a frame here, so the first packet comes from the copy.
    FrameReader reader;
    FrameHeader header;
    std::vector<Band> bands;
    ASSERT_TRUE(reader.read([&](void* b, std::size_t n) { return recv_exact(pair.main, b, n); },
                            header, bands));
    std::vector<std::string> lines = watch.texts();
    auto fallback = std::find(lines.begin(), lines.end(), FALLBACK);
    ASSERT_NE(fallback, lines.end());
    // Duplication had never worked, so the first failure alone doesn't give it up.
    EXPECT_NE(std::find(lines.begin(), fallback, HICCUP), fallback);
    EXPECT_FALSE(contains(lines, "Fast capture works again"));

    ASSERT_EQ(header.width, window_.width());
    ASSERT_EQ(header.height, window_.height());
    TileDecoder decoder(2);
    const std::uint8_t* picture =
        decoder.decode(header.width, header.height, bands, header.band_count);
    EXPECT_LE(pattern_error(picture, decoder.pitch(), header.width, header.height), 4.0);
    EXPECT_EQ(session.stop(), "");
}

// Duplication that can't start until the test lets it, then gives one known picture per try.
class GatedDuplication : public Duplication {
  public:
    explicit GatedDuplication(bool& open) : open_(open) {}
    void reset() override {}
    void start() override {
        if (!open_) throw NoDuplication(NoDuplication::RETRYABLE, NOT_IMPLEMENTED);
    }
    bool acquire(int) override {
        start();
        return true;
    }
    ScreenPicture read() override { return {picture_.data(), 16, 4, 2, now()}; }
    void release() override {}
    void recover() override {}

  private:
    bool& open_;
    std::vector<std::uint8_t> picture_ = std::vector<std::uint8_t>(32, 200);
};

class RealCopy : public ScreenCopy {
  public:
    ScreenPicture copy() override { return grabber_.grab(); }

  private:
    GdiGrabber grabber_;
};

TEST_F(PatternScreen, CopyRunsUntilDuplicationWorksAgain) {
    LogWatch watch;
    bool open = false;
    FallbackScreen screen(std::make_unique<GatedDuplication>(open), std::make_unique<RealCopy>());
    ScreenPicture pic;
    EXPECT_THROW(screen.acquire(0.1, pic), NoDuplication);  // not given up at once
    screen.recover();
    // Copies while duplication keeps failing; it starts working again after the first tries.
    int copies = 0;
    bool back = test::pump_until(
        [&] {
            ScreenPicture p;
            try {
                if (!screen.acquire(0.1, p)) return watch.texts().size() > 1;
            } catch (const NoDuplication&) {
                screen.recover();  // a hiccup before the fallback
                return false;
            }
            if (p.width == window_.width()) {
                EXPECT_EQ(window_.first_difference(p.bgra, p.pitch, p.width, p.height), -1);
                if (++copies == 3) open = true;
            }
            screen.release();
            return false;
        },
        SAFETY);
    ASSERT_TRUE(back);
    EXPECT_EQ(watch.texts(), (std::vector<std::string>{FALLBACK, "Fast capture works again"}));
    ASSERT_TRUE(screen.acquire(0.1, pic));
    EXPECT_EQ(pic.width, 4);  // duplication's picture again
    screen.release();
}

}  // namespace
}  // namespace tw
