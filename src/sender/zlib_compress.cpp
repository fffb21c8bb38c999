#include "sender/zlib_compress.h"

#include "common/deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tw {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the bit writer stores words as they lie");

constexpr std::size_t WINDOW = 32768;
constexpr std::size_t MIN_MATCH = 3;
constexpr std::size_t MAX_MATCH = 258;
constexpr int MAX_CANDIDATES = 8;
constexpr std::uint32_t HASH_MASK = 0x7FFF;
constexpr std::size_t TABLE_SIZE = 32768;

// A code as it goes out: the bits in stream order (first bit lowest) and how many there are.
struct Code {
    std::uint32_t bits = 0;
    std::uint32_t count = 0;
};

constexpr std::uint32_t reversed(std::uint32_t code, int length) {
    std::uint32_t r = 0;
    for (int i = 0; i < length; ++i)
        r |= (code >> i & 1) << (length - 1 - i);
    return r;
}

// The fixed literal/length code for a symbol, ready to write.
constexpr Code fixed_symbol(int symbol) {
    if (symbol < 144) return {reversed(0x30 + symbol, 8), 8};
    if (symbol < 256) return {reversed(0x190 + symbol - 144, 9), 9};
    if (symbol < 280) return {reversed(symbol - 256, 7), 7};
    return {reversed(0xC0 + symbol - 280, 8), 8};
}

struct FixedCodes {
    std::array<Code, 256> literal{};
    // Length code and its extra bits together, by match length 3..258.
    std::array<Code, MAX_MATCH + 1> length{};
    // Distance symbol by distance - 1 for distances up to 256, and by 256 + (distance - 1) / 128
    // above, since every distance symbol from 16 on spans a multiple of 128.
    std::array<std::uint8_t, 512> distance_symbol{};
    std::array<Code, 30> distance{};  // the 5-bit code only; extra bits are added per distance
};

constexpr FixedCodes make_fixed_codes() {
    FixedCodes f;
    for (int b = 0; b < 256; ++b)
        f.literal[b] = fixed_symbol(b);
    for (int s = 0; s < 29; ++s) {
        Code code = fixed_symbol(257 + s);
        // 258 is symbol 285 alone, although symbol 284's extra bits could reach it too.
        int end = s == 28 ? 259 : LENGTH_BASE[s + 1];
        for (int len = LENGTH_BASE[s]; len < end; ++len) {
            std::uint32_t extra = static_cast<std::uint32_t>(len - LENGTH_BASE[s]);
            f.length[len] = {code.bits | extra << code.count, code.count + LENGTH_EXTRA[s]};
        }
    }
    for (int s = 0; s < 30; ++s) {
        f.distance[s] = {reversed(static_cast<std::uint32_t>(s), 5), 5u + DIST_EXTRA[s]};
        int end = s == 29 ? 32769 : DIST_BASE[s + 1];
        for (int d = DIST_BASE[s]; d < end; ++d) {
            int slot = d <= 256 ? d - 1 : 256 + ((d - 1) >> 7);
            f.distance_symbol[slot] = static_cast<std::uint8_t>(s);
        }
    }
    return f;
}

// Made by the compiler, so there is nothing to set up at run time and nothing to race on.
constexpr FixedCodes FIXED = make_fixed_codes();

// Three bytes hashed into 15 bits. The next position's hash is (h << 5 ^ next byte) & mask, because
// the first byte's bits shift out of the mask after two steps.
inline std::uint32_t hash3(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 10 ^ static_cast<std::uint32_t>(p[1]) << 5 ^ p[2]) &
           HASH_MASK;
}

// Hash heads and chains, kept per thread so that bands compress in parallel and a small mask does
// not pay for clearing 128 KiB of head table. Positions are stored offset by `base`, which moves
// past every position of the previous call, so any stored value below `base` reads as empty. The
// chain needs no clearing at all: it is only read at positions this call has inserted.
struct MatchTables {
    std::unique_ptr<std::uint32_t[]> head;
    std::unique_ptr<std::uint32_t[]> chain;
    std::uint32_t next_base = 1;

    // Returns the base for a call over `size` bytes.
    std::uint32_t start(std::size_t size) {
        if (!head) {
            head = std::make_unique<std::uint32_t[]>(TABLE_SIZE);  // zeros: all empty
            chain = std::make_unique_for_overwrite<std::uint32_t[]>(TABLE_SIZE);
        }
        if (size >= 0x7FFFFFFF) throw std::length_error("zlib_compress: input too large");
        if (0xFFFFFFFFu - next_base <= size) {
            std::fill_n(head.get(), TABLE_SIZE, 0u);
            next_base = 1;
        }
        std::uint32_t base = next_base;
        next_base = base + static_cast<std::uint32_t>(size) + 1;
        return base;
    }
};

MatchTables& match_tables() {
    thread_local MatchTables tables;
    return tables;
}

