#include "common/deflate.h"

#include <algorithm>

namespace tw {

std::uint32_t adler32(const std::uint8_t* data, std::size_t size, std::uint32_t adler) {
    constexpr std::uint32_t MOD = 65521;
    // The most bytes whose sums cannot overflow 32 bits before they are reduced.
    constexpr std::size_t RUN = 5552;
    std::uint32_t a = adler & 0xFFFF, b = adler >> 16;
    while (size > 0) {
        std::size_t run = std::min(size, RUN);
        size -= run;
        // Sixteen bytes at a time: b gains 16 times a plus the bytes weighted 16 down to 1, which
        // the compiler can sum without the byte-to-byte dependency of the plain loop.
        for (; run >= 16; run -= 16, data += 16) {
            std::uint32_t sum = 0, weighted = 0;
            for (int i = 0; i < 16; ++i) {
                sum += data[i];
                weighted += static_cast<std::uint32_t>(16 - i) * data[i];
            }
            b += 16 * a + weighted;
            a += sum;
        }
        for (; run > 0; --run) {
            a += *data++;
            b += a;
        }
        a %= MOD;
        b %= MOD;
    }
    return b << 16 | a;
}

}  // namespace tw
