// The tile encoder and decoder against libjpeg-turbo and zlib doing the same work, timed in the
// same process and reported as a ratio (ours / baseline).
//
// The encoder's baseline gets the whole frame as a capture hands it over (BGRA), as ours does: it
// compares it with the previous frame tile by tile, keys the changed tiles into a JPEG column and
// a mask, and compresses both (libjpeg-turbo with the same settings, zlib level 1 on a stream
// kept across calls). The decoder's baseline decodes our encoder's JPEG columns and inflates its
// masks. A third race sets our encoder's per-line work in its plain form against the SIMD form
// this processor runs.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "common/jpeg.h"
#include "receiver/frame_reader.h"
#include "receiver/tile_decoder.h"
#include "sender/stream.h"
#include "sender/tile_encoder.h"
#include "sender/video_format.h"

namespace tw {
namespace {

constexpr int W = 1920, H = 1080, QUALITY = 80, THRESHOLD = 20;
constexpr std::size_t PITCH = static_cast<std::size_t>(W) * 4;
using Clock = std::chrono::steady_clock;

// A photo-like tile: smooth colour ramps with some grain.
void paint_tile(std::vector<std::uint8_t>& bgra, int tx, int ty, std::mt19937& rng) {
    std::uniform_int_distribution<int> grain(-12, 12), base(40, 200);
    int b0 = base(rng), g0 = base(rng), r0 = base(rng);
    for (int y = ty * TILE; y < std::min(H, ty * TILE + TILE); ++y)
        for (int x = tx * TILE; x < std::min(W, tx * TILE + TILE); ++x) {
            std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * W + x) * 4];
            p[0] = static_cast<std::uint8_t>(std::clamp(b0 + (x % 64) + grain(rng), 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(g0 + (y % 64) + grain(rng), 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(r0 + ((x + y) % 50) + grain(rng), 0, 255));
            p[3] = 255;
        }
}

struct Frames {
    std::vector<std::uint8_t> a, b;
};

// Two pictures that differ in `share` of their tiles; the rest is black (or, for a full change,
// every tile differs).
Frames make_frames(double share) {
    std::mt19937 rng(7);
    Frames f{std::vector<std::uint8_t>(PITCH * H, 0), {}};
    for (std::size_t i = 3; i < f.a.size(); i += 4)
        f.a[i] = 255;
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

// What one frame's band records hold, for the decoder's baseline.
struct BandWork {
    std::vector<std::vector<std::uint8_t>> jpegs;   // what the encoder produced
    std::vector<std::vector<std::uint8_t>> zmasks;  // compressed masks
    std::vector<int> image_counts;
    std::vector<std::uint8_t> packet;  // the whole frame packet
};

BandWork band_work(const std::vector<std::uint8_t>& records, int band_count) {
    BandWork w;
    w.packet.assign(FRAME_HEADER_SIZE, 0);
    write_frame_header(w.packet.data(), {1, W, H, static_cast<std::uint8_t>(band_count), 0});
    w.packet.insert(w.packet.end(), records.begin(), records.end());
    const std::uint8_t* p = records.data();
    for (int b = 0; b < band_count; ++b) {
        BandHeader h = read_band_header(p);
        p += BAND_HEADER_SIZE + 2 * (h.image_count + h.black_count);
        w.jpegs.emplace_back(p, p + h.jpeg_size);
        p += h.jpeg_size;
        w.zmasks.emplace_back(p, p + h.mask_size);
        p += h.mask_size;
        w.image_counts.push_back(h.image_count);
    }
    return w;
}

// A failing library call ends the benchmark program: a baseline that skipped its work would
// make every figure after it meaningless.
void check(bool ok, const char* call, const char* detail = "") {
    if (ok) return;
    std::fprintf(stderr, "tiles_bench: %s failed %s\n", call, detail);
    std::abort();
}

// The tile encoder's job done the plain way with libjpeg-turbo and zlib: compare the whole BGRA
// frame with the previous one tile by tile, key the changed tiles into one BGRX JPEG column and a
// mask, and compress both. One band, as our encoder makes with one worker.
class BaselineEncoder {
  public:
    BaselineEncoder() : previous_(PITCH * H, 0) {
        check(tj_ != nullptr, "tjInitCompress");
        check(deflateInit(&z_, 1) == Z_OK, "deflateInit");
    }
    ~BaselineEncoder() {
        deflateEnd(&z_);
        tjDestroy(tj_);
    }
    BaselineEncoder(const BaselineEncoder&) = delete;
    BaselineEncoder& operator=(const BaselineEncoder&) = delete;

    // Returns the changed tiles (image plus black).
    int encode(const std::vector<std::uint8_t>& frame) {
        const int cols = (W + TILE - 1) / TILE, rows = (H + TILE - 1) / TILE;
        int images = 0, blacks = 0;
        for (int ty = 0; ty < rows; ++ty)
            for (int tx = 0; tx < cols; ++tx) {
                int pixels = std::min(TILE, W - tx * TILE), lines = std::min(TILE, H - ty * TILE);
                std::size_t bytes = static_cast<std::size_t>(pixels) * 4;
                auto at = [&](int j) {
                    return (static_cast<std::size_t>(ty * TILE + j) * W + tx * TILE) * 4;
                };
                bool changed = false;
                for (int j = 0; j < lines && !changed; ++j)
                    changed = std::memcmp(&frame[at(j)], &previous_[at(j)], bytes) != 0;
                if (!changed) continue;
                std::size_t need = static_cast<std::size_t>(images + 1);
                if (stacked_.size() < need * TILE * TILE * 4) {
                    stacked_.resize(need * TILE * TILE * 4);
                    mask_.resize(need * 512);
                }
                std::uint8_t* tile = &stacked_[static_cast<std::size_t>(images) * TILE * TILE * 4];
                std::uint8_t* bits = &mask_[static_cast<std::size_t>(images) * 512];
                std::memset(tile, 0, TILE * TILE * 4);
                std::memset(bits, 0, 512);
                bool content = false;
                for (int j = 0; j < lines; ++j) {
                    const std::uint8_t* s = &frame[at(j)];
                    std::memcpy(&previous_[at(j)], s, bytes);
                    for (int x = 0; x < pixels; ++x, s += 4) {
                        if (s[0] <= THRESHOLD && s[1] <= THRESHOLD && s[2] <= THRESHOLD) continue;
                        std::memcpy(tile + (j * TILE + x) * 4, s, 4);
                        bits[j * 8 + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
                        content = true;
                    }
                }
                if (content)
                    ++images;
                else
                    ++blacks;
            }
        if (images > 0) {
            unsigned long size = tjBufSize(TILE, images * TILE, TJSAMP_420);
            jpeg_.resize(size);
            unsigned char* out = jpeg_.data();
            check(tjCompress2(tj_, stacked_.data(), TILE, TILE * 4, images * TILE, TJPF_BGRX, &out,
                              &size, TJSAMP_420, QUALITY, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) == 0,
                  "tjCompress2", tjGetErrorStr2(tj_));
            auto mask_bytes = static_cast<uLong>(images) * 512;
            zmask_.resize(deflateBound(&z_, mask_bytes));
            check(deflateReset(&z_) == Z_OK, "deflateReset");
            z_.next_in = mask_.data();
            z_.avail_in = static_cast<uInt>(mask_bytes);
            z_.next_out = zmask_.data();
            z_.avail_out = static_cast<uInt>(zmask_.size());
            check(deflate(&z_, Z_FINISH) == Z_STREAM_END, "deflate");
        }
        return images + blacks;
    }

  private:
    tjhandle tj_ = tjInitCompress();
    z_stream z_{};
    std::vector<std::uint8_t> previous_, stacked_, mask_, jpeg_, zmask_;
};

void baseline_decode(tjhandle tj, const BandWork& w, std::vector<std::uint8_t>& column,
                     std::vector<std::uint8_t>& mask) {
    for (std::size_t i = 0; i < w.jpegs.size(); ++i) {
        if (w.image_counts[i] == 0) continue;
        int jw = 0, jh = 0, sub = 0, cs = 0;
        check(
            tjDecompressHeader3(tj, w.jpegs[i].data(), w.jpegs[i].size(), &jw, &jh, &sub, &cs) == 0,
            "tjDecompressHeader3", tjGetErrorStr2(tj));
        // Placed as our decoder's rows are, which was quicker here for this baseline too; left
        // to the allocator, where the buffer landed would decide it, run by run.
        std::uint8_t* rows = rows_in_cache(column, static_cast<std::size_t>(jw) * jh * 4);
        check(tjDecompress2(tj, w.jpegs[i].data(), w.jpegs[i].size(), rows, jw, jw * 4, jh,
                            TJPF_BGRX, TJFLAG_FASTDCT) == 0,
              "tjDecompress2", tjGetErrorStr2(tj));
        uLongf out = static_cast<uLongf>(w.image_counts[i]) * 512;
        mask.resize(out);
        check(uncompress(mask.data(), &out, w.zmasks[i].data(), w.zmasks[i].size()) == Z_OK &&
                  out == mask.size(),
              "uncompress");
    }
}

struct Prepared {
    Frames frames;
    BandWork to_b, to_a;
    int tiles_to_b = 0, tiles_to_a = 0;  // changed tiles our encoder found
};

// Our encoder's packets for a -> b and b -> a, after a first frame a.
Prepared prepare(double share) {
    Prepared p{make_frames(share), {}, {}};
    TileEncoder enc(THRESHOLD, QUALITY, 1);
    std::vector<std::uint8_t> out;
    enc.encode(p.frames.a.data(), PITCH, W, H, out);
    out.clear();
    EncodedFrame f = enc.encode(p.frames.b.data(), PITCH, W, H, out);
    p.to_b = band_work(out, f.band_count);
    p.tiles_to_b = f.tiles;
    out.clear();
    f = enc.encode(p.frames.a.data(), PITCH, W, H, out);
    p.to_a = band_work(out, f.band_count);
    p.tiles_to_a = f.tiles;
    return p;
}

// Processor time of the whole process: while one side runs the other side's threads sleep, so
// the difference over one side's run is that side's work, however busy the machine is.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Every iteration times `ours` and `baseline` once each on the same frame, alternating which
// runs first and which of the two frames comes next (the flag). Reports the mean times and
// "ratio" = ours / baseline in elapsed time, and "cpu_ratio" in processor time, which a shared
// machine disturbs less; the benchmark's own time is ours.
template <class Ours, class Baseline>
void race(benchmark::State& state, Ours ours, Baseline baseline) {
    double ours_total = 0, base_total = 0, ours_cpu = 0, base_cpu = 0;
    bool to_b = true, ours_first = true;
    for (auto _ : state) {
        double c0 = process_cpu_seconds();
        auto t0 = Clock::now();
        if (ours_first)
            ours(to_b);
        else
            baseline(to_b);
        auto t1 = Clock::now();
        double c1 = process_cpu_seconds();
        if (ours_first)
            baseline(to_b);
        else
            ours(to_b);
        auto t2 = Clock::now();
        double c2 = process_cpu_seconds();
        double first = std::chrono::duration<double>(t1 - t0).count();
        double second = std::chrono::duration<double>(t2 - t1).count();
        double t = ours_first ? first : second;
        ours_total += t;
        base_total += ours_first ? second : first;
        ours_cpu += ours_first ? c1 - c0 : c2 - c1;
        base_cpu += ours_first ? c2 - c1 : c1 - c0;
        state.SetIterationTime(t);
        to_b = !to_b;
        // Two frames per order, so each side meets both frames in both positions.
        if (to_b) ours_first = !ours_first;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours_total * 1000 / n;
    state.counters["baseline_ms"] = base_total * 1000 / n;
    state.counters["ratio"] = ours_total / base_total;
    state.counters["ours_cpu_ms"] = ours_cpu * 1000 / n;
    state.counters["baseline_cpu_ms"] = base_cpu * 1000 / n;
    state.counters["cpu_ratio"] = ours_cpu / base_cpu;
}

void encoder_vs_turbo(benchmark::State& state, double share) {
    Prepared p = prepare(share);
    TileEncoder enc(THRESHOLD, QUALITY, 1);
    BaselineEncoder base;
    std::vector<std::uint8_t> out;
    enc.encode(p.frames.a.data(), PITCH, W, H, out);
    base.encode(p.frames.a);
    // Both sides find the same changed tiles, or the race compares different work.
    for (bool to_b : {true, false}) {
        int theirs = base.encode(to_b ? p.frames.b : p.frames.a);
        if (theirs != (to_b ? p.tiles_to_b : p.tiles_to_a)) {
            state.SkipWithError("the baseline found other changed tiles than the encoder");
            return;
        }
    }
    race(
        state,
        [&](bool to_b) {
            out.clear();
            enc.encode((to_b ? p.frames.b : p.frames.a).data(), PITCH, W, H, out);
        },
        [&](bool to_b) { base.encode(to_b ? p.frames.b : p.frames.a); });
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
    check(tj != nullptr, "tjInitDecompress");
    std::vector<std::uint8_t> column, mask;
    race(
        state,
        [&](bool to_b) { dec.decode(W, H, to_b ? bands_b : bands_a, to_b ? count_b : count_a); },
        [&](bool to_b) { baseline_decode(tj, to_b ? p.to_b : p.to_a, column, mask); });
    tjDestroy(tj);
}

// The same encoder twice, its per-line work plain in one and in the SIMD form this processor runs
// in the other ("ratio" = SIMD / plain).
void change_finder_simd_vs_plain(benchmark::State& state, double share) {
    Frames f = make_frames(share);
    const std::vector<const TileKernels*> forms = runnable_tile_kernels();
    TileEncoder simd(THRESHOLD, QUALITY, 1, &tile_kernels()),
        plain(THRESHOLD, QUALITY, 1, forms[0]);
    std::vector<std::uint8_t> out;
    for (TileEncoder* e : {&simd, &plain})
        e->encode(f.a.data(), PITCH, W, H, out);
    auto run = [&](TileEncoder& e, bool to_b) {
        out.clear();
        e.encode((to_b ? f.b : f.a).data(), PITCH, W, H, out);
    };
    race(
        state, [&](bool to_b) { run(simd, to_b); }, [&](bool to_b) { run(plain, to_b); });
    state.SetLabel(tile_kernels().name);
}

void encoder_all_workers(benchmark::State& state, double share) {
    Frames f = make_frames(share);
    TileEncoder enc(THRESHOLD, QUALITY, workers());
    std::vector<std::uint8_t> out;
    bool to_b = true;
    for (auto _ : state) {
        out.clear();
        enc.encode((to_b ? f.b : f.a).data(), PITCH, W, H, out);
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
BENCHMARK_CAPTURE(change_finder_simd_vs_plain, ten_percent_tiles, 0.10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encoder_all_workers, ten_percent_tiles, 0.10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encoder_all_workers, full_screen, 1.0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw

BENCHMARK_MAIN();
