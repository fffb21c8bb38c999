#include "receiver/baseline_jpeg.h"

#include <cstring>

namespace tw {

namespace {

constexpr std::uint8_t SOF0 = 0xC0, SOF1 = 0xC1, DHT = 0xC4, SOI = 0xD8, EOI = 0xD9, SOS = 0xDA,
                       DQT = 0xDB, DRI = 0xDD, APP0 = 0xE0, APP15 = 0xEF, COM = 0xFE;
constexpr int MAX_COMPONENTS = 4;

std::size_t u16(const std::uint8_t* p) {
    return static_cast<std::size_t>(p[0]) << 8 | p[1];
}

// Segments a baseline decoder reads; every other marker (other frame types, arithmetic
// conditioning, DNL, hierarchical and reserved markers) belongs to a JPEG we never send.
bool allowed(std::uint8_t marker) {
    return marker == SOF0 || marker == SOF1 || marker == DHT || marker == SOS || marker == DQT ||
           marker == DRI || marker == COM || (marker >= APP0 && marker <= APP15);
}

// The end of the entropy-coded data that starts at `at`: the next marker that is neither a
// stuffed 0xFF byte nor a restart marker. `size` when the data runs to the end.
std::size_t entropy_end(const std::uint8_t* data, std::size_t at, std::size_t size) {
    while (at < size) {
        const void* ff = std::memchr(data + at, 0xFF, size - at);
        if (!ff) return size;
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - data);
        if (at + 1 >= size) return size;
        std::uint8_t next = data[at + 1];
        if (next == 0 || (next >= 0xD0 && next <= 0xD7)) {
            at += 2;
            continue;
        }
        return at;
    }
    return size;
}

}  // namespace

// A decoder's time grows with the number of scans times the picture's size, so a small
// progressive file that repeats one scan can keep it busy for minutes; a sequential JPEG has at
// most one scan per component and decodes in time linear in its size.
bool baseline_jpeg(const std::uint8_t* data, std::size_t size, int width, int height) {
    if (!data || size < 4 || data[0] != 0xFF || data[1] != SOI) return false;
    std::size_t at = 2;
    int components = 0;  // 0 until the frame header is read
    std::uint8_t ids[MAX_COMPONENTS] = {};
    bool scanned[MAX_COMPONENTS] = {};
    for (;;) {
        if (at >= size || data[at] != 0xFF) return false;
        while (at < size && data[at] == 0xFF)  // fill bytes may precede a marker
            ++at;
        if (at >= size) return false;
        std::uint8_t marker = data[at++];
        if (marker == EOI) {
            if (components == 0) return false;
            for (int c = 0; c < components; ++c)
                if (!scanned[c]) return false;
            return true;
        }
        if (!allowed(marker) || size - at < 2) return false;
        std::size_t length = u16(data + at);
        if (length < 2 || length > size - at) return false;
        const std::uint8_t* seg = data + at + 2;
        std::size_t n = length - 2;
        at += length;

        if (marker == SOF0 || marker == SOF1) {
            if (components != 0 || n < 6) return false;
            int count = seg[5];
            if (seg[0] != 8 || u16(seg + 1) != static_cast<std::size_t>(height) ||
                u16(seg + 3) != static_cast<std::size_t>(width) || count < 1 ||
                count > MAX_COMPONENTS || n != 6 + 3 * static_cast<std::size_t>(count))
                return false;
            for (int c = 0; c < count; ++c) {
                const std::uint8_t* spec = seg + 6 + 3 * c;
                int h = spec[1] >> 4, v = spec[1] & 15;
                if (h < 1 || h > 4 || v < 1 || v > 4 || spec[2] > 3) return false;
                for (int d = 0; d < c; ++d)
                    if (ids[d] == spec[0]) return false;
                ids[c] = spec[0];
            }
            components = count;
        } else if (marker == SOS) {
            if (components == 0 || n < 1) return false;
            int count = seg[0];
            if (count < 1 || count > components || n != 4 + 2 * static_cast<std::size_t>(count))
                return false;
            for (int i = 0; i < count; ++i) {
                int c = 0;
                while (c < components && ids[c] != seg[1 + 2 * i])
                    ++c;
                // Each component is coded in one scan only.
                if (c == components || scanned[c]) return false;
                scanned[c] = true;
            }
            const std::uint8_t* spectral = seg + 1 + 2 * count;
            if (spectral[0] != 0 || spectral[1] != 63 || spectral[2] != 0) return false;
            at = entropy_end(data, at, size);
        }
    }
}

}  // namespace tw
