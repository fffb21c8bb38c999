/*
 * Packs the packet headers into bytes and reads them back, sends JSON lines, and turns members of
 * a JSON offer into ints and truth values. The put and get helpers work byte by byte with shifts,
 * so the layout does not depend on the processor's byte order or on alignment. Each writer and its
 * reader repeat the same offsets, so both must change together with the matching header size
 * constant. No buffer length is passed in: the caller must provide room for, or have received, the
 * whole header.
 */
#include "sender/video_format.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tw {

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_f64(std::uint8_t* p, double v) {
    std::uint64_t bits;
    // Copying the bytes gives the bit pattern of the double without breaking the aliasing rules,
    // as a pointer cast would.
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

double get_f64(const std::uint8_t* p) {
    std::uint64_t bits = 0;
    // Starts with the last byte, the most significant one, and shifts it up as the lower ones
    // follow.
    for (int i = 7; i >= 0; --i)
        bits = (bits << 8) | p[i];
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void write_frame_header(std::uint8_t* out, const FrameHeader& h) {
    std::memcpy(out, FRAME_MAGIC, 4);
    put_u32(out + 4, h.seq);
    put_u16(out + 8, h.width);
    put_u16(out + 10, h.height);
    out[12] = h.band_count;
    // The one-byte band count puts the double at the odd offset 13; it ends at 21, which is
    // FRAME_HEADER_SIZE.
    put_f64(out + 13, h.capture_time);
}

bool read_frame_header(const std::uint8_t* in, FrameHeader& h) {
    // On a wrong magic `h` is left as it was.
    if (std::memcmp(in, FRAME_MAGIC, 4) != 0) return false;
    h.seq = get_u32(in + 4);
    h.width = get_u16(in + 8);
    h.height = get_u16(in + 10);
    h.band_count = in[12];
    h.capture_time = get_f64(in + 13);
    return true;
}

void write_video_header(std::uint8_t* out, const VideoHeader& h) {
    std::memcpy(out, VIDEO_MAGIC, 4);
    put_u32(out + 4, h.seq);
    put_u16(out + 8, h.width);
    put_u16(out + 10, h.height);
    put_u32(out + 12, h.payload_size);
    put_f64(out + 16, h.capture_time);
    put_f64(out + 24, h.encode_start);
    // Three doubles from offset 16 end at 40, which is VIDEO_HEADER_SIZE.
    put_f64(out + 32, h.encode_end);
}

bool read_video_header(const std::uint8_t* in, VideoHeader& h) {
    if (std::memcmp(in, VIDEO_MAGIC, 4) != 0) return false;
    h.seq = get_u32(in + 4);
    h.width = get_u16(in + 8);
    h.height = get_u16(in + 10);
    h.payload_size = get_u32(in + 12);
    h.capture_time = get_f64(in + 16);
    h.encode_start = get_f64(in + 24);
    h.encode_end = get_f64(in + 32);
    return true;
}

void write_band_header(std::uint8_t* out, const BandHeader& h) {
    put_u16(out, h.image_count);
    put_u16(out + 2, h.black_count);
    put_u32(out + 4, h.jpeg_size);
    put_u32(out + 8, h.mask_size);
}

BandHeader read_band_header(const std::uint8_t* in) {
    // A band header has no magic to check. The values fill BandHeader in the order its fields are
    // declared.
    return {get_u16(in), get_u16(in + 2), get_u32(in + 4), get_u32(in + 8)};
}

bool send_line(Socket s, const json& value) {
    std::string line = dump_compact(value) + "\n";
    return send_all(s, line.data(), line.size());
}

int cfg_int(const json& offer, const char* key, int fallback) {
    const json& v = field(offer, key);
    constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    // Must come before the signed case, because is_number_integer() is also true for unsigned
    // values and a huge one would turn negative as int64. 3000000000 gives 2147483647 here.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(hi) ? static_cast<int>(hi) : static_cast<int>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        return static_cast<int>(i < lo ? lo : (i > hi ? hi : i));
    }
    if (v.is_number_float()) {
        // The range is checked while the value is still a double, as converting one outside the
        // int range is undefined. -2.9 gives -2 and 1e12 gives 2147483647; NaN would pass both
        // comparisons, so it is sorted out first.
        double d = std::trunc(v.get<double>());
        if (std::isnan(d)) return fallback;
        return static_cast<int>(d < lo ? lo : (d > hi ? hi : d));
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return fallback;
}

bool offer_truth(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    // Covers unsigned numbers too.
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    // Null ends up here and counts as false, while an empty array or object counts as true.
    return v.is_array() || v.is_object();
}

}  // namespace tw
