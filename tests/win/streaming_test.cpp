// The picture path on the Windows runtime: WIC through the memory stream, and pictures made by
// the other side's JPEG library.
#include <windows.h>

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "common/jpeg.h"
#include "receiver/frame_reader.h"
#include "receiver/tile_decoder.h"
#include "sender/tile_encoder.h"
#include "sender/video_format.h"
#include "test_data.h"

namespace tw {
namespace {

// Mean absolute difference per channel between the picture sent (`bytes` per pixel: BGR or
// BGRA) and the BGRA picture decoded.
double mean_error(const std::vector<std::uint8_t>& sent, int bytes, int w, int h,
                  const std::uint8_t* bgra, std::size_t pitch) {
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                sum +=
                    std::abs(int(sent[(y * w + x) * bytes + c]) - int(bgra[y * pitch + x * 4 + c]));
    return sum / (w * h * 3.0);
}

TEST(WinStreaming, BandEncodedWithWicDecodesWithTheTileDecoder) {
    const int w = 200, h = 130;
    std::vector<std::uint8_t> bgra(w * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &bgra[(y * w + x) * 4];
            bool black = x < 40;  // a keyed strip on the left
            p[0] = black ? 0 : static_cast<std::uint8_t>(60 + x / 2);
            p[1] = black ? 0 : static_cast<std::uint8_t>(50 + y);
            p[2] = black ? 0 : static_cast<std::uint8_t>(220 - x / 3);
        }
    TileEncoder encoder(20, 80, 2);
    std::vector<std::uint8_t> packet(FRAME_HEADER_SIZE);
    EncodedFrame f = encoder.encode(bgra.data(), w * 4, w, h, packet);
    ASSERT_GT(f.band_count, 0);
    write_frame_header(packet.data(), {1, w, h, static_cast<std::uint8_t>(f.band_count), 0});

    std::size_t at = 0;
    FrameReader reader;
    FrameHeader header;
    std::vector<Band> bands;
    ASSERT_TRUE(reader.read(
        [&](void* buf, std::size_t n) {
            if (at + n > packet.size()) return false;
            std::memcpy(buf, packet.data() + at, n);
            at += n;
            return true;
        },
        header, bands));
    TileDecoder decoder(2);
    const std::uint8_t* picture = decoder.decode(w, h, bands, header.band_count);
    EXPECT_LE(mean_error(bgra, 4, w, h, picture, decoder.pitch()), 3.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 40; ++x) {
            const std::uint8_t* p = picture + y * decoder.pitch() + x * 4;
            ASSERT_EQ(p[0] | p[1] | p[2], 0) << x << "," << y;
            ASSERT_EQ(p[3], 255);
        }
}

TEST(WinStreaming, JpegFromTheOtherLibraryDecodes) {
    JpegDecoder decoder;
    std::vector<std::uint8_t> bgrx;
    decoder.decode_bgrx(turbo_tiles_jpg.data(), turbo_tiles_jpg.size(), 64, 128, bgrx);
    std::vector<std::uint8_t> expected(64 * 128 * 3);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 64; ++x) {
            std::uint8_t* p = &expected[(y * 64 + x) * 3];
            p[0] = static_cast<std::uint8_t>(40 + x * 2);
            p[1] = static_cast<std::uint8_t>(30 + y);
            p[2] = static_cast<std::uint8_t>(200 - x - y / 2);
        }
    EXPECT_LE(mean_error(expected, 3, 64, 128, bgrx.data(), 64 * 4), 3.0);
    EXPECT_THROW(decoder.decode_bgrx(turbo_tiles_jpg.data(), turbo_tiles_jpg.size(), 64, 192, bgrx),
                 std::runtime_error);
}

}  // namespace
}  // namespace tw
