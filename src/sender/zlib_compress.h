#pragma once
// The key mask writer: a small, fast zlib stream maker tuned for 1-bit masks, which are mostly
// long runs of 0x00 and 0xFF with some repeating patterns along the edges of shapes and text.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/deflate.h"

namespace tw {

// Replaces `out` with one zlib stream of `size` bytes at `data`: header 0x78 0x01, a single final
// block with the fixed Huffman codes, greedy matches from hash chains of at most 8 candidates,
// then the Adler-32 of the input. The bytes produced depend only on the input, on any thread.
void zlib_compress(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);

}  // namespace tw
