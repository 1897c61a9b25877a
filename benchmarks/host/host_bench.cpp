// The host's own cost per frame request (a chain of filters that do nothing)
// and how a chain of parallel filters scales with the thread count.
#include "one_input_filter.h"
#include "qn_test.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

struct StageData {
    VSNodeRef *node;
    int passes;  // 0: hand the input frame on untouched
};

const VSFrameRef *stageFrame(StageData *d, int, const VSFrameRef *src, VSCore *core, const VSAPI *api) {
    if (!d->passes)
        return src;
    int w = api->getFrameWidth(src, 0), h = api->getFrameHeight(src, 0);
    VSFrameRef *dst = api->newVideoFrame(api->getFrameFormat(src), w, h, src, core);
    const uint8_t *s = api->getReadPtr(src, 0);
    uint8_t *o = api->getWritePtr(dst, 0);
    int ss = api->getStride(src, 0), ds = api->getStride(dst, 0);
    for (int y = 0; y < h; y++) {
        const uint8_t *sr = s + ptrdiff_t(y) * ss;
        uint8_t *dr = o + ptrdiff_t(y) * ds;
        for (int x = 0; x < w; x++) {
            uint32_t v = sr[x];
            for (int p = 0; p < d->passes; p++)
                v = (v * 1103515245u + 12345u) >> 3;
            dr[x] = uint8_t(v);
        }
    }
    api->freeFrame(src);
    return dst;
}

VSNodeRef *addStage(qn::test::Core &core, VSNodeRef *input, int passes) {
    const VSAPI *api = core.api();
    auto d = std::make_unique<StageData>(StageData{api->cloneNodeRef(input), passes});
    VSMap *in = api->createMap();
    VSMap *out = api->createMap();
    qn::host::oneInputCreate(in, out, "Stage", qn::host::oneInputInit<StageData>,
                             qn::host::oneInputGetFrame<StageData, stageFrame>, fmParallel, 0, std::move(d),
                             core.core(), api);
    int err;
    VSNodeRef *node = api->propGetNode(out, "clip", 0, &err);
    api->freeMap(in);
    api->freeMap(out);
    return core.own(node);
}

VSNodeRef *makeChain(qn::test::Core &core, int width, int height, int frames, int length, int passes) {
    auto blank = core.invoke("std", "BlankClip",
                             {{"format", pfGray8}, {"width", width}, {"height", height}, {"length", frames}});
    VSNodeRef *node = blank.clip;
    for (int i = 0; i < length; i++)
        node = addStage(core, node, passes);
    // nothing is cached: every request goes through the whole chain
    core.api()->setMaxCacheSize(1, core.core());
    return node;
}

// Requests frames 0..count-1 with at most `window` in flight.
void pullFrames(qn::test::Core &core, VSNodeRef *node, int count, int window) {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        int inFlight = 0;
        int done = 0;
        const VSAPI *api;
    } st;
    st.api = core.api();
    auto cb = [](void *ud, const VSFrameRef *f, int, VSNodeRef *, const char *) {
        State *s = static_cast<State *>(ud);
        s->api->freeFrame(f);
        std::lock_guard<std::mutex> lock(s->m);
        s->inFlight--;
        s->done++;
        s->cv.notify_all();
    };
    for (int n = 0; n < count; n++) {
        std::unique_lock<std::mutex> lock(st.m);
        st.cv.wait(lock, [&] { return st.inFlight < window; });
        st.inFlight++;
        lock.unlock();
        core.api()->getFrameAsync(n, node, cb, &st);
    }
    std::unique_lock<std::mutex> lock(st.m);
    st.cv.wait(lock, [&] { return st.done == count; });
}

// Cost of one frame request through `length` filters that do no work, on one thread.
void BM_RequestOverhead(benchmark::State &state) {
    qn::test::Core core(1);
    int length = int(state.range(0));
    VSNodeRef *node = makeChain(core, 64, 64, 1000, length, 0);
    int n = 0;
    for (auto _ : state) {
        const VSFrameRef *f = core.api()->getFrame(n, node, nullptr, 0);
        core.api()->freeFrame(f);
        n = (n + 1) % 1000;
    }
    // seconds per filter call
    state.counters["per_filter"] = benchmark::Counter(
        double(length), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RequestOverhead)->Arg(1)->Arg(20)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Pulls all `frames` frames of a chain through as many threads as the
// benchmark's argument, with at most `window` in flight.
void runPipelined(benchmark::State &state, int width, int height, int frames, int length, int passes, int window) {
    qn::test::Core core(int(state.range(0)));
    VSNodeRef *node = makeChain(core, width, height, frames, length, passes);
    for (auto _ : state)
        pullFrames(core, node, frames, window);
    state.SetItemsProcessed(state.iterations() * frames);
}

// Many frames in flight through a 20-filter chain that does no work.
void BM_RequestOverheadPipelined(benchmark::State &state) {
    runPipelined(state, 64, 64, 500, 20, 0, 64);
}
BENCHMARK(BM_RequestOverheadPipelined)->Arg(1)->Arg(4)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// A chain of four parallel filters with real work per frame; compare the
// frames per second of 15 threads with those of 1.
void BM_ParallelChainScaling(benchmark::State &state) {
    runPipelined(state, 640, 360, 240, 4, 8, 60);
}
BENCHMARK(BM_ParallelChainScaling)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
