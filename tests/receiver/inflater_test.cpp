/*
 * Builds zlib streams, valid, broken and damaged, and checks what the inflater returns for them as
 * text: "ok" or the message of the exception thrown. Valid streams come from zlib itself or are
 * written bit by bit, where small helpers supply the header, the Huffman code lengths and the
 * checksum, so that a case can bend one field and leave the rest right. Broken streams are held to
 * an exact message, shared with a plain reference reader, and zlib must refuse them too. Further
 * tests try the output limit, cuts at each byte, and random damage on which the three readers have
 * to agree.
 */
#include "receiver/inflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "receiver/deflate_samples.h"
#include "receiver/reference_inflate.h"

namespace tw {
namespace {

using test::BitStream;
using test::Bytes;

// The largest size_t, so no output can reach it. Zero would not do as "no limit", because a limit
// of 0 is a real one that lets only empty output through.
constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();

// The Inflater's verdict as text: "ok" or the exception's message.
std::string verdict(const Bytes& stream, Bytes& out, std::size_t limit = NO_LIMIT) {
    try {
        inflate_zlib(stream.data(), stream.size(), out, limit);
    } catch (const std::runtime_error& e) {
        // Only runtime_error becomes a verdict. An exception of another type leaves this function
        // and fails the test that called it.
        return e.what();
    }
    return "ok";
}

// For tests that need just the verdict. The output goes to a fresh buffer and is dropped.
std::string verdict(const Bytes& stream, std::size_t limit = NO_LIMIT) {
    Bytes out;
    return verdict(stream, out, limit);
}

// The text has to match to the letter, for example "Error -3 while decompressing data: incorrect
// header check". The codes are zlib's own: -3 for bad data, -5 for input that runs out, 2 for a
// needed dictionary.
std::string zerror(int code, const char* message) {
    return "Error " + std::to_string(code) + " while decompressing data: " + message;
}

std::string broken(const char* message) {
    return zerror(-3, message);
}
const std::string TRUNCATED = zerror(-5, "incomplete or truncated stream");

// Appends the Adler-32 of the content, highest byte first as zlib wants it. The sum starts at 1,
// so empty content gives the bytes 0, 0, 0, 1. The stream must already end on a whole byte, as the
// checksum follows the padded last block.
Bytes with_checksum(Bytes stream, const Bytes& content) {
    uLong a = ::adler32(1, content.data(), static_cast<uInt>(content.size()));
    for (int shift = 24; shift >= 0; shift -= 8)
        stream.push_back(static_cast<std::uint8_t>(a >> shift));
    return stream;
}

// A zlib header with the check bits made right, so that only the field under test is wrong.
BitStream header(int cmf = 0x78, int flags = 0) {
    // The two header bytes, read as one big-endian number, must divide by 31. For 0x78 and flags 0
    // that number is 30720, which leaves 30, so 1 is added and the header becomes 0x78 0x01. With
    // flags 0x20 the rest is already 0 and nothing is added.
    int rest = (cmf * 256 + flags) % 31;
    BitStream s;
    s.byte(static_cast<std::uint8_t>(cmf))
        .byte(static_cast<std::uint8_t>(flags + (rest ? 31 - rest : 0)));
    return s;
}

// Fixed-code symbols.
void fixed_symbol(BitStream& s, int symbol) {
    // The four ranges of the fixed code. 'a' (97) becomes 0x91 in 8 bits and 257 becomes 1 in 7
    // bits. Symbols 286 and 287 have codes here although no stream may use them, which one broken
    // row relies on.
    if (symbol < 144)
        s.code(0x30 + symbol, 8);
    else if (symbol < 256)
        s.code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
        s.code(symbol - 256, 7);
    else
        s.code(0xC0 + symbol - 280, 8);
}

// Hand-made dynamic blocks. Their code-length code gives lengths 0-15 five bits, 16 two bits and
// 17 and 18 three bits (a complete code) unless a case brings its own.
constexpr int ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A list of n code lengths, zero (symbol unused) except for the pairs given. Each symbol must be
// below n, since the index is not checked.
std::vector<int> lengths(int n, std::initializer_list<std::pair<int, int>> set) {
    std::vector<int> v(n, 0);
    for (auto [symbol, length] : set)
        v[symbol] = length;
    return v;
}

// Complete because the shares of the code space add up to one: sixteen codes of 5 bits take 16/32,
// the 2-bit code 1/4 and the two 3-bit codes 1/4. Any length from 0 to 15 can therefore be sent
// without a code of its own being worked out.
const std::vector<int> CODE_LENGTH_CODE = [] {
    std::vector<int> v(19, 5);
    v[16] = 2;
    v[17] = v[18] = 3;
    return v;
}();

// One symbol of the code-length alphabet. The extra value is written only after 16, 17 and 18, and
// holds the repeat count less its minimum: 3 for 16 and 17, 11 for 18.
struct LengthSymbol {
    int symbol;
    int extra = 0;
};

// The code-length symbols for a list of lengths, zero runs as repeats.
std::vector<LengthSymbol> length_symbols(const std::vector<int>& lens) {
    std::vector<LengthSymbol> out;
    for (std::size_t i = 0; i < lens.size();) {
        std::size_t run = 0;
        // A run stops at 138, the most that symbol 18 can stand for: 11 plus 127 in its seven
        // extra bits. For 256 zeros followed by a 1 the result is {18, 127}, {18, 107} and {1},
        // since 138 + 118 = 256.
        while (i + run < lens.size() && lens[i + run] == 0 && run < 138)
            ++run;
        if (run >= 11) {
            out.push_back({18, static_cast<int>(run - 11)});
            i += run;
        } else if (run >= 3) {
            out.push_back({17, static_cast<int>(run - 3)});
            i += run;
        } else {
            // Reached for a nonzero length and for zero runs of one or two, which are too short
            // for a repeat. It takes one entry per turn, so a run of two zeros gives two symbols.
            // Symbol 16 is never produced here; cases that need it write it by hand.
            out.push_back({lens[i]});
            ++i;
        }
    }
    return out;
}

// Writes a final block of type 2 up to the end of its code lengths; data symbols are the caller's
// to add. The symbols are taken as given and not checked against nlen + ndist, so a case can pass
// too few, too many or none.
void dynamic_header(BitStream& s, int nlen, int ndist, const std::vector<LengthSymbol>& symbols,
                    const std::vector<int>& code_lengths = CODE_LENGTH_CODE) {
    s.bits(1, 1).bits(2, 2);
    // The counts are stored less their minimum: 257 literal/length codes, 1 distance code and 4
    // code-length codes. The last is always 19 - 4 = 15, so the loop below sends a length for each
    // of the 19 symbols, in the order the format fixes.
    s.bits(nlen - 257, 5).bits(ndist - 1, 5).bits(19 - 4, 4);
    for (int symbol : ORDER)
        s.bits(code_lengths[symbol], 3);
    auto codes = test::canonical_codes(code_lengths);
    for (auto [symbol, extra] : symbols) {
        s.code(codes[symbol], code_lengths[symbol]);
        if (symbol == 16) s.bits(extra, 2);
        if (symbol == 17) s.bits(extra, 3);
        if (symbol == 18) s.bits(extra, 7);
    }
}

// A final dynamic block with these literal/length and distance code lengths; data symbols are
// then written with its codes.
struct Dynamic {
    std::vector<int> lit, dist;
    std::vector<std::uint32_t> lit_codes, dist_codes;
    BitStream s;

