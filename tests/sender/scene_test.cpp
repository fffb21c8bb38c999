#include "sender/scene.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tw {
namespace {

TEST(Scene, FrameDependsOnlyOnItsNumber) {
    Scene walked;
    std::vector<std::uint8_t> before;
    for (std::uint64_t n = 0; n <= 90; ++n) {
        const Image& img = walked.frame(n, 320, 180);
        EXPECT_NE(img.bgra, before) << "frame " << n << " is the same as the one before";
        before = img.bgra;
    }
    EXPECT_EQ(before, Scene().frame(90, 320, 180).bgra);

    // A size change and back draws the same frames again.
    walked.frame(91, 200, 100);
    EXPECT_EQ(walked.frame(95, 320, 180).bgra, Scene().frame(95, 320, 180).bgra);
}

TEST(Scene, IsMostlyBlack) {
    Scene scene;
    const Image& img = scene.frame(1234, 640, 360);
    int black = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const std::uint8_t* p = img.row(y) + x * 4;
            black += p[0] == 0 && p[1] == 0 && p[2] == 0;
        }
    EXPECT_GT(black, img.width * img.height / 2);
    EXPECT_LT(black, img.width * img.height);
}

}  // namespace
}  // namespace tw
