// The mask reader on arbitrary bytes. Besides the sanitizers' checks, it must give exactly the
// verdict of the plain bit-at-a-time reader (output or error text), and accept exactly the streams
// zlib accepts, with the same output.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/receiver/reference_inflate.h"
#include "receiver/inflater.h"

namespace {

constexpr std::size_t LIMIT = 1 << 16;

// zlib's reading of the stream, with room for one byte more than the limit so that a stream
// beyond the limit shows as such. The buffer is kept: filling it anew would dominate each run.
bool zlib_reads(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    static std::vector<std::uint8_t> room(LIMIT + 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) std::abort();
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = room.data();
    z.avail_out = static_cast<uInt>(room.size());
    int ret = inflate(&z, Z_FINISH);
    out.assign(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(z.total_out));
    inflateEnd(&z);
    return ret == Z_STREAM_END;
}

// Runs the three readers on one input and stops the process when they disagree.
tw::test::ReferenceResult compare(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> ours;
    std::string verdict = "ok";
    try {
        tw::inflate_zlib(data, size, ours, LIMIT);
    } catch (const std::runtime_error& e) {
        verdict = e.what();
    }

    tw::test::ReferenceResult plain = tw::test::reference_inflate(data, size, LIMIT);
    if (verdict != (plain.ok ? "ok" : plain.error)) std::abort();
    if (plain.ok && plain.output != ours) std::abort();

    std::vector<std::uint8_t> theirs;
    bool zlib_ok = zlib_reads(data, size, theirs);
    if (verdict == "ok" && !(zlib_ok && theirs == ours)) std::abort();
    if (zlib_ok && theirs.size() <= LIMIT && verdict != "ok") std::abort();
    if (zlib_ok && theirs.size() > LIMIT && verdict != "bad frame") std::abort();
    return plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tw::test::ReferenceResult plain = compare(data, size);
    // Almost every change to a stream breaks its checksum, which would hide the decoded bytes from
    // the comparison; with the checksum made right, the stream must be read the same everywhere.
    if (plain.error == "Error -3 while decompressing data: incorrect data check") {
        std::vector<std::uint8_t> fixed(data, data + size);
        std::uint32_t a = 1, b = 0;
        for (std::uint8_t x : plain.output) {
            a = (a + x) % 65521;
            b = (b + a) % 65521;
        }
        std::uint32_t adler = b << 16 | a;
        for (int i = 0; i < 4; ++i)
            fixed[plain.checksum_at + i] = static_cast<std::uint8_t>(adler >> (24 - 8 * i));
        if (!compare(fixed.data(), fixed.size()).ok) std::abort();
    }
    return 0;
}
