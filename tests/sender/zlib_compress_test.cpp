#include "sender/zlib_compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "receiver/deflate_samples.h"
#include "receiver/inflater.h"
#include "receiver/reference_inflate.h"

namespace tw {
namespace {

using test::Bytes;
using test::lit;
using test::match;
using test::Token;

Bytes compress(const Bytes& data) {
    Bytes out;
    zlib_compress(data.data(), data.size(), out);
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(ZlibCompress, EmptyInput) {
    EXPECT_EQ(compress({}), (Bytes{0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

TEST(ZlibCompress, RoundTripsThroughZlibAndInflater) {
    struct Sample {
        std::string name;
        Bytes data;
    };
    std::vector<Sample> samples = {
        {"one byte", {9}},
        {"two bytes", {9, 9}},
        {"three equal bytes", {9, 9, 9}},
        {"four equal bytes", {9, 9, 9, 9}},
        {"period three", text("abcabcabcabcabcab")},
        {"random", test::random_bytes(100000, 1)},
        {"zeros", Bytes(300000, 0)},
        {"ones", Bytes(70001, 0xFF)},
        {"mixed", test::mixed_data(1 << 20, 2)},
    };
    const Bytes band = test::scene_masks(0)[0];
    samples.push_back({"one tile", Bytes(band.begin(), band.begin() + 512)});
    // Repeats further back than the window are out of reach.
    const Bytes once = test::random_bytes(40000, 5);
    Bytes far = once;
    far.insert(far.end(), once.begin(), once.end());
    samples.push_back({"repeat beyond the window", far});
    for (int frame = 0; frame < 3; ++frame) {
        auto bands = test::scene_masks(frame);
        for (std::size_t b = 0; b < bands.size(); ++b)
            samples.push_back(
                {"scene " + std::to_string(frame) + " band " + std::to_string(b), bands[b]});
    }

    for (const Sample& sample : samples) {
        SCOPED_TRACE(sample.name);
        Bytes stream = compress(sample.data);
        ASSERT_GE(stream.size(), 7u);
        EXPECT_EQ(stream[0], 0x78);
        EXPECT_EQ(stream[1], 0x01);

        test::ReferenceResult plain = test::reference_inflate(
            stream.data(), stream.size(), std::numeric_limits<std::size_t>::max());
        ASSERT_TRUE(plain.ok) << plain.error;
        EXPECT_EQ(plain.block_types, std::vector<int>{1});  // one final block, fixed codes
        EXPECT_EQ(plain.used, stream.size());               // nothing after the checksum
        EXPECT_TRUE(plain.output == sample.data);

        Bytes theirs;
        ASSERT_TRUE(
            test::zlib_inflate(stream.data(), stream.size(), sample.data.size() + 1, theirs));
        EXPECT_TRUE(theirs == sample.data);

        Bytes ours;
        inflate_zlib(stream.data(), stream.size(), ours, sample.data.size());
        EXPECT_TRUE(ours == sample.data);
    }
}

// The matching rules decide the bytes of the stream, so they are checked through the literals and
// matches a reader finds in it.
TEST(ZlibCompress, MatchingRules) {
    auto abc_fillers = [](int fillers) {
        std::string s = "abcd";
        for (int k = 0; k < fillers; ++k)
            s += std::string("abc") + static_cast<char>('E' + k);
        return text(s + "abcd");
    };
    Bytes window(32768 + 50);
    {
        Bytes head = test::random_bytes(50, 8), filler = test::random_bytes(32768 - 50, 9);
        std::copy(head.begin(), head.end(), window.begin());
        std::copy(filler.begin(), filler.end(), window.begin() + 50);
        std::copy(head.begin(), head.end(), window.begin() + 32768);
    }
    struct Row {
        const char* name;
        Bytes data;
        std::vector<Token> tail;  // the last tokens of the stream
    };
    const std::vector<Row> rows = {
        {"runs are cut at 258",
         Bytes(600, 0),
         {lit(0), match(258, 1), match(258, 1), match(83, 1)}},
        {"overlapping repeat", text("abcabcabc"), {lit('a'), lit('b'), lit('c'), match(6, 3)}},
        {"two bytes left stay literals",
         text("abcab"),
         {lit('a'), lit('b'), lit('c'), lit('a'), lit('b')}},
        {"a tie keeps the nearer candidate", text("abcXabcYabcZ"), {match(3, 4), lit('Z')}},
        {"no lazy matching", text("abcXbcdefYabcdef"), {lit('Y'), match(3, 10), match(3, 7)}},
        {"positions inside a match are candidates",
         text("abcdefgh1abcdefgh2defgh"),
         {match(8, 9), lit('2'), match(5, 6)}},
        {"the eighth candidate is still tried", abc_fillers(7), {match(4, 32)}},
        {"a ninth candidate is not", abc_fillers(8), {match(3, 4), lit('d')}},
        {"a match at the window's far end", window, {match(50, 32768)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes stream = compress(row.data);
        test::ReferenceResult plain =
            test::reference_inflate(stream.data(), stream.size(), 1 << 20);
        ASSERT_TRUE(plain.ok) << plain.error;
        ASSERT_GE(plain.tokens.size(), row.tail.size());
        std::vector<Token> tail(plain.tokens.end() - static_cast<std::ptrdiff_t>(row.tail.size()),
                                plain.tokens.end());
        EXPECT_TRUE(tail == row.tail);
    }
}

// The hash tables outlive a call (per thread), so nothing of an earlier input may reach a later
// one: every result must equal what a thread that never compressed anything makes.
TEST(ZlibCompress, SameBytesWhateverCameBefore) {
    auto masks = test::scene_masks(2);
    const std::vector<Bytes> inputs = {test::random_bytes(200000, 3),
                                       masks[0],
                                       Bytes(5, 0),
                                       test::mixed_data(50000, 4),
                                       masks[1],
                                       Bytes(70000, 0),
                                       masks[0],
                                       text("abcabc")};
    std::vector<Bytes> fresh(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i)
        std::thread([&, i] { fresh[i] = compress(inputs[i]); }).join();

    for (std::size_t i = 0; i < inputs.size(); ++i)
        EXPECT_TRUE(compress(inputs[i]) == fresh[i]) << "input " << i;

    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (std::size_t i = 0; i < inputs.size(); ++i)
                    if (compress(inputs[(i + t) % inputs.size()]) != fresh[(i + t) % inputs.size()])
                        ++mismatches[t];
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(ZlibCompress, OutputReplacesPreviousContents) {
    Bytes out(1000, 0xAB);
    zlib_compress(nullptr, 0, out);
    EXPECT_EQ(out, (Bytes{0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

TEST(ZlibCompress, Adler32MatchesZlib) {
    const std::vector<Bytes> inputs = {{},
                                       {1},
                                       Bytes(5552, 0xFF),
                                       Bytes(5553, 0xFF),
                                       Bytes(100000, 0xFF),
                                       test::random_bytes(12345, 6)};
    for (const Bytes& in : inputs)
        EXPECT_EQ(adler32(in.data(), in.size()),
                  ::adler32(1, in.data(), static_cast<uInt>(in.size())))
            << in.size();
    // Continuing from an earlier value gives the checksum of the whole.
    Bytes all = test::random_bytes(9000, 7);
    EXPECT_EQ(adler32(all.data() + 4000, 5000, adler32(all.data(), 4000)),
              adler32(all.data(), all.size()));
}

}  // namespace
}  // namespace tw
