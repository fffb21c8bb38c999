#include "receiver/inflater.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "common/text.h"
#include "common/deflate.h"

namespace tw {

namespace {

static_assert(std::endian::native == std::endian::little, "the bit buffer loads words as they lie");

// One lookup table entry:
//   bits 0-7    how many bits the code takes (all of them, also in second-level tables)
//   bits 8-15   what the code stands for (the kinds below)
//   bits 16-31  the literal byte, the base length or distance, or where a second-level table starts
using Entry = std::uint32_t;

constexpr unsigned LITERAL = 0x00;  // also a symbol of the code-length code
constexpr unsigned BASE = 0x10;     // | extra bits (0-13): a match length or a distance
constexpr unsigned END_OF_BLOCK = 0x20;
constexpr unsigned LINK = 0x40;        // | index bits (1-7) of the second-level table
constexpr unsigned NO_CODE = 0x80;     // no code begins with these bits
constexpr unsigned BAD_SYMBOL = 0x81;  // a fixed code that stands for no length or distance

constexpr Entry make_entry(unsigned bits, unsigned kind, unsigned value) {
    return bits | kind << 8 | value << 16;
}
constexpr unsigned bits_of(Entry e) {
    return e & 0xFF;
}
constexpr unsigned kind_of(Entry e) {
    return e >> 8 & 0xFF;
}
constexpr unsigned value_of(Entry e) {
    return e >> 16;
}
constexpr bool is_link(unsigned kind) {
    return (kind & 0xC0) == LINK;
}
constexpr bool is_base(unsigned kind) {
    return (kind & 0xF0) == BASE;
}

constexpr int MAX_BITS = 15;
constexpr unsigned MAX_SYMBOLS = 288;
// First-level index bits. Literal/length codes of up to 10 bits and distance codes of up to 8 bits
// are one lookup; longer ones take a second.
constexpr int LIT_ROOT = 10;
constexpr int DIST_ROOT = 8;
constexpr int LENS_ROOT = 7;  // code-length codes have at most 7 bits
constexpr std::uint64_t LIT_MASK = (1u << LIT_ROOT) - 1;
constexpr std::uint64_t DIST_MASK = (1u << DIST_ROOT) - 1;
// A second-level table is at most 2^(15 - root) entries and there is at most one per symbol.
constexpr std::size_t LIT_TABLE = (1u << LIT_ROOT) + MAX_SYMBOLS * (1u << (MAX_BITS - LIT_ROOT));
constexpr std::size_t DIST_TABLE = (1u << DIST_ROOT) + 32 * (1u << (MAX_BITS - DIST_ROOT));

constexpr std::uint8_t CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};

[[noreturn]] void fail(int code, const char* message) {
    throw std::runtime_error(format("Error %d while decompressing data: %s", code, message));
}
[[noreturn]] void truncated() {
    fail(-5, "incomplete or truncated stream");
}
[[noreturn]] void broken(const char* message) {
    fail(-3, message);
}
[[noreturn]] void too_big() {
    throw std::runtime_error("bad frame");
}

enum class Alphabet { code_lengths, literals, distances };

Entry symbol_entry(Alphabet alphabet, unsigned symbol, unsigned length) {
    switch (alphabet) {
        case Alphabet::code_lengths:
            return make_entry(length, LITERAL, symbol);
        case Alphabet::literals:
            if (symbol < 256) return make_entry(length, LITERAL, symbol);
            if (symbol == 256) return make_entry(length, END_OF_BLOCK, 0);
            if (symbol <= 285)
                return make_entry(length, BASE | LENGTH_EXTRA[symbol - 257],
                                  LENGTH_BASE[symbol - 257]);
            return make_entry(length, BAD_SYMBOL, 0);
        case Alphabet::distances:
            if (symbol < 30)
                return make_entry(length, BASE | DIST_EXTRA[symbol], DIST_BASE[symbol]);
            return make_entry(length, BAD_SYMBOL, 0);
    }
    return make_entry(0, NO_CODE, 0);
}

// How a set of code lengths fills the code space. Only a complete code decodes every bit string;
// the format also allows a code of one symbol (one bit long) and, for distances, no code at all.
enum class Shape { complete, one_code, empty, incomplete, oversubscribed };

Shape shape_of(const std::uint8_t* lengths, unsigned n) {
    int count[MAX_BITS + 1] = {};
    for (unsigned s = 0; s < n; ++s)
        ++count[lengths[s]];
    int left = 1, used = 0;
    for (int len = 1; len <= MAX_BITS; ++len) {
        left = (left << 1) - count[len];
        if (left < 0) return Shape::oversubscribed;
        used += count[len];
    }
    if (left == 0) return Shape::complete;
    if (used == 0) return Shape::empty;
    if (used == 1 && count[1] == 1) return Shape::one_code;
    return Shape::incomplete;
}

unsigned reverse_bits(unsigned code, unsigned length) {
    unsigned r = 0;
    for (unsigned i = 0; i < length; ++i, code >>= 1)
        r = r << 1 | (code & 1);
    return r;
}

// Fills `table` for the canonical code with these lengths, indexed by the next bits of the stream
// (first arriving bit lowest): `root` bits select a first-level entry, which either is the code or
// links to a second-level table indexed by the bits after those. Bit strings that begin no code
// read as NO_CODE. The lengths must form a prefix-free code (any shape but oversubscribed).
void build_table(const std::uint8_t* lengths, unsigned n, Alphabet alphabet, int root,
                 Entry* table) {
    unsigned count[MAX_BITS + 1] = {};
    for (unsigned s = 0; s < n; ++s)
        ++count[lengths[s]];
    count[0] = 0;
    unsigned next[MAX_BITS + 2];
    next[1] = 0;
    for (int len = 1; len <= MAX_BITS; ++len)
        next[len + 1] = next[len] + count[len];
    std::uint16_t sorted[MAX_SYMBOLS];  // symbols by length, then by value: the canonical order
    for (unsigned s = 0; s < n; ++s)
        if (lengths[s] != 0) sorted[next[lengths[s]]++] = static_cast<std::uint16_t>(s);

    std::uint16_t reversed[MAX_SYMBOLS];
    std::uint8_t length_at[MAX_SYMBOLS];
    unsigned used = 0, code = 0;
    for (unsigned len = 1; len <= MAX_BITS; ++len, code <<= 1)
        for (unsigned c = 0; c < count[len]; ++c, ++code, ++used) {
            reversed[used] = static_cast<std::uint16_t>(reverse_bits(code, len));
            length_at[used] = static_cast<std::uint8_t>(len);
        }

    const unsigned size = 1u << root;
    std::fill_n(table, size, make_entry(0, NO_CODE, 0));
    // The longest code under each first-level entry decides the size of its second level; codes
    // come by increasing length, so the last one written is the longest.
    std::uint8_t widest[1u << LIT_ROOT] = {};
    for (unsigned k = 0; k < used; ++k)
        if (length_at[k] > root) widest[reversed[k] & (size - 1)] = length_at[k];

    std::size_t free = size;
    for (unsigned k = 0; k < used; ++k) {
        unsigned len = length_at[k];
        Entry e = symbol_entry(alphabet, sorted[k], len);
        if (len <= static_cast<unsigned>(root)) {
            for (unsigned i = reversed[k]; i < size; i += 1u << len)
                table[i] = e;
            continue;
        }
        unsigned slot = reversed[k] & (size - 1);
        if (kind_of(table[slot]) == NO_CODE) {
            unsigned sub = widest[slot] - root;
            table[slot] = make_entry(root, LINK | sub, static_cast<unsigned>(free));
            std::fill_n(table + free, 1u << sub, make_entry(0, NO_CODE, 0));
            free += 1u << sub;
        }
        unsigned start = value_of(table[slot]), sub = kind_of(table[slot]) & 15;
        for (unsigned i = reversed[k] >> root; i < (1u << sub); i += 1u << (len - root))
            table[start + i] = e;
    }
}

struct FixedTables {
    std::array<Entry, 1u << LIT_ROOT> lit;
    std::array<Entry, 1u << DIST_ROOT> dist;
};

const FixedTables& fixed_tables() {
    static const FixedTables tables = [] {
        FixedTables t;
        std::uint8_t lengths[MAX_SYMBOLS];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        build_table(lengths, 288, Alphabet::literals, LIT_ROOT, t.lit.data());
        // All 32 five-bit codes, so that 30 and 31 read as the bad distances they are.
        std::fill(lengths, lengths + 32, 5);
        build_table(lengths, 32, Alphabet::distances, DIST_ROOT, t.dist.data());
        return t;
    }();
    return tables;
}

// Copies a match that may overlap its own output. Copies in 16- or 8-byte pieces may write up to
// 15 bytes past the end, which the output always has room for.
inline void copy_match(std::uint8_t* to, std::size_t distance, std::size_t length) {
    const std::uint8_t* from = to - distance;
    std::uint8_t* const end = to + length;
    if (distance >= 16) {
        do {
            std::memcpy(to, from, 16);
            to += 16;
            from += 16;
        } while (to < end);
    } else if (distance == 1) {
        std::memset(to, *from, length);
    } else if (distance >= 8) {
        do {
            std::memcpy(to, from, 8);
            to += 8;
            from += 8;
        } while (to < end);
    } else {
        do {
            *to++ = *from++;
        } while (to < end);
    }
}

constexpr std::size_t FAST_INPUT = 16;  // the fast loop loads 8 bytes at a time
constexpr std::size_t FAST_ROOM = 258;  // the longest match
constexpr std::size_t SLACK = 16;       // kept past the usable room for piecewise match copies

class Inflater {
  public:
    Inflater(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
             std::size_t limit)
        : in_(data), size_(size), out_(out), limit_(limit) {}

