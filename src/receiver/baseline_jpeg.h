#pragma once
// The only JPEG the tile stream carries: baseline sequential with Huffman coding, one picture of a
// known size. Anything else is refused on its markers, before a decoder sees it.

#include <cstddef>
#include <cstdint>

namespace tw {

// True when `data` is one whole JPEG of exactly `width` x `height` pixels whose frame is SOF0 (or
// SOF1 with 8-bit samples), in which every component appears in exactly one sequential scan, and
// which reaches its end marker. False for progressive, lossless, hierarchical and arithmetic-coded
// JPEG, for a repeated scan or frame header, and for a picture cut short.
bool baseline_jpeg(const std::uint8_t* data, std::size_t size, int width, int height);

}  // namespace tw
