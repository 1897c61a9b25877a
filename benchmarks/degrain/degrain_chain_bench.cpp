// Super + Analyse (delta 1 and 2, each way) + Degrain2 on 1920x1080 and
// 1280x720 8-bit 4:2:0 video through the host, and Degrain2 alone on stored
// super frames and vectors. The source frames are made once and served from
// memory, so the rate is the chain's own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "qn_bench.h"
#include "qn_test.h"

namespace {

using qn::test::Args;
using qn::test::Core;

constexpr int kStoredFrames = 16;

// A texture panning by a sub-sample step, with seeded noise.
struct StoredSource {
    std::vector<uint8_t> planes[kStoredFrames][3];
    int widths[3] = {};
    int heights[3] = {};

    StoredSource(int width, int height)
        : widths{width, width / 2, width / 2}, heights{height, height / 2, height / 2} {
        for (int n = 0; n < kStoredFrames; n++)
            for (int p = 0; p < 3; p++) {
                const int w = widths[p], h = heights[p], s = p ? 2 : 1;
                std::vector<uint8_t> &d = planes[n][p];
                d.resize(size_t(w) * size_t(h));
                uint32_t seed = 977u * uint32_t(n) + 131u * uint32_t(p) + 1;
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++) {
                        const double X = x * s + 0.5 * n, Y = y * s + 0.25 * n;
                        double v = 128 + 40 * std::sin(0.11 * X + 0.04 * Y + p) + 25 * std::sin(0.29 * X - 0.21 * Y) +
                                   15 * std::sin(0.05 * X + 0.17 * Y + 2);
                        seed = seed * 1664525u + 1013904223u;
                        v += (double(seed >> 24) - 127.5) / 16.0;
                        d[size_t(y) * w + x] = uint8_t(std::min(255.0, std::max(0.0, v)));
                    }
            }
    }
};

const StoredSource &storedSource(int height) {
    if (height == 720) {
        static const StoredSource s(1280, 720);
        return s;
    }
    static const StoredSource s(1920, 1080);
    return s;
}

// The stored source of that height (1080 or 720) as a long clip: frame n is
// stored frame n % kStoredFrames.
VSNodeRef *sourceClip(Core &core, int height) {
    const StoredSource *s = &storedSource(height);
    return core.makeClip(pfYUV420P8, s->widths[0], s->heights[0], 1 << 20,
                         [s](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
                             const std::vector<uint8_t> &d = s->planes[n % kStoredFrames][plane];
                             for (int y = 0; y < h; y++)
                                 std::memcpy(p + y * stride, d.data() + size_t(y) * w, size_t(w));
                         });
}

const char *const kVectorsNames[4] = {"mvbw", "mvfw", "mvbw2", "mvfw2"};

// Analyse of vectors clip i of Degrain2: backward and forward, delta 1 and 2,
// with the default search unless one is given.
Args analyseArgs(VSNodeRef *super, int i, int blksize, int search = -1) {
    Args a = {{"super", super}, {"isb", i % 2 == 0 ? 1 : 0}, {"delta", i / 2 + 1}, {"blksize", blksize},
              {"overlap", blksize / 2}};
    if (search >= 0)
        a.push_back({"search", search});
    return a;
}

// The first kStoredFrames frames of a clip held as frames and handed out
// again by reference: frame n is stored frame n % kStoredFrames. Serving
// costs no copy, so the rate of a filter reading them is its own.
struct HeldFrames {
    VSVideoInfo vi{};
    const VSFrameRef *frames[kStoredFrames] = {};
};

void VS_CC heldInit(VSMap *, VSMap *, void **instanceData, VSNode *node, VSCore *, const VSAPI *vsapi) {
    vsapi->setVideoInfo(&static_cast<HeldFrames *>(*instanceData)->vi, 1, node);
}

const VSFrameRef *VS_CC heldGetFrame(int n, int activationReason, void **instanceData, void **, VSFrameContext *,
                                    VSCore *, const VSAPI *vsapi) {
    if (activationReason != arInitial)
        return nullptr;
    return vsapi->cloneFrameRef(static_cast<HeldFrames *>(*instanceData)->frames[n % kStoredFrames]);
}

void VS_CC heldFree(void *instanceData, VSCore *, const VSAPI *vsapi) {
    auto *h = static_cast<HeldFrames *>(instanceData);
    for (const VSFrameRef *f : h->frames)
        vsapi->freeFrame(f);
    delete h;
}

