/*
 * Keys lines of 32-bit pixels against a threshold and compares them with pixels keyed before, in
 * plain, SSE2 and AVX2 forms that must give identical results. A wide form takes as many whole
 * steps as fit and hands the remainder to the next narrower one, AVX2 to SSE2 to plain, so no load
 * or store goes past the last pixel. The forms are gathered in constant tables of function
 * pointers near the end, and the processor check there decides whether the AVX2 table is handed
 * out.
 */
#include "sender/tile_kernels.h"

#include <immintrin.h>

namespace tw {

namespace {

// ---- plain -------------------------------------------------------------------------------------

inline bool visible(const std::uint8_t* p, std::uint8_t t) {
    // The comparison is strict: with t = 10 the pixel (10, 10, 10) is see-through and (10, 11, 10)
    // is visible. With t = 255 nothing is visible.
    return p[0] > t || p[1] > t || p[2] > t;
}

// Also finishes the last 0 to 3 pixels for the SSE2 form; with none left it returns false, so an
// empty remainder never reports a visible pixel.
bool plain_any_visible(const std::uint8_t* src, int pixels, std::uint8_t t) {
    for (int x = 0; x < pixels; ++x)
        if (visible(src + 4 * x, t)) return true;
    return false;
}

// The keyed form of one pixel against a keyed pixel: true when they differ.
inline bool pixel_differs(const std::uint8_t* s, const std::uint8_t* k, std::uint8_t t) {
    // A see-through pixel keys to four zero bytes, so it equals the stored pixel only if that is
    // all zero. The stored fourth byte is tested too because the SIMD forms compare whole pixels.
    if (!visible(s, t)) return k[0] != 0 || k[1] != 0 || k[2] != 0 || k[3] != 0;
    return s[0] != k[0] || s[1] != k[1] || s[2] != k[2] || k[3] != 0;
}

bool plain_differs(const std::uint8_t* src, const std::uint8_t* keyed, int pixels, std::uint8_t t) {
    for (int x = 0; x < pixels; ++x)
        if (pixel_differs(src + 4 * x, keyed + 4 * x, t)) return true;
    return false;
}

// Keys pixels [from, pixels) one at a time; the tail of the SIMD forms.
std::uint64_t plain_key_from(const std::uint8_t* src, std::uint8_t* out, int from, int pixels,
                             std::uint8_t t) {
    // Bits are numbered from the start of `src`, not from `from`, so a SIMD caller can OR the
    // result straight into its own flags. When `from` equals `pixels` nothing is written and the
    // result is 0.
    std::uint64_t flags = 0;
    for (int x = from; x < pixels; ++x) {
        const std::uint8_t* p = src + 4 * x;
        std::uint8_t* o = out + 4 * x;
        bool v = visible(p, t);
        // The mask replaces a branch per pixel: 0xFF keeps a colour byte and 0 blacks it out.
        std::uint8_t keep = v ? 0xFF : 0;
        o[0] = p[0] & keep;
        o[1] = p[1] & keep;
        o[2] = p[2] & keep;
        o[3] = 0;
        // The widening to 64 bits must come before the shift, as x can reach 63.
        flags |= static_cast<std::uint64_t>(v) << x;
    }
    return flags;
}

std::uint64_t plain_key(const std::uint8_t* src, std::uint8_t* out, int pixels, std::uint8_t t) {
    return plain_key_from(src, out, 0, pixels, t);
}

// ---- SSE2: four pixels a step ------------------------------------------------------------------
//
// A byte is above the threshold exactly when subtracting the threshold with saturation leaves it
// non-zero (for every threshold, 255 included); a pixel is see-through when that holds for none
// of its three colour bytes.

struct Sse2 {
    __m128i t, colour, zero;
    explicit Sse2(std::uint8_t threshold)
        : t(_mm_set1_epi8(static_cast<char>(threshold))),
          colour(_mm_set1_epi32(0x00FFFFFF)),
          zero(_mm_setzero_si128()) {}
    // All ones in the lanes of see-through pixels.
    __m128i hidden(__m128i v) const {
        // The fourth byte is masked off after the subtraction, otherwise an undefined value there
        // could make a black pixel count as visible. The compare then works on whole 32-bit lanes,
        // giving one answer per pixel.
        return _mm_cmpeq_epi32(_mm_and_si128(_mm_subs_epu8(v, t), colour), zero);
    }
    __m128i keyed(__m128i v) const { return _mm_andnot_si128(hidden(v), _mm_and_si128(v, colour)); }
};

inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline bool is_zero(__m128i v) {
    // SSE2 has no single test for an all-zero register, so each byte is compared with zero and the
    // 16 results are gathered; 0xFFFF means all of them matched.
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF;
}

bool sse2_any_visible(const std::uint8_t* src, int pixels, std::uint8_t threshold) {
    Sse2 k(threshold);
    int x = 0;
    // Sixteen pixels are OR-ed together before one test, which saves branches; the exact pixel
    // doesn't matter here. With 23 pixels this loop takes 16, the next one 4, and the plain form
    // the last 3.
    for (; x + 16 <= pixels; x += 16) {
        __m128i acc = _mm_or_si128(_mm_or_si128(_mm_subs_epu8(load(src + 4 * x), k.t),
                                                _mm_subs_epu8(load(src + 4 * x + 16), k.t)),
                                   _mm_or_si128(_mm_subs_epu8(load(src + 4 * x + 32), k.t),
                                                _mm_subs_epu8(load(src + 4 * x + 48), k.t)));
        if (!is_zero(_mm_and_si128(acc, k.colour))) return true;
    }
    for (; x + 4 <= pixels; x += 4)
        if (!is_zero(_mm_and_si128(_mm_subs_epu8(load(src + 4 * x), k.t), k.colour))) return true;
    return plain_any_visible(src + 4 * x, pixels - x, threshold);
}

bool sse2_differs(const std::uint8_t* src, const std::uint8_t* keyed, int pixels,
                  std::uint8_t threshold) {
    Sse2 k(threshold);
    int x = 0;
    for (; x + 16 <= pixels; x += 16) {
        __m128i acc = _mm_setzero_si128();
        // `i` counts bytes while `x` counts pixels: four loads of 16 bytes cover 16 pixels. XOR
        // leaves zero only where the keyed source equals the stored pixel, so any set bit in `acc`
        // is a difference.
        for (int i = 0; i < 64; i += 16)
            acc = _mm_or_si128(
                acc, _mm_xor_si128(k.keyed(load(src + 4 * x + i)), load(keyed + 4 * x + i)));
        if (!is_zero(acc)) return true;
    }
    for (; x + 4 <= pixels; x += 4)
        if (!is_zero(_mm_xor_si128(k.keyed(load(src + 4 * x)), load(keyed + 4 * x)))) return true;
    return plain_differs(src + 4 * x, keyed + 4 * x, pixels - x, threshold);
}

std::uint64_t sse2_key(const std::uint8_t* src, std::uint8_t* out, int pixels,
                       std::uint8_t threshold) {
    Sse2 k(threshold);
    std::uint64_t flags = 0;
    int x = 0;
    for (; x + 4 <= pixels; x += 4) {
        __m128i v = load(src + 4 * x);
        __m128i hidden = k.hidden(v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x),
                         _mm_andnot_si128(hidden, _mm_and_si128(v, k.colour)));
        // The sign bit of each lane is collected, set for see-through pixels, so it is inverted to
        // mean visible. The inversion also sets the bits above the four lanes, which 0xF removes.
        // Lanes visible, hidden, visible, visible give movemask 0b0010 and so 0b1101.
        auto shown = static_cast<unsigned>(~_mm_movemask_ps(_mm_castsi128_ps(hidden)) & 0xF);
        flags |= static_cast<std::uint64_t>(shown) << x;
    }
    // The tail gets the unshifted pointers and starts at x, so its bits are already in place.
    return flags | plain_key_from(src, out, x, pixels, threshold);
}

// ---- AVX2: eight pixels a step -----------------------------------------------------------------

#define TW_AVX2 __attribute__((target("avx2")))

// The target attribute lets these functions use AVX2 while the rest of the file keeps the build's
// own instruction set. The helpers need it as well, and none of them may run before has_avx2() has
// said yes.
TW_AVX2 inline __m256i load8(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

TW_AVX2 inline bool is_zero8(__m256i v) {
    return _mm256_testz_si256(v, v) != 0;
}

TW_AVX2 bool avx2_any_visible(const std::uint8_t* src, int pixels, std::uint8_t threshold) {
    const __m256i t = _mm256_set1_epi8(static_cast<char>(threshold));
    const __m256i colour = _mm256_set1_epi32(0x00FFFFFF);
    int x = 0;
    for (; x + 16 <= pixels; x += 16) {
        __m256i acc = _mm256_or_si256(_mm256_subs_epu8(load8(src + 4 * x), t),
                                      _mm256_subs_epu8(load8(src + 4 * x + 32), t));
        // testz ANDs its two operands itself, so passing `colour` drops the fourth bytes without a
        // separate masking step.
        if (!_mm256_testz_si256(acc, colour)) return true;
    }
    for (; x + 8 <= pixels; x += 8)
        if (!_mm256_testz_si256(_mm256_subs_epu8(load8(src + 4 * x), t), colour)) return true;
    return sse2_any_visible(src + 4 * x, pixels - x, threshold);
}

// Must stay the same rule as Sse2::hidden, since the last pixels of a line go through that one.
TW_AVX2 inline __m256i hidden8(__m256i v, __m256i t, __m256i colour) {
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_subs_epu8(v, t), colour),
                              _mm256_setzero_si256());
}

