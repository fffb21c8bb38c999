/*
 * Feeds byte packets from memory to FrameReader and checks what comes out: a filled header and
 * band list, a plain end when the bytes run out, or an error for bytes that can't be a frame. The
 * hand-made packets come from packet() and band_record(), and outcome() turns each read into one
 * string so that a table of cases can compare them. The last test joins the real tile encoder, the
 * reader and the tile decoder, and can save its streams as seeds for a fuzzer.
 */
#include "receiver/frame_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "receiver/tile_frames.h"

namespace tw {
namespace {

using test::band_record;
using test::Bytes;
using test::packet;

// Compared with the whole error text, so rewording the reader's message means changing this too.
const std::string DIFFERENT =
    "the other PC runs a different version - copy the same Twinloom.exe to both PCs";

// "ok", "ended" (the bytes ran out) or the error text.
std::string outcome(const Bytes& bytes) {
    test::MemoryStream in(bytes);
    // Reader, header and bands are new on each call, so no case can pass or fail because of the
    // one before it.
    FrameReader reader;
    FrameHeader header;
    std::vector<Band> bands;
    try {
        return reader.read(in.reader(), header, bands) ? "ok" : "ended";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

Bytes filler(std::size_t n) {
    // Not a real JPEG or mask. The reader accepts it where the sizes fit, so it passes these bytes
    // on without decoding them.
    return Bytes(n, 0xA5);
}

// A band record whose header claims the given sizes; no body follows, so a reader that
// accepted the header would end for want of bytes rather than fail.
Bytes claim(std::uint16_t images, std::uint32_t jpeg, std::uint32_t mask) {
    Bytes out(BAND_HEADER_SIZE);
    // The black tile count is 0, so the size allowance under test comes from `images` alone.
    write_band_header(out.data(), {images, 0, jpeg, mask});
    return out;
}

TEST(FrameReader, ReadsAFrame) {
    Bytes jpeg = filler(300), mask = filler(20);
    Bytes bytes = packet(
        1920, 1080, {band_record({7, 3}, {9}, jpeg, mask), band_record({}, {200, 201}, {}, {})}, 42,
        1234.5);
    test::MemoryStream in(bytes);
    FrameReader reader;
    FrameHeader h;
    std::vector<Band> bands;
    ASSERT_TRUE(reader.read(in.reader(), h, bands));
    // The read must stop exactly at the packet's end; one byte more or less and the next frame on
    // the same connection would start in the wrong place.
    EXPECT_EQ(in.at, bytes.size());
    EXPECT_EQ(h.seq, 42u);
    EXPECT_EQ(h.width, 1920);
    EXPECT_EQ(h.height, 1080);
    EXPECT_EQ(h.capture_time, 1234.5);
    ASSERT_EQ(h.band_count, 2);
    EXPECT_EQ(bands[0].image_count, 2);
    EXPECT_EQ(bands[0].black_count, 1);
    // One list holds both kinds: the image tiles 7 and 3 in their sent order, then the black tile
    // 9. The two counts tell where the split lies.
    EXPECT_EQ(bands[0].tiles, (std::vector<std::uint16_t>{7, 3, 9}));
    EXPECT_EQ(bands[0].jpeg, jpeg);
    EXPECT_EQ(bands[0].mask, mask);
    EXPECT_EQ(bands[1].image_count, 0);
    EXPECT_EQ(bands[1].tiles, (std::vector<std::uint16_t>{200, 201}));
    EXPECT_TRUE(bands[1].jpeg.empty());
    EXPECT_EQ(reader.frame_bytes(), bytes.size());
    // Image and black tiles of both bands together: 3 in the first and 2 in the second.
    EXPECT_EQ(reader.squares(), 5);

    // A later frame may show the same tiles again, and a smaller frame leaves the list as long.
    Bytes again = packet(1920, 1080, {band_record({}, {7, 3, 9}, {}, {})}, 43);
    test::MemoryStream in2(again);
    ASSERT_TRUE(reader.read(in2.reader(), h, bands));
    EXPECT_EQ(h.band_count, 1);
    // The second entry is left over from the frame before, so code that walks the bands must stop
    // at band_count and not at bands.size().
    EXPECT_EQ(bands.size(), 2u);
    EXPECT_EQ(bands[0].tiles, (std::vector<std::uint16_t>{7, 3, 9}));
}

TEST(FrameReader, Checks) {
    Bytes wrong_magic = packet(64, 64, {});
    wrong_magic[3] = '2';
    Bytes gpu_magic = packet(64, 64, {});
    std::memcpy(gpu_magic.data(), VIDEO_MAGIC, 4);
    Bytes five_bands = packet(64, 64, {});
    // Byte 12 of the header is the band count. Four bands are accepted below, so 5 is the smallest
    // count that must fail.
    five_bands[12] = 5;
    Bytes many_bands = packet(64, 64, {});
    many_bands[12] = 255;
    Bytes cut = packet(64, 64, {});
    cut.pop_back();

    // The size cases fit an allowance of 64 KiB of JPEG and 1 KiB of mask for each image tile plus
    // one more. With one image tile, 2 * 65536 bytes of JPEG pass and one byte more fails; with
    // none, 65537 fails. At 65535 image tiles that allowance reaches 4 GiB, so there the JPEG has
    // to be stopped by the separate blob limit.
    struct Case {
        const char* what;
        Bytes bytes;
        std::string outcome;
    } cases[] = {
        {"no bands", packet(64, 64, {}), "ok"},
        {"four bands",
         packet(256, 64,
                {band_record({}, {0}, {}, {}), band_record({}, {1}, {}, {}),
                 band_record({}, {2}, {}, {}), band_record({}, {3}, {}, {})}),
         "ok"},
        {"wrong magic", wrong_magic, DIFFERENT},
        {"video magic", gpu_magic, DIFFERENT},
        {"five bands", five_bands, "bad frame"},
        {"255 bands", many_bands, "bad frame"},
        {"JPEG above the blob limit", packet(64, 64, {claim(65535, 0x10000001, 0)}), "bad frame"},
        {"mask above the blob limit", packet(64, 64, {claim(65535, 0, 0x10000001)}), "bad frame"},
        {"JPEG above 64 KiB per tile", packet(64, 64, {claim(1, 2 * 65536 + 1, 0)}), "bad frame"},
        {"mask above 1 KiB per tile", packet(64, 64, {claim(1, 0, 2 * 1024 + 1)}), "bad frame"},
        {"no image tiles, JPEG above 64 KiB", packet(64, 64, {claim(0, 65537, 0)}), "bad frame"},
        {"JPEG at 64 KiB per tile",
         packet(64, 64, {band_record({0}, {}, filler(2 * 65536), filler(2 * 1024))}), "ok"},
        {"tile twice in a band", packet(128, 64, {band_record({}, {1, 1}, {}, {})}), "bad frame"},
        {"image and black tile the same",
         packet(128, 64, {band_record({1}, {1}, filler(10), filler(10))}), "bad frame"},
        {"tile twice across bands",
         packet(128, 64, {band_record({}, {0}, {}, {}), band_record({}, {0}, {}, {})}),
         "bad frame"},
        {"truncated header", cut, "ended"},
        {"empty", {}, "ended"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.bytes), c.outcome) << c.what;
}

TEST(FrameReader, EveryCutEndsTheRead) {
    Bytes whole = packet(1920, 1080,
                         {band_record({1, 2}, {3}, filler(40), filler(9)),
                          band_record({40}, {}, filler(25), filler(5))});
    // The uncut packet has to be good, or the loop would prove nothing about the cuts.
    ASSERT_EQ(outcome(whole), "ok");
    // Starts at 0 bytes and stops one short of the whole. With two bands the cuts also fall right
    // after a complete band, where a reader that ignored band_count might report a finished frame.
    for (std::size_t n = 0; n < whole.size(); ++n)
        ASSERT_EQ(outcome(Bytes(whole.begin(), whole.begin() + n)), "ended") << n << " bytes";
}

// The seeds of the frame reader's fuzzer: small valid streams of frames from the tile encoder.
// Set TW_FRAME_SEEDS to a folder to write them there.
TEST(FrameReader, FuzzSeedsAreValidStreams) {
    std::vector<Bytes> seeds;
    {
        TileEncoder enc(20, 50, 2);
        test::Picture p = test::photo_with_black(150, 140);
        Bytes first = test::encode_packet(enc, p, 1);
        p.fill(0, 0, 64, 64, 0, 0, 0);
        p.set(100, 100, 9, 200, 9);
        Bytes second = test::encode_packet(enc, p, 2);
        seeds.push_back(first);
        seeds.push_back(second);
        // The seeds hold copies, so growing `first` here leaves the single-frame seed as it was
        // and makes a third one with both frames in a row.
        first.insert(first.end(), second.begin(), second.end());
        seeds.push_back(first);
    }
    {
        TileEncoder enc(20, 30, 1);
        test::Picture p(100, 70);
        p.fill(10, 10, 80, 5, 255, 255, 255);
        seeds.push_back(test::encode_packet(enc, p, 1));
    }
    seeds.push_back(packet(64, 64, {}, 9));

    const char* folder = std::getenv("TW_FRAME_SEEDS");
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(seeds[i].size(), 8000u);
        test::MemoryStream in(seeds[i]);
        // Reader and decoder are new for each seed, so the encoder's second packet must also
        // decode without the first.
        FrameReader reader;
        TileDecoder dec(1);
        FrameHeader h;
        std::vector<Band> bands;
        int frames = 0;
        while (in.at < in.size) {
            // A failed read leaves the test at once; merely noting it could loop forever on a
            // stream that no longer advances.
            ASSERT_TRUE(reader.read(in.reader(), h, bands));
            EXPECT_NO_THROW(dec.decode(h.width, h.height, bands, h.band_count));
            ++frames;
        }
        EXPECT_GT(frames, 0);
        if (folder) {
            std::ofstream out(std::string(folder) + "/seed-" + std::to_string(i), std::ios::binary);
            out.write(reinterpret_cast<const char*>(seeds[i].data()),
                      static_cast<std::streamsize>(seeds[i].size()));
            EXPECT_TRUE(out.good());
        }
    }
}

}  // namespace
}  // namespace tw
