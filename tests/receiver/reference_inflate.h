#pragma once
// A deliberately plain zlib reader to check the fast one against: bits are read one at a time and
// codes are found by walking the code lengths 1 to 15. It keeps the same rules and error texts,
// and it records the blocks and symbols it reads so that tests can see how a stream was made.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tw::test {

struct Token {
    int literal = -1;  // the byte, or -1 for a match
    int length = 0;
    int distance = 0;
    bool operator==(const Token&) const = default;
};

inline Token lit(int byte) {
    return {byte, 0, 0};
}
inline Token match(int length, int distance) {
    return {-1, length, distance};
}

struct ReferenceResult {
    bool ok = false;
    std::string error;  // the exception text the Inflater gives, when not ok
    std::vector<std::uint8_t> output;
    std::vector<int> block_types;
    std::vector<Token> tokens;
    std::size_t used = 0;         // bytes of the stream up to and including the checksum
    std::size_t checksum_at = 0;  // where the checksum was read, when the reader got that far
};

namespace reference_detail {

struct Failure {
    std::string text;
};

inline Failure zfail(int code, const char* message) {
    return {"Error " + std::to_string(code) + " while decompressing data: " + message};
}

struct Huffman {
    int count[16] = {};
    std::vector<int> symbol;  // by length, then by value
    int used = 0;
    int left = 0;  // code space not covered, in units of the longest code; < 0 when oversubscribed
};

inline Huffman make_code(const std::vector<int>& lengths) {
    Huffman h;
    for (int len : lengths)
        ++h.count[len];
    h.count[0] = 0;
    h.left = 1;
    for (int len = 1; len <= 15; ++len) {
        h.left = h.left * 2 - h.count[len];
        if (h.left < 0) break;
        h.used += h.count[len];
    }
    for (int len = 1; len <= 15; ++len)
        for (std::size_t s = 0; s < lengths.size(); ++s)
            if (lengths[s] == len) h.symbol.push_back(static_cast<int>(s));
    return h;
}

inline bool complete(const Huffman& h) {
    return h.left == 0;
}
inline bool one_code(const Huffman& h) {
    return h.left > 0 && h.used == 1 && h.count[1] == 1;
}
inline bool empty(const Huffman& h) {
    return h.left >= 0 && h.used == 0;
}

class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size, std::size_t limit)
        : data_(data), size_(size), limit_(limit) {}

    ReferenceResult run() {
        try {
            body();
            result_.ok = true;
        } catch (const Failure& f) {
            result_.error = f.text;
        }
        return std::move(result_);
    }

  private:
    int bit() {
        if (left_ == 0) {
            if (pos_ == size_) throw zfail(-5, "incomplete or truncated stream");
            byte_ = data_[pos_++];
            left_ = 8;
        }
        int b = byte_ & 1;
        byte_ >>= 1;
        --left_;
        return b;
    }
    int bits(int n) {
        int v = 0;
        for (int i = 0; i < n; ++i)
            v |= bit() << i;
        return v;
    }
    void align() { left_ = 0; }

    int decode(const Huffman& h) {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= 15; ++len) {
            code |= bit();
            int count = h.count[len];
            if (code - count < first) return h.symbol[index + (code - first)];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        throw zfail(-3, "invalid code");
    }

    void emit(std::uint8_t b) {
        if (result_.output.size() >= limit_) throw Failure{"bad frame"};
        result_.output.push_back(b);
    }

    void body() {
        if (size_ < 2) throw zfail(-5, "incomplete or truncated stream");
        int cmf = data_[0], flg = data_[1];
        if ((cmf * 256 + flg) % 31) throw zfail(-3, "incorrect header check");
        if ((cmf & 15) != 8) throw zfail(-3, "unknown compression method");
        if ((cmf >> 4) > 7) throw zfail(-3, "invalid window size");
        if (flg & 32) throw zfail(2, "need dictionary");
        pos_ = 2;
        int last;
        do {
            last = bit();
            int type = bits(2);
            result_.block_types.push_back(type);
            if (type == 0)
                stored();
            else if (type == 1)
                fixed();
            else if (type == 2)
                dynamic();
            else
                throw zfail(-3, "invalid block type");
        } while (!last);
        align();
        if (size_ - pos_ < 4) throw zfail(-5, "incomplete or truncated stream");
        result_.checksum_at = pos_;
        std::uint32_t expected = 0;
        for (int i = 0; i < 4; ++i)
            expected = expected << 8 | data_[pos_ + i];
        std::uint32_t a = 1, b = 0;
        for (std::uint8_t x : result_.output) {
            a = (a + x) % 65521;
            b = (b + a) % 65521;
        }
        if ((b << 16 | a) != expected) throw zfail(-3, "incorrect data check");
        result_.used = pos_ + 4;
    }

    void stored() {
        align();
        if (size_ - pos_ < 4) throw zfail(-5, "incomplete or truncated stream");
        std::size_t len = data_[pos_] | data_[pos_ + 1] << 8;
        std::size_t nlen = data_[pos_ + 2] | data_[pos_ + 3] << 8;
        pos_ += 4;
        if (len != (~nlen & 0xFFFF)) throw zfail(-3, "invalid stored block lengths");
        if (size_ - pos_ < len) throw zfail(-5, "incomplete or truncated stream");
        if (limit_ - result_.output.size() < len) throw Failure{"bad frame"};
        for (std::size_t i = 0; i < len; ++i)
            result_.output.push_back(data_[pos_ + i]);
        pos_ += len;
    }

    void fixed() {
        std::vector<int> lit(288), dist(32, 5);
        for (int s = 0; s < 288; ++s)
            lit[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        codes(make_code(lit), make_code(dist));
    }

    void dynamic() {
        static const int order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};
        int nlen = bits(5) + 257, ndist = bits(5) + 1, ncode = bits(4) + 4;
        if (nlen > 286 || ndist > 30) throw zfail(-3, "too many length or distance symbols");
        std::vector<int> clen(19, 0);
        for (int i = 0; i < ncode; ++i)
            clen[order[i]] = bits(3);
        Huffman lencode = make_code(clen);
        if (!complete(lencode) && !empty(lencode)) throw zfail(-3, "invalid code lengths set");
        std::vector<int> lengths;
        while (static_cast<int>(lengths.size()) < nlen + ndist) {
            int symbol = decode(lencode);
            if (symbol < 16) {
                lengths.push_back(symbol);
                continue;
            }
            int value = 0, repeat;
            if (symbol == 16) {
                repeat = 3 + bits(2);
                if (lengths.empty()) throw zfail(-3, "invalid bit length repeat");
                value = lengths.back();
            } else if (symbol == 17) {
                repeat = 3 + bits(3);
            } else {
                repeat = 11 + bits(7);
            }
            if (static_cast<int>(lengths.size()) + repeat > nlen + ndist)
                throw zfail(-3, "invalid bit length repeat");
            lengths.insert(lengths.end(), repeat, value);
        }
        if (lengths[256] == 0) throw zfail(-3, "invalid code -- missing end-of-block");
        Huffman lit = make_code({lengths.begin(), lengths.begin() + nlen});
        if (!complete(lit) && !one_code(lit)) throw zfail(-3, "invalid literal/lengths set");
        Huffman dist = make_code({lengths.begin() + nlen, lengths.end()});
        if (!complete(dist) && !one_code(dist) && !empty(dist))
            throw zfail(-3, "invalid distances set");
        codes(lit, dist);
    }

    void codes(const Huffman& lit, const Huffman& dist) {
        static const int lbase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const int lextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static const int dbase[30] = {
            1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
            193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static const int dextra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        for (;;) {
            int symbol = decode(lit);
            if (symbol < 256) {
                emit(static_cast<std::uint8_t>(symbol));
                result_.tokens.push_back(tw::test::lit(symbol));
                continue;
            }
            if (symbol == 256) return;
            if (symbol > 285) throw zfail(-3, "invalid literal/length code");
            int length = lbase[symbol - 257] + bits(lextra[symbol - 257]);
            int dsym = decode(dist);
            if (dsym > 29) throw zfail(-3, "invalid distance code");
            int distance = dbase[dsym] + bits(dextra[dsym]);
            std::size_t have = result_.output.size();
            if (static_cast<std::size_t>(distance) > have)
                throw zfail(-3, "invalid distance too far back");
            if (limit_ - have < static_cast<std::size_t>(length)) throw Failure{"bad frame"};
            for (int i = 0; i < length; ++i)
                result_.output.push_back(result_.output[result_.output.size() - distance]);
            result_.tokens.push_back(tw::test::match(length, distance));
        }
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t limit_;
    std::size_t pos_ = 0;
    int byte_ = 0, left_ = 0;
    ReferenceResult result_;
};

}  // namespace reference_detail

inline ReferenceResult reference_inflate(const std::uint8_t* data, std::size_t size,
                                         std::size_t limit) {
    return reference_detail::Reader(data, size, limit).run();
}

}  // namespace tw::test
