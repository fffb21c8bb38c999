// Hostile JPEG strips in a band: only baseline JPEG reaches the decoder, and a decoder's warning
// fails the frame, so a cut-off picture is never drawn and acknowledged as good.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "receiver/baseline_jpeg.h"
#include "receiver/tile_frames.h"

namespace tw {
namespace {

using test::Bytes;

const std::string BAD_FRAME = "bad frame";

// A 64 x 128 arithmetic-coded JPEG (libjpeg with arith_code set; the TurboJPEG API can't make one).
const Bytes ARITHMETIC_64X128 = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x08, 0x06, 0x06, 0x07, 0x06, 0x05, 0x08,
    0x07, 0x07, 0x07, 0x09, 0x09, 0x08, 0x0a, 0x0c, 0x14, 0x0d, 0x0c, 0x0b, 0x0b, 0x0c, 0x19, 0x12,
    0x13, 0x0f, 0x14, 0x1d, 0x1a, 0x1f, 0x1e, 0x1d, 0x1a, 0x1c, 0x1c, 0x20, 0x24, 0x2e, 0x27, 0x20,
    0x22, 0x2c, 0x23, 0x1c, 0x1c, 0x28, 0x37, 0x29, 0x2c, 0x30, 0x31, 0x34, 0x34, 0x34, 0x1f, 0x27,
    0x39, 0x3d, 0x38, 0x32, 0x3c, 0x2e, 0x33, 0x34, 0x32, 0xff, 0xdb, 0x00, 0x43, 0x01, 0x09, 0x09,
    0x09, 0x0c, 0x0b, 0x0c, 0x18, 0x0d, 0x0d, 0x18, 0x32, 0x21, 0x1c, 0x21, 0x32, 0x32, 0x32, 0x32,
    0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32,
    0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32,
    0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0xff, 0xc9,
    0x00, 0x11, 0x08, 0x00, 0x80, 0x00, 0x40, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11,
    0x01, 0xff, 0xcc, 0x00, 0x0a, 0x00, 0x10, 0x10, 0x05, 0x01, 0x10, 0x11, 0x05, 0xff, 0xda, 0x00,
    0x0c, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00, 0xff, 0x00, 0x25, 0xb8, 0x05,
    0x0e, 0xe6, 0x53, 0x07, 0x25, 0xb4, 0x34, 0x06, 0x3f, 0x5f, 0x45, 0x60, 0xe3, 0x56, 0x45, 0xd2,
    0x4b, 0x8b, 0x27, 0x93, 0x4f, 0x6a, 0x65, 0xb6, 0x83, 0x7d, 0x60, 0x8f, 0x48, 0xdd, 0x7d, 0x0c,
    0xef, 0xeb, 0xf0, 0xed, 0xe1, 0x33, 0xd7, 0xc8, 0x2f, 0xef, 0x98, 0xdf, 0xe2, 0x57, 0x7f, 0x19,
    0x00, 0x7f, 0x08, 0x08, 0xf2, 0xa3, 0x5a, 0xde, 0xa2, 0x72, 0x06, 0xea, 0x81, 0xa9, 0x66, 0x5b,
    0xec, 0x2a, 0x06, 0x5f, 0xcb, 0x04, 0xc0, 0x01, 0x97, 0xb2, 0xf0, 0x1d, 0xb1, 0xac, 0xaf, 0x9f,
    0xcc, 0xab, 0x5a, 0xa7, 0xc6, 0x3b, 0x72, 0x8c, 0xe6, 0x54, 0x5e, 0xf0, 0xf6, 0x6d, 0xd9, 0x8c,
    0x95, 0x00, 0xe4, 0x41, 0x1b, 0x4a, 0xa4, 0xb7, 0x47, 0x17, 0x18, 0xdb, 0xd6, 0xc0, 0x99, 0x3d,
    0x78, 0x1e, 0x47, 0xe5, 0xfd, 0x08, 0x1c, 0x87, 0x94, 0x5b, 0xdd, 0x8a, 0x0a, 0x27, 0x9c, 0x3b,
    0x56, 0x31, 0xf7, 0x6c, 0xd3, 0xb3, 0x94, 0xd5, 0xfc, 0x88, 0x64, 0x5a, 0x6f, 0xdc, 0x48, 0xda,
    0xca, 0x14, 0x42, 0xaa, 0x7c, 0xab, 0x06, 0xd0, 0x3e, 0xa5, 0xbc, 0x1a, 0x99, 0xea, 0x42, 0x3d,
    0xab, 0xe2, 0xb7, 0xbe, 0xc6, 0x65, 0xd3, 0x76, 0xe9, 0x32, 0xa1, 0xea, 0x27, 0x3e, 0x77, 0x15,
    0xef, 0x34, 0x74, 0xd8, 0x97, 0x34, 0x6c, 0xb3, 0xad, 0xc4, 0x09, 0xd0, 0xde, 0x03, 0x3d, 0xbd,
    0xa6, 0xd2, 0x6f, 0xf4, 0x33, 0xc7, 0xd1, 0x7a, 0x9e, 0x7d, 0x0f, 0xfd, 0x42, 0xf3, 0x8c, 0x2b,
    0xbd, 0xfa, 0x60, 0x57, 0x90, 0x51, 0xb8, 0x22, 0x5d, 0xff, 0xd9,
};

// A JPEG of `picture` made by TurboJPEG with `flags` (TJFLAG_PROGRESSIVE and the like).
Bytes tj_jpeg(const test::Picture& picture, int flags, int subsampling = TJSAMP_420) {
    tjhandle handle = tjInitCompress();
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    int failed = tjCompress2(handle, picture.bgr.data(), picture.width, picture.width * 3,
                             picture.height, TJPF_BGR, &buffer, &size, subsampling, 80, flags);
    EXPECT_EQ(failed, 0) << tjGetErrorStr2(handle);
    Bytes out(buffer, buffer + size);
    tjFree(buffer);
    tjDestroy(handle);
    return out;
}

Bytes zlib_of(const Bytes& content) {
    Bytes out(compressBound(static_cast<uLong>(content.size())));
    uLongf size = static_cast<uLongf>(out.size());
    EXPECT_EQ(::compress(out.data(), &size, content.data(), static_cast<uLong>(content.size())),
              Z_OK);
    out.resize(size);
    return out;
}

// Where a marker segment starts (at its 0xFF) and ends; for a scan, the end is that of its
// entropy-coded data.
struct Segment {
    std::uint8_t marker;
    std::size_t start, end;
};

std::vector<Segment> segments(const Bytes& jpeg) {
    std::vector<Segment> out;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xD9) {
        std::uint8_t marker = jpeg[at + 1];
        std::size_t end = at + 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]);
        if (marker == 0xDA)
            while (end + 1 < jpeg.size() && !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 &&
                                              (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7)))
                ++end;
        out.push_back({marker, at, end});
        at = end;
    }
    return out;
}

