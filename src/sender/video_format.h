#pragma once
// The video channel's wire format: offer and reply lines, frame packets of changed tiles, video
// packets and one-byte acks. Numbers in packets are little-endian and packed without padding.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/json_util.h"
#include "common/net.h"

namespace tw {

inline constexpr char FRAME_MAGIC[4] = {'T', 'W', 'L', '3'};
inline constexpr char VIDEO_MAGIC[4] = {'T', 'W', 'L', 'H'};
inline constexpr std::size_t FRAME_HEADER_SIZE = 21;
inline constexpr std::size_t BAND_HEADER_SIZE = 12;
inline constexpr std::size_t VIDEO_HEADER_SIZE = 40;
inline constexpr std::uint32_t MAX_BLOB = 0x10000000;
inline constexpr int TILE = 64;
inline constexpr int MAX_BANDS = 4;
inline constexpr int MAX_PICTURE_SIDE = 16384;

inline constexpr const char* DIFFERENT_VERSION =
    "the other PC runs a different version - copy the same Twinloom.exe to both PCs";

struct FrameHeader {
    std::uint32_t seq = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t band_count = 0;
    double capture_time = 0;
};

struct VideoHeader {
    std::uint32_t seq = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t payload_size = 0;
    double capture_time = 0;
    double encode_start = 0;
    double encode_end = 0;
};

struct BandHeader {
    std::uint16_t image_count = 0;
    std::uint16_t black_count = 0;
    std::uint32_t jpeg_size = 0;
    std::uint32_t mask_size = 0;
};

void put_u16(std::uint8_t* p, std::uint16_t v);
void put_u32(std::uint8_t* p, std::uint32_t v);
void put_f64(std::uint8_t* p, double v);
std::uint16_t get_u16(const std::uint8_t* p);
std::uint32_t get_u32(const std::uint8_t* p);
double get_f64(const std::uint8_t* p);

void write_frame_header(std::uint8_t* out, const FrameHeader& h);
// False when the magic is not the frame magic.
bool read_frame_header(const std::uint8_t* in, FrameHeader& h);
void write_video_header(std::uint8_t* out, const VideoHeader& h);
// False when the magic is not the video magic.
bool read_video_header(const std::uint8_t* in, VideoHeader& h);
void write_band_header(std::uint8_t* out, const BandHeader& h);
BandHeader read_band_header(const std::uint8_t* in);

// One compact JSON line; false when the send fails.
bool send_line(Socket s, const json& value);
// An integer member of the offer: numbers of any kind cut towards zero (and held to the int
// range), booleans 0/1, anything else or a missing member the default.
int cfg_int(const json& offer, const char* key, int fallback);
// "gpu_ok"-style truth: true, a non-zero number, a non-empty string, any array or object.
bool offer_truth(const json& value);

}  // namespace tw
