// The tile encoder and decoder against libjpeg-turbo and zlib doing the same JPEG and mask work,
// timed in the same process and reported as a ratio (ours / baseline).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "receiver/frame_reader.h"
#include "receiver/tile_decoder.h"
#include "sender/stream.h"
#include "sender/tile_encoder.h"
#include "sender/video_format.h"

namespace tw {
namespace {

constexpr int W = 1920, H = 1080, QUALITY = 80, THRESHOLD = 20;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A photo-like tile: smooth colour ramps with some grain.
void paint_tile(std::vector<std::uint8_t>& bgr, int tx, int ty, std::mt19937& rng) {
    std::uniform_int_distribution<int> grain(-12, 12), base(40, 200);
    int b0 = base(rng), g0 = base(rng), r0 = base(rng);
    for (int y = ty * TILE; y < std::min(H, ty * TILE + TILE); ++y)
        for (int x = tx * TILE; x < std::min(W, tx * TILE + TILE); ++x) {
            std::uint8_t* p = &bgr[(static_cast<std::size_t>(y) * W + x) * 3];
            p[0] = static_cast<std::uint8_t>(std::clamp(b0 + (x % 64) + grain(rng), 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(g0 + (y % 64) + grain(rng), 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(r0 + ((x + y) % 50) + grain(rng), 0, 255));
        }
}

struct Frames {
    std::vector<std::uint8_t> a, b;
};

// Two pictures that differ in `share` of their tiles; the rest is black (or, for a full change,
// every tile differs).
Frames make_frames(double share) {
    std::mt19937 rng(7);
    Frames f{std::vector<std::uint8_t>(static_cast<std::size_t>(W) * H * 3, 0), {}};
    f.b = f.a;
    int cols = (W + TILE - 1) / TILE, rows = (H + TILE - 1) / TILE;
    std::uniform_real_distribution<double> pick(0, 1);
    for (int ty = 0; ty < rows; ++ty)
        for (int tx = 0; tx < cols; ++tx)
            if (pick(rng) < share) {
                paint_tile(f.a, tx, ty, rng);
                paint_tile(f.b, tx, ty, rng);
            }
    return f;
}

// The JPEG columns and mask bits the encoder made for one frame's band records, for the baseline.
struct BandWork {
    std::vector<std::vector<std::uint8_t>> stacked;  // keyed BGR columns, 64 px wide
    std::vector<std::vector<std::uint8_t>> masks;    // mask bits
    std::vector<std::vector<std::uint8_t>> jpegs;    // what the encoder produced
    std::vector<std::vector<std::uint8_t>> zmasks;   // compressed masks
    std::vector<std::uint8_t> packet;                // the whole frame packet
};

BandWork band_work(const std::vector<std::uint8_t>& bgr, const std::vector<std::uint8_t>& records,
                   int band_count) {
    BandWork w;
    w.packet.assign(FRAME_HEADER_SIZE, 0);
    write_frame_header(w.packet.data(), {1, W, H, static_cast<std::uint8_t>(band_count), 0});
    w.packet.insert(w.packet.end(), records.begin(), records.end());
    int cols = (W + TILE - 1) / TILE;
    const std::uint8_t* p = records.data();
    for (int b = 0; b < band_count; ++b) {
        BandHeader h = read_band_header(p);
        p += BAND_HEADER_SIZE;
        std::vector<std::uint8_t> stacked(static_cast<std::size_t>(h.image_count) * TILE * TILE * 3,
                                          0);
        std::vector<std::uint8_t> mask(static_cast<std::size_t>(h.image_count) * 512, 0);
        for (int i = 0; i < h.image_count; ++i) {
            int t = get_u16(p + i * 2), tx = t % cols, ty = t / cols;
            for (int y = 0; y < TILE; ++y)
                for (int x = 0; x < TILE; ++x) {
                    int sx = tx * TILE + x, sy = ty * TILE + y;
                    if (sx >= W || sy >= H) continue;
                    const std::uint8_t* s = &bgr[(static_cast<std::size_t>(sy) * W + sx) * 3];
                    if (s[0] <= THRESHOLD && s[1] <= THRESHOLD && s[2] <= THRESHOLD) continue;
                    std::memcpy(&stacked[((static_cast<std::size_t>(i) * TILE + y) * TILE + x) * 3],
                                s, 3);
                    mask[static_cast<std::size_t>(i) * 512 + y * 8 + x / 8] |=
                        static_cast<std::uint8_t>(0x80 >> (x % 8));
                }
        }
        p += 2 * (h.image_count + h.black_count);
        w.jpegs.emplace_back(p, p + h.jpeg_size);
        p += h.jpeg_size;
        w.zmasks.emplace_back(p, p + h.mask_size);
        p += h.mask_size;
        if (h.image_count) {
            w.stacked.push_back(std::move(stacked));
            w.masks.push_back(std::move(mask));
        }
    }
    return w;
}

// libjpeg-turbo and zlib level 1 on exactly what one frame's bands hold.
void baseline_encode(tjhandle tj, const BandWork& w) {
    std::vector<std::uint8_t> z;
    for (std::size_t i = 0; i < w.stacked.size(); ++i) {
        unsigned char* out = nullptr;
        unsigned long size = 0;
        int rows = static_cast<int>(w.stacked[i].size() / (TILE * 3));
        tjCompress2(tj, w.stacked[i].data(), TILE, TILE * 3, rows, TJPF_BGR, &out, &size,
                    TJSAMP_420, QUALITY, TJFLAG_FASTDCT);
        tjFree(out);
        uLongf zsize = compressBound(w.masks[i].size());
        z.resize(zsize);
        compress2(z.data(), &zsize, w.masks[i].data(), w.masks[i].size(), 1);
    }
}

void baseline_decode(tjhandle tj, const BandWork& w, std::vector<std::uint8_t>& column,
                     std::vector<std::uint8_t>& mask) {
    for (std::size_t i = 0; i < w.jpegs.size(); ++i) {
        if (w.jpegs[i].empty()) continue;
        int jw = 0, jh = 0, sub = 0, cs = 0;
        tjDecompressHeader3(tj, w.jpegs[i].data(), w.jpegs[i].size(), &jw, &jh, &sub, &cs);
        column.resize(static_cast<std::size_t>(jw) * jh * 4);
        tjDecompress2(tj, w.jpegs[i].data(), w.jpegs[i].size(), column.data(), jw, jw * 4, jh,
                      TJPF_BGRX, TJFLAG_FASTDCT);
        uLongf out = static_cast<uLongf>(jh / TILE) * 512;
        mask.resize(out);
        uncompress(mask.data(), &out, w.zmasks[i].data(), w.zmasks[i].size());
    }
}

struct Prepared {
    Frames frames;
    BandWork to_b, to_a;
};

Prepared prepare(double share) {
    Prepared p{make_frames(share), {}, {}};
    TileEncoder enc(THRESHOLD, QUALITY, 1);
    std::vector<std::uint8_t> out;
    enc.encode(p.frames.a.data(), W, H, out);
    out.clear();
    EncodedFrame f = enc.encode(p.frames.b.data(), W, H, out);
    p.to_b = band_work(p.frames.b, out, f.band_count);
    out.clear();
    f = enc.encode(p.frames.a.data(), W, H, out);
    p.to_a = band_work(p.frames.a, out, f.band_count);
    return p;
}

// Times `ours` and `baseline` one after the other in every iteration, alternating between the two
// frames (the flag says which), and reports our time with the ratio of the totals.
template <class Ours, class Baseline>
void race(benchmark::State& state, Ours ours, Baseline baseline) {
    double ours_total = 0, base_total = 0;
    bool to_b = true;
    for (auto _ : state) {
        auto t0 = Clock::now();
        ours(to_b);
        double t = seconds_since(t0);
        ours_total += t;
        auto t1 = Clock::now();
        baseline(to_b);
        base_total += seconds_since(t1);
        to_b = !to_b;
        state.SetIterationTime(t);
    }
    state.counters["ratio"] = ours_total / base_total;
    state.counters["baseline_ms"] = base_total * 1000 / static_cast<double>(state.iterations());
}

void encoder_vs_turbo(benchmark::State& state, double share) {
    Prepared p = prepare(share);
    TileEncoder enc(THRESHOLD, QUALITY, 1);
    std::vector<std::uint8_t> out;
    enc.encode(p.frames.a.data(), W, H, out);
    tjhandle tj = tjInitCompress();
    race(
        state,
        [&](bool to_b) {
            out.clear();
            enc.encode((to_b ? p.frames.b : p.frames.a).data(), W, H, out);
        },
        [&](bool to_b) { baseline_encode(tj, to_b ? p.to_b : p.to_a); });
    tjDestroy(tj);
}

void decoder_vs_turbo(benchmark::State& state, double share) {
    Prepared p = prepare(share);
    TileDecoder dec(1);
    FrameReader reader;
    std::vector<Band> bands_b, bands_a;
    FrameHeader header;
    auto parse = [&](const std::vector<std::uint8_t>& packet, std::vector<Band>& bands) {
        std::size_t at = 0;
        reader.read(
            [&](void* buf, std::size_t n) {
                std::memcpy(buf, packet.data() + at, n);
                at += n;
                return true;
            },
            header, bands);
        return static_cast<int>(header.band_count);
    };
    int count_b = parse(p.to_b.packet, bands_b), count_a = parse(p.to_a.packet, bands_a);
    tjhandle tj = tjInitDecompress();
    std::vector<std::uint8_t> column, mask;
    race(
        state,
        [&](bool to_b) { dec.decode(W, H, to_b ? bands_b : bands_a, to_b ? count_b : count_a); },
        [&](bool to_b) { baseline_decode(tj, to_b ? p.to_b : p.to_a, column, mask); });
    tjDestroy(tj);
}

void encoder_all_workers(benchmark::State& state, double share) {
    Frames f = make_frames(share);
    TileEncoder enc(THRESHOLD, QUALITY, workers());
    std::vector<std::uint8_t> out;
    bool to_b = true;
    for (auto _ : state) {
        out.clear();
        enc.encode((to_b ? f.b : f.a).data(), W, H, out);
        to_b = !to_b;
    }
    state.counters["workers"] = workers();
}

BENCHMARK_CAPTURE(encoder_vs_turbo, ten_percent_tiles, 0.10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encoder_vs_turbo, full_screen, 1.0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decoder_vs_turbo, ten_percent_tiles, 0.10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decoder_vs_turbo, full_screen, 1.0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encoder_all_workers, ten_percent_tiles, 0.10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encoder_all_workers, full_screen, 1.0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw

BENCHMARK_MAIN();