Segment first(const Bytes& jpeg, std::uint8_t marker) {
    for (const Segment& s : segments(jpeg))
        if (s.marker == marker) return s;
    ADD_FAILURE() << "no marker " << int(marker);
    return {0, 0, 0};
}

// The JPEG with the frame marker changed to `marker` and, when given, the sample precision.
Bytes with_frame(Bytes jpeg, std::uint8_t marker, int precision = 8) {
    Segment sof = first(jpeg, 0xC0);
    jpeg[sof.start + 1] = marker;
    jpeg[sof.start + 4] = static_cast<std::uint8_t>(precision);
    return jpeg;
}

// The JPEG with the bytes [start, end) repeated `times` more times right after themselves.
Bytes repeated(const Bytes& jpeg, std::size_t start, std::size_t end, int times) {
    Bytes out(jpeg.begin(), jpeg.begin() + end);
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), jpeg.begin() + start, jpeg.begin() + end);
    out.insert(out.end(), jpeg.begin() + end, jpeg.end());
    return out;
}

// A one-band frame whose `tiles` image tiles (0, 1, ...) all show the JPEG's colours.
Bytes band_frame(const Bytes& jpeg, int tiles, int width, int height) {
    std::vector<std::uint16_t> indices;
    for (int i = 0; i < tiles; ++i)
        indices.push_back(static_cast<std::uint16_t>(i));
    Bytes mask = zlib_of(Bytes(static_cast<std::size_t>(tiles) * 512, 0xFF));
    return test::packet(width, height, {test::band_record(indices, {}, jpeg, mask)});
}

