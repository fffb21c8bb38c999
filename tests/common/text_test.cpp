#include "common/text.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Format, MeasuresAndFormatsExactly) {
    std::string s = format("%dx%d", 1920, 1080);
    EXPECT_EQ(s, "1920x1080");
    EXPECT_EQ(s.size(), 9u);
    EXPECT_EQ(s.find('\0'), std::string::npos);
    EXPECT_EQ(format("%s", ""), "");
}

TEST(Format, EncodingFailureGivesEmpty) {
    // %lc of a character outside the C locale's range fails to encode.
    EXPECT_EQ(format("%lc", static_cast<wint_t>(0x20AC)), "");
}

struct Utf {
    const char* utf8;
    std::wstring utf16;
};

TEST(Text, WidenAndNarrowRoundTrip) {
    const Utf cases[] = {
        {"", L""},
        {"abc", L"abc"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         std::wstring{L'G', L'r', 0xFC, 0xDF, L'e'}},
        {"\xE2\x82\xAC", std::wstring{static_cast<wchar_t>(0x20AC)}},
        {"\xF0\x9F\x98\x80",
         std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}},
    };
    for (const Utf& c : cases) {
        EXPECT_EQ(widen(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(narrow(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(Text, InvalidInputIsReplacedNotRejected) {
    EXPECT_EQ(widen("a\xFF"
                    "b"),
              (std::wstring{L'a', static_cast<wchar_t>(0xFFFD), L'b'}));
    EXPECT_EQ(widen("\xC3"), std::wstring{static_cast<wchar_t>(0xFFFD)});
    // A lone surrogate becomes U+FFFD on the way back.
    EXPECT_EQ(narrow(std::wstring{L'x', static_cast<wchar_t>(0xD800)}), "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tw
