#pragma once
// Data for the zlib reader and writer: key masks shaped like the tile encoder's, mixed data,
// streams made by zlib itself, and a bit writer for hand-made streams. Shared by the tests, the
// benchmark and the fuzzer, so it needs nothing but zlib.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw::test {

using Bytes = std::vector<std::uint8_t>;

class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }

  private:
    std::uint64_t state_;
};

inline Bytes random_bytes(std::size_t n, std::uint64_t seed) {
    Rng rng(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng.next() >> 24);
    return out;
}

// A mix of what general data looks like: words, little-endian records, runs, a gradient and
// noise, in pieces of a few hundred bytes to a few kilobytes.
inline Bytes mixed_data(std::size_t n, std::uint64_t seed) {
    static const char* const words[] = {"overlay ", "screen ", "tile ",  "band ",  "mask ",
                                        "frame ",   "the ",    "of ",    "and ",   "stream ",
                                        "key\n",    "peer ",   "delay ", "width ", "height "};
    Rng rng(seed);
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        std::size_t piece = 200 + rng.below(3000);
        switch (rng.below(5)) {
            case 0:
                for (std::size_t i = 0; i < piece; ++i) {
                    const char* w = words[rng.below(15)];
                    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
                }
                break;
            case 1:
                for (std::uint32_t i = 0; i < piece / 8; ++i) {
                    std::uint32_t record[2] = {i * 3 + 1000, rng.below(64)};
                    auto* p = reinterpret_cast<const std::uint8_t*>(record);
                    out.insert(out.end(), p, p + 8);
                }
                break;
            case 2:
                out.insert(out.end(), piece, static_cast<std::uint8_t>(rng.below(2) ? 0 : 0xFF));
                break;
            case 3:
                for (std::size_t i = 0; i < piece; ++i)
                    out.push_back(static_cast<std::uint8_t>(i / 7 + rng.below(3)));
                break;
            default:
                for (std::size_t i = 0; i < piece; ++i)
                    out.push_back(static_cast<std::uint8_t>(rng.next() >> 32));
        }
    }
    out.resize(n);
    return out;
}