// Reads and decodes one frame as the receive session does; the error it ends with, "" for none.
// `shown` tells whether the picture's pixel (64, 0) has colour, as a drawn second tile has.
std::string decode_frame(const Bytes& packet, bool* shown = nullptr) {
    test::MemoryStream in(packet);
    FrameReader reader;
    FrameHeader header;
    std::vector<Band> bands;
    TileDecoder decoder(2);
    try {
        if (!reader.read(in.reader(), header, bands)) return "cut short";
        const std::uint8_t* picture =
            decoder.decode(header.width, header.height, bands, header.band_count);
        const std::uint8_t* p = picture + 64 * 4;
        if (shown) *shown = p[0] + p[1] + p[2] > 90;
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(HostileJpeg, OnlyWholeBaselineJpegIsDecoded) {
    test::Picture picture = test::photo(64, 128);
    Bytes baseline = tj_jpeg(picture, 0);
    Segment scan = first(baseline, 0xDA);
    Bytes cut(baseline.begin(), baseline.begin() + baseline.size() * 3 / 5);
    Bytes cut_with_end = cut;
    cut_with_end.insert(cut_with_end.end(), {0xFF, 0xD9});

    struct Case {
        const char* name;
        Bytes jpeg;
        bool markers_ok;  // passes the check made before decoding
        std::string error;
    } cases[] = {
        {"baseline 4:2:0", baseline, true, ""},
        {"baseline 4:4:4", tj_jpeg(picture, 0, TJSAMP_444), true, ""},
        {"baseline grey", tj_jpeg(picture, 0, TJSAMP_GRAY), true, ""},
        {"extended sequential, 8-bit", with_frame(baseline, 0xC1), true, ""},
        {"progressive", tj_jpeg(picture, TJFLAG_PROGRESSIVE), false, BAD_FRAME},
        {"cut off", cut, false, BAD_FRAME},
        // Passes the marker check; the decoder's warning about the missing data fails it.
        {"cut off, end marker kept", cut_with_end, true, BAD_FRAME},
        {"arithmetic coded", ARITHMETIC_64X128, false, BAD_FRAME},
        {"lossless", with_frame(baseline, 0xC3), false, BAD_FRAME},
        {"hierarchical", with_frame(baseline, 0xC5), false, BAD_FRAME},
        {"12-bit samples", with_frame(baseline, 0xC1, 12), false, BAD_FRAME},
        {"scan repeated", repeated(baseline, scan.start, scan.end, 1), false, BAD_FRAME},
        {"second frame header",
         repeated(baseline, first(baseline, 0xC0).start, first(baseline, 0xC0).end, 1), false,
         BAD_FRAME},
        {"no start marker", Bytes(baseline.begin() + 2, baseline.end()), false, BAD_FRAME},
        {"wrong size", tj_jpeg(test::photo(64, 192), 0), false, BAD_FRAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(baseline_jpeg(c.jpeg.data(), c.jpeg.size(), 64, 128), c.markers_ok);
        bool shown = false;
        EXPECT_EQ(decode_frame(band_frame(c.jpeg, 2, 128, 64), &shown), c.error);
        EXPECT_EQ(shown, c.error.empty());
    }
}

// The shape that pinned a receiver: a progressive JPEG of 1023 tiles that repeats one AC scan
// 40,000 times. It is refused on its markers, before a decoder starts on it.
TEST(HostileJpeg, RepeatedScansAreRefusedBeforeDecoding) {
    constexpr int TILES = 1023, REPEATS = 40000;
    test::Picture flat(64, 64 * TILES);
    std::fill(flat.bgr.begin(), flat.bgr.end(), 128);
    Bytes progressive = tj_jpeg(flat, TJFLAG_PROGRESSIVE);
    Bytes hostile;
    for (const Segment& s : segments(progressive)) {
        // An AC scan (spectral start above 0) that is a first pass (no successive approximation
        // high bit): what the attack repeated.
        std::size_t ns = progressive[s.start + 4];
        std::size_t spectral = s.start + 5 + 2 * ns;
        if (s.marker != 0xDA || progressive[spectral] == 0 || progressive[spectral + 2] >> 4 != 0)
            continue;
        hostile = repeated(progressive, s.start, s.end, REPEATS);
        break;
    }
    ASSERT_FALSE(hostile.empty());
    std::printf("hostile JPEG: %zu bytes, %d tiles, one AC scan repeated %d times\n",
                hostile.size(), TILES, REPEATS);

    auto ms_since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(baseline_jpeg(hostile.data(), hostile.size(), 64, 64 * TILES));
    std::printf("the marker check took %.2f ms\n", ms_since(start));
    Bytes frame = band_frame(hostile, TILES, 2048, 2048);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(decode_frame(frame), BAD_FRAME);
    std::printf("reading and refusing the whole frame took %.1f ms\n", ms_since(start));
}

}  // namespace
}  // namespace tw
