// The main PC's reading of GPU video on arbitrary bytes: the input is what follows the reply line
// on the video connection. Besides the sanitizers' checks, the reader must give exactly the
// verdict of the plain reader below (a packet with the same header and payload, the end of the
// connection, a different version or a bad frame) and take the same bytes for it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "receiver/video_reader.h"
#include "plain_bytes.h"
#include "sender/video_format.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "video_reader_fuzz: %s\n", what);
    std::abort();
}

enum class Verdict { packet, ended, different_version, bad_frame };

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
        return Verdict::packet;
    }
};

std::uint64_t bits_of(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    tw::ReadExact read_exact = [&](void* buffer, std::size_t n) {
        if (n > size - at) return false;
        std::memcpy(buffer, data + at, n);
        at += n;
        return true;
    };
    // One reader for the whole connection, as a session has: its buffer only grows.
    tw::VideoReader reader;
    PlainReader plain_reader(data, size);
    tw::VideoHeader header;
    for (;;) {
        const std::size_t start = at;
        PlainPacket plain;
        const Verdict expected = plain_reader.read(plain);
        Verdict verdict = Verdict::packet;
        try {
            if (!reader.read(read_exact, header)) verdict = Verdict::ended;
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            if (what == tw::DIFFERENT_VERSION)
                verdict = Verdict::different_version;
            else if (what == "bad frame")
                verdict = Verdict::bad_frame;
            else
                fail("the reader failed with an unknown message");
        }
        if (verdict != expected) fail("the reader's verdict differs from the plain reading");
        if (verdict == Verdict::ended) break;
        // A refused packet is refused on its header alone.
        if (verdict != Verdict::packet) {
            if (at - start != tw::VIDEO_HEADER_SIZE) fail("a refused packet took its payload");
            break;
        }
        if (header.seq != plain.seq || header.width != plain.width ||
            header.height != plain.height || header.payload_size != plain.size ||
            bits_of(header.capture_time) != plain.time_bits[0] ||
            bits_of(header.encode_start) != plain.time_bits[1] ||
            bits_of(header.encode_end) != plain.time_bits[2])
            fail("the header differs from the plain reading");
        if (at - start != plain_reader.at() - start)
            fail("the packet took other bytes than the plain reading");
        if (plain.size &&
            std::memcmp(reader.payload(), plain.payload.data(), plain.payload.size()) != 0)
            fail("the payload differs from the plain reading");
    }
    return 0;
}
