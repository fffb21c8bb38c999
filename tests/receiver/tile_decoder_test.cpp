#include "receiver/tile_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/jpeg.h"
#include "receiver/tile_frames.h"

namespace tw {
namespace {

using test::Bytes;
using test::Picture;

const std::string BAD_FRAME = "bad frame";

// How far a decoded picture is from the picture that was sent.
struct Difference {
    int keyed_not_black = 0;  // pixels the sender keys that are not exactly black
    int not_opaque = 0;       // pixels whose alpha is not 255
    double mean_error = 0;    // mean absolute error per channel over the visible pixels
};

Difference compare(const TileDecoder& dec, const std::uint8_t* got, const Picture& sent,
                   int threshold) {
    Difference d;
    double total = 0;
    long visible = 0;
    for (int y = 0; y < sent.height; ++y)
        for (int x = 0; x < sent.width; ++x) {
            const std::uint8_t* s = sent.at(x, y);
            const std::uint8_t* g = got + y * dec.pitch() + x * 4;
            if (g[3] != 255) ++d.not_opaque;
            if (s[0] <= threshold && s[1] <= threshold && s[2] <= threshold) {
                if (g[0] || g[1] || g[2]) ++d.keyed_not_black;
                continue;
            }
            ++visible;
            for (int ch = 0; ch < 3; ++ch)
                total += std::abs(g[ch] - s[ch]);
        }
    d.mean_error = visible ? total / (3.0 * visible) : 0;
    return d;
}

Bytes jpeg_of(int width, int height, std::uint8_t value) {
    Picture p(width, height);
    p.fill(0, 0, width, height, value, value, value);
    Bytes out;
    JpegEncoder().encode_bgr(p.bgr.data(), width, height, width * 3, 80, out);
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

// A band of `tiles` white image tiles, every pixel visible.
Band white_band(std::vector<std::uint16_t> tiles) {
    Band b;
    b.image_count = static_cast<std::uint16_t>(tiles.size());
    b.jpeg = jpeg_of(64, 64 * static_cast<int>(tiles.size()), 255);
    b.mask = zlib_of(Bytes(tiles.size() * 512, 0xFF));
    b.tiles = std::move(tiles);
    return b;
}

Band black_band(std::vector<std::uint16_t> tiles) {
    Band b;
    b.black_count = static_cast<std::uint16_t>(tiles.size());
    b.tiles = std::move(tiles);
    return b;
}

std::string failure(TileDecoder& dec, int width, int height, const std::vector<Band>& bands) {
    try {
        dec.decode(width, height, bands, static_cast<int>(bands.size()));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The colour of pixel (x, y) of a decoded picture, as 0xRRGGBB.
std::uint32_t rgb(const TileDecoder& dec, const std::uint8_t* pic, int x, int y) {
    const std::uint8_t* p = pic + y * dec.pitch() + x * 4;
    return static_cast<std::uint32_t>(p[2] << 16 | p[1] << 8 | p[0]);
}

TEST(TileRoundTrip, KeyedPixelsExactOthersWithinJpegError) {
    const int threshold = 20;
    TileEncoder enc(threshold, 80, 4);
    TileDecoder dec(3);
    for (int phase : {0, 17}) {
        SCOPED_TRACE(phase);
        Picture p = test::photo_with_black(640, 360, phase);
        auto f = test::parse_packet(test::encode_packet(enc, p));
        ASSERT_GT(f.bands.size(), 1u);
        const std::uint8_t* got = dec.decode(640, 360, f.bands, f.header.band_count);
        Difference d = compare(dec, got, p, threshold);
        EXPECT_EQ(d.keyed_not_black, 0);
        EXPECT_EQ(d.not_opaque, 0);
        EXPECT_LE(d.mean_error, 3.0);
    }
    // The bottom tile row reaches 24 lines past the picture; they stay opaque black.
    const std::uint8_t* got = dec.decode(640, 360, {}, 0);
    for (int y = 360; y < 384; ++y)
        for (int x = 0; x < 640; x += 7)
            ASSERT_EQ(rgb(dec, got, x, y), 0u) << x << ", " << y;
}

// A changed tile goes whole, the lines above the first changed one included: a PC that sees
// only the second packet shows the changed tiles exactly as a whole first packet would.
TEST(TileRoundTrip, ATileChangedLowDownIsSentWhole) {
    TileEncoder enc(20, 80, 1);
    Picture p = test::photo_with_black(200, 130);  // 4 x 3 tiles, the last column and row partial
    test::encode_packet(enc, p);
    p.set(100, 63, 250, 250, 250);  // the last line of tile 1, half black, half photo
    p.set(199, 129, 1, 2, 255);     // the last pixel of the picture, in tile 11
    auto f = test::parse_packet(test::encode_packet(enc, p, 2));
    ASSERT_EQ(f.bands.size(), 1u);
    EXPECT_EQ(f.bands[0].tiles, (std::vector<std::uint16_t>{1, 11}));

    Picture sent(200, 130);
    for (int y = 0; y < 130; ++y)
        for (int x = 0; x < 200; ++x)
            if ((y < 64 && x >= 64 && x < 128) || (y >= 128 && x >= 192))
                std::memcpy(sent.at(x, y), p.at(x, y), 3);
    TileDecoder fresh(1);
    const std::uint8_t* got = fresh.decode(200, 130, f.bands, f.header.band_count);
    Difference d = compare(fresh, got, sent, 20);
    EXPECT_EQ(d.keyed_not_black, 0);
    EXPECT_LE(d.mean_error, 3.0);
}

TEST(TileRoundTrip, ScreenOf1920x1080Has30x17Tiles) {
    TileEncoder enc(20, 80, 2);
    Picture p(1920, 1080);
    p.set(1919, 1079, 200, 200, 200);
    auto f = test::parse_packet(test::encode_packet(enc, p));
    ASSERT_EQ(f.bands.size(), 1u);
    EXPECT_EQ(f.bands[0].tiles, std::vector<std::uint16_t>{509});

    TileDecoder dec(1);
    EXPECT_EQ(failure(dec, 1920, 1080, f.bands), "");
    EXPECT_EQ(dec.pitch(), 30u * 64 * 4);
    EXPECT_EQ(failure(dec, 1920, 1080, {black_band({510})}), BAD_FRAME);
}

TEST(TileDecoder, SizeChangeClearsToOpaqueBlack) {
    TileDecoder dec(1);
    dec.decode(128, 64, {white_band({0, 1})}, 1);
    const std::uint8_t* got = dec.decode(64, 128, {}, 0);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 64; ++x) {
            ASSERT_EQ(rgb(dec, got, x, y), 0u) << x << ", " << y;
            ASSERT_EQ(got[y * dec.pitch() + x * 4 + 3], 255);
        }
}

TEST(TileDecoder, BlackTilesNeedNoPicture) {
    TileDecoder dec(1);
    dec.decode(128, 128, {white_band({0, 1, 2, 3})}, 1);
    const std::uint8_t* got = dec.decode(128, 128, {black_band({2})}, 1);
    EXPECT_GT(rgb(dec, got, 10, 10), 0xF0F0F0u);
    EXPECT_EQ(rgb(dec, got, 10, 70), 0u);
    EXPECT_EQ(rgb(dec, got, 63, 127), 0u);
    EXPECT_GT(rgb(dec, got, 70, 70), 0xF0F0F0u);
}

TEST(TileDecoder, ShortMaskLeavesTheRestBlack) {
    TileDecoder dec(1);
    Band b = white_band({0});
    b.mask = zlib_of(Bytes(256, 0xFF));  // the top 32 lines of the tile
    const std::uint8_t* got = dec.decode(64, 64, {b}, 1);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            if (y < 32) {
                ASSERT_GT(rgb(dec, got, x, y), 0xF0F0F0u) << x << ", " << y;
            } else {
                ASSERT_EQ(rgb(dec, got, x, y), 0u) << x << ", " << y;
            }
        }
}

TEST(TileDecoder, BrokenBandsFailTheFrame) {
    Band good = white_band({0, 1, 2});
    auto with = [&](auto change) {
        Band b = good;
        change(b);
        return b;
    };
    Bytes wrong_check = good.mask;
    wrong_check.back() ^= 1;
    struct Case {
        const char* what;
        int width, height;
        Band band;
        std::string error;
    } cases[] = {
        {"tile number past the grid", 192, 64, with([](Band& b) { b.tiles[2] = 3; }), BAD_FRAME},
        {"JPEG of 64 x 128 for three tiles", 256, 64,
         with([](Band& b) { b.jpeg = jpeg_of(64, 128, 255); }), BAD_FRAME},
        {"JPEG 128 wide", 256, 64, with([](Band& b) { b.jpeg = jpeg_of(128, 192, 255); }),
         BAD_FRAME},
        {"empty JPEG", 256, 64, with([](Band& b) { b.jpeg.clear(); }), BAD_FRAME},
        {"not a JPEG", 256, 64, with([](Band& b) { b.jpeg.assign(600, 0x55); }), BAD_FRAME},
        {"mask with a wrong Adler-32", 256, 64, with([&](Band& b) { b.mask = wrong_check; }),
         "Error -3 while decompressing data: incorrect data check"},
        {"mask of one byte", 256, 64, with([](Band& b) { b.mask = {0x78}; }),
         "Error -5 while decompressing data: incomplete or truncated stream"},
        {"wider than 16384", 16385, 64, good, BAD_FRAME},
        {"taller than 16384", 64, 16385, black_band({0}), BAD_FRAME},
    };
    for (const Case& c : cases) {
        TileDecoder dec(1);
        EXPECT_EQ(failure(dec, c.width, c.height, {c.band}), c.error) << c.what;
    }
    TileDecoder dec(1);
    EXPECT_EQ(failure(dec, 16384, 64, {black_band({0})}), "");
}

// Rectangles print as x, y, width x height in failures.
[[maybe_unused]] void PrintTo(const Rect& r, std::ostream* out) {
    *out << "{" << r.x << ", " << r.y << ", " << r.width << "x" << r.height << "}";
}

// A 200 x 150 picture is 4 x 3 tiles; the last column is 8 pixels wide, the last row 22 tall.
TEST(TileDecoder, ChangedTilesAreReportedClippedAndMergedAlongTheirRow) {
    Band broken = white_band({1});
    broken.tiles[0] = 12;  // past the grid
    struct Case {
        const char* what;
        int width, height;
        std::vector<Band> bands;
        int count;
        std::vector<Rect> want;
    } cases[] = {
        {"one tile", 200, 150, {white_band({5})}, 1, {{64, 64, 64, 64}}},
        {"a black tile in the last row and column",
         200,
         150,
         {black_band({11})},
         1,
         {{192, 128, 8, 22}}},
        {"neighbours in one row, from two bands",
         200,
         150,
         {white_band({1}), black_band({0, 2})},
         2,
         {{0, 0, 192, 64}}},
        {"a gap keeps two rectangles",
         200,
         150,
         {black_band({3, 0})},
         1,
         {{0, 0, 64, 64}, {192, 0, 8, 64}}},
        {"one above the other stay apart",
         200,
         150,
         {white_band({9}), black_band({5, 1})},
         2,
         {{64, 0, 64, 64}, {64, 64, 64, 64}, {64, 128, 64, 22}}},
        {"every tile: a rectangle per row",
         200,
         150,
         {white_band({0, 1, 2, 3, 4, 5}), black_band({6, 7, 8, 9, 10, 11})},
         2,
         {{0, 0, 200, 64}, {0, 64, 200, 64}, {0, 128, 200, 22}}},
        {"only the applied bands count",
         200,
         150,
         {black_band({4}), black_band({6})},
         1,
         {{0, 64, 64, 64}}},
        {"a frame without bands", 200, 150, {}, 0, {}},
        {"a new size is a whole picture", 130, 70, {black_band({0})}, 1, {{0, 0, 130, 70}}},
        {"a new size without bands too", 64, 64, {}, 0, {{0, 0, 64, 64}}},
        {"a broken frame is a whole picture",
         200,
         150,
         {black_band({0}), broken},
         2,
         {{0, 0, 200, 150}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Three workers, so that bands are spread over the pool.
        TileDecoder dec(3);
        dec.decode(200, 150, {}, 0);
        EXPECT_EQ(dec.changed(), (std::vector<Rect>{{0, 0, 200, 150}}));
        try {
            dec.decode(c.width, c.height, c.bands, c.count);
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(dec.changed(), c.want);
    }
}

TEST(TileDecoder, PoolReportsOneErrorAndFinishesTheOtherBands) {
    Bytes wrong_check = zlib_of(Bytes(512, 0xFF));
    wrong_check.back() ^= 1;
    std::vector<Band> bands;
    for (std::uint16_t t = 0; t < 6; ++t)
        bands.push_back(white_band({t}));
    bands[1].tiles[0] = 60;  // past the 6 x 1 grid
    bands[4].mask = wrong_check;
    const std::string errors[] = {BAD_FRAME,
                                  "Error -3 while decompressing data: incorrect data check"};

    TileDecoder dec(4);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        dec.decode(384, 64, {black_band({0, 1, 2, 3, 4, 5})}, 1);
        std::string error = failure(dec, 384, 64, bands);
        EXPECT_TRUE(error == errors[0] || error == errors[1]) << error;
        const std::uint8_t* got = dec.decode(384, 64, {}, 0);
        for (int t : {0, 2, 3, 5})
            EXPECT_GT(rgb(dec, got, t * 64 + 32, 32), 0xF0F0F0u) << t;
    }
}

}  // namespace
}  // namespace tw