    // The codes and the header are derived from the same lengths, so the data symbols written
    // later match what the reader builds.
    Dynamic(std::vector<int> lit_lengths, std::vector<int> dist_lengths)
        : lit(std::move(lit_lengths)), dist(std::move(dist_lengths)) {
        lit_codes = test::canonical_codes(lit);
        dist_codes = test::canonical_codes(dist);
        s = header();
        std::vector<int> all = lit;
        // The format sends both sets as one list, and a zero run may cross from the literal/length
        // lengths into the distance lengths. Joining them before the runs are made produces such
        // runs.
        all.insert(all.end(), dist.begin(), dist.end());
        dynamic_header(s, static_cast<int>(lit.size()), static_cast<int>(dist.size()),
                       length_symbols(all));
    }
    // The symbol must have a nonzero length, as that is the number of bits written. Extra bits for
    // lengths and distances are not added here; the caller writes them through s straight after
    // the symbol.
    Dynamic& symbol(int sym) {
        s.code(lit_codes[sym], lit[sym]);
        return *this;
    }
    Dynamic& distance(int sym) {
        s.code(dist_codes[sym], dist[sym]);
        return *this;
    }
};

TEST(InflaterZlibStreams, EveryLevelAndStrategy) {
    struct Sample {
        const char* name;
        Bytes data;
    };
    const Bytes text = test::mixed_data(1 << 20, 7);
    std::vector<Sample> samples = {
        {"empty", {}},
        {"one byte", {42}},
        {"mask", test::scene_masks(0)[1]},
        {"mixed", Bytes(text.begin(), text.begin() + 300000)},
        {"random", test::random_bytes(70000, 3)},
        {"zeros", Bytes(100000, 0)},
    };
    struct Case {
        int level, strategy, window_bits, mem_level;
        std::size_t flush_every;
        int flush;
    };
    std::vector<Case> cases;
    // Five strategies at ten levels give 50 cases, and the six added below make 56, each run on
    // each of the six samples. Level 0 brings in stored blocks, Z_FIXED the fixed code.
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
        for (int level = 0; level <= 9; ++level)
            cases.push_back({level, strategy, 15, 8, 0, Z_NO_FLUSH});
    // Small windows and hash tables, and streams cut into many blocks by flushes, which also put
    // empty stored blocks (sync, full) and empty fixed blocks (partial) in the stream.
    cases.push_back({6, Z_DEFAULT_STRATEGY, 9, 1, 0, Z_NO_FLUSH});
    cases.push_back({9, Z_DEFAULT_STRATEGY, 10, 9, 0, Z_NO_FLUSH});
    cases.push_back({6, Z_DEFAULT_STRATEGY, 15, 8, 1000, Z_SYNC_FLUSH});
    cases.push_back({1, Z_DEFAULT_STRATEGY, 15, 8, 5000, Z_FULL_FLUSH});
    cases.push_back({4, Z_FIXED, 15, 8, 777, Z_PARTIAL_FLUSH});
    // Z_BLOCK ends a block without padding to a whole byte, unlike the sync and full flushes, so
    // the next block's header can begin at any bit.
    cases.push_back({9, Z_DEFAULT_STRATEGY, 15, 8, 64, Z_BLOCK});

    Bytes out = {1, 2, 3};  // reused, as the decoder's scratch is: old contents must not leak
    for (const Sample& sample : samples)
        for (const Case& c : cases) {
            Bytes stream = test::zlib_deflate(sample.data, c.level, c.strategy, c.window_bits,
                                              c.mem_level, c.flush_every, c.flush);
            SCOPED_TRACE(std::string(sample.name) + " level " + std::to_string(c.level) +
                         " strategy " + std::to_string(c.strategy) + " window " +
                         std::to_string(c.window_bits) + " flush every " +
                         std::to_string(c.flush_every));
            ASSERT_EQ(verdict(stream, out), "ok");
            ASSERT_TRUE(out == sample.data);
        }
}

TEST(InflaterZlibStreams, MixedMegabyteWithExactLimit) {
    const Bytes data = test::mixed_data(1 << 20, 11);
    for (int level : {1, 6, 9}) {
        Bytes stream = test::zlib_deflate(data, level);
        Bytes out;
        // The limit is inclusive: output of just this size must pass. The limit test below covers
        // one byte less.
        EXPECT_EQ(verdict(stream, out, data.size()), "ok") << level;
        EXPECT_TRUE(out == data) << level;
    }
}

struct Broken {
    const char* name;
    Bytes stream;
    std::string error;
};

// Each row should fail for one reason only, so the fields before the fault are valid. The zero
// bits many rows end with keep input available past the fault; without them the reader could run
// out first and report a truncated stream.
std::vector<Broken> broken_streams() {
    std::vector<Broken> rows;
    auto add = [&](const char* name, Bytes stream, std::string error) {
        rows.push_back({name, std::move(stream), std::move(error)});
    };
    const Bytes valid = test::zlib_deflate(test::mixed_data(4000, 5), 6);

    add("empty input", {}, TRUNCATED);
    add("one byte", {0x78}, TRUNCATED);
    add("header only", {0x78, 0x01}, TRUNCATED);
    add("bad header check", {0x78, 0x02, 0x03, 0x00}, broken("incorrect header check"));
    // The low four bits of the first byte are the method, and 8 is the only one allowed. The
    // header check is right here, so it cannot hide the fault. The three bits after the header
    // just open a final fixed block.
    add("method 7", header(0x77).bits(3, 3).bytes(), broken("unknown compression method"));
    // The high four bits give the window as a power of two less 8. A value of 8 would mean 2^16
    // bytes, over the format's maximum of 2^15.
    add("window 8", header(0x88).bits(3, 3).bytes(), broken("invalid window size"));
    add("dictionary flag", header(0x78, 0x20).bits(3, 3).bytes(), zerror(2, "need dictionary"));
    add("block type 3", header().bits(1, 1).bits(3, 2).bytes(), broken("invalid block type"));
    // After the length 5 the next two bytes should be its complement, 0xFA 0xFF, but are zero.
    add("stored length without its complement",
        header().bits(1, 1).bits(0, 2).byte(5).byte(0).byte(0).byte(0).bytes(),
        broken("invalid stored block lengths"));
    // The length 10 and its complement 0xFFF5 agree, so the block is accepted, and then just two
    // of its ten bytes are there.
    add("stored block cut short",
        header()
            .bits(1, 1)
            .bits(0, 2)
            .byte(10)
            .byte(0)
            .byte(0xF5)
            .byte(0xFF)
            .byte(1)
            .byte(2)
            .bytes(),
        TRUNCATED);
    add("stream cut in the middle", Bytes(valid.begin(), valid.begin() + valid.size() / 2),
        TRUNCATED);
    add("checksum cut short", Bytes(valid.begin(), valid.end() - 1), TRUNCATED);
    {
        Bytes wrong = valid;
        wrong.back() ^= 1;
        add("wrong checksum", wrong, broken("incorrect data check"));
    }
    // HLIT 30 means 287 literal/length codes where 286 is the most allowed, and in the next row
    // HDIST 30 means 31 distance codes where 30 is. Both are refused on the counts alone, before
    // any code length is read.
    add("too many length symbols (HLIT 30)",
        header().bits(1, 1).bits(2, 2).bits(30, 5).bits(0, 5).bits(15, 4).bits(0, 16).bytes(),
        broken("too many length or distance symbols"));
    add("too many distance symbols (HDIST 30)",
        header().bits(1, 1).bits(2, 2).bits(0, 5).bits(30, 5).bits(15, 4).bits(0, 16).bytes(),
        broken("too many length or distance symbols"));
    {
        BitStream s = header();
        // Three codes of one bit would need 3/2 of the code space. The next case has the reverse,
        // two codes of two bits that fill only half of it. No length symbols are passed, as the
        // reader must stop before them.
        dynamic_header(s, 257, 1, {}, lengths(19, {{16, 1}, {17, 1}, {18, 1}}));
        add("oversubscribed code-length code", s.bits(0, 32).bytes(),
            broken("invalid code lengths set"));
    }
    {
        BitStream s = header();
        dynamic_header(s, 257, 1, {}, lengths(19, {{0, 2}, {8, 2}}));
        add("incomplete code-length code", s.bits(0, 32).bytes(),
            broken("invalid code lengths set"));
    }
    {
        BitStream s = header();
        dynamic_header(s, 257, 1, {{16, 0}});
        add("repeat with no previous length", s.bits(0, 32).bytes(),
            broken("invalid bit length repeat"));
    }
    {
        BitStream s = header();
        // The block announces 257 + 1 = 258 lengths, while the two runs give 138 + 138 = 276.
        dynamic_header(s, 257, 1, {{18, 127}, {18, 127}});
        add("zero run past the last length", s.bits(0, 32).bytes(),
            broken("invalid bit length repeat"));
    }
    {
        BitStream s = header();
        // The zero runs give 138 + 119 = 257 lengths, which leaves room for one, and symbol 16
        // repeats at least three.
        dynamic_header(s, 257, 1, {{18, 127}, {18, 108}, {16, 0}});
        add("repeat of the previous length past the last", s.bits(0, 32).bytes(),
            broken("invalid bit length repeat"));
    }
    {
        BitStream s = header();
        // The 258 lengths are 257 literal/length ones and one distance one. 97 and 98 form a
        // complete code, so the missing symbol 256 is the only fault.
        dynamic_header(s, 257, 1, length_symbols(lengths(258, {{97, 1}, {98, 1}})));
        add("no end-of-block code (length of 256 is zero)", s.bits(0, 32).bytes(),
            broken("invalid code -- missing end-of-block"));
    }
    // For faults in the two code sets themselves. The code-length part is valid and no data
    // symbols follow, so the reader must refuse the block while building its codes.
    auto dynamic_row = [&](const char* name, std::vector<int> lit, std::vector<int> dist,
                           const char* message) {
        Dynamic d(std::move(lit), std::move(dist));
        add(name, d.s.bits(0, 32).bytes(), broken(message));
    };
    dynamic_row("incomplete literal/length code", lengths(257, {{97, 2}, {256, 2}}), lengths(1, {}),
                "invalid literal/lengths set");
    dynamic_row("oversubscribed literal/length code", lengths(257, {{97, 1}, {98, 1}, {256, 1}}),
                lengths(1, {}), "invalid literal/lengths set");
    // A lone code is accepted when it has one bit, as the edge streams below show, but not with
    // two.
    dynamic_row("lone literal/length code of two bits", lengths(257, {{256, 2}}), lengths(1, {}),
                "invalid literal/lengths set");
    dynamic_row("incomplete distance code", lengths(257, {{97, 1}, {256, 1}}),
                lengths(2, {{0, 2}, {1, 2}}), "invalid distances set");
    dynamic_row("oversubscribed distance code", lengths(257, {{97, 1}, {256, 1}}),
                lengths(3, {{0, 1}, {1, 1}, {2, 1}}), "invalid distances set");
    {
        // Only the end-of-block code exists (bit 0); bit 1 begins no code.
        Dynamic d(lengths(257, {{256, 1}}), lengths(1, {}));
        add("bits that begin no literal/length code", d.s.bits(1, 1).bits(0, 16).bytes(),
            broken("invalid code"));
    }
    {
        // A code is looked for over 15 bits; a stream that ends sooner is cut short.
        Dynamic d(lengths(257, {{256, 1}}), lengths(1, {}));
        add("bits that begin no code, near the end", d.s.bits(1, 1).bytes(), TRUNCATED);
    }
    {
        // A block without distance codes is legal until a match needs one. The literal 'a' is
        // written first, and the match then fails on its distance code.
        Dynamic d(lengths(258, {{97, 1}, {256, 2}, {257, 2}}), lengths(1, {}));
        d.symbol(97).symbol(257);
        add("match with no distance code", d.s.bits(0, 16).bytes(), broken("invalid code"));
    }
    {
        // With no code at all the message is "invalid code", from the first attempt to read a
        // length, and not "invalid code lengths set" as for an incomplete set.
        BitStream s = header();
        dynamic_header(s, 257, 1, {}, std::vector<int>(19, 0));
        add("empty code-length code", s.bits(0, 16).bytes(), broken("invalid code"));
    }
    {
        BitStream s = header().bits(1, 1).bits(1, 2);
        fixed_symbol(s, 286);
        add("fixed literal/length symbol 286", s.bits(0, 16).bytes(),
            broken("invalid literal/length code"));
    }
    {
        BitStream s = header().bits(1, 1).bits(1, 2);
        fixed_symbol(s, 'a');
        fixed_symbol(s, 257);
        // The fixed distance code has 32 codes of five bits, but symbols 30 and 31 stand for no
        // distance.
        s.code(30, 5);
        add("fixed distance symbol 30", s.bits(0, 16).bytes(), broken("invalid distance code"));
    }
    {
        BitStream s = header().bits(1, 1).bits(1, 2);
        fixed_symbol(s, 'a');
        fixed_symbol(s, 257);
        s.code(1, 5);  // distance 2 after one byte
        add("distance too far back", s.bits(0, 16).bytes(),
            broken("invalid distance too far back"));
    }
    {
        BitStream s = header().bits(1, 1).bits(1, 2);
        fixed_symbol(s, 'a');
        fixed_symbol(s, 'b');
        fixed_symbol(s, 257);
        s.code(2, 5);  // distance 3 after two bytes
        add("distance one beyond the output", s.bits(0, 16).bytes(),
            broken("invalid distance too far back"));
    }
    {
        Dynamic d(lengths(258, {{97, 1}, {256, 2}, {257, 2}}), lengths(30, {{0, 1}, {29, 1}}));
        // Symbol 29 starts at 24577, so the extra value 8000 makes the distance 32577. That is
        // within the 32768-byte window, so the fault is solely that two bytes have been output so
        // far.
        d.symbol(97).symbol(97).symbol(257).distance(29).s.bits(8000, 13);
        add("distance too far back in a dynamic block", d.s.bits(0, 16).bytes(),
            broken("invalid distance too far back"));
    }
    return rows;
}

TEST(InflaterBrokenStreams, EachGivesItsCodeAndMessage) {
    for (const Broken& row : broken_streams()) {
        // Short streams are read by the careful path; with plenty of input after the fault, the
        // fast path meets it. Both must say the same.
        std::vector<Bytes> forms = {row.stream};
        // Truncated rows are not padded: the added zeros would be read as the missing input and
        // change the verdict.
        if (row.error != TRUNCATED) {
            forms.push_back(row.stream);
            forms.back().insert(forms.back().end(), 32, 0);
        }
        for (const Bytes& stream : forms) {
            SCOPED_TRACE(std::string(row.name) +
                         (stream.size() > row.stream.size() ? ", padded" : ""));
            EXPECT_EQ(verdict(stream), row.error);
            // The plain reader agrees and zlib refuses the stream too.
            EXPECT_EQ(test::reference_inflate(stream.data(), stream.size(), NO_LIMIT).error,
                      row.error);
            Bytes zout;
            EXPECT_FALSE(test::zlib_inflate(stream.data(), stream.size(), 1 << 16, zout));
        }
    }
}

// Streams at the edges of what the format allows, which zlib takes too.
TEST(InflaterEdgeStreams, MatchZlib) {
    struct Row {
        const char* name;
        Bytes stream;
    };
    std::vector<Row> rows;
    rows.push_back({"empty stored block", test::BitStream(header())
                                              .bits(1, 1)
                                              .bits(0, 2)
                                              .byte(0)
                                              .byte(0)
                                              .byte(0xFF)
                                              .byte(0xFF)
                                              .bytes()});
    // The checksum of no content is still required after an empty block.
    rows.back().stream = with_checksum(rows.back().stream, {});
    {
        // A single one-bit code fills half the code space, yet this incomplete set is allowed.
        Dynamic d(lengths(257, {{256, 1}}), lengths(1, {}));
        d.symbol(256);
        rows.push_back({"only an end-of-block code", with_checksum(d.s.bytes(), {})});
    }
    {
        Dynamic d(lengths(257, {{97, 1}, {256, 1}}), lengths(1, {}));
        d.symbol(97).symbol(97).symbol(256);
        rows.push_back({"no distance code", with_checksum(d.s.bytes(), {'a', 'a'})});
    }
    {
        Dynamic d(lengths(258, {{97, 1}, {256, 2}, {257, 2}}), lengths(1, {{0, 1}}));
        // A match of length 3 at distance 1 after one 'a' reads bytes that it has itself just
        // written, so the copy has to go forward byte by byte in effect. The result is 1 + 3 = 4
        // letters.
        d.symbol(97).symbol(257).distance(0).symbol(256);
        rows.push_back({"one distance code", with_checksum(d.s.bytes(), Bytes(4, 'a'))});
    }
    {
        // Literal/length codes of 1 to 15 bits: the longest ones need a second table lookup.
        std::vector<int> lit(257, 0);
        for (int i = 0; i < 15; ++i)
            lit[i] = i + 1;
        // The lengths 1 to 15 leave a gap of 1/2^15. A second 15-bit code, for end-of-block, fills
        // it and makes the set complete.
        lit[256] = 15;
        Dynamic d(lit, lengths(1, {}));
        Bytes content;
        for (int round = 0; round < 40; ++round)
            for (int i = 14; i >= 0; --i) {
                d.symbol(i);
                content.push_back(static_cast<std::uint8_t>(i));
            }
        d.symbol(256);
        rows.push_back({"fifteen-bit literal codes", with_checksum(d.s.bytes(), content)});
    }
    {
        // Distance codes of 1 to 15 bits.
        std::vector<int> dist(16, 0);
        for (int i = 0; i < 15; ++i)
            dist[i] = i + 1;
        dist[15] = 15;
        Dynamic d(lengths(259, {{97, 1}, {256, 2}, {258, 2}}), dist);
        // The literals come first so that the distances below stay inside the output: symbol 15
        // with zero extra bits means 193, and 300 bytes are there.
        Bytes content(300, 'a');
        for (int i = 0; i < 300; ++i)
            d.symbol(97);
        for (int round = 0; round < 20; ++round)
            for (int sym = 15; sym >= 0; --sym) {
                d.symbol(258).distance(sym);  // length 4, extra distance bits all zero
                // Distance symbols below 4 have no extra bits. From there on the count grows by
                // one every two symbols: 1 for symbol 4, 6 for symbol 15.
                if (sym >= 4) d.s.bits(0, sym / 2 - 1);
                content.insert(content.end(), 4, 'a');
            }
        d.symbol(256);
        rows.push_back({"fifteen-bit distance codes", with_checksum(d.s.bytes(), content)});
    }
    {
        // HLIT 29 and HDIST 29: every length and distance symbol, with the longest match at the
        // farthest distance.
        std::vector<int> lit(286, 9), dist(30, 5);
        // Both sets have to be complete. For literals and lengths, 226 codes of 8 bits and 60 of 9
        // bits give 226/256 + 30/256 = 1; for distances, two of 4 bits and 28 of 5 bits give 4/32
        // + 28/32 = 1.
        std::fill(lit.begin(), lit.begin() + 226, 8);
        dist[0] = dist[1] = 4;
        Dynamic d(lit, dist);
        Bytes content = test::random_bytes(30000, 9);
        for (std::uint8_t b : content)
            d.symbol(b);
        // Symbol 285 is a match of 258 bytes without extra bits. The distance is 24577 + 5423 =
        // 30000, which reaches back to the very first byte of the output.
        d.symbol(285).distance(29).s.bits(30000 - 24577, 13);
        // A separate copy, because a vector must not be given a range of itself to insert: growing
        // it would invalidate the iterators.
        const Bytes first(content.begin(), content.begin() + 258);
        content.insert(content.end(), first.begin(), first.end());
        d.symbol(256);
        rows.push_back({"every symbol count at its maximum", with_checksum(d.s.bytes(), content)});
    }
    {
        Bytes stream = test::zlib_deflate(test::mixed_data(5000, 2), 6);
        // The stream ends at its checksum, and what follows must be ignored and not reported.
        stream.insert(stream.end(), {1, 2, 3, 4, 5});
        rows.push_back({"bytes after the checksum", stream});
    }

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes ours, theirs;
        // zlib must accept the row first; otherwise there would be no output to compare with.
        ASSERT_TRUE(test::zlib_inflate(row.stream.data(), row.stream.size(), 1 << 20, theirs));
        EXPECT_EQ(verdict(row.stream, ours), "ok");
        EXPECT_TRUE(ours == theirs);
    }
}

TEST(InflaterLimit, OutputBeyondTheLimitIsABadFrame) {
    const Bytes random = test::random_bytes(100, 4), zeros(1000, 0);
    // Bytes below 128 have 8-bit fixed codes, so zlib sends them as literals rather than stored.
    Bytes low = random;
    for (auto& b : low)
        b &= 0x7F;
    const Bytes mixed = test::mixed_data(1 << 20, 12);
    Bytes zeros_wrong_check = test::zlib_deflate(zeros, 6);
    zeros_wrong_check.back() ^= 1;
    struct Row {
        const char* name;
        Bytes stream;
        std::size_t limit;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"stored, exact", test::zlib_deflate(random, 0), 100, "ok"},
        {"stored, one short", test::zlib_deflate(random, 0), 99, "bad frame"},
        {"literals, exact", test::zlib_deflate(low, 6, Z_FIXED), 100, "ok"},
        {"literals, one short", test::zlib_deflate(low, 6, Z_FIXED), 99, "bad frame"},
        {"matches, exact", test::zlib_deflate(zeros, 6), 1000, "ok"},
        {"matches, one short", test::zlib_deflate(zeros, 6), 999, "bad frame"},
        {"nothing allowed", test::zlib_deflate(zeros, 6), 0, "bad frame"},
        {"empty output, nothing allowed", test::zlib_deflate({}, 6), 0, "ok"},
        {"a megabyte, one short", test::zlib_deflate(mixed, 6), mixed.size() - 1, "bad frame"},
        // The output is refused as it grows, before the checksum is read.
        {"one short with a wrong checksum", zeros_wrong_check, 999, "bad frame"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes out;
        EXPECT_EQ(verdict(row.stream, out, row.limit), row.expected);
        // Only acceptance is compared with the plain reader here, not its message.
        EXPECT_EQ(test::reference_inflate(row.stream.data(), row.stream.size(), row.limit).ok,
                  std::string(row.expected) == "ok");
    }
}

TEST(InflaterTruncation, EveryCutIsIncomplete) {
    const Bytes text = test::mixed_data(3000, 21);
    const std::vector<Bytes> streams = {
        test::zlib_deflate(text, 0), test::zlib_deflate(text, 6, Z_FIXED),
        test::zlib_deflate(text, 9), test::zlib_deflate(Bytes(5000, 7), 1)};
    for (const Bytes& stream : streams)
        for (std::size_t cut = 0; cut < stream.size(); ++cut) {
            Bytes part(stream.begin(), stream.begin() + cut);
            ASSERT_EQ(verdict(part), TRUNCATED) << "cut at " << cut << " of " << stream.size();
        }
}

// Damaged copies of real streams: the fast reader must say exactly what the plain one says, and
// agree with zlib on what is a valid stream and what it holds.
TEST(InflaterDamage, AgreesWithPlainReaderAndZlib) {
    const Bytes text = test::mixed_data(6000, 31);
    const Bytes mask = test::scene_masks(1)[2];
    const std::vector<Bytes> bases = {
        test::zlib_deflate(text, 0),
        test::zlib_deflate(text, 6, Z_FIXED),
        test::zlib_deflate(text, 9),
        test::zlib_deflate(text, 4, Z_HUFFMAN_ONLY),
        test::zlib_deflate(
            Bytes(mask.begin(), mask.begin() + std::min<std::size_t>(mask.size(), 8192)), 9, Z_RLE),
        test::zlib_deflate(text, 6, Z_DEFAULT_STRATEGY, 15, 8, 700, Z_SYNC_FLUSH),
    };
    // Well above what the undamaged streams hold, at most 8192 bytes, so the limit matters only
    // when damage makes the output grow.
    constexpr std::size_t LIMIT = 1 << 16;
    // A constant seed, so that the round number in a failure message leads back to the same
    // damage.
    test::Rng rng(77);
    int accepted = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes stream = bases[round % bases.size()];
        int changes = 1 + static_cast<int>(rng.below(3));
        for (int c = 0; c < changes; ++c) {
            std::size_t at = rng.below(static_cast<unsigned>(stream.size()));
            switch (rng.below(4)) {
                case 0:
                    stream[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
                    break;
                case 1:
                    stream[at] = static_cast<std::uint8_t>(rng.next());
                    break;
                case 2:
                    // Keeps at least one byte. A later change in the same round picks a position
                    // below the stream's size, which therefore must not become zero.
                    stream.resize(at + 1);
                    break;
                default:
                    stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                  static_cast<std::uint8_t>(rng.next()));
            }
        }
        Bytes ours;
        std::string v = verdict(stream, ours, LIMIT);
        test::ReferenceResult plain = test::reference_inflate(stream.data(), stream.size(), LIMIT);
        ASSERT_EQ(v, plain.ok ? "ok" : plain.error) << "round " << round;
        Bytes theirs;
        // One byte more than the inflater's limit. Output that is just too long can then still
        // succeed in zlib, and the size check below tells it from a real disagreement.
        bool zlib_ok = test::zlib_inflate(stream.data(), stream.size(), LIMIT + 1, theirs);
        if (v == "ok") {
            ASSERT_TRUE(plain.output == ours) << "round " << round;
            ASSERT_TRUE(zlib_ok && theirs == ours) << "round " << round;
            ++accepted;
        } else {
            // A refusal is right in two cases: zlib refuses as well, or the stream is valid but
            // holds more than the limit.
            ASSERT_FALSE(zlib_ok && theirs.size() <= LIMIT) << "round " << round << ": " << v;
            ++refused;
        }
    }
    // Both outcomes must have been exercised for the comparison to mean anything.
    EXPECT_GT(accepted, 0);
    // More than half of the 3000 rounds must end in a refusal, so the test fails if the damage
    // stops having an effect.
    EXPECT_GT(refused, 1500);
}

}  // namespace
}  // namespace tw
