#pragma once
// The per-line work of the tile encoder on 32-bit BGRX pixels, in a plain form and in SIMD forms
// chosen once at run time (SSE2 is the floor of every x86-64 processor; AVX2 where the processor
// has it). Every form gives the same answers; only the speed differs. The fourth byte of a pixel
// is never looked at: the capture leaves it undefined, and the main PC never shows it.
//
// Keying: a pixel whose blue, green and red are all at or below the threshold becomes black
// (0, 0, 0, 0); any other pixel keeps its colour with a fourth byte of 0.

#include <cstdint>
#include <vector>

namespace tw {

struct TileKernels {
    const char* name;
    // Whether any of the `pixels` pixels at `src` stays visible after keying.
    bool (*any_visible)(const std::uint8_t* src, int pixels, std::uint8_t threshold);
    // Whether keying the `pixels` pixels at `src` gives anything other than the keyed pixels at
    // `keyed` (which have fourth bytes of 0). Stops at the first difference.
    bool (*differs)(const std::uint8_t* src, const std::uint8_t* keyed, int pixels,
                    std::uint8_t threshold);
    // Keys `pixels` pixels (at most 64) from `src` into `out` and returns one bit per pixel,
    // bit x set when pixel x stays visible.
    std::uint64_t (*key)(const std::uint8_t* src, std::uint8_t* out, int pixels,
                         std::uint8_t threshold);
};

// The fastest form this processor runs, chosen on the first call.
const TileKernels& tile_kernels();
// Every form this processor runs, the plain one first: for tests and benchmarks.
std::vector<const TileKernels*> runnable_tile_kernels();

}  // namespace tw
