// Frames per second of Super at 1080p through the host, one thread, for 8
// and 16 bits and pel 1, 2 and 4 (default sharp and rfilter). Frames are not
// cached and a few are made before timing, so that every timed frame reuses
// pooled memory as in a long run: fresh memory costs a page fault per page,
// which would otherwise dominate the first dozens of frames.
#include "qn_test.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

void superFps(benchmark::State &state) {
    const int bits = int(state.range(0));
    const int pel = int(state.range(1));
    const int opt = int(state.range(2));
    qn::test::Core core(1);
    if (!core.loadPlugin(QN_PLUGIN_PATH).empty()) {
        state.SkipWithError("plugin did not load");
        return;
    }
    const int presetId = bits == 8 ? pfYUV420P8 : pfYUV420P16;
    // One noise frame, copied into every source frame, so that the source
    // costs a copy and Super does the work being timed.
    const int bytes = bits == 8 ? 1 : 2;
    static std::vector<uint8_t> noise;
    noise.resize(size_t(1920) * 1080 * 2);
    std::mt19937 rng(5);
    for (size_t i = 0; i + 1 < noise.size(); i += 2) {
        const uint32_t v = rng() & ((1u << bits) - 1);
        if (bytes == 1) {
            noise[i] = uint8_t(v);
            noise[i + 1] = uint8_t(v >> 3);
        } else {
            noise[i] = uint8_t(v);
            noise[i + 1] = uint8_t(v >> 8);
        }
    }
    const int frames = 1 << 20;
    VSNodeRef *src = core.makeClip(presetId, 1920, 1080, frames,
                                   [bytes](int, int, uint8_t *p, ptrdiff_t stride, int w, int h) {
                                       for (int y = 0; y < h; y++)
                                           std::memcpy(p + stride * y, noise.data() + size_t(y) * w * bytes,
                                                       size_t(w) * bytes);
                                   });
    auto r = core.invoke("qn", "Super", {{"clip", src}, {"pel", pel}, {"opt", opt}});
    if (!r.ok()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    core.api()->setMaxCacheSize(1, core.core());
    int n = 0;
    for (; n < 3; n++)
        benchmark::DoNotOptimize(core.getFrame(r.clip, n).get());
    for (auto _ : state) {
        qn::test::Frame f = core.getFrame(r.clip, n++ % frames);
        benchmark::DoNotOptimize(f.get());
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(superFps)
    ->ArgNames({"bits", "pel", "opt"})
    ->ArgsProduct({{8, 16}, {1, 2, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime() // the CPU column: the host's worker, which runs Super
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