// How many bytes at `a` and `b` agree, up to `limit`; `a` lies before `b` and `b + limit` is inside
// the input.
inline std::size_t match_length(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
    std::size_t n = 0;
    while (n + 8 <= limit) {
        std::uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) return n + static_cast<std::size_t>(std::countr_zero(x ^ y) >> 3);
        n += 8;
    }
    while (n < limit && a[n] == b[n])
        ++n;
    return n;
}

// Bits go out first-bit-lowest through a 64-bit buffer, four bytes at a time.
class BitWriter {
  public:
    BitWriter(std::vector<std::uint8_t>& out, std::size_t reserve) : out_(out) {
        out_.resize(std::max<std::size_t>(reserve, 16));
        at_ = out_.data();
        end_ = at_ + out_.size();
    }

    void bytes(std::uint8_t a, std::uint8_t b) {
        *at_++ = a;
        *at_++ = b;
    }

    // At most 31 bits at a time.
    void put(std::uint32_t bits, std::uint32_t count) {
        buffer_ |= static_cast<std::uint64_t>(bits) << filled_;
        filled_ += count;
        if (filled_ >= 32) {
            if (end_ - at_ < 8) grow();
            std::uint32_t word = static_cast<std::uint32_t>(buffer_);
            std::memcpy(at_, &word, 4);
            at_ += 4;
            buffer_ >>= 32;
            filled_ -= 32;
        }
    }

    void literal(std::uint8_t byte) { put(FIXED.literal[byte].bits, FIXED.literal[byte].count); }

    void match(std::size_t length, std::size_t distance) {
        const Code& l = FIXED.length[length];
        std::size_t slot = distance <= 256 ? distance - 1 : 256 + ((distance - 1) >> 7);
        unsigned symbol = FIXED.distance_symbol[slot];
        const Code& d = FIXED.distance[symbol];
        std::uint32_t dist_bits = d.bits | static_cast<std::uint32_t>(distance - DIST_BASE[symbol])
                                               << 5;
        put(l.bits | dist_bits << l.count, l.count + d.count);
    }

    // Pads the last byte with zero bits, appends the checksum most significant byte first and
    // trims the list to what was written.
    void finish(std::uint32_t adler) {
        if (end_ - at_ < 16) grow();
        while (filled_ > 0) {
            *at_++ = static_cast<std::uint8_t>(buffer_);
            buffer_ >>= 8;
            filled_ = filled_ > 8 ? filled_ - 8 : 0;
        }
        for (int shift = 24; shift >= 0; shift -= 8)
            *at_++ = static_cast<std::uint8_t>(adler >> shift);
        out_.resize(static_cast<std::size_t>(at_ - out_.data()));
    }

  private:
    void grow() {
        std::size_t used = static_cast<std::size_t>(at_ - out_.data());
        out_.resize(out_.size() * 2);
        at_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    std::vector<std::uint8_t>& out_;
    std::uint8_t* at_;
    std::uint8_t* end_;
    std::uint64_t buffer_ = 0;
    std::uint32_t filled_ = 0;
};

}  // namespace

void zlib_compress(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    MatchTables& tables = match_tables();
    const std::uint32_t base = tables.start(size);
    std::uint32_t* head = tables.head.get();
    std::uint32_t* chain = tables.chain.get();

    BitWriter writer(out, size / 4 + 64);
    writer.bytes(0x78, 0x01);
    writer.put(0x3, 3);  // final block, fixed codes

    std::size_t i = 0;
    while (size - i >= MIN_MATCH) {
        std::uint32_t h = hash3(data + i);
        const std::uint32_t here = base + static_cast<std::uint32_t>(i);
        const std::size_t limit = std::min(MAX_MATCH, size - i);
        std::size_t best = 0, best_distance = 0;
        std::uint32_t candidate = head[h];
        for (int tries = 0; tries < MAX_CANDIDATES; ++tries) {
            if (candidate < base || candidate >= here || here - candidate > WINDOW) break;
            std::size_t c = candidate - base;
            // A candidate can only do better if it also matches the byte where the best one ended.
            if (data[c + best] == data[i + best]) {
                std::size_t length = match_length(data + c, data + i, limit);
                if (length > best) {
                    best = length;
                    best_distance = i - c;
                    if (length == limit) break;
                }
            }
            std::uint32_t next = chain[c & HASH_MASK];
            if (next >= candidate) break;
            candidate = next;
        }

        if (best >= MIN_MATCH) {
            writer.match(best, best_distance);
            // Every position of the match that still has three bytes goes into the tables.
            std::size_t end = std::min(i + best, size - 2);
            chain[i & HASH_MASK] = head[h];
            head[h] = here;
            for (std::size_t k = i + 1; k < end; ++k) {
                h = (h << 5 ^ data[k + 2]) & HASH_MASK;
                chain[k & HASH_MASK] = head[h];
                head[h] = base + static_cast<std::uint32_t>(k);
            }
            i += best;
        } else {
            writer.literal(data[i]);
            chain[i & HASH_MASK] = head[h];
            head[h] = here;
            ++i;
        }
    }
    for (; i < size; ++i)
        writer.literal(data[i]);
    writer.put(0, 7);  // end of block
    writer.finish(adler32(data, size));
}

}  // namespace tw
