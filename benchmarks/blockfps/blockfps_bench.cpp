// BlockFPS doubling the rate of 8-bit 4:2:0 video through the host: the
// whole 720p chain of the FlowFPS benchmark (Super pel 2, Analyse backward and
// forward on the shared pan, pan_clip.h) with BlockFPS, reporting the PSNR-Y
// of the middle frames beside that of the time blend; and BlockFPS alone at
// 1080p on super frames and vectors kept in memory. Source frames come from
// memory, so the rate is the chain's own. Half the output frames lie on
// source frames and cost a copy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "pan_clip.h"
#include "qn_bench.h"
#include "qn_test.h"

namespace {

using qn::test::Args;
using qn::test::Core;

constexpr int kStoredFrames = 16;

// The pan's texture at 1080p, moving by (2, 1) samples per frame.
qn::test::PlaneFill pannedTexture() {
    return [](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        const int s = plane ? 2 : 1;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                p[y * stride + x] = qn::bench::pan::sampleOf(qn::bench::pan::texture(x * s + 2 * n, y * s + n, plane));
    };
}

// A core, the source, its Super and vectors (blksize, overlap half of it).
struct Chain {
    std::unique_ptr<Core> core;
    VSNodeRef *clip = nullptr, *super = nullptr, *mvbw = nullptr, *mvfw = nullptr;
};

bool makeChain(benchmark::State &state, int threads, int blksize, Chain &c,
               VSNodeRef *(*source)(Core &core)) {
    c.core = qn::bench::coreWithPlugin(state, threads);
    if (!c.core)
        return false;
    c.clip = source(*c.core);
    auto super = c.core->invoke("qn", "Super", {{"clip", c.clip}, {"pel", 2}});
    if (!super.ok()) {
        state.SkipWithError(super.error.c_str());
        return false;
    }
    c.super = super.clip;
    for (int isb : {1, 0}) {
        auto v = c.core->invoke("qn", "Analyse",
                                {{"super", c.super}, {"isb", isb}, {"blksize", blksize}, {"overlap", blksize / 2}});
        if (!v.ok()) {
            state.SkipWithError(v.error.c_str());
            return false;
        }
        (isb ? c.mvbw : c.mvfw) = v.clip;
    }
    return true;
}

// The 1080p source, made once and served from memory.
VSNodeRef *source1080p(Core &core) {
    static qn::bench::StoredClip stored;
    if (stored.frames() == 0) {
        VSNodeRef *made = core.makeClip(pfYUV420P8, 1920, 1080, kStoredFrames, pannedTexture());
        if (!qn::bench::storeClip(core, made, kStoredFrames, stored))
            return nullptr;
    }
    return qn::bench::serveClip(core, &stored);
}

VSNodeRef *blockFps(benchmark::State &state, Chain &c, int mode) {
    auto r = c.core->invoke("qn", "BlockFPS",
                            {{"clip", c.clip}, {"super", c.super}, {"mvbw", c.mvbw}, {"mvfw", c.mvfw}, {"num", 0},
                             {"mode", mode}});
    if (!r.ok()) {
        state.SkipWithError(r.error.c_str());
        return nullptr;
    }
    return r.clip;
}

bool timeFrames(benchmark::State &state, Chain &c, VSNodeRef *out, int threads, int first) {
    const int64_t frames = qn::bench::fetchInBatches(state, c.core->api(), out, first, threads == 1 ? 8 : 120);
    if (frames < 0)
        return false;
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    return true;
}

// args: blksize (overlap half of it), mode, threads (0: all).
void blockFpsChain720p(benchmark::State &state) {
    const int threads = int(state.range(2));
    Chain c;
    if (!makeChain(state, threads, int(state.range(0)), c, qn::bench::pan::sourceClip))
        return;
    VSNodeRef *out = blockFps(state, c, int(state.range(1)));
    if (out && timeFrames(state, c, out, threads, 20))
        qn::bench::pan::reportPsnr(state, *c.core, c.clip, out);
}

// BlockFPS alone: super frames and vectors come from memory.
void blockFpsAlone1080p(benchmark::State &state) {
    const int threads = int(state.range(2));
    Chain c;
    if (!makeChain(state, threads, int(state.range(0)), c, source1080p))
        return;
    static qn::bench::StoredClip stored[2][3];
    qn::bench::StoredClip *kept = stored[state.range(0) == 16 ? 1 : 0];
    VSNodeRef **nodes[3] = {&c.super, &c.mvbw, &c.mvfw};
    for (int i = 0; i < 3; i++) {
        if (kept[i].frames() == 0 && !qn::bench::storeClip(*c.core, *nodes[i], kStoredFrames, kept[i])) {
            state.SkipWithError("storing the inputs failed");
            return;
        }
        *nodes[i] = qn::bench::serveClip(*c.core, &kept[i]);
    }
    if (VSNodeRef *out = blockFps(state, c, int(state.range(1))))
        timeFrames(state, c, out, threads, 2 * kStoredFrames);
}

// Blocks of 16 and 8 with half overlap, modes 3 (occlusion masks) and 0, on
// one thread and on all cores.
void settings(benchmark::internal::Benchmark *b) {
    b->ArgNames({"blksize", "mode", "threads"})
        ->ArgsProduct({{16, 8}, {3, 0}, {1, 0}})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinWarmUpTime(2.0)
        ->MinTime(4.0);
}

BENCHMARK(blockFpsChain720p)->Apply(settings);
BENCHMARK(blockFpsAlone1080p)->Apply(settings);

} // namespace

BENCHMARK_MAIN();
