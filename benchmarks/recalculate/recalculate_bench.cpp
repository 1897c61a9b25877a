// Recalculate on 1080p 8-bit video, re-searching 16x16 vectors at 8x8. The
// super frames and the input vectors are made once and then served from
// memory, so the rate measured is Recalculate's own (plus the host's copy of
// each served frame).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qn_bench.h"
#include "qn_test.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kStored = 6;

// Waves moving by a few samples per frame, with a little noise.
void fillSource(int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
    const double scale = plane ? 2.0 : 1.0;
    uint32_t seed = 99u + uint32_t(n) * 31u + uint32_t(plane);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double X = x * scale + 2.5 * n, Y = y * scale - 1.5 * n;
            double v = 128 + 45 * std::sin(0.13 * X + 0.05 * Y) + 30 * std::sin(0.29 * X - 0.21 * Y + plane);
            seed = seed * 1664525u + 1013904223u;
            v += double(seed >> 29) - 3.5;
            p[y * stride + x] = uint8_t(std::clamp(v, 0.0, 255.0));
        }
}

// args: overlap of the 8x8 blocks, threads (0: all).
void recalculate1080p(benchmark::State &state) {
    const int overlap = int(state.range(0));
    const int threads = int(state.range(1));
    const auto core = qn::bench::coreWithPlugin(state, threads);
    if (!core)
        return;
    VSNodeRef *src = core->makeClip(pfYUV420P8, kWidth, kHeight, kStored, fillSource);
    const auto super = core->invoke("qn", "Super", {{"clip", src}, {"pel", 2}});
    if (!super.ok()) {
        state.SkipWithError(super.error.c_str());
        return;
    }
    const auto analyse = core->invoke("qn", "Analyse", {{"super", super.clip}, {"blksize", 16}, {"overlap", 8}});
    if (!analyse.ok()) {
        state.SkipWithError(analyse.error.c_str());
        return;
    }
    const std::vector<const char *> superKeys = {"Super_height", "Super_hpad",    "Super_vpad",
                                                 "Super_pel",    "Super_modeyuv", "Super_levels"};
    const std::vector<const char *> vectorsKeys = {"Quarnel_MVAnalysisData", "Quarnel_vectors"};
    const std::vector<const char *> noKeys;
    qn::bench::StoredClip storedSuper, storedVectors;
    if (!qn::bench::storeClip(*core, super.clip, kStored, storedSuper, &superKeys, &noKeys) ||
        !qn::bench::storeClip(*core, analyse.clip, kStored, storedVectors, &noKeys, &vectorsKeys)) {
        state.SkipWithError("could not store the input frames");
        return;
    }
    // The vectors clip's frames need not be super frames: keep them small.
    for (auto &planes : storedVectors.planes)
        planes.clear();
    storedVectors.formatId = pfGray8;
    storedVectors.width = storedVectors.height = 16;
    storedVectors.rowBytes[0] = 16;
    for (auto &planes : storedVectors.planes)
        planes.push_back(std::vector<uint8_t>(16 * 16, 0));

    // Integer properties of frame 0; frame 0 keeps stored frame 0's data,
    // whose reference lies outside.
    const qn::bench::StoredIndex frame0 = [](int) { return 0; };
    const qn::bench::StoredIndex dataOf = [](int n) { return n == 0 ? 0 : 1 + (n - 1) % (kStored - 1); };
    VSNodeRef *servedSuper = qn::bench::serveClip(*core, &storedSuper, frame0, dataOf);
    VSNodeRef *servedVectors = qn::bench::serveClip(*core, &storedVectors, frame0, dataOf);
    const auto r = core->invoke(
        "qn", "Recalculate", {{"super", servedSuper}, {"vectors", servedVectors}, {"blksize", 8}, {"overlap", overlap}});
    if (!r.ok()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const int64_t frames = qn::bench::fetchInBatches(state, core->api(), r.clip, 1, threads == 1 ? 8 : 120);
    if (frames < 0)
        return;
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(recalculate1080p)
    ->ArgNames({"overlap", "threads"})
    ->ArgsProduct({{0, 4}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