// The key masks of one full-screen change of a mostly black 1920 x 1080 screen: panels, discs,
// borders, a diagonal, rows of text-like marks and a photo-like patch whose dark pixels fall under
// the key. Packed as the tile encoder packs them: one list per band (four bands), 512 bytes per
// tile that has content, 8 bytes per tile line, the leftmost pixel in the top bit.
inline std::vector<Bytes> scene_masks(int frame) {
    constexpr int W = 1920, H = 1080, TILE = 64;
    std::vector<std::uint8_t> key(static_cast<std::size_t>(W) * H, 0);
    auto set = [&](int x, int y) {
        if (x >= 0 && x < W && y >= 0 && y < H) key[static_cast<std::size_t>(y) * W + x] = 1;
    };
    auto rect = [&](int x0, int y0, int w, int h) {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
                set(x, y);
    };
    auto frame_rect = [&](int x0, int y0, int w, int h) {
        for (int x = x0; x < x0 + w; ++x)
            set(x, y0), set(x, y0 + h - 1);
        for (int y = y0; y < y0 + h; ++y)
            set(x0, y), set(x0 + w - 1, y);
    };
    Rng rng(1000 + frame);
    int shift = frame * 37;

    rect(1500, 80, 360, 220);
    frame_rect(1490, 70, 380, 240);
    frame_rect(60, 60, 520, 300);
    for (int d = 0; d < 3; ++d) {
        int cx = 700 + d * 260 + shift, cy = 420 + d * 90, r = 40 + d * 25;
        for (int y = cy - r; y <= cy + r; ++y)
            for (int x = cx - r; x <= cx + r; ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) set(x, y);
    }
    for (int i = 0; i < 900; ++i)
        set(400 + i, 980 - i / 3);

    // Text: 48 glyphs of 6 x 9 dots in 8 x 14 cells, words of 2 to 8 glyphs.
    std::vector<std::uint64_t> glyphs(48);
    for (auto& g : glyphs)
        g = (rng.next() & rng.next()) | (rng.next() & 0x0F0F0F0F0F0F0F0Full);
    auto text_block = [&](int x0, int y0, int lines, int width) {
        for (int line = 0; line < lines; ++line) {
            int x = x0;
            while (x < x0 + width - 64) {
                int letters = 2 + static_cast<int>(rng.below(7));
                for (int l = 0; l < letters; ++l, x += 8) {
                    std::uint64_t g = glyphs[rng.below(48)];
                    for (int gy = 0; gy < 9; ++gy)
                        for (int gx = 0; gx < 6; ++gx)
                            if (g >> (gy * 6 + gx) & 1) set(x + gx, y0 + line * 14 + gy);
                }
                x += 8;
            }
        }
    };
    text_block(80, 80, 18, 480);
    text_block(1510, 330, 40, 380);
    text_block(40 + shift, 1010, 4, 1200);
    // A photo whose darkest pixels are keyed away.
    for (int y = 600; y < 760; ++y)
        for (int x = 1200; x < 1420; ++x)
            if (rng.below(100) < 85) set(x, y);

    const int cols = (W + TILE - 1) / TILE, rows = (H + TILE - 1) / TILE;
    std::vector<Bytes> bands;
    for (int b = 0; b < 4; ++b) {
        Bytes mask;
        for (int row = rows * b / 4; row < rows * (b + 1) / 4; ++row)
            for (int col = 0; col < cols; ++col) {
                Bytes tile(TILE * TILE / 8, 0);
                bool content = false;
                for (int j = 0; j < TILE; ++j)
                    for (int i = 0; i < TILE; ++i) {
                        int x = col * TILE + i, y = row * TILE + j;
                        if (x < W && y < H && key[static_cast<std::size_t>(y) * W + x]) {
                            tile[j * 8 + i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
                            content = true;
                        }
                    }
                if (content) mask.insert(mask.end(), tile.begin(), tile.end());
            }
        bands.push_back(std::move(mask));
    }
    return bands;
}

// One zlib stream made by zlib. With `flush_every`, the input goes in pieces of that size, each
// ended with `flush`, which puts several blocks (and empty stored or fixed ones) in the stream.
inline Bytes zlib_deflate(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY,
                          int window_bits = 15, int mem_level = 8, std::size_t flush_every = 0,
                          int flush = Z_NO_FLUSH) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, window_bits, mem_level, strategy) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    Bytes out(deflateBound(&z, data.size()) + 64 + data.size() / 100 + (flush_every ? 1024 : 0));
    if (flush_every) out.resize(out.size() + data.size() / flush_every * 16);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    std::size_t at = 0;
    int ret = Z_OK;
    do {
        std::size_t piece = flush_every ? std::min(flush_every, data.size() - at) : data.size();
        z.next_in = const_cast<Bytef*>(data.data() + at);
        z.avail_in = static_cast<uInt>(piece);
        at += piece;
        ret = deflate(&z, at == data.size() ? Z_FINISH : flush);
    } while (at < data.size());
    if (ret != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// What zlib makes of a stream: true with the output when it ends properly, within `room` bytes.
inline bool zlib_inflate(const std::uint8_t* data, std::size_t size, std::size_t room, Bytes& out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit failed");
    out.assign(room, 0);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int ret = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return ret == Z_STREAM_END;
}

// Builds streams bit by bit, first bit lowest, as DEFLATE packs them.
class BitStream {
  public:
    BitStream& bits(std::uint32_t value, int n) {
        for (int i = 0; i < n; ++i)
            push(value >> i & 1);
        return *this;
    }
    // A Huffman code goes out most significant bit first.
    BitStream& code(std::uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i)
            push(code >> i & 1);
        return *this;
    }
    BitStream& align() {
        while (filled_ % 8 != 0)
            push(0);
        return *this;
    }
    BitStream& byte(std::uint8_t b) {
        align();
        return bits(b, 8);
    }
    const Bytes& bytes() const { return out_; }

  private:
    void push(unsigned bit) {
        if (filled_ % 8 == 0) out_.push_back(0);
        out_.back() |= static_cast<std::uint8_t>(bit << (filled_ % 8));
        ++filled_;
    }
    Bytes out_;
    std::size_t filled_ = 0;
};

// Canonical codes for a list of code lengths (0 = no code).
inline std::vector<std::uint32_t> canonical_codes(const std::vector<int>& lengths) {
    int count[16] = {};
    for (int len : lengths)
        ++count[len];
    count[0] = 0;
    std::uint32_t next[16] = {};
    std::uint32_t code = 0;
    for (int len = 1; len < 16; ++len)
        next[len] = code = (code + count[len - 1]) << 1;
    std::vector<std::uint32_t> codes(lengths.size());
    for (std::size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = next[lengths[s]]++;
    return codes;
}

}  // namespace tw::test
