// Media Foundation decoding for real: H.264 test streams made by ffmpeg, cut into one packet per
// picture as the sender sends them, decoded through the Media Foundation back end and compared
// with ffmpeg's own decode of the same stream. Under Wine the decoder is GStreamer's, which
// agrees byte for byte with ffmpeg on streams tagged BT.601 with chroma sited at the centre.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/log_watch.h"
#include "common/stats.h"
#include "common/text.h"
#include "receiver/frame.h"
#include "receiver/mf_backend_win.h"
#include "receiver/receive.h"
#include "receiver/video_decoder.h"
#include "receiver/video_receive.h"
#include "win/test_streams.h"

namespace tw {
namespace {

using test::access_units;
using test::Bytes;

Bytes read_video(const std::string& name) {
    return test::read_file(test::beside_program(widen(TW_VIDEO_FROM_TESTS) + L"\\" + widen(name)));
}

struct Clip {
    const char* name;
    int width, height;
};

class MfDecode : public testing::TestWithParam<Clip> {};

TEST_P(MfDecode, AgreesExactlyWithFfmpeg) {
    const Clip clip = GetParam();
    const std::vector<Bytes> packets = access_units(read_video(std::string(clip.name) + ".h264"));
    const Bytes reference = read_video(std::string(clip.name) + ".nv12");
    const std::size_t frame_bytes = static_cast<std::size_t>(clip.width) * clip.height * 3 / 2;
    ASSERT_EQ(packets.size(), 8u) << "the test streams are made by the build";
    ASSERT_EQ(reference.size(), packets.size() * frame_bytes);

    HostPool pool;
    GpuPathHealth health;
    LogWatch watch;
    VideoDecoder decoder({[]() -> std::unique_ptr<VideoBackend> {
                              throw std::runtime_error("no NVIDIA video decoder (nvcuvid.dll)");
                          },
                          [&pool] { return make_mf_backend("h264", pool); }},
                         false, health);
    // Pictures may come out a packet late (Wine's decoder holds the first one back), but in order.
    int compared = 0;
    for (const Bytes& packet : packets) {
        Frame frame;
        decoder.decode(packet.data(), packet.size(), clip.width, clip.height, frame);
        if (!frame.has_picture()) continue;
        ASSERT_EQ(frame.width, clip.width);
        ASSERT_EQ(frame.height, clip.height) << "cropped to the picture's own height";
        const std::uint8_t* want = reference.data() + compared * frame_bytes;
        const int wrong = test::nv12_differences(*frame.host, want, clip.width, clip.height);
        EXPECT_EQ(wrong, 0) << "picture " << compared;
        ++compared;
    }
    EXPECT_GE(compared, static_cast<int>(packets.size()) - 2);
    EXPECT_EQ(decoder.kind(), VideoDecoder::MEDIA_FOUNDATION);
    bool named = false;
    for (const std::string& line : watch.texts())
        named = named || line.rfind("Decoding with Windows Media Foundation (", 0) == 0;
    EXPECT_TRUE(named);
}

INSTANTIATE_TEST_SUITE_P(Clips, MfDecode,
                         testing::Values(Clip{"1280x720", 1280, 720},
                                         Clip{"1920x1080", 1920, 1080}),
                         [](const testing::TestParamInfo<Clip>& info) {
                             return std::string("p") + std::to_string(info.param.height);
                         });

TEST(MfBackend, RefusesWhatItCannotDecode) {
    HostPool pool;
    struct Case {
        const char* codec;
        std::string error;
    } cases[] = {
        {"hevc", "Windows has no HEVC video decoder"},
        {"vp9", "unknown video format 'vp9'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        std::string error;
        try {
            make_mf_backend(c.codec, pool)->open(1280, 720);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
    }
}

TEST(MfBackend, DecodingBeforeOpeningIsRefused) {
    HostPool pool;
    std::unique_ptr<VideoBackend> mf = make_mf_backend("h264", pool);
    Frame frame;
    const std::uint8_t byte = 0;
    try {
        mf->decode(&byte, 1, 64, 64, frame);
        FAIL() << "decoded without a decoder";
    } catch (const DecodeError& e) {
        EXPECT_STREQ(e.what(), "the video decoder isn't open");
        EXPECT_FALSE(e.data);
    }
}

// The offer promises only what this PC can show: here Media Foundation's H.264 decoder, no HEVC
// decoder and no NVIDIA libraries. Every codec offered opens.
TEST(Offer, NamesOnlyWhatThisPcDecodes) {
    EXPECT_TRUE(gpu_decoder_available());
    const json codecs = decodable_codecs();
    EXPECT_EQ(codecs, json::array({"h264"}));
    EXPECT_EQ(decodable_codecs(), codecs) << "asked again";
    HostPool pool;
    for (const json& codec : codecs) {
        SCOPED_TRACE(codec.dump());
        EXPECT_NO_THROW(make_mf_backend(codec.get<std::string>(), pool)->open(1280, 720));
    }
}

}  // namespace
}  // namespace tw
