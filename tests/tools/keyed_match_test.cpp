// Reading X screen files and judging whether a screen shows another PC's picture keyed over its
// desktop: what the Windows pair's check relies on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "images.h"

namespace tw {
namespace {

Image filled(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    Image img(w, h);
    for (int i = 0; i < w * h; ++i) {
        img.bgra[i * 4] = b;
        img.bgra[i * 4 + 1] = g;
        img.bgra[i * 4 + 2] = r;
        img.bgra[i * 4 + 3] = 255;
    }
    return img;
}

void set(Image& img, int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::uint8_t* p = img.row(y) + x * 4;
    p[0] = b, p[1] = g, p[2] = r;
}

// The sent screen: black left half (keyed), a colour on the right half.
struct Screens {
    Image sent = filled(8, 4, 0, 0, 0);
    Image desktop = filled(8, 4, 30, 60, 90);
    Image shown = filled(8, 4, 30, 60, 90);
    Screens() {
        for (int y = 0; y < 4; ++y)
            for (int x = 4; x < 8; ++x)
                set(sent, x, y, 100, 150, 200), set(shown, x, y, 100, 150, 200);
    }
};

TEST(KeyedMatch, JudgesTheShownScreen) {
    struct Case {
        const char* what;
        void (*change)(Screens&);
        std::vector<Rect> ignored;
        bool good;
        long long keyed_wrong;
    };
    const Case cases[] = {
        {"exact", [](Screens&) {}, {}, true, 0},
        {"picture off by 3 everywhere",
         [](Screens& s) {
             for (int y = 0; y < 4; ++y)
                 for (int x = 4; x < 8; ++x)
                     set(s.shown, x, y, 103, 147, 203);
         },
         {},
         true,
         0},
        {"picture off by 4 everywhere",
         [](Screens& s) {
             for (int y = 0; y < 4; ++y)
                 for (int x = 4; x < 8; ++x)
                     set(s.shown, x, y, 100, 154, 200);
         },
         {},
         false,
         0},
        {"one keyed pixel covered", [](Screens& s) { set(s.shown, 1, 2, 0, 0, 0); }, {}, false, 1},
        {"one keyed pixel off by one",
         [](Screens& s) { set(s.shown, 3, 0, 31, 60, 90); },
         {},
         false,
         1},
        {"a covered pixel in an ignored area",
         [](Screens& s) { set(s.shown, 1, 2, 0, 0, 0); },
         {{0, 2, 2, 1}},
         true,
         0},
        {"nothing drawn over the desktop yet",
         [](Screens& s) { s.shown = s.desktop; },
         {},
         false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screens s;
        c.change(s);
        KeyedMatch m = compare_keyed(s.sent, s.shown, s.desktop, c.ignored);
        EXPECT_EQ(m.good(3), c.good);
        EXPECT_EQ(m.keyed_wrong, c.keyed_wrong);
    }
}

TEST(KeyedMatch, CountsAndNamesTheFirstWrongPixel) {
    Screens s;
    set(s.shown, 2, 1, 0, 0, 0);
    set(s.shown, 0, 3, 0, 0, 0);
    KeyedMatch m = compare_keyed(s.sent, s.shown, s.desktop, {});
    EXPECT_EQ(m.keyed, 16);
    EXPECT_EQ(m.picture, 16);
    EXPECT_EQ(m.keyed_wrong, 2);
    EXPECT_EQ(m.first_wrong, "2,1");
}

TEST(KeyedMatch, InALiveAreaOnlyThePictureIsJudged) {
    Screens s;
    set(s.shown, 1, 1, 0, 0, 0);  // the desktop's own window changed under a keyed pixel
    const std::vector<Rect> live{{0, 0, 2, 2}, {6, 0, 2, 2}};
    KeyedMatch m = compare_keyed(s.sent, s.shown, s.desktop, {}, live);
    EXPECT_TRUE(m.good(3));
    EXPECT_EQ(m.keyed, 12);
    for (int y = 0; y < 2; ++y)
        set(s.shown, 6, y, 0, 0, 0);  // the picture is missing there
    m = compare_keyed(s.sent, s.shown, s.desktop, {}, live);
    EXPECT_FALSE(m.good(3));
    EXPECT_EQ(m.picture, 16);
}

TEST(KeyedMatch, AllBlackSentScreenIsNoProof) {
    Image black = filled(4, 4, 0, 0, 0), desktop = filled(4, 4, 9, 9, 9);
    EXPECT_FALSE(compare_keyed(black, desktop, desktop, {}).good(3));
}

TEST(KeyedMatch, ScreensOfDifferentSizesAreRefused) {
    Screens s;
    EXPECT_THROW(compare_keyed(s.sent, filled(8, 3, 0, 0, 0), s.desktop, {}), std::runtime_error);
}

// An X screen file as Xvfb keeps it: a big-endian header of 25 fields and a name, a colour map,
// then 32-bit pixels with padded rows.
void write_x_screen(const std::string& path, int w, int h, int line, int colours,
                    std::uint32_t bits = 32) {
    std::vector<std::uint8_t> data;
    auto put = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            data.push_back(std::uint8_t(v >> shift));
    };
    const std::uint32_t header = 25 * 4 + 8;
    std::uint32_t fields[25] = {};
    fields[0] = header, fields[4] = w, fields[5] = h, fields[7] = 0, fields[11] = bits,
    fields[12] = line, fields[19] = colours;
    for (std::uint32_t f : fields)
        put(f);
    for (int i = 0; i < 8; ++i)
        data.push_back(0);  // the window's name
    data.resize(data.size() + colours * 12, 0xee);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < line / 4; ++x) {
            data.push_back(std::uint8_t(x * 10));  // blue
            data.push_back(std::uint8_t(y * 10));  // green
            data.push_back(7);                     // red
            data.push_back(0);
        }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

TEST(XScreenFile, ReadsPixelsPastTheColourMapAndRowPadding) {
    std::string path = (std::filesystem::temp_directory_path() / "tw_x_screen_test").string();
    write_x_screen(path, 3, 2, 4 * 4, 2);
    Image img = load_x_screen(path);
    ASSERT_EQ(img.width, 3);
    ASSERT_EQ(img.height, 2);
    const std::uint8_t* p = img.row(1) + 2 * 4;
    EXPECT_EQ(p[0], 20);
    EXPECT_EQ(p[1], 10);
    EXPECT_EQ(p[2], 7);
    EXPECT_EQ(p[3], 255);

    write_x_screen(path, 3, 2, 4 * 4, 2, 24);
    EXPECT_THROW(load_x_screen(path), std::runtime_error);
    write_x_screen(path, 3, 2, 4 * 4, 2);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
    EXPECT_THROW(load_x_screen(path), std::runtime_error);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace tw
