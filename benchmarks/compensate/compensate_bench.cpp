// Compensate on 1920x1080 8-bit 4:2:0 video, pel 2, 8x8 blocks, forward
// vectors, with and without overlap. The super frames and vectors are made
// once, kept in memory and served again, so the rate is Compensate's own
// plus one copy of each input frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "qn_bench.h"
#include "qn_test.h"

namespace {

using qn::test::Args;
using qn::test::Core;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kStoredFrames = 16;

// Two sine gratings panning by (1.5, 0.5) samples a frame; only the stored
// super frames and vectors are made from it.
void pan(int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
    const int s = plane ? 2 : 1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const double X = x * s + 1.5 * n, Y = y * s + 0.5 * n;
            const double v = 128 + 50 * std::sin(0.13 * X + 0.05 * Y + plane) + 30 * std::sin(0.31 * X - 0.23 * Y);
            p[y * stride + x] = uint8_t(std::lround(v));
        }
}

// args: overlap, threads (0: all).
void compensateAlone1080p(benchmark::State &state) {
    const int overlap = int(state.range(0));
    const int threads = int(state.range(1));
    auto core = qn::bench::coreWithPlugin(state, threads);
    if (!core)
        return;
    VSNodeRef *clip = core->makeClip(pfYUV420P8, kWidth, kHeight, 1 << 20, pan);
    auto super = core->invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
    if (!super.ok()) {
        state.SkipWithError(super.error.c_str());
        return;
    }
    auto vectors = core->invoke("qn", "Analyse",
                                {{"super", super.clip}, {"isb", 0}, {"blksize", 8}, {"overlap", overlap}});
    if (!vectors.ok()) {
        state.SkipWithError(vectors.error.c_str());
        return;
    }
    static qn::bench::StoredClip stored[2];
    if (!qn::bench::storeClip(*core, super.clip, kStoredFrames, stored[0]) ||
        !qn::bench::storeClip(*core, vectors.clip, kStoredFrames, stored[1])) {
        state.SkipWithError("Super or Analyse failed");
        return;
    }
    // Stored frame 0 has no earlier frame, so its vectors are unusable: serve
    // frame 1's in its place after the first run, so every frame is built
    // from blocks.
    const qn::bench::StoredIndex searched = [](int n) { return n % kStoredFrames ? n % kStoredFrames : 1; };
    auto c = core->invoke("qn", "Compensate",
                          {{"clip", clip},
                           {"super", qn::bench::serveClip(*core, &stored[0])},
                           {"vectors", qn::bench::serveClip(*core, &stored[1], {}, searched)},
                           {"time", 100.0}});
    if (!c.ok()) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    const int64_t frames = qn::bench::fetchInBatches(state, core->api(), c.clip, 1, threads == 1 ? 15 : 150);
    if (frames < 0)
        return;
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(compensateAlone1080p)
    ->ArgNames({"overlap", "threads"})
    ->ArgsProduct({{0, 4}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(2.0)
    ->MinTime(4.0);

} // namespace

BENCHMARK_MAIN();
