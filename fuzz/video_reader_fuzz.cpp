// The main PC's reading of GPU video on arbitrary bytes: the input is what follows the reply line
// on the video connection. Besides the sanitizers' checks, the reader must give exactly the
// verdict of the plain reader below (a packet with the same header and payload, the end of the
// connection, a different version or a bad frame) and take the same bytes for it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "receiver/video_reader.h"
#include "plain_bytes.h"
#include "reader_input.h"
#include "sender/video_format.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "video_reader_fuzz: %s\n", what);
    std::abort();
}

using tw::fuzz::Verdict;

// The video packet read field by field: a 40-byte header starting "TWLH", a payload size of at
// most 256 MiB, then exactly that many bytes.
struct PlainPacket {
    std::uint64_t seq = 0, width = 0, height = 0, size = 0;
    std::uint64_t time_bits[3] = {};
    std::string payload;
};

class PlainReader : public tw::fuzz::PlainBytes {
  public:
    using PlainBytes::PlainBytes;

    Verdict read(PlainPacket& p) {
        p = {};
        std::string head;
        if (!take(40, head)) return Verdict::ended;
        if (head.compare(0, 4, "TWLH") != 0) return Verdict::different_version;
        p.seq = number(head, 4, 4);
        p.width = number(head, 8, 2);
        p.height = number(head, 10, 2);
        p.size = number(head, 12, 4);
        for (int i = 0; i < 3; ++i)
            p.time_bits[i] = number(head, 16 + 8 * i, 8);
        if (p.size > 256 * 1024 * 1024) return Verdict::bad_frame;
        if (!take(p.size, p.payload)) return Verdict::ended;
        return Verdict::read;
    }
};

std::uint64_t bits_of(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tw::fuzz::ConnectionBytes input(data, size);
    // One reader for the whole connection, as a session has: its buffer only grows.
    tw::VideoReader reader;
    PlainReader plain_reader(data, size);
    tw::VideoHeader header;
    for (;;) {
        const std::size_t start = input.at();
        PlainPacket plain;
        const Verdict expected = plain_reader.read(plain);
        const Verdict verdict =
            tw::fuzz::verdict_of([&] { return reader.read(input.read_exact, header); });
        if (verdict == Verdict::unknown_error) fail("the reader failed with an unknown message");
        if (verdict != expected) fail("the reader's verdict differs from the plain reading");
        if (verdict == Verdict::ended) break;
        // A refused packet is refused on its header alone.
        if (verdict != Verdict::read) {
            if (input.at() - start != tw::VIDEO_HEADER_SIZE)
                fail("a refused packet took its payload");
            break;
        }
        if (header.seq != plain.seq || header.width != plain.width ||
            header.height != plain.height || header.payload_size != plain.size ||
            bits_of(header.capture_time) != plain.time_bits[0] ||
            bits_of(header.encode_start) != plain.time_bits[1] ||
            bits_of(header.encode_end) != plain.time_bits[2])
            fail("the header differs from the plain reading");
        if (input.at() != plain_reader.at())
            fail("the packet took other bytes than the plain reading");
        if (plain.size &&
            std::memcmp(reader.payload(), plain.payload.data(), plain.payload.size()) != 0)
            fail("the payload differs from the plain reading");
    }
    return 0;
}
