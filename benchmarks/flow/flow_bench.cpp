// Flow mode 0 on 1920x1080 8-bit 4:2:0 through the host. The super frames
// (pel 2) and the forward vectors (blksize 8, overlap 4) are made once and
// served from memory, so the rate is Flow's own with the Finest clip it
// invokes (and its cache), plus one copy of each input frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qn_bench.h"
#include "qn_test.h"

namespace {

using qn::test::Core;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kStoredFrames = 8;

// A texture panning by (1.5, 0.5) samples a frame.
void pannedTexture(int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
    const int s = plane ? 2 : 1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const double X = x * s + 1.5 * n, Y = y * s + 0.5 * n;
            const double v = 128 + 40 * std::sin(0.11 * X + 0.04 * Y + plane) + 25 * std::sin(0.29 * X - 0.21 * Y) +
                             15 * std::sin(0.05 * X + 0.17 * Y + 2);
            p[y * stride + x] = uint8_t(std::min(255.0, std::max(0.0, v)));
        }
}

// args: threads (0: all).
void flowAlone1080p(benchmark::State &state) {
    const int threads = int(state.range(0));
    auto core = qn::bench::coreWithPlugin(state, threads);
    if (!core)
        return;
    static qn::bench::StoredClip source, super, vectors;
    static bool stored = false;
    if (!stored) {
        VSNodeRef *clip = core->makeClip(pfYUV420P8, kWidth, kHeight, kStoredFrames, pannedTexture);
        auto s = core->invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
        if (!s.ok()) {
            state.SkipWithError(s.error.c_str());
            return;
        }
        auto v = core->invoke("qn", "Analyse", {{"super", s.clip}, {"isb", 0}, {"blksize", 8}, {"overlap", 4}});
        if (!v.ok()) {
            state.SkipWithError(v.error.c_str());
            return;
        }
        if (!qn::bench::storeClip(*core, clip, kStoredFrames, source) ||
            !qn::bench::storeClip(*core, s.clip, kStoredFrames, super) ||
            !qn::bench::storeClip(*core, v.clip, kStoredFrames, vectors)) {
            state.SkipWithError("storing the inputs failed");
            return;
        }
        stored = true;
    }
    // Stored vectors frame 0 has no reference: serve the others only.
    const qn::bench::StoredIndex searched = [](int n) { return 1 + n % (kStoredFrames - 1); };
    auto flow = core->invoke("qn", "Flow", {{"clip", qn::bench::serveClip(*core, &source)},
                                            {"super", qn::bench::serveClip(*core, &super)},
                                            {"vectors", qn::bench::serveClip(*core, &vectors, searched, searched)}});
    if (!flow.ok()) {
        state.SkipWithError(flow.error.c_str());
        return;
    }
    const int64_t frames =
        qn::bench::fetchInBatches(state, core->api(), flow.clip, kStoredFrames, threads == 1 ? 8 : 120);
    if (frames < 0)
        return;
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(flowAlone1080p)
    ->ArgNames({"threads"})
    ->Args({1})
    ->Args({0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(2.0)
    ->MinTime(5.0);

} // namespace

BENCHMARK_MAIN();
