// Which decoder a GPU video session uses, and when it changes decoders.
#include "receiver/video_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log_watch.h"
#include "common/stats.h"
#include "receiver/fake_backends.h"

namespace tw {
namespace {

const std::string NV_TEXT = "Decoding on the GPU (NVIDIA NVDEC)";
const std::string MF_TEXT = "Decoding with Windows Media Foundation (Fake decoder)";

struct Decoders {
    HostPool pool;
    test::BackendScript nv, mf;
    GpuPathHealth health;
    LogWatch watch;
    Decoders() {
        nv.text = NV_TEXT;
        mf.text = MF_TEXT;
    }
    VideoDecoder make(bool on_card = false) {
        return VideoDecoder({test::fake_maker(nv, pool), test::fake_maker(mf, pool)}, on_card,
                            health);
    }
    int logged(const std::string& line) const {
        std::vector<std::string> logs = watch.texts();
        return static_cast<int>(std::count(logs.begin(), logs.end(), line));
    }
};

const std::uint8_t PAYLOAD[] = {99, 1, 2, 3};

TEST(VideoDecoder, ChoosesTheFirstDecoderThatOpens) {
    struct Case {
        const char* what;
        std::string nv_make, nv_open, mf_make, mf_open;
        VideoDecoder::Kind kind;
        std::string error;
    } cases[] = {
        {"NVDEC works", "", "", "", "", VideoDecoder::NVDEC, ""},
        {"no NVDEC library", "no NVIDIA video decoder (nvcuvid.dll)", "", "", "",
         VideoDecoder::MEDIA_FOUNDATION, ""},
        {"NVDEC can't open", "", "cuCtxPushCurrent failed", "", "", VideoDecoder::MEDIA_FOUNDATION,
         ""},
        {"neither", "no NVIDIA video decoder (nvcuvid.dll)", "", "",
         "Windows has no H.264 video decoder", VideoDecoder::NONE,
         "no GPU video decoder (nvdec: no NVIDIA video decoder (nvcuvid.dll); media foundation: "
         "Windows has no H.264 video decoder)"},
        {"neither opens", "", "cuCtxPushCurrent failed", "no Media Foundation on this Windows", "",
         VideoDecoder::NONE,
         "no GPU video decoder (nvdec: cuCtxPushCurrent failed; media foundation: no Media "
         "Foundation on this Windows)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoders d;
        d.nv.make_error = c.nv_make;
        d.nv.open_error = c.nv_open;
        d.mf.make_error = c.mf_make;
        d.mf.open_error = c.mf_open;
        VideoDecoder decoder = d.make();
        std::string error;
        bool data = true;
        try {
            decoder.open(1280, 720);
        } catch (const DecodeError& e) {
            error = e.what();
            data = e.data;
        }
        EXPECT_EQ(error, c.error);
        if (!error.empty()) {
            EXPECT_FALSE(data);
        }
        EXPECT_EQ(decoder.kind(), c.kind);
        EXPECT_EQ(d.logged(NV_TEXT), c.kind == VideoDecoder::NVDEC ? 1 : 0);
        EXPECT_EQ(d.logged(MF_TEXT), c.kind == VideoDecoder::MEDIA_FOUNDATION ? 1 : 0);
        // A back end that failed its turn is gone at once.
        EXPECT_EQ(d.nv.made - d.nv.destroyed, c.kind == VideoDecoder::NVDEC ? 1 : 0);
        EXPECT_EQ(d.mf.made - d.mf.destroyed, c.kind == VideoDecoder::MEDIA_FOUNDATION ? 1 : 0);
    }
}

TEST(VideoDecoder, OpensAgainOnlyWhenThePictureSizeChanges) {
    Decoders d;
    VideoDecoder decoder = d.make();
    const struct {
        int width, height, opened;
    } packets[] = {{1280, 720, 1},  {1280, 720, 1},  {1920, 1080, 2},
                   {1920, 1080, 2}, {1920, 1088, 3}, {1280, 720, 4}};
    for (const auto& p : packets) {
        Frame frame;
        decoder.decode(PAYLOAD, sizeof PAYLOAD, p.width, p.height, frame);
        EXPECT_EQ(d.nv.opened, p.opened) << p.width << "x" << p.height;
        EXPECT_EQ(d.nv.last_width, p.width);
        EXPECT_EQ(d.nv.last_height, p.height);
        EXPECT_TRUE(frame.has_picture());
    }
    EXPECT_EQ(d.nv.made, 1) << "opening again keeps the back end";
    EXPECT_EQ(d.logged(NV_TEXT), 1);
    EXPECT_EQ(d.mf.made, 0);
}

TEST(VideoDecoder, NvdecFailingBeforeItsFirstPictureGivesWayToMediaFoundation) {
    Decoders d;
    d.nv.decode_error = "cuvidCreateDecoder failed (CUDA error 2)";
    VideoDecoder decoder = d.make();
    Frame frame;
    decoder.decode(PAYLOAD, sizeof PAYLOAD, 1280, 720, frame);
    // The same packet came out of Media Foundation.
    EXPECT_TRUE(frame.has_picture());
    EXPECT_EQ(frame.host->y[0], PAYLOAD[0]);
    EXPECT_EQ(d.mf.decoded, 1);
    EXPECT_EQ(decoder.kind(), VideoDecoder::MEDIA_FOUNDATION);
    EXPECT_EQ(d.logged("NVIDIA NVDEC doesn't work here (cuvidCreateDecoder failed (CUDA error 2))"),
              1);
    EXPECT_EQ(d.nv.destroyed, 1);

    // For the rest of the session, also at a new size.
    decoder.decode(PAYLOAD, sizeof PAYLOAD, 1920, 1080, frame);
    EXPECT_EQ(d.nv.made, 1);
    EXPECT_EQ(d.nv.decoded, 1);
    EXPECT_EQ(d.mf.decoded, 2);
    EXPECT_EQ(d.mf.last_width, 1920);
    EXPECT_FALSE(d.health.failed_since(0));
}

TEST(VideoDecoder, FailuresThatEndTheSession) {
    struct Case {
        const char* what;
        bool on_card;
        int good_decodes;  // pictures NVDEC produced before failing
        bool data;
        bool card_failed;  // the overlay hears that its card path failed
    } cases[] = {
        {"after a picture", false, 1, false, false},
        {"broken video", false, 0, true, false},
        {"pictures on the card", true, 0, false, true},
        {"broken video, pictures on the card", true, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoders d;
        d.nv.decode_error = "the video data is broken (NVDEC decode error)";
        d.nv.decode_data = c.data;
        d.nv.good_decodes = c.good_decodes;
        VideoDecoder decoder = d.make(c.on_card);
        Frame frame;
        for (int i = 0; i < c.good_decodes; ++i)
            decoder.decode(PAYLOAD, sizeof PAYLOAD, 640, 360, frame);
        std::string error;
        try {
            decoder.decode(PAYLOAD, sizeof PAYLOAD, 640, 360, frame);
        } catch (const DecodeError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "the video data is broken (NVDEC decode error)");
        EXPECT_EQ(d.mf.made, 0) << "no fall-back";
        EXPECT_EQ(d.health.failed_since(0), c.card_failed);
        EXPECT_EQ(d.logged("Keeping decoded frames on the graphics card didn't work (the video "
                           "data is broken (NVDEC decode error)); using memory"),
                  c.card_failed ? 1 : 0);
    }
}

TEST(VideoDecoder, AnEmptyPayloadGivesNoPicture) {
    Decoders d;
    VideoDecoder decoder = d.make();
    Frame frame;
    decoder.decode(nullptr, 0, 640, 360, frame);
    EXPECT_FALSE(frame.has_picture());
    EXPECT_EQ(d.nv.opened, 1) << "the first packet opens the decoder";
}

// A decoded 1920 x 1080 picture in a 1920 x 1088 layout reads its chroma after all 1088 luma
// rows: the buffer must reach the end of the last chroma row.
TEST(Nv12Readable, TheBufferMustHoldEveryChromaRow) {
    const std::uint64_t whole = 2048ull * (1088 + 540);
    struct Case {
        std::int64_t pitch;
        int luma_rows, height;
        std::uint64_t available;
        bool readable;
    } cases[] = {
        {2048, 1088, 1080, whole, true},
        {2048, 1088, 1080, whole - 1, false},
        {2048, 1080, 1080, 2048ull * (1080 + 540), true},
        {2048, 1088, 1080, 2048ull * (1080 + 540), false},  // enough only without the padding rows
        {1900, 1088, 1080, whole, false},                   // rows narrower than the picture
        {-2048, 1088, 1080, whole, false},                  // bottom-up
        {2048, 1080, 1088, whole, false},                   // taller than the decoder's picture
        {2048, 1088, 1081, 2048ull * (1088 + 541), true},   // odd heights round chroma up
        {2048, 1088, 1081, 2048ull * (1088 + 541) - 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nv12_readable(c.pitch, 1920, c.luma_rows, c.height, c.available), c.readable)
            << c.pitch << " " << c.luma_rows << " " << c.height << " " << c.available;
}

}  // namespace
}  // namespace tw