    void run();

  private:
    void stored();
    void dynamic();
    void codes(const Entry* lit, const Entry* dist);
    bool fast_codes(const Entry* lit, const Entry* dist);
    bool careful_code(const Entry* lit, const Entry* dist);

    void fill() {
        while (count_ <= 56 && pos_ < size_) {
            bits_ |= static_cast<std::uint64_t>(in_[pos_++]) << count_;
            count_ += 8;
        }
    }
    void drop(unsigned n) {
        bits_ >>= n;
        count_ -= n;
    }
    std::uint32_t take(unsigned n) {
        if (count_ < n) {
            fill();
            if (count_ < n) truncated();
        }
        std::uint32_t v = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
        drop(n);
        return v;
    }
    Entry decode(const Entry* table, int root);
    void to_byte_boundary() {
        drop(count_ & 7);
        pos_ -= count_ >> 3;  // whole bytes still in the buffer go back to the input
        bits_ = 0;
        count_ = 0;
    }
    void make_room(std::size_t n);

    const std::uint8_t* in_;
    std::size_t size_;
    std::size_t pos_ = 0;  // next input byte not yet in the bit buffer
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;  // bits in the buffer; the buffer above them is zero

    std::vector<std::uint8_t>& out_;
    std::size_t limit_;
    std::uint8_t* dst_ = nullptr;
    std::size_t put_ = 0;   // bytes decoded
    std::size_t room_ = 0;  // bytes the output holds before SLACK, never beyond the limit

