#include "sender/video_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace tw {
namespace {

TEST(CfgInt, ReadsOfferNumbers) {
    struct Case {
        const char* offer;
        int expected;
    } cases[] = {
        {R"({})", 20},
        {R"({"threshold":35})", 35},
        {R"({"threshold":12.9})", 12},
        {R"({"threshold":-12.9})", -12},
        {R"({"threshold":true})", 1},
        {R"({"threshold":false})", 0},
        {R"({"threshold":"30"})", 20},
        {R"({"threshold":null})", 20},
        {R"({"threshold":[5]})", 20},
        {R"({"threshold":{"v":5}})", 20},
        {R"({"threshold":4294967296})", INT_MAX},
        {R"({"threshold":18446744073709551615})", INT_MAX},
        {R"({"threshold":-9223372036854775808})", INT_MIN},
        {R"({"threshold":1e300})", INT_MAX},
        {R"({"threshold":-1e300})", INT_MIN},
        {R"({"threshold":2147483647.5})", INT_MAX},
        {R"([{"threshold":5}])", 20},
        {R"("threshold")", 20},
        {R"(7)", 20},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cfg_int(json::parse(c.offer), "threshold", 20), c.expected) << c.offer;
}

TEST(OfferTruth, CountsLikeTheMainPcMeansIt) {
    struct Case {
        const char* value;
        bool expected;
    } cases[] = {
        {"true", true},  {"false", false}, {"1", true},    {"-3", true},
        {"0", false},    {"0.5", true},    {"0.0", false}, {"\"no\"", true},
        {"\"\"", false}, {"null", false},  {"[]", true},   {"{}", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(offer_truth(json::parse(c.value)), c.expected) << c.value;
}

TEST(FrameHeader, RoundTripsAtAnyAlignment) {
    const FrameHeader h{0x01020304, 1920, 1080, 3, 12345.678901234567};
    // One byte in, so the double at offset 13 of the header is misaligned either way.
    std::uint8_t buffer[FRAME_HEADER_SIZE + 1];
    std::uint8_t* wire = buffer + 1;
    write_frame_header(wire, h);

    const std::uint8_t head[] = {'T', 'W', 'L', '3', 4, 3, 2, 1, 0x80, 0x07, 0x38, 0x04, 3};
    EXPECT_EQ(0, std::memcmp(wire, head, sizeof head));
    std::uint64_t bits;
    std::memcpy(&bits, &h.capture_time, sizeof bits);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(wire[13 + i], static_cast<std::uint8_t>(bits >> (8 * i))) << "byte " << i;

    FrameHeader back;
    ASSERT_TRUE(read_frame_header(wire, back));
    EXPECT_EQ(back.seq, h.seq);
    EXPECT_EQ(back.width, h.width);
    EXPECT_EQ(back.height, h.height);
    EXPECT_EQ(back.band_count, h.band_count);
    EXPECT_EQ(back.capture_time, h.capture_time);

    std::memcpy(wire, VIDEO_MAGIC, 4);
    EXPECT_FALSE(read_frame_header(wire, back));
}

TEST(VideoHeader, LayoutAndRoundTrip) {
    const VideoHeader h{0x01020304, 1920, 1080, 0x00ABCDEF, 1000.25, 1000.5, -3.75};
    std::uint8_t wire[VIDEO_HEADER_SIZE];
    write_video_header(wire, h);
    const std::uint8_t head[] = {'T',  'W',  'L',  'H',  4,    3,    2,    1,
                                 0x80, 0x07, 0x38, 0x04, 0xEF, 0xCD, 0xAB, 0};
    EXPECT_EQ(0, std::memcmp(wire, head, sizeof head));
    const double times[] = {h.capture_time, h.encode_start, h.encode_end};
    for (int t = 0; t < 3; ++t) {
        std::uint64_t bits;
        std::memcpy(&bits, &times[t], sizeof bits);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(wire[16 + 8 * t + i], static_cast<std::uint8_t>(bits >> (8 * i)))
                << "time " << t << " byte " << i;
    }

    VideoHeader back;
    ASSERT_TRUE(read_video_header(wire, back));
    EXPECT_EQ(back.seq, h.seq);
    EXPECT_EQ(back.width, h.width);
    EXPECT_EQ(back.height, h.height);
    EXPECT_EQ(back.payload_size, h.payload_size);
    EXPECT_EQ(back.capture_time, h.capture_time);
    EXPECT_EQ(back.encode_start, h.encode_start);
    EXPECT_EQ(back.encode_end, h.encode_end);

    std::memcpy(wire, FRAME_MAGIC, 4);
    EXPECT_FALSE(read_video_header(wire, back));
}

TEST(BandHeader, RoundTrips) {
    const BandHeader h{1023, 7, 0x00ABCDEF, 0x10000000};
    std::uint8_t wire[BAND_HEADER_SIZE];
    write_band_header(wire, h);
    const std::uint8_t expected[] = {0xFF, 0x03, 7, 0, 0xEF, 0xCD, 0xAB, 0, 0, 0, 0, 0x10};
    EXPECT_EQ(0, std::memcmp(wire, expected, sizeof expected));
    BandHeader back = read_band_header(wire);
    EXPECT_EQ(back.image_count, h.image_count);
    EXPECT_EQ(back.black_count, h.black_count);
    EXPECT_EQ(back.jpeg_size, h.jpeg_size);
    EXPECT_EQ(back.mask_size, h.mask_size);
}

}  // namespace
}  // namespace tw
