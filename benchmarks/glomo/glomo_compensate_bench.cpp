// GlomoCompensate, offset 1 and bicubic, at 1280x720 8-bit 4:2:0. The source
// frames are made once and served from memory; the data clip carries the
// same motion on every frame, so the rate is the warp's own plus one copy of
// each source frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "qn_bench.h"
#include "qn_test.h"

namespace {

using qn::test::Core;

constexpr int kWidth = 1280, kHeight = 720;
constexpr int kStoredFrames = 8;

// A texture panning by (1.5, -0.5) per frame.
void panningTexture(int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
    const int s = plane ? 2 : 1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const double X = x * s + 1.5 * n, Y = y * s - 0.5 * n;
            const double v = 128 + 50 * std::sin(0.11 * X + 0.04 * Y + plane) + 30 * std::sin(0.29 * X - 0.21 * Y) +
                             15 * std::sin(0.05 * X + 0.17 * Y + 2);
            p[y * stride + x] = uint8_t(std::fmin(255.0, std::fmax(0.0, v)));
        }
}

struct Motion {
    double dx, dy, zoom, rot;
};
const Motion kMotions[] = {{1.5, -0.5, 1.0, 0.0}, {1.5, -0.5, 1.01, 0.0}, {1.5, -0.5, 1.01, 0.5}};

// args: motion (0 pan, 1 zoom, 2 zoom and rotation), threads (0: all).
void glomoCompensate720p(benchmark::State &state) {
    const Motion m = kMotions[state.range(0)];
    const int threads = int(state.range(1));
    std::unique_ptr<Core> core = qn::bench::coreWithPlugin(state, threads);
    if (!core)
        return;
    static qn::bench::StoredClip stored;
    if (stored.frames() == 0 &&
        !qn::bench::storeClip(*core, core->makeClip(pfYUV420P8, kWidth, kHeight, kStoredFrames, panningTexture),
                              kStoredFrames, stored)) {
        state.SkipWithError("source failed");
        return;
    }
    VSNodeRef *clip = qn::bench::serveClip(*core, &stored);
    VSNodeRef *data = core->makeClip(pfGray8, 16, 16, 1 << 20, {}, [m](int, VSMap *props, const VSAPI *api) {
        api->propSetFloat(props, "Glomo_dx", m.dx, paReplace);
        api->propSetFloat(props, "Glomo_dy", m.dy, paReplace);
        api->propSetFloat(props, "Glomo_zoom", m.zoom, paReplace);
        api->propSetFloat(props, "Glomo_rot", m.rot, paReplace);
    });
    auto g = core->invoke("qn", "GlomoCompensate",
                          {{"clip", clip}, {"data", data}, {"offset", 1.0}, {"subpixel", 2}});
    if (!g.ok()) {
        state.SkipWithError(g.error.c_str());
        return;
    }
    const int64_t frames = qn::bench::fetchInBatches(state, core->api(), g.clip, 1, threads == 1 ? 8 : 120);
    if (frames < 0)
        return;
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(glomoCompensate720p)
    ->ArgNames({"motion", "threads"})
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(1.0)
    ->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