    // Tables of the current dynamic block; left uninitialised until a block fills them.
    std::array<Entry, LIT_TABLE> lit_;
    std::array<Entry, DIST_TABLE> dist_;
};

void Inflater::run() {
    // A first guess at the size; it grows by doubling, so a good guess only saves copies.
    room_ = std::min(limit_, std::max<std::size_t>(size_ * 4, 4096));
    out_.clear();
    out_.resize(room_ + SLACK);
    dst_ = out_.data();

    if (size_ < 2) truncated();
    unsigned cmf = in_[0], flg = in_[1];
    if ((cmf * 256 + flg) % 31 != 0) broken("incorrect header check");
    if ((cmf & 0x0F) != 8) broken("unknown compression method");
    if ((cmf >> 4) > 7) broken("invalid window size");
    if (flg & 0x20) fail(2, "need dictionary");
    pos_ = 2;

    for (bool last = false; !last;) {
        std::uint32_t header = take(3);
        last = header & 1;
        switch (header >> 1) {
            case 0:
                stored();
                break;
            case 1: {
                const FixedTables& fixed = fixed_tables();
                codes(fixed.lit.data(), fixed.dist.data());
                break;
            }
            case 2:
                dynamic();
                break;
            default:
                broken("invalid block type");
        }
    }

    to_byte_boundary();
    if (size_ - pos_ < 4) truncated();
    const std::uint8_t* p = in_ + pos_;
    std::uint32_t expected = static_cast<std::uint32_t>(p[0]) << 24 |
                             static_cast<std::uint32_t>(p[1]) << 16 |
                             static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    out_.resize(put_);
    if (adler32(out_.data(), out_.size()) != expected) broken("incorrect data check");
}

void Inflater::make_room(std::size_t n) {
    if (room_ - put_ >= n) return;
    std::size_t want = room_ <= limit_ / 2 ? room_ * 2 : limit_;
    want = std::min(limit_, std::max(want, put_ + n));
    out_.resize(want + SLACK);
    dst_ = out_.data();
    room_ = want;
}

Entry Inflater::decode(const Entry* table, int root) {
    fill();
    // Bits past the end of the input read as zeros here; an entry found through them is refused
    // below, because its code would need bits the input does not have.
    Entry e = table[bits_ & ((1u << root) - 1)];
    if (is_link(kind_of(e)))
        e = table[value_of(e) + (bits_ >> root & ((1u << (kind_of(e) & 15)) - 1))];
    if (kind_of(e) == NO_CODE) {
        // Read a bit at a time, a search for a code gives up after 15 bits.
        if (count_ >= MAX_BITS) broken("invalid code");
        truncated();
    }
    if (bits_of(e) > count_) truncated();
    return e;
}

void Inflater::stored() {
    to_byte_boundary();
    if (size_ - pos_ < 4) truncated();
    const std::uint8_t* p = in_ + pos_;
    std::size_t length = p[0] | p[1] << 8;
    unsigned complement = p[2] | p[3] << 8;
    pos_ += 4;
    if (length != (~complement & 0xFFFF)) broken("invalid stored block lengths");
    if (size_ - pos_ < length) truncated();
    if (limit_ - put_ < length) too_big();
    make_room(length);
    std::memcpy(dst_ + put_, in_ + pos_, length);
    put_ += length;
    pos_ += length;
}

void Inflater::dynamic() {
    std::uint32_t header = take(14);
    unsigned nlen = (header & 31) + 257, ndist = (header >> 5 & 31) + 1, ncode = (header >> 10) + 4;
    if (nlen > 286 || ndist > 30) broken("too many length or distance symbols");

    std::uint8_t code_lengths[19] = {};
    for (unsigned i = 0; i < ncode; ++i)
        code_lengths[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(take(3));
    Shape shape = shape_of(code_lengths, 19);
    if (shape != Shape::complete && shape != Shape::empty) broken("invalid code lengths set");
    std::array<Entry, 1u << LENS_ROOT> lens_table;
    build_table(code_lengths, 19, Alphabet::code_lengths, LENS_ROOT, lens_table.data());

    std::uint8_t lengths[286 + 30] = {};
    const unsigned total = nlen + ndist;
    for (unsigned i = 0; i < total;) {
        Entry e = decode(lens_table.data(), LENS_ROOT);
        drop(bits_of(e));
        unsigned symbol = value_of(e);
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        unsigned repeat;
        std::uint8_t value = 0;
        if (symbol == 16) {
            repeat = 3 + take(2);
            if (i == 0) broken("invalid bit length repeat");
            value = lengths[i - 1];
        } else if (symbol == 17) {
            repeat = 3 + take(3);
        } else {
            repeat = 11 + take(7);
        }
        if (total - i < repeat) broken("invalid bit length repeat");
        std::fill_n(lengths + i, repeat, value);
        i += repeat;
    }

    if (lengths[256] == 0) broken("invalid code -- missing end-of-block");
    shape = shape_of(lengths, nlen);
    if (shape != Shape::complete && shape != Shape::one_code) broken("invalid literal/lengths set");
    build_table(lengths, nlen, Alphabet::literals, LIT_ROOT, lit_.data());
    shape = shape_of(lengths + nlen, ndist);
    if (shape != Shape::complete && shape != Shape::one_code && shape != Shape::empty)
        broken("invalid distances set");
    build_table(lengths + nlen, ndist, Alphabet::distances, DIST_ROOT, dist_.data());
    codes(lit_.data(), dist_.data());
}

void Inflater::codes(const Entry* lit, const Entry* dist) {
    for (;;) {
        if (room_ - put_ < FAST_ROOM && room_ < limit_)
            make_room(std::min(FAST_ROOM, limit_ - put_));
        if (size_ - pos_ >= FAST_INPUT && room_ - put_ >= FAST_ROOM) {
            if (fast_codes(lit, dist)) return;
        } else if (careful_code(lit, dist)) {
            return;
        }
    }
}

// Decodes while at least 16 input bytes and a longest match of room are left, so that no bounds
// need checking per symbol: every refill finds 8 bytes to load and leaves at least 56 bits, enough
// for the longest length code, distance code and their extra bits (48). Returns true at the end of
// the block, false when the careful path has to take over.
bool Inflater::fast_codes(const Entry* lit, const Entry* dist) {
    const std::uint8_t* const in = in_;
    const std::size_t in_last = size_ - FAST_INPUT;
    std::uint8_t* const out = dst_;
    const std::size_t put_last = room_ - FAST_ROOM;
    std::size_t pos = pos_, put = put_;
    std::uint64_t bits = bits_;
    unsigned count = count_;
    bool ended = false;

    while (pos <= in_last && put <= put_last) {
        // Branch-free refill: the bytes past the counted bits are loaded too and are simply loaded
        // again, at the same place, by the next refill.
        std::uint64_t word;
        std::memcpy(&word, in + pos, 8);
        bits |= word << count;
        pos += (63 - count) >> 3;
        count |= 56;

        Entry e = lit[bits & LIT_MASK];
        if (is_link(kind_of(e)))
            e = lit[value_of(e) + (bits >> LIT_ROOT & ((1u << (kind_of(e) & 15)) - 1))];
        unsigned kind = kind_of(e);
        if (kind == LITERAL) {
            bits >>= bits_of(e);
            count -= bits_of(e);
            out[put++] = static_cast<std::uint8_t>(value_of(e));
            continue;
        }
        if (is_base(kind)) {
            bits >>= bits_of(e);
            count -= bits_of(e);
            unsigned extra = kind & 15;
            std::size_t length = value_of(e) + (bits & ((1u << extra) - 1));
            bits >>= extra;
            count -= extra;

            Entry d = dist[bits & DIST_MASK];
            if (is_link(kind_of(d)))
                d = dist[value_of(d) + (bits >> DIST_ROOT & ((1u << (kind_of(d) & 15)) - 1))];
            unsigned dkind = kind_of(d);
            if (!is_base(dkind))
                broken(dkind == NO_CODE ? "invalid code" : "invalid distance code");
            bits >>= bits_of(d);
            count -= bits_of(d);
            extra = dkind & 15;
            std::size_t distance = value_of(d) + (bits & ((1u << extra) - 1));
            bits >>= extra;
            count -= extra;
            if (distance > put) broken("invalid distance too far back");
            copy_match(out + put, distance, length);
            put += length;
            continue;
        }
        if (kind == END_OF_BLOCK) {
            bits >>= bits_of(e);
            count -= bits_of(e);
            ended = true;
            break;
        }
        broken(kind == NO_CODE ? "invalid code" : "invalid literal/length code");
    }

    pos_ = pos;
    put_ = put;
    count_ = count;
    bits_ = bits & ((std::uint64_t{1} << count) - 1);
    return ended;
}

// One symbol with every check in place: near the end of the input or of the room.
bool Inflater::careful_code(const Entry* lit, const Entry* dist) {
    Entry e = decode(lit, LIT_ROOT);
    unsigned kind = kind_of(e);
    if (kind == BAD_SYMBOL) broken("invalid literal/length code");
    drop(bits_of(e));
    if (kind == LITERAL) {
        if (put_ >= limit_) too_big();
        make_room(1);
        dst_[put_++] = static_cast<std::uint8_t>(value_of(e));
        return false;
    }
    if (kind == END_OF_BLOCK) return true;

    std::size_t length = value_of(e) + take(kind & 15);
    Entry d = decode(dist, DIST_ROOT);
    if (kind_of(d) == BAD_SYMBOL) broken("invalid distance code");
    drop(bits_of(d));
    std::size_t distance = value_of(d) + take(kind_of(d) & 15);
    if (distance > put_) broken("invalid distance too far back");
    if (limit_ - put_ < length) too_big();
    make_room(length);
    copy_match(dst_ + put_, distance, length);
    put_ += length;
    return false;
}

}  // namespace

void inflate_zlib(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                  std::size_t limit) {
    Inflater(data, size, out, limit).run();
}

}  // namespace tw
