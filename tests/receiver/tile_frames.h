#pragma once
// Pictures and frame packets for the tile codec tests: packed BGR test pictures, whole frame
// packets made by the TileEncoder, and a FrameReader over bytes in memory.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "receiver/frame_reader.h"
#include "receiver/tile_decoder.h"
#include "sender/tile_encoder.h"
#include "sender/video_format.h"

namespace tw::test {

using Bytes = std::vector<std::uint8_t>;

// A packed BGR picture, rows of width * 3 bytes, black at first.
struct Picture {
    int width = 0, height = 0;
    Bytes bgr;

    Picture(int w, int h) : width(w), height(h), bgr(static_cast<std::size_t>(w) * h * 3, 0) {}
    std::uint8_t* at(int x, int y) { return &bgr[(static_cast<std::size_t>(y) * width + x) * 3]; }
    const std::uint8_t* at(int x, int y) const {
        return &bgr[(static_cast<std::size_t>(y) * width + x) * 3];
    }
    void set(int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        std::uint8_t* p = at(x, y);
        p[0] = b, p[1] = g, p[2] = r;
    }
    void fill(int x0, int y0, int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x)
                set(x, y, b, g, r);
    }
};

// Photo-like content: smooth colour waves with a little grain, every channel well above any
// keying threshold the tests use. `phase` moves the waves.
inline Picture photo(int width, int height, int phase = 0) {
    Picture p(width, height);
    std::uint32_t grain = 12345u + static_cast<std::uint32_t>(phase);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            grain = grain * 1103515245u + 12345u;
            int noise = static_cast<int>((grain >> 16) % 7) - 3;
            double u = (x + phase) / 41.0, v = y / 29.0;
            auto channel = [&](double wave) {
                return static_cast<std::uint8_t>(std::clamp(150 + wave + noise, 0.0, 255.0));
            };
            p.set(x, y, channel(70 * std::sin(u + 0.5 * v)), channel(60 * std::cos(0.7 * u - v)),
                  channel(80 * std::sin(0.3 * u + 0.9 * v + 1)));
        }
    return p;
}

// Photo-like content with pure black areas: a black disc and a black band across the picture.
inline Picture photo_with_black(int width, int height, int phase = 0) {
    Picture p = photo(width, height, phase);
    int cx = width / 3, cy = height / 2, radius = std::min(width, height) / 4;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < radius * radius ||
                (y > height * 3 / 4 && y < height * 3 / 4 + 40))
                p.set(x, y, 0, 0, 0);
    return p;
}

// The picture as a capture hands it over: BGRA rows with some padding after each, the fourth
// byte of every pixel a value that changes from pixel to pixel, which the encoder must never
// look at.
inline Bytes captured(const Picture& p, std::size_t& pitch) {
    pitch = static_cast<std::size_t>(p.width) * 4 + 12;
    Bytes bgra(pitch * p.height, 0x5A);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            std::uint8_t* d = &bgra[y * pitch + static_cast<std::size_t>(x) * 4];
            std::memcpy(d, p.at(x, y), 3);
            d[3] = static_cast<std::uint8_t>(x * 7 + y * 3);
        }
    return bgra;
}

// Encodes the picture as captured: see captured().
inline EncodedFrame encode_picture(TileEncoder& encoder, const Picture& p, Bytes& out) {
    std::size_t pitch = 0;
    Bytes bgra = captured(p, pitch);
    return encoder.encode(bgra.data(), pitch, p.width, p.height, out);
}

// One whole frame packet: the header followed by the encoder's band records. `frame` gets what
// the encoder reported.
inline Bytes encode_packet(TileEncoder& encoder, const Picture& p, std::uint32_t seq = 1,
                           EncodedFrame* frame = nullptr) {
    Bytes out(FRAME_HEADER_SIZE, 0);
    EncodedFrame f = encode_picture(encoder, p, out);
    write_frame_header(
        out.data(), {seq, static_cast<std::uint16_t>(p.width), static_cast<std::uint16_t>(p.height),
                     static_cast<std::uint8_t>(f.band_count), 0.0});
    if (frame) *frame = f;
    return out;
}

// Reads frames one after another from bytes in memory; a read past the end fails like a
// closed connection.
struct MemoryStream {
    const std::uint8_t* data;
    std::size_t size, at = 0;

    explicit MemoryStream(const Bytes& bytes) : data(bytes.data()), size(bytes.size()) {}
    MemoryStream(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
    ReadExact reader() {
        return [this](void* buffer, std::size_t n) {
            if (n > size - at) return false;
            std::memcpy(buffer, data + at, n);
            at += n;
            return true;
        };
    }
};

// One parsed frame packet.
struct ParsedFrame {
    FrameHeader header;
    std::vector<Band> bands;
};

// Parses a whole packet; throws when it does not parse.
inline ParsedFrame parse_packet(const Bytes& packet) {
    MemoryStream in(packet);
    FrameReader reader;
    ParsedFrame f;
    if (!reader.read(in.reader(), f.header, f.bands)) throw std::runtime_error("frame cut short");
    f.bands.resize(f.header.band_count);
    return f;
}

// Bytes of a band record written by hand.
inline Bytes band_record(const std::vector<std::uint16_t>& image_tiles,
                         const std::vector<std::uint16_t>& black_tiles, const Bytes& jpeg,
                         const Bytes& mask) {
    Bytes out(BAND_HEADER_SIZE);
    write_band_header(out.data(), {static_cast<std::uint16_t>(image_tiles.size()),
                                   static_cast<std::uint16_t>(black_tiles.size()),
                                   static_cast<std::uint32_t>(jpeg.size()),
                                   static_cast<std::uint32_t>(mask.size())});
    for (const auto* list : {&image_tiles, &black_tiles})
        for (std::uint16_t t : *list)
            out.push_back(t & 0xFF), out.push_back(t >> 8);
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    out.insert(out.end(), mask.begin(), mask.end());
    return out;
}

// A frame packet of hand-made band records.
inline Bytes packet(int width, int height, const std::vector<Bytes>& bands, std::uint32_t seq = 1,
                    double capture_time = 0) {
    Bytes out(FRAME_HEADER_SIZE);
    write_frame_header(out.data(),
                       {seq, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                        static_cast<std::uint8_t>(bands.size()), capture_time});
    for (const Bytes& b : bands)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace tw::test
