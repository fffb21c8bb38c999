#include "sender/encoder_tuning.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

struct EnvCase {
    std::optional<std::u16string> value;
    int expected;
};

TEST(EncoderTuning, StripsSettingReadsLikeTheDecimalConversion) {
    // Room for 8 characters with the terminator, default 2, clamped to 0..3.
    const EnvCase cases[] = {
        {std::nullopt, 2}, {u"", 2},         {u"0", 0},       {u"1", 1},    {u"3", 3},  {u"7", 3},
        {u"-1", 0},        {u"  2", 2},      {u"+1", 1},      {u"\t1x", 1}, {u"x1", 0}, {u" ", 0},
        {u"1234567", 3},   {u"12345678", 0}, {u"0000001", 1}, {u"- 1", 0},
    };
    for (const EnvCase& c : cases)
        EXPECT_EQ(env_setting(c.value, 8, 2, 3), c.expected)
            << (c.value ? std::string(c.value->begin(), c.value->end()) : "(missing)");
}

TEST(EncoderTuning, FrameCapSettingSaturatesAndFitsItsRoom) {
    // Room for 16 characters with the terminator, default 64, clamped to 0..4096.
    const EnvCase cases[] = {
        {std::nullopt, 64},
        {u"0", 0},
        {u"128", 128},
        {u"4096", 4096},
        {u"4097", 4096},
        {u"99999999999999", 4096},  // overflows an int: saturates
        {u"-99999999999999", 0},
        {u"123456789012345", 4096},  // 15 characters still fit
        {u"1234567890123456", 0},    // 16 don't
        {u"32kb", 32},
    };
    for (const EnvCase& c : cases)
        EXPECT_EQ(env_setting(c.value, 16, 64, 4096), c.expected)
            << std::string(c.value ? std::string(c.value->begin(), c.value->end()) : "(missing)");
}

TEST(EncoderTuning, QpStepsAgainstTheCap) {
    constexpr std::size_t KB = 1024, CAP = 64 * KB;
    struct Case {
        int current, base;
        std::size_t size, cap;
        int expected;
    };
    const Case cases[] = {
        {20, 20, 256 * KB, CAP, 32},       // four times the cap: 6 x log2(4)
        {20, 20, CAP + 1, CAP, 21},        // just over: at least one step
        {20, 20, 2 * CAP, CAP, 26},        // twice: 6
        {20, 20, 3 * CAP, CAP, 30},        // 6 x log2(3) = 9.5 rounds up
        {36, 20, 256 * KB, CAP, 40},       // never above 40
        {40, 20, 10 * CAP, CAP, 40},       // already at the top
        {32, 20, 20 * KB, CAP, 31},        // a small frame: one down
        {21, 20, 0, CAP, 20},              // an empty frame too
        {20, 20, 20 * KB, CAP, 20},        // never below the base
        {32, 20, 32 * KB, CAP, 32},        // half the cap: unchanged
        {32, 20, CAP, CAP, 32},            // at the cap: unchanged
        {32, 20, 40 * KB, CAP, 32},        // between half and the cap: unchanged
        {20, 20, 10 * CAP, 0, 20},         // no cap
        {14, 14, 200 * KB, 100 * KB, 20},  // HEVC base
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_qp(c.current, c.base, c.size, c.cap), c.expected)
            << c.current << " " << c.size << " " << c.cap;
}

TEST(EncoderTuning, QpFallsBackToTheBaseOneFrameAtATime) {
    constexpr std::size_t KB = 1024;
    int qp = next_qp(20, 20, 256 * KB, 64 * KB);
    ASSERT_EQ(qp, 32);
    int frames = 0;
    while (qp > 20 && frames < 100) {
        qp = next_qp(qp, 20, 20 * KB, 64 * KB);
        ++frames;
    }
    EXPECT_EQ(qp, 20);
    EXPECT_EQ(frames, 12);
}

}  // namespace
}  // namespace tw
