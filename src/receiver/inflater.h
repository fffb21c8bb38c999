#pragma once
// The program's own reader of zlib streams (RFC 1950 around RFC 1951 DEFLATE), for tile masks.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw {

// Decodes one complete zlib stream into `out` (replaced). Throws std::runtime_error with
// "Error %d while decompressing data: %s" for a broken stream, and "bad frame" when the output
// would grow beyond `limit` bytes. Bytes after the stream's checksum are ignored. Any input is
// safe to give it: it never reads outside [data, data + size).
void inflate_zlib(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                  std::size_t limit);

}  // namespace tw
