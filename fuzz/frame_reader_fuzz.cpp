// The main PC's reading of CPU squares on arbitrary bytes: the input is what follows the reply
// line on the video connection. Every frame that parses is decoded by one tile decoder, as the
// receive session does. Besides the sanitizers' checks, the reader must give exactly the verdict
// of the plain reader below (a frame with the same header and bands, the end of the connection,
// a different version or a bad frame) and take the same bytes for it, and the picture must stay
// opaque.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "receiver/frame_reader.h"
#include "receiver/tile_decoder.h"
#include "plain_bytes.h"
#include "reader_input.h"

namespace {

// Pictures up to 16384 x 16384 are valid, but clearing a gigabyte for every such input would
// leave no time for anything else; the size checks themselves run for every frame.
constexpr std::size_t MAX_DECODED_PIXELS = 1024 * 512;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "frame_reader_fuzz: %s\n", what);
    std::abort();
}

// The frame packet read field by field from a byte string, with the reader's rules written out
// one by one: at most 4 bands; no blob over 256 MiB; no more JPEG than 64 KiB per image tile
// plus 64 KiB, no more mask than 1 KiB per image tile plus 1 KiB; no tile twice in a frame. A
// rule is applied once its field has been read whole.
struct PlainBand {
    std::uint64_t image_count = 0, black_count = 0;
    std::vector<std::uint64_t> tiles;
    std::string jpeg, mask;
};

struct PlainFrame {
    std::uint64_t seq = 0, width = 0, height = 0, band_count = 0, capture_time_bits = 0;
    std::vector<PlainBand> bands;
};

using tw::fuzz::Verdict;

class PlainReader : public tw::fuzz::PlainBytes {
  public:
    using PlainBytes::PlainBytes;

    Verdict read(PlainFrame& f) {
        f = {};
        std::string head;
        if (!take(21, head)) return Verdict::ended;
        if (head.compare(0, 4, "TWL3") != 0) return Verdict::different_version;
        f.seq = number(head, 4, 4);
        f.width = number(head, 8, 2);
        f.height = number(head, 10, 2);
        f.band_count = number(head, 12, 1);
        f.capture_time_bits = number(head, 13, 8);
        if (f.band_count > 4) return Verdict::bad_frame;
        std::set<std::uint64_t> seen;
        for (std::uint64_t b = 0; b < f.band_count; ++b) {
            PlainBand band;
            std::string bh;
            if (!take(12, bh)) return Verdict::ended;
            band.image_count = number(bh, 0, 2);
            band.black_count = number(bh, 2, 2);
            std::uint64_t jpeg_size = number(bh, 4, 4), mask_size = number(bh, 8, 4);
            if (jpeg_size > 256 * 1024 * 1024 || mask_size > 256 * 1024 * 1024)
                return Verdict::bad_frame;
            if (jpeg_size > (band.image_count + 1) * 64 * 1024) return Verdict::bad_frame;
            if (mask_size > (band.image_count + 1) * 1024) return Verdict::bad_frame;
            std::string list;
            if (!take(2 * (band.image_count + band.black_count), list)) return Verdict::ended;
            for (std::size_t i = 0; i < list.size(); i += 2) {
                std::uint64_t tile = number(list, i, 2);
                if (!seen.insert(tile).second) return Verdict::bad_frame;
                band.tiles.push_back(tile);
            }
            if (!take(jpeg_size, band.jpeg) || !take(mask_size, band.mask)) return Verdict::ended;
            f.bands.push_back(band);
        }
        return Verdict::read;
    }
};

bool same_bytes(const std::vector<std::uint8_t>& ours, const std::string& plain) {
    return std::string(ours.begin(), ours.end()) == plain;
}

void compare(const tw::FrameHeader& header, const std::vector<tw::Band>& bands,
             const tw::FrameReader& reader, std::size_t taken, const PlainFrame& plain,
             std::size_t plain_taken) {
    std::uint64_t time_bits;
    std::memcpy(&time_bits, &header.capture_time, sizeof time_bits);
    if (header.seq != plain.seq || header.width != plain.width || header.height != plain.height ||
        header.band_count != plain.band_count || time_bits != plain.capture_time_bits)
        fail("the header differs from the plain reading");
    if (taken != plain_taken || reader.frame_bytes() != taken)
        fail("the frame took other bytes than the plain reading");
    std::uint64_t squares = 0;
    for (std::size_t b = 0; b < plain.bands.size(); ++b) {
        const tw::Band& ours = bands[b];
        const PlainBand& band = plain.bands[b];
        if (ours.image_count != band.image_count || ours.black_count != band.black_count ||
            !same_bytes(ours.jpeg, band.jpeg) || !same_bytes(ours.mask, band.mask) ||
            std::vector<std::uint64_t>(ours.tiles.begin(), ours.tiles.end()) != band.tiles)
            fail("a band differs from the plain reading");
        squares += band.tiles.size();
    }
    if (static_cast<std::uint64_t>(reader.squares()) != squares)
        fail("the tile count differs from the plain reading");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tw::fuzz::ConnectionBytes input(data, size);
    // A frame reader keeps nothing from one frame to the next that could change what it reads
    // (tile numbers are marked per frame), so one serves every input; it costs a table to make.
    static tw::FrameReader reader;
    PlainReader plain_reader(data, size);
    tw::TileDecoder decoder(1);
    tw::FrameHeader header;
    std::vector<tw::Band> bands;
    for (;;) {
        const std::size_t start = input.at();
        PlainFrame plain;
        const Verdict expected = plain_reader.read(plain);
        const Verdict verdict =
            tw::fuzz::verdict_of([&] { return reader.read(input.read_exact, header, bands); });
        if (verdict == Verdict::unknown_error) fail("the reader failed with an unknown message");
        if (verdict != expected) fail("the reader's verdict differs from the plain reading");
        if (verdict != Verdict::read) break;
        compare(header, bands, reader, input.at() - start, plain, plain_reader.at() - start);

        if (static_cast<std::size_t>(header.width) * header.height > MAX_DECODED_PIXELS) continue;
        try {
            const std::uint8_t* picture =
                decoder.decode(header.width, header.height, bands, header.band_count);
            std::size_t bytes = decoder.pitch() * ((header.height + 63) / 64 * 64);
            for (std::size_t i = 3; i < bytes; i += 4)
                if (picture[i] != 255) fail("the picture is not opaque");
        } catch (const std::runtime_error&) {
            break;  // a frame that can't be decoded ends the stream
        }
    }
    return 0;
}