// The keyed form of eight pixels XOR eight keyed pixels.
TW_AVX2 inline __m256i diff8(const std::uint8_t* src, const std::uint8_t* keyed, __m256i t,
                             __m256i colour) {
    __m256i v = load8(src);
    __m256i k = _mm256_andnot_si256(hidden8(v, t, colour), _mm256_and_si256(v, colour));
    return _mm256_xor_si256(k, load8(keyed));
}

TW_AVX2 bool avx2_differs(const std::uint8_t* src, const std::uint8_t* keyed, int pixels,
                          std::uint8_t threshold) {
    const __m256i t = _mm256_set1_epi8(static_cast<char>(threshold));
    const __m256i colour = _mm256_set1_epi32(0x00FFFFFF);
    int x = 0;
    for (; x + 16 <= pixels; x += 16)
        if (!is_zero8(_mm256_or_si256(diff8(src + 4 * x, keyed + 4 * x, t, colour),
                                      diff8(src + 4 * x + 32, keyed + 4 * x + 32, t, colour))))
            return true;
    for (; x + 8 <= pixels; x += 8)
        if (!is_zero8(diff8(src + 4 * x, keyed + 4 * x, t, colour))) return true;
    return sse2_differs(src + 4 * x, keyed + 4 * x, pixels - x, threshold);
}