// Null when a frame of clip fails or the host refuses the filter.
VSNodeRef *heldClip(Core &core, VSNodeRef *clip) {
    const VSAPI *api = core.api();
    auto *h = new HeldFrames;
    h->vi = *api->getVideoInfo(clip);
    h->vi.numFrames = 1 << 20;
    char error[256] = {};
    for (int n = 0; n < kStoredFrames; n++) {
        h->frames[n] = api->getFrame(n, clip, error, sizeof error);
        if (!h->frames[n]) {
            heldFree(h, nullptr, api);
            return nullptr;
        }
    }
    VSMap *in = api->createMap();
    VSMap *out = api->createMap();
    api->createFilter(in, out, "HeldFrames", heldInit, heldGetFrame, heldFree, fmParallel, 0, h, core.core());
    int err = 0;
    VSNodeRef *node = api->getError(out) ? nullptr : api->propGetNode(out, "clip", 0, &err);
    api->freeMap(in);
    api->freeMap(out);
    return node ? core.own(node) : nullptr;
}

// A core with the plugin loaded, the stored source as a clip and its Super
// (pel 2). False, with the benchmark skipped, when one of them fails.
struct ChainStart {
    std::unique_ptr<Core> core;
    VSNodeRef *clip = nullptr;
    VSNodeRef *super = nullptr;
};
bool startChain(benchmark::State &state, int threads, ChainStart &c, int height = 1080) {
    c.core = qn::bench::coreWithPlugin(state, threads);
    if (!c.core)
        return false;
    c.clip = sourceClip(*c.core, height);
    auto super = c.core->invoke("qn", "Super", {{"clip", c.clip}, {"pel", 2}});
    if (!super.ok()) {
        state.SkipWithError(super.error.c_str());
        return false;
    }
    c.super = super.clip;
    return true;
}

// The whole chain at one frame height with one search (-1: the default).
void degrainChain(benchmark::State &state, int height, int search) {
    const int blksize = int(state.range(0));
    const int threads = int(state.range(1));
    ChainStart c;
    if (!startChain(state, threads, c, height))
        return;
    const auto &core = c.core;
    Args degrainArgs = {{"clip", c.clip}, {"super", c.super}, {"thsad", 400}};
    for (int i = 0; i < 4; i++) {
        auto v = core->invoke("qn", "Analyse", analyseArgs(c.super, i, blksize, search));
        if (!v.ok()) {
            state.SkipWithError(v.error.c_str());
            return;
        }
        degrainArgs.push_back({kVectorsNames[i], v.clip});
    }
    auto d = core->invoke("qn", "Degrain2", degrainArgs);
    if (!d.ok()) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    const int64_t frames = qn::bench::fetchInBatches(state, core->api(), d.clip, 2, threads == 1 ? 4 : 60);
    if (frames < 0)
        return;
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// args: blksize (overlap half of it), threads (0: all).
void degrainChain1080p(benchmark::State &state) {
    degrainChain(state, 1080, -1);
}
void degrainChain720p(benchmark::State &state) {
    degrainChain(state, 720, -1);
}
// Analyse with search 5 (UMH) instead of the default.
void degrainChainSearch5_1080p(benchmark::State &state) {
    degrainChain(state, 1080, 5);
}

// Degrain2 alone: the super frames and vectors are held in memory and
// served by reference, so the rate is Degrain2's own.
void degrain2Alone1080p(benchmark::State &state) {
    const int blksize = int(state.range(0));
    const int threads = int(state.range(1));
    ChainStart c;
    if (!startChain(state, threads, c))
        return;
    const auto &core = c.core;
    VSNodeRef *super = heldClip(*core, c.super);
    VSNodeRef *clip = heldClip(*core, c.clip);
    if (!super || !clip) {
        state.SkipWithError("Super failed");
        return;
    }
    Args degrainArgs = {{"clip", clip}, {"super", super}, {"thsad", 400}};
    for (int i = 0; i < 4; i++) {
        auto v = core->invoke("qn", "Analyse", analyseArgs(c.super, i, blksize));
        VSNodeRef *held = v.ok() ? heldClip(*core, v.clip) : nullptr;
        if (!held) {
            state.SkipWithError(v.ok() ? "Analyse failed" : v.error.c_str());
            return;
        }
        degrainArgs.push_back({kVectorsNames[i], held});
    }
    auto d = core->invoke("qn", "Degrain2", degrainArgs);
    if (!d.ok()) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    const int64_t frames =
        qn::bench::fetchInBatches(state, core->api(), d.clip, kStoredFrames, threads == 1 ? 8 : 120);
    if (frames < 0)
        return;
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(degrain2Alone1080p)
    ->ArgNames({"blksize", "threads"})
    ->ArgsProduct({{8, 16}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(3.0)
    ->MinTime(5.0);

BENCHMARK(degrainChain1080p)
    ->ArgNames({"blksize", "threads"})
    ->ArgsProduct({{8, 16}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(3.0)
    ->MinTime(5.0);

BENCHMARK(degrainChain720p)
    ->ArgNames({"blksize", "threads"})
    ->ArgsProduct({{8, 16}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(3.0)
    ->MinTime(5.0);

BENCHMARK(degrainChainSearch5_1080p)
    ->ArgNames({"blksize", "threads"})
    ->ArgsProduct({{8, 16}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(3.0)
    ->MinTime(5.0);

} // namespace

BENCHMARK_MAIN();
