// Hostile JPEG strips on the Windows runtime: the tile decoder hands WIC nothing but whole
// baseline JPEG, so a progressive, arithmetic-coded, lossless or cut-off strip fails its frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/tile_decoder.h"
#include "sender/zlib_compress.h"
#include "test_data.h"

namespace tw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Decodes one band of two tiles (a 64 x 128 strip) into a 128 x 64 picture; the error, or "".
std::string decode_strip(const Bytes& jpeg, bool* shown) {
    Band band;
    band.image_count = 2;
    band.tiles = {0, 1};
    band.jpeg = jpeg;
    // Every pixel shows the strip's colours.
    const Bytes mask(2 * 512, 0xFF);
    zlib_compress(mask.data(), mask.size(), band.mask);
    TileDecoder decoder(1);
    try {
        const std::uint8_t* picture = decoder.decode(128, 64, {band}, 1);
        const std::uint8_t* p = picture + 64 * 4;
        *shown = p[0] + p[1] + p[2] > 90;
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(WinHostileJpeg, OnlyWholeBaselineJpegReachesWic) {
    const Bytes& baseline = turbo_tiles_jpg;
    Bytes cut(baseline.begin(), baseline.begin() + baseline.size() * 3 / 5);
    Bytes lossless = baseline;
    for (std::size_t i = 2; i + 1 < lossless.size(); ++i)
        if (lossless[i] == 0xFF && lossless[i + 1] == 0xC0) {
            lossless[i + 1] = 0xC3;
            break;
        }
    struct Case {
        const char* name;
        Bytes jpeg;
        std::string error;
    } cases[] = {
        {"baseline", baseline, ""},
        {"progressive", progressive_tiles_jpg, "bad frame"},
        {"arithmetic coded", arithmetic_tiles_jpg, "bad frame"},
        {"lossless", lossless, "bad frame"},
        {"cut off", cut, "bad frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool shown = false;
        EXPECT_EQ(decode_strip(c.jpeg, &shown), c.error);
        EXPECT_EQ(shown, c.error.empty());
    }
}

}  // namespace
}  // namespace tw
