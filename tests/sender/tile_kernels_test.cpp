#include "sender/tile_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tw {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t THRESHOLD = 20;

// A 64-pixel tile line of BGRX as a capture hands it over: a photo-like run with the fourth bytes
// all different, some pixels dark enough to key away.
Bytes capture_line() {
    Bytes line(64 * 4);
    for (int x = 0; x < 64; ++x) {
        std::uint8_t* p = &line[x * 4];
        bool dark = x % 5 == 2;
        p[0] = dark ? static_cast<std::uint8_t>(x % 21) : static_cast<std::uint8_t>(40 + x);
        p[1] = dark ? 3 : static_cast<std::uint8_t>(200 - x);
        p[2] = dark ? 20 : static_cast<std::uint8_t>(90 + 2 * x);
        p[3] = static_cast<std::uint8_t>(17 * x + 5);
    }
    return line;
}

// What the main PC holds for a line: its keyed form, as the plain form makes it.
Bytes keyed_form(const Bytes& line, int pixels) {
    Bytes keyed(64 * 4, 0);
    runnable_tile_kernels()[0]->key(line.data(), keyed.data(), pixels, THRESHOLD);
    return keyed;
}

// Each change to a line that the main PC holds keyed, and whether it must be sent.
struct Change {
    const char* what;
    int x;        // the pixel changed
    int channel;  // its byte
    int value;
    bool sent;
};

const Change CHANGES[] = {
    {"first pixel, blue", 0, 0, 77, true},
    {"last pixel, red", 63, 2, 1, true},
    {"a middle pixel, green", 31, 1, 250, true},
    {"only the fourth byte", 10, 3, 0, false},
    {"the fourth byte of the last pixel", 63, 3, 99, false},
    {"a dark pixel, still below the threshold", 2, 0, 19, false},
    {"a dark pixel, to exactly the threshold", 7, 2, 20, false},
    {"a dark pixel, just above the threshold", 12, 1, 21, true},
    {"a visible pixel, into black", 0, 0, 0, true},
};

// Every form agrees with the plain one: on a whole line, on a line cut short at every width the
// last tile column of a picture can have, and on a single changed byte anywhere.
TEST(TileKernels, EveryFormFindsTheSameChangesAsThePlainOne) {
    const std::vector<const TileKernels*> forms = runnable_tile_kernels();
    ASSERT_GE(forms.size(), 2u) << "SSE2 runs on every x86-64 processor";
    const TileKernels& plain = *forms[0];
    for (const TileKernels* form : forms) {
        for (int pixels = 1; pixels <= 64; ++pixels) {
            Bytes line = capture_line();
            Bytes keyed = keyed_form(line, pixels);
            SCOPED_TRACE(std::string(form->name) + ", " + std::to_string(pixels) + " pixels");
            EXPECT_FALSE(form->differs(line.data(), keyed.data(), pixels, THRESHOLD));
            for (const Change& c : CHANGES) {
                if (c.x >= pixels) continue;
                Bytes changed = line;
                changed[c.x * 4 + c.channel] = static_cast<std::uint8_t>(c.value);
                bool expected = plain.differs(changed.data(), keyed.data(), pixels, THRESHOLD);
                ASSERT_EQ(expected, c.sent) << c.what;
                EXPECT_EQ(form->differs(changed.data(), keyed.data(), pixels, THRESHOLD), expected)
                    << c.what;
            }
            // A pixel past the end of the line never counts.
            if (pixels < 64) {
                Bytes beyond = line;
                beyond[pixels * 4] ^= 0xFF;
                EXPECT_FALSE(form->differs(beyond.data(), keyed.data(), pixels, THRESHOLD));
            }
        }
    }
}

TEST(TileKernels, EveryFormSeesTheSameVisiblePixels) {
    for (const TileKernels* form : runnable_tile_kernels())
        for (int pixels = 1; pixels <= 64; ++pixels)
            for (int x = 0; x < pixels; ++x)
                for (int channel = 0; channel < 4; ++channel)
                    for (int value : {20, 21, 255}) {
                        // A black line but for one byte.
                        Bytes line(64 * 4, 0);
                        line[x * 4 + channel] = static_cast<std::uint8_t>(value);
                        bool visible = channel < 3 && value > THRESHOLD;
                        ASSERT_EQ(form->any_visible(line.data(), pixels, THRESHOLD), visible)
                            << form->name << ", " << pixels << " pixels, pixel " << x << " byte "
                            << channel << " = " << value;
                    }
}

TEST(TileKernels, EveryFormKeysAsThePlainOne) {
    const std::vector<const TileKernels*> forms = runnable_tile_kernels();
    for (int threshold : {0, 20, 254, 255})
        for (int pixels = 1; pixels <= 64; ++pixels) {
            Bytes line = capture_line();
            Bytes expected(64 * 4, 0xEE);
            std::uint64_t expected_bits = forms[0]->key(line.data(), expected.data(), pixels,
                                                        static_cast<std::uint8_t>(threshold));
            for (const TileKernels* form : forms) {
                SCOPED_TRACE(std::string(form->name) + ", threshold " + std::to_string(threshold) +
                             ", " + std::to_string(pixels) + " pixels");
                Bytes out(64 * 4, 0xEE);
                EXPECT_EQ(form->key(line.data(), out.data(), pixels,
                                    static_cast<std::uint8_t>(threshold)),
                          expected_bits);
                // Bytes past the line are left alone.
                EXPECT_EQ(out, expected);
            }
        }
    // The plain form itself: the rule, pixel by pixel.
    Bytes line = capture_line(), out(64 * 4);
    std::uint64_t bits = forms[0]->key(line.data(), out.data(), 64, THRESHOLD);
    for (int x = 0; x < 64; ++x) {
        const std::uint8_t* p = &line[x * 4];
        bool visible = p[0] > THRESHOLD || p[1] > THRESHOLD || p[2] > THRESHOLD;
        EXPECT_EQ((bits >> x) & 1, visible ? 1u : 0u) << "pixel " << x;
        Bytes pixel(out.begin() + x * 4, out.begin() + x * 4 + 4);
        Bytes expected = visible ? Bytes{p[0], p[1], p[2], 0} : Bytes{0, 0, 0, 0};
        EXPECT_EQ(pixel, expected) << "pixel " << x;
    }
}

}  // namespace
}  // namespace tw
