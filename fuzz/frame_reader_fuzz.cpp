// The main PC's reading of CPU squares on arbitrary bytes: the input is what follows the reply
// line on the video connection. Every frame that parses is decoded by one tile decoder, as the
// receive session does. Besides the sanitizers' checks, the reader must account for every byte
// it took, and the picture must stay opaque.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "receiver/frame_reader.h"
#include "receiver/tile_decoder.h"

namespace {

// Pictures up to 16384 x 16384 are valid, but clearing a gigabyte for every such input would
// leave no time for anything else; the size checks themselves run for every frame.
constexpr std::size_t MAX_DECODED_PIXELS = 1024 * 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    tw::ReadExact read_exact = [&](void* buffer, std::size_t n) {
        if (n > size - at) return false;
        std::memcpy(buffer, data + at, n);
        at += n;
        return true;
    };
    // A frame reader keeps nothing from one frame to the next that could change what it reads
    // (tile numbers are marked per frame), so one serves every input; it costs a table to make.
    static tw::FrameReader reader;
    tw::TileDecoder decoder(1);
    tw::FrameHeader header;
    std::vector<tw::Band> bands;
    try {
        for (;;) {
            std::size_t start = at;
            if (!reader.read(read_exact, header, bands)) break;
            if (reader.frame_bytes() != at - start) std::abort();
            if (static_cast<std::size_t>(header.width) * header.height > MAX_DECODED_PIXELS)
                continue;
            const std::uint8_t* picture =
                decoder.decode(header.width, header.height, bands, header.band_count);
            std::size_t bytes = decoder.pitch() * ((header.height + 63) / 64 * 64);
            for (std::size_t i = 3; i < bytes; i += 4)
                if (picture[i] != 255) std::abort();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
