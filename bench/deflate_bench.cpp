// The mask reader and writer against zlib, in the same process on the same data. Every iteration
// times both (alternating which goes first), and each benchmark reports the two mean times and
// "ratio" = ours / zlib, the figure that counts on a shared, noisy machine.
//
// Masks are the band masks of full-screen changes of a mostly black 1920 x 1080 screen with
// panels, discs, text and a photo-like patch (four frames, four bands each). zlib's side is
// uncompress() for reading, and deflate at level 1 on one stream kept across calls with
// deflateReset() for writing, the cheapest way to call it (our writer keeps its tables too).

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../tests/receiver/deflate_samples.h"
#include "receiver/inflater.h"
#include "sender/zlib_compress.h"

namespace {

using tw::test::Bytes;
using Clock = std::chrono::steady_clock;

// The decoder's limit for a mask: its expected size plus 16 MiB.
constexpr std::size_t LIMIT_SLACK = 16u << 20;

void race(benchmark::State& state, const std::function<void()>& ours,
          const std::function<void()>& zlib, std::size_t bytes) {
    double ours_s = 0, zlib_s = 0;
    bool ours_first = true;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (ours_first)
            ours();
        else
            zlib();
        auto t1 = Clock::now();
        if (ours_first)
            zlib();
        else
            ours();
        auto t2 = Clock::now();
        double first = std::chrono::duration<double>(t1 - t0).count();
        double second = std::chrono::duration<double>(t2 - t1).count();
        ours_s += ours_first ? first : second;
        zlib_s += ours_first ? second : first;
        ours_first = !ours_first;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = ours_s / n * 1e6;
    state.counters["zlib_us"] = zlib_s / n * 1e6;
    state.counters["ratio"] = ours_s / zlib_s;
    state.counters["MB/s_ours"] = static_cast<double>(bytes) * n / ours_s / 1e6;
}

std::vector<Bytes> masks() {
    std::vector<Bytes> all;
    for (int frame = 0; frame < 4; ++frame)
        for (Bytes& band : tw::test::scene_masks(frame))
            all.push_back(std::move(band));
    return all;
}

Bytes zlib_level(const Bytes& data, int level) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level) != Z_OK)
        std::abort();
    out.resize(size);
    return out;
}

// Reading: each stream decodes to the matching plain data.
void inflate_race(benchmark::State& state, const std::vector<Bytes>& plain,
                  const std::vector<Bytes>& streams) {
    std::size_t bytes = 0;
    for (const Bytes& p : plain)
        bytes += p.size();
    std::vector<Bytes> ours_out(plain.size()), zlib_out(plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
        zlib_out[i].resize(plain[i].size() + 1);
    auto ours = [&] {
        for (std::size_t i = 0; i < streams.size(); ++i)
            tw::inflate_zlib(streams[i].data(), streams[i].size(), ours_out[i],
                             plain[i].size() + LIMIT_SLACK);
    };
    auto zlib = [&] {
        for (std::size_t i = 0; i < streams.size(); ++i) {
            uLongf size = static_cast<uLongf>(zlib_out[i].size());
            if (uncompress(zlib_out[i].data(), &size, streams[i].data(),
                           static_cast<uLong>(streams[i].size())) != Z_OK)
                std::abort();
        }
    };
    ours();
    for (std::size_t i = 0; i < plain.size(); ++i)
        if (ours_out[i] != plain[i]) state.SkipWithError("the Inflater's output differs");
    race(state, ours, zlib, bytes);
}

void BM_inflate_zlib_compress_masks(benchmark::State& state) {
    static const std::vector<Bytes> plain = masks();
    static const std::vector<Bytes> streams = [] {
        std::vector<Bytes> s;
        for (const Bytes& m : plain) {
            s.emplace_back();
            tw::zlib_compress(m.data(), m.size(), s.back());
        }
        return s;
    }();
    inflate_race(state, plain, streams);
}

void BM_inflate_zlib9_masks(benchmark::State& state) {
    static const std::vector<Bytes> plain = masks();
    static const std::vector<Bytes> streams = [] {
        std::vector<Bytes> s;
        for (const Bytes& m : plain)
            s.push_back(zlib_level(m, 9));
        return s;
    }();
    inflate_race(state, plain, streams);
}

void BM_inflate_mixed_1MiB(benchmark::State& state) {
    static const std::vector<Bytes> plain = {tw::test::mixed_data(1 << 20, 1)};
    const std::vector<Bytes> streams = {zlib_level(plain[0], static_cast<int>(state.range(0)))};
    inflate_race(state, plain, streams);
}

void BM_deflate_masks_vs_zlib1(benchmark::State& state) {
    static const std::vector<Bytes> plain = masks();
    std::size_t bytes = 0;
    for (const Bytes& p : plain)
        bytes += p.size();
    std::vector<Bytes> ours_out(plain.size()), zlib_out(plain.size());
    z_stream z{};
    if (deflateInit(&z, 1) != Z_OK) std::abort();
    for (std::size_t i = 0; i < plain.size(); ++i)
        zlib_out[i].resize(deflateBound(&z, static_cast<uLong>(plain[i].size())));
    auto ours = [&] {
        for (std::size_t i = 0; i < plain.size(); ++i)
            tw::zlib_compress(plain[i].data(), plain[i].size(), ours_out[i]);
    };
    std::size_t zlib_bytes = 0;
    auto zlib = [&] {
        zlib_bytes = 0;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            deflateReset(&z);
            z.next_in = const_cast<Bytef*>(plain[i].data());
            z.avail_in = static_cast<uInt>(plain[i].size());
            z.next_out = zlib_out[i].data();
            z.avail_out = static_cast<uInt>(zlib_out[i].size());
            if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
            zlib_bytes += z.total_out;
        }
    };
    race(state, ours, zlib, bytes);
    std::size_t ours_bytes = 0;
    for (const Bytes& o : ours_out)
        ours_bytes += o.size();
    // Compressed size relative to zlib level 1, for the record.
    state.counters["size_ratio"] =
        static_cast<double>(ours_bytes) / static_cast<double>(zlib_bytes);
    deflateEnd(&z);
}

BENCHMARK(BM_inflate_zlib_compress_masks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_inflate_zlib9_masks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_inflate_mixed_1MiB)->Arg(6)->Arg(9)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_deflate_masks_vs_zlib1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