TW_AVX2 std::uint64_t avx2_key(const std::uint8_t* src, std::uint8_t* out, int pixels,
                               std::uint8_t threshold) {
    const __m256i t = _mm256_set1_epi8(static_cast<char>(threshold));
    const __m256i colour = _mm256_set1_epi32(0x00FFFFFF);
    std::uint64_t flags = 0;
    int x = 0;
    // The store writes exactly the eight pixels just read, so `out` is never touched beyond
    // `pixels`.
    for (; x + 8 <= pixels; x += 8) {
        __m256i v = load8(src + 4 * x);
        __m256i hidden = hidden8(v, t, colour);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x),
                            _mm256_andnot_si256(hidden, _mm256_and_si256(v, colour)));
        auto shown = static_cast<unsigned>(~_mm256_movemask_ps(_mm256_castsi256_ps(hidden)) & 0xFF);
        flags |= static_cast<std::uint64_t>(shown) << x;
    }
    // Here the tail gets advanced pointers and numbers its bits from 0, so they are moved up by x:
    // with 60 pixels, x is 56 and tail bits 0 to 3 become 56 to 59. The check is needed because a
    // full 64-pixel line ends with x = 64, and shifting a 64-bit value by 64 is undefined.
    if (x < pixels) flags |= sse2_key(src + 4 * x, out + 4 * x, pixels - x, threshold) << x;
    return flags;
}

#undef TW_AVX2

// The entries are positional and must follow the field order of TileKernels.
const TileKernels g_plain{"plain", plain_any_visible, plain_differs, plain_key};
const TileKernels g_sse2{"sse2", sse2_any_visible, sse2_differs, sse2_key};
const TileKernels g_avx2{"avx2", avx2_any_visible, avx2_differs, avx2_key};

bool has_avx2() {
    static const bool yes = [] {
        // The built-in check reads data that this call fills in; calling it explicitly keeps the
        // answer right even if this runs during static initialisation.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

}  // namespace

const TileKernels& tile_kernels() {
    // The plain form is never chosen here. The reference is to a constant that lives as long as
    // the program, so callers may keep it.
    static const TileKernels& best = has_avx2() ? g_avx2 : g_sse2;
    return best;
}

std::vector<const TileKernels*> runnable_tile_kernels() {
    std::vector<const TileKernels*> all{&g_plain, &g_sse2};
    if (has_avx2()) all.push_back(&g_avx2);
    return all;
}

}  // namespace tw
