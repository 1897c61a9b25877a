// BlockFPS doubling the rate of 8-bit 4:2:0 video through the host: the
// whole 720p chain (Super pel 2, Analyse backward and forward, BlockFPS), and
// BlockFPS alone at 1080p on super frames and vectors kept in memory. The
// source frames are made once and served from memory, so the rate is the
// chain's own. Half the output frames lie on source frames and cost a copy.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "qn_bench.h"
#include "qn_test.h"

namespace {

using qn::test::Args;
using qn::test::Core;

constexpr int kStoredFrames = 16;

// A texture panning by a sub-sample step, with a little noise.
qn::test::PlaneFill pannedTexture() {
    return [](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        const int s = plane ? 2 : 1;
        uint32_t seed = 7919u * uint32_t(n) + 104729u * uint32_t(plane) + 3;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const double X = x * s + 1.5 * n, Y = y * s + 0.75 * n;
                double v = 128 + 45 * std::sin(0.13 * X + 0.05 * Y + plane) + 20 * std::sin(0.31 * X - 0.23 * Y) +
                           12 * std::sin(0.04 * X + 0.19 * Y + 1);
                seed = seed * 1664525u + 1013904223u;
                v += (double(seed >> 24) - 127.5) / 32.0;
                p[y * stride + x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    };
}

// The source of the given size served from memory, its Super and vectors.
struct Chain {
    std::unique_ptr<Core> core;
    VSNodeRef *clip = nullptr, *super = nullptr, *mvbw = nullptr, *mvfw = nullptr;
};

bool makeChain(benchmark::State &state, int threads, int width, int height, Chain &c) {
    c.core = qn::bench::coreWithPlugin(state, threads);
    if (!c.core)
        return false;
    static qn::bench::StoredClip source[2];
    qn::bench::StoredClip &stored = source[width > 1280 ? 1 : 0];
    if (stored.frames() == 0) {
        VSNodeRef *made = c.core->makeClip(pfYUV420P8, width, height, kStoredFrames, pannedTexture());
        if (!qn::bench::storeClip(*c.core, made, kStoredFrames, stored)) {
            state.SkipWithError("source failed");
            return false;
        }
    }
    c.clip = qn::bench::serveClip(*c.core, &stored);
    auto super = c.core->invoke("qn", "Super", {{"clip", c.clip}, {"pel", 2}});
    if (!super.ok()) {
        state.SkipWithError(super.error.c_str());
        return false;
    }
    c.super = super.clip;
    for (int isb : {1, 0}) {
        auto v = c.core->invoke("qn", "Analyse", {{"super", c.super}, {"isb", isb}});
        if (!v.ok()) {
            state.SkipWithError(v.error.c_str());
            return false;
        }
        (isb ? c.mvbw : c.mvfw) = v.clip;
    }
    return true;
}

void run(benchmark::State &state, Chain &c, int mode, int threads, int first) {
    auto r = c.core->invoke("qn", "BlockFPS",
                            {{"clip", c.clip}, {"super", c.super}, {"mvbw", c.mvbw}, {"mvfw", c.mvfw}, {"num", 0},
                             {"mode", mode}});
    if (!r.ok()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const int64_t frames = qn::bench::fetchInBatches(state, c.core->api(), r.clip, first, threads == 1 ? 8 : 120);
    if (frames < 0)
        return;
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// args: mode, threads (0: all).
void blockFpsChain720p(benchmark::State &state) {
    const int threads = int(state.range(1));
    Chain c;
    if (makeChain(state, threads, 1280, 720, c))
        run(state, c, int(state.range(0)), threads, 2);
}

// BlockFPS alone: super frames and vectors come from memory.
void blockFpsAlone1080p(benchmark::State &state) {
    const int threads = int(state.range(1));
    Chain c;
    if (!makeChain(state, threads, 1920, 1080, c))
        return;
    static qn::bench::StoredClip stored[3];
    VSNodeRef **nodes[3] = {&c.super, &c.mvbw, &c.mvfw};
    for (int i = 0; i < 3; i++) {
        if (stored[i].frames() == 0 && !qn::bench::storeClip(*c.core, *nodes[i], kStoredFrames, stored[i])) {
            state.SkipWithError("storing the inputs failed");
            return;
        }
        *nodes[i] = qn::bench::serveClip(*c.core, &stored[i]);
    }
    run(state, c, int(state.range(0)), threads, 2 * kStoredFrames);
}

// Modes 3 (occlusion masks) and 0, on one thread and on all cores.
void settings(benchmark::internal::Benchmark *b) {
    b->ArgNames({"mode", "threads"})
        ->ArgsProduct({{3, 0}, {1, 0}})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinWarmUpTime(2.0)
        ->MinTime(4.0);
}

BENCHMARK(blockFpsChain720p)->Apply(settings);
BENCHMARK(blockFpsAlone1080p)->Apply(settings);

} // namespace

BENCHMARK_MAIN();
