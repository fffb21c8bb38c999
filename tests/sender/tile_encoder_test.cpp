/*
 * Feeds made-up pictures to a TileEncoder and checks which 64 x 64 tiles come out, in which bands,
 * and whether as image or as black tiles. The packets are parsed back, and some tests also decode
 * the JPEG or run the receiver's TileDecoder. An encoder carries state from one picture to the
 * next, so several tests first encode a base picture, then change it and look at the second
 * packet; a fresh encoder gives each case its own base. The tests of make_taps, scaled_size and
 * AreaResizer check the shrinking of pictures by area averages, against values worked out by hand.
 */
#include "sender/tile_encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <numeric>
#include <set>
#include <vector>

#include "common/jpeg.h"
#include "receiver/tile_frames.h"
#include "sender/area_resizer.h"

namespace tw {
namespace {

using test::Bytes;
using test::Picture;

// The tiles of one band record, as the reader sees them.
struct BandTiles {
    // Tile numbers count row by row over the whole picture, not within the band. Image tiles have
    // pixels in the band's JPEG and bits in its mask; a black tile is sent as its number alone.
    std::vector<std::uint16_t> image, black;
};

// A band keeps both kinds in one list, image tiles first, so image_count is the point where the
// list is cut. The result has one entry per band, in packet order.
std::vector<BandTiles> tiles_of(const test::ParsedFrame& f) {
    std::vector<BandTiles> out;
    for (const Band& b : f.bands) {
        BandTiles t;
        t.image.assign(b.tiles.begin(), b.tiles.begin() + b.image_count);
        t.black.assign(b.tiles.begin() + b.image_count, b.tiles.end());
        out.push_back(t);
    }
    return out;
}

// The 16 spare bytes let data slightly longer than expected still unpack, so the caller's check of
// the size shows the true length instead of only a zlib error.
Bytes unzip(const Bytes& z, std::size_t expected) {
    Bytes out(expected + 16);
    uLongf size = static_cast<uLongf>(out.size());
    EXPECT_EQ(::uncompress(out.data(), &size, z.data(), static_cast<uLong>(z.size())), Z_OK);
    out.resize(size);
    return out;
}

// A new encoder takes the other side's picture to be black already, so a first picture with
// nothing visible needs no band.
TEST(TileEncoder, BlackScreenNeverSendsABand) {
    TileEncoder enc(20, 80, 2);
    Picture dark(200, 130);
    // At or below the threshold in every channel counts as black.
    dark.fill(10, 10, 50, 50, 20, 20, 20);
    // The repeated size covers a second picture on the same encoder; the switch to 333 x 97 shows
    // that a new size alone sends nothing while the picture is black.
    for (auto [w, h] : {std::pair{200, 130}, {200, 130}, {333, 97}}) {
        Picture p = w == 200 ? dark : Picture(w, h);
        Bytes out;
        EncodedFrame f = test::encode_picture(enc, p, out);
        EXPECT_EQ(f.band_count, 0) << w << " x " << h;
        EXPECT_TRUE(out.empty());
    }
}

TEST(TileEncoder, TileTurningBlackIsSentAsABlackTile) {
    TileEncoder enc(20, 80, 1);
    Picture p(200, 130);
    p.fill(70, 70, 10, 10, 200, 100, 50);  // tile row 1, column 1: tile 5 of 4 x 3
    auto first = test::parse_packet(test::encode_packet(enc, p));
    ASSERT_EQ(first.bands.size(), 1u);
    EXPECT_EQ(tiles_of(first)[0].image, std::vector<std::uint16_t>{5});

    // The square was all that was visible in tile 5, so the whole tile is now black. It still has
    // to be sent once, or the receiver would go on showing the old square.
    p.fill(70, 70, 10, 10, 0, 0, 0);
    auto second = test::parse_packet(test::encode_packet(enc, p, 2));
    ASSERT_EQ(second.bands.size(), 1u);
    const Band& b = second.bands[0];
    EXPECT_EQ(b.image_count, 0);
    EXPECT_EQ(b.tiles, std::vector<std::uint16_t>{5});
    EXPECT_TRUE(b.jpeg.empty());
    EXPECT_TRUE(b.mask.empty());
}

TEST(TileEncoder, OnePixelChangeIsOneImageTileInOneBand) {
    TileEncoder enc(20, 80, 4);
    // 480 rows make 7.5 tiles, rounded up to 8 rows of 10. The first packet carries all 80, spread
    // over every band the encoder has.
    Picture p = test::photo(640, 480);
    EncodedFrame all;
    test::encode_packet(enc, p, 1, &all);
    EXPECT_EQ(all.band_count, enc.bands());
    EXPECT_EQ(all.tiles, 10 * 8);

    // The new pixel is itself below the threshold, but the rest of its tile stays visible, so the
    // tile goes as an image tile and not as a black one.
    p.set(400, 300, 1, 2, 3);  // tile row 4, column 6
    EncodedFrame f;
    auto one = test::parse_packet(test::encode_packet(enc, p, 2, &f));
    EXPECT_EQ(f.band_count, 1);
    EXPECT_EQ(f.tiles, 1);
    ASSERT_EQ(one.bands.size(), 1u);
    EXPECT_EQ(tiles_of(one)[0].image, std::vector<std::uint16_t>{4 * 10 + 6});
    EXPECT_TRUE(tiles_of(one)[0].black.empty());

    // The same picture again sends nothing: the encoder now compares with the picture that holds
    // the changed pixel.
    Bytes none;
    EXPECT_EQ(test::encode_picture(enc, p, none).band_count, 0);
}

TEST(TileEncoder, EdgeTilesArePaddedWithKeyedBlack) {
    TileEncoder enc(20, 80, 1);
    Picture p(100, 100);
    p.fill(0, 0, 100, 100, 255, 255, 255);
    auto f = test::parse_packet(test::encode_packet(enc, p));
    ASSERT_EQ(f.bands.size(), 1u);
    const Band& b = f.bands[0];
    ASSERT_EQ(b.image_count, 4);
    EXPECT_EQ(b.tiles, (std::vector<std::uint16_t>{0, 1, 2, 3}));

    // Tile k of the column covers picture columns 64 (k % 2) .. and rows 64 (k / 2) ..; the
    // 28 columns and rows past the picture are keyed in the mask and black in the JPEG.
    Bytes mask = unzip(b.mask, 4 * 512);
    // One mask bit per pixel makes 64 x 64 / 8 = 512 bytes a tile, with no gap between tiles.
    ASSERT_EQ(mask.size(), 4u * 512);
    Bytes pixels;
    // The JPEG of a band is a single column of its image tiles, one under the other: 64 wide and 4
    // x 64 high here.
    JpegDecoder().decode_bgrx(b.jpeg.data(), b.jpeg.size(), 64, 4 * 64, pixels);
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 64; ++j)
            for (int c = 0; c < 64; ++c) {
                bool inside = 64 * (k % 2) + c < 100 && 64 * (k / 2) + j < 100;
                std::size_t bit = static_cast<std::size_t>(k) * 4096 + j * 64 + c;
                ASSERT_EQ((mask[bit / 8] >> (7 - bit % 8)) & 1, inside ? 1 : 0)
                    << "tile " << k << " line " << j << " pixel " << c;
                // In the 8 x 8 blocks wholly past the edge the JPEG has no reason to ring.
                if (64 * (k % 2) + c < 104 && 64 * (k / 2) + j < 104) continue;
                // JPEG is lossy, so black may come back as a small value. The limit of 104 above
                // is the 100 pixel edge rounded up to whole 8 x 8 blocks, which leaves out blocks
                // that mix picture and padding.
                for (int ch = 0; ch < 3; ++ch)
                    ASSERT_LE(pixels[bit * 4 + ch], 8) << "tile " << k << " line " << j;
            }
}

TEST(TileEncoder, ThresholdDecidesWhatIsBlack) {
    // A tile is sent when a single channel is strictly above the threshold, so 20 stays black at
    // threshold 20 and 21 does not. Thresholds outside 0 to 255 act like the nearest end: -5 still
    // sends a 1, and 300 keeps full white black.
    struct Case {
        int threshold;
        std::uint8_t b, g, r;
        bool sent;
    } cases[] = {
        {0, 0, 0, 0, false},    {0, 0, 0, 1, true},          {20, 20, 20, 20, false},
        {20, 0, 21, 0, true},   {-5, 0, 0, 1, true},         {254, 254, 254, 254, false},
        {254, 255, 0, 0, true}, {255, 255, 255, 255, false}, {300, 255, 255, 255, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << ", pixel " << int(c.b)
                                        << "," << int(c.g) << "," << int(c.r));
        TileEncoder enc(c.threshold, 80, 1);
        Picture p(64, 64);
        p.fill(0, 0, 64, 64, c.b, c.g, c.r);
        Bytes out;
        EncodedFrame f = test::encode_picture(enc, p, out);
        EXPECT_EQ(f.band_count, c.sent ? 1 : 0);
    }
}

// Pixels at or below the threshold become black before the comparison, so a change among dark
// values doesn't count. In the cases, a tile that keeps something visible is an image tile, and
// one that loses its last visible pixel is a black tile.
TEST(TileEncoder, ChangesCountAfterKeying) {
    // Tile 0 shows a bright square on a dark ground below the threshold, tile 1 is bright.
    auto first = [] {
        Picture p(128, 64);
        p.fill(0, 0, 64, 64, 10, 10, 10);
        p.fill(20, 20, 10, 10, 200, 200, 200);
        p.fill(64, 0, 64, 64, 90, 90, 90);
        return p;
    };
    struct Case {
        const char* what;
        // Applied to the picture the encoder has already sent; the two lists give the tiles
        // expected in the second packet.
        void (*change)(Picture&);
        std::vector<std::uint16_t> image, black;
    } cases[] = {
        {"nothing", [](Picture&) {}, {}, {}},
        {"dark ground darker", [](Picture& p) { p.fill(0, 0, 10, 10, 5, 0, 20); }, {}, {}},
        {"dark ground to pure black", [](Picture& p) { p.fill(0, 40, 64, 24, 0, 0, 0); }, {}, {}},
        {"dark pixel just visible", [](Picture& p) { p.set(3, 3, 0, 21, 0); }, {0}, {}},
        {"bright pixel dark", [](Picture& p) { p.set(25, 25, 1, 2, 3); }, {0}, {}},
        {"bright tile dark", [](Picture& p) { p.fill(64, 0, 64, 64, 20, 20, 20); }, {}, {1}},
        {"square gone", [](Picture& p) { p.fill(20, 20, 10, 10, 0, 0, 0); }, {}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TileEncoder enc(20, 80, 1);
        Picture p = first();
        test::encode_packet(enc, p);
        c.change(p);
        EncodedFrame f;
        auto second = test::parse_packet(test::encode_packet(enc, p, 2, &f));
        // No change means no band at all, so there would be no first band to look at below.
        if (c.image.empty() && c.black.empty()) {
            EXPECT_EQ(f.band_count, 0);
            continue;
        }
        ASSERT_EQ(second.bands.size(), 1u);
        EXPECT_EQ(tiles_of(second)[0].image, c.image);
        EXPECT_EQ(tiles_of(second)[0].black, c.black);
    }
}

TEST(TileEncoder, BandsSplitTileRowsEvenly) {
    struct Case {
        // Band edges lie at rows x i / bands, rounded. For 6 rows in 4 bands they are 1.5 -> 2, 3
        // and 4.5 -> 4, which gives bands of 2, 1, 1 and 2 rows. With fewer rows than workers,
        // each row is a band of its own.
        int rows, workers;
        std::vector<std::vector<std::uint16_t>> bands;  // tile numbers per band, one column
    } cases[] = {
        // rint rounds halves to even: 2.5 -> 2 and 7.5 -> 8.
        {10, 4, {{0, 1}, {2, 3, 4}, {5, 6, 7}, {8, 9}}},
        {6, 4, {{0, 1}, {2}, {3}, {4, 5}}},
        {3, 4, {{0}, {1}, {2}}},
        {5, 1, {{0, 1, 2, 3, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " tile rows, " << c.workers << " workers");
        TileEncoder enc(20, 80, c.workers);
        // The picture is one tile wide, so a tile's number is also its row.
        Picture p(64, c.rows * 64);
        p.fill(0, 0, 64, c.rows * 64, 90, 90, 90);
        auto f = test::parse_packet(test::encode_packet(enc, p));
        EXPECT_EQ(enc.bands(), static_cast<int>(c.bands.size()));
        std::vector<std::vector<std::uint16_t>> got;
        for (const auto& t : tiles_of(f))
            got.push_back(t.image);
        EXPECT_EQ(got, c.bands);
    }
}

TEST(TileEncoder, FullChangeBeyondOneJpegGoesInTheNextPacket) {
    // 40 x 26 tiles in one band: a JPEG holds at most 1023 tiles, so 17 wait for the next packet.
    const int cols = 40, rows = 26;
    // A single worker gives a single band, so all 1040 tiles compete for one JPEG. Its height
    // field has 16 bits, and 1024 tiles of 64 lines would be 65536, one more than fits.
    TileEncoder enc(20, 80, 1);
    TileDecoder dec(1);
    Picture p(cols * 64, rows * 64);
    // Smooth ramps whose channels stay between 40 and 247: every tile is visible, no value
    // overflows its byte, and the JPEG loses little.
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            p.set(x, y, static_cast<std::uint8_t>(40 + x / 16),
                  static_cast<std::uint8_t>(40 + y / 8),
                  static_cast<std::uint8_t>(90 + (x + y) / 32));

    std::set<std::uint16_t> sent;
    // Both packets are made from the same unchanged picture. The 17 tiles left out of the first
    // must still count as unsent, or the receiver would never get them.
    for (int packet = 0; packet < 2; ++packet) {
        SCOPED_TRACE(packet);
        auto f = test::parse_packet(test::encode_packet(enc, p, packet + 1));
        ASSERT_EQ(f.bands.size(), 1u);
        const Band& b = f.bands[0];
        EXPECT_EQ(b.image_count, packet == 0 ? 1023 : cols * rows - 1023);
        EXPECT_EQ(b.tiles.size(), b.image_count);
        // The insert fails for a number already in the set, so a tile sent twice, in either
        // packet, is caught here.
        for (std::uint16_t t : b.tiles)
            EXPECT_TRUE(sent.insert(t).second) << "tile " << t;
        dec.decode(p.width, p.height, f.bands, 1);
    }
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(cols * rows));
    Bytes out;
    EXPECT_EQ(test::encode_picture(enc, p, out).band_count, 0);

    // Decoding with no bands hands back the picture built up from the two packets.
    const std::uint8_t* got = dec.decode(p.width, p.height, {}, 0);
    double error = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int ch = 0; ch < 3; ++ch)
                error += std::abs(got[y * dec.pitch() + x * 4 + ch] - p.at(x, y)[ch]);
    // The mean difference per channel, out of 255; it leaves room for JPEG loss but not for
    // missing or misplaced tiles.
    EXPECT_LE(error / (3.0 * p.width * p.height), 3.0);
}

TEST(MakeTaps, AveragesTheCoveredSourceArea) {
    std::vector<int> offsets;
    std::vector<Tap> taps;
    // The taps of output i are those from offsets[i] up to offsets[i + 1]. At 1.5 source pixels
    // each, output 0 covers 0 to 1.5, so pixel 0 whole and half of pixel 1; output 1 covers 1.5 to
    // 3, the other half of pixel 1 and pixel 2 whole.
    make_taps(1920, 1280, offsets, taps);
    ASSERT_EQ(offsets.size(), 1281u);
    ASSERT_EQ(offsets[1], 2);
    ASSERT_EQ(offsets[2], 4);
    EXPECT_EQ(taps[0].source, 0);
    EXPECT_FLOAT_EQ(taps[0].weight, 1 / 1.5f);
    EXPECT_EQ(taps[1].source, 1);
    EXPECT_FLOAT_EQ(taps[1].weight, 0.5f / 1.5f);
    EXPECT_EQ(taps[2].source, 1);
    EXPECT_FLOAT_EQ(taps[2].weight, 0.5f / 1.5f);
    EXPECT_EQ(taps[3].source, 2);
    EXPECT_FLOAT_EQ(taps[3].weight, 1 / 1.5f);

    // The sizes cover uneven ratios, a shrink by one pixel, no shrink and a single output. The
    // vectors are reused, so each call must replace what the last one left.
    for (auto [n, m] : {std::pair{1920, 1280}, {1366, 1280}, {7, 3}, {1000, 999}, {5, 5}, {3, 1}}) {
        SCOPED_TRACE(testing::Message() << n << " -> " << m);
        make_taps(n, m, offsets, taps);
        ASSERT_EQ(offsets.size(), static_cast<std::size_t>(m) + 1);
        EXPECT_EQ(offsets.back(), static_cast<int>(taps.size()));
        // Each output pixel is a mean, and every source pixel counts the same in total.
        std::vector<double> per_source(n, 0);
        for (int i = 0; i < m; ++i) {
            double sum = 0;
            for (int t = offsets[i]; t < offsets[i + 1]; ++t) {
                ASSERT_GE(taps[t].source, 0);
                ASSERT_LT(taps[t].source, n);
                sum += taps[t].weight;
                per_source[taps[t].source] += taps[t].weight;
            }
            EXPECT_NEAR(sum, 1.0, 1e-5) << "output " << i;
        }
        // With 3 -> 1, for example, each source pixel weighs 1/3 in total.
        for (int k = 0; k < n; ++k)
            EXPECT_NEAR(per_source[k], static_cast<double>(m) / n, 1e-5) << "source " << k;
    }
}

// One changed pixel in a picture of odd width whose last tile row and column are partial:
// the encoder with each form of the per-line work sends exactly the tile the plain form sends.
TEST(TileEncoder, EveryFormOfTheChangeFinderSendsTheSameTiles) {
    const int w = 333, h = 97;  // tiles of 64: 6 columns (the last 13 wide), 2 rows (33 tall)
    Picture first = test::photo_with_black(w, h);
    // Gives the last two cases a dark patch: at pixel 110,70 the third channel goes from 20 to 19,
    // which stays keyed away, or to 21, which shows.
    first.fill(100, 0, 40, 97, 10, 12, 20);  // dark but not black: keyed away
    std::size_t pitch = 0;
    const Bytes base = test::captured(first, pitch);
    struct Case {
        const char* what;
        int x, y, channel, value;
        // Row times 6 plus column: pixel 332,96 is in column 5 of row 1, so tile 11. The fourth
        // byte of a pixel is not part of the picture, so changing it sends nothing.
        int tile;  // the tile sent, -1 for none
    } cases[] = {
        {"top left corner of a tile", 64, 0, 0, 3, 1},
        {"top right corner of a tile", 127, 0, 2, 250, 1},
        {"bottom left corner of a tile", 192, 63, 1, 0, 3},
        {"bottom right corner of a tile", 255, 63, 0, 255, 3},
        {"last partial column", 332, 10, 2, 7, 5},
        {"last partial row", 5, 96, 1, 140, 6},
        {"corner of the last partial tile", 332, 96, 0, 255, 11},
        {"only the fourth byte", 300, 50, 3, 77, -1},
        {"a dark pixel still below the threshold", 110, 70, 2, 19, -1},
        {"a dark pixel above the threshold", 110, 70, 2, 21, 7},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<std::uint16_t>> sent;
        for (const TileKernels* form : runnable_tile_kernels()) {
            SCOPED_TRACE(std::string(c.what) + ", " + form->name);
            TileEncoder enc(20, 80, 1, form);
            Bytes out;
            // Sets the base to compare with; without it the next call would send every visible
            // tile.
            ASSERT_GT(enc.encode(base.data(), pitch, w, h, out).band_count, 0);
            Bytes next = base;
            next[c.y * pitch + static_cast<std::size_t>(c.x) * 4 + c.channel] =
                static_cast<std::uint8_t>(c.value);
            // Room for the header comes first because encode adds its bands after what the buffer
            // holds, and the header needs the band count that encode returns.
            Bytes packet(FRAME_HEADER_SIZE, 0);
            EncodedFrame f = enc.encode(next.data(), pitch, w, h, packet);
            write_frame_header(packet.data(),
                               {2, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                                static_cast<std::uint8_t>(f.band_count), 0.0});
            std::vector<std::uint16_t> tiles;
            if (f.band_count > 0)
                for (const Band& b : test::parse_packet(packet).bands)
                    tiles.insert(tiles.end(), b.tiles.begin(), b.tiles.end());
            EXPECT_EQ(tiles, c.tile < 0
                                 ? std::vector<std::uint16_t>{}
                                 : std::vector<std::uint16_t>{static_cast<std::uint16_t>(c.tile)});
            sent.push_back(tiles);
        }
        for (const auto& tiles : sent)
            EXPECT_EQ(tiles, sent[0]) << c.what;
    }
}

TEST(ScaledSize, KeepsTheAspectRounded) {
    // 768 x 1280 / 1366 is 719.6, rounded to 720. A max_width of 0 means no limit, a limit wider
    // than the picture doesn't enlarge it, and a height that would round to 0 becomes 1.
    struct Case {
        int w, h, max_width, out_w, out_h;
    } cases[] = {
        {1366, 768, 1280, 1280, 720},   {1920, 1080, 1280, 1280, 720},  {1920, 1080, 0, 1920, 1080},
        {1920, 1080, 1920, 1920, 1080}, {1920, 1080, 2560, 1920, 1080}, {1000, 1, 10, 10, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scaled_size(c.w, c.h, c.max_width), std::make_pair(c.out_w, c.out_h))
            << c.w << " x " << c.h << " at " << c.max_width;
}

TEST(AreaResizer, AveragesBgraIntoBgrOrBgrx) {
    // 3 x 2 to 2 x 1: each output pixel takes its first source column whole and half of the
    // middle one, over both rows.
    const std::uint8_t src[] = {30, 0, 200, 255, 60, 10, 200, 255, 90, 20, 200, 255,
                                30, 0, 100, 255, 60, 30, 100, 255, 90, 40, 100, 255};
    AreaResizer resizer;
    std::uint8_t bgr[6];
    resizer.resize_bgra_to_bgr(src, 12, 3, 2, bgr, 2, 1);
    // First pixel, blue: (30 + 60 / 2) / 1.5 = 40 in both rows. Green: 5 / 1.5 = 3.3 and 15 / 1.5
    // = 10, whose mean 6.7 rounds to 7.
    EXPECT_EQ(Bytes(bgr, bgr + 6), (Bytes{40, 7, 150, 80, 27, 150}));
    std::uint8_t bgrx[8];
    resizer.resize_bgra_to_bgrx(src, 12, 3, 2, bgrx, 2, 1);
    // The colours match the three-byte form, and the fourth byte is written as 0, not averaged
    // from the source's 255.
    EXPECT_EQ(Bytes(bgrx, bgrx + 8), (Bytes{40, 7, 150, 0, 80, 27, 150, 0}));
}

}  // namespace
}  // namespace tw
