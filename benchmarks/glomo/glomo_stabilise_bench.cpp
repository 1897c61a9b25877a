// GlomoEstimate then GlomoStabilise (method 0, defaults) on a 1280x720 8-bit
// 4:2:0 shaken clip: a pan of 2 samples a frame with seeded jitter of
// standard deviation 3 in x and y, over the fine texture. The source frames
// are made once and served from memory. Besides the frame rates it prints
// the residual jitter: the RMS over frames 30 to N - 10 of GlomoEstimate's
// dx and dy on the output, less the pan, against the same on the input.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "fine_texture.h"
#include "qn_bench.h"
#include "qn_test.h"

namespace {

using qn::test::Core;

constexpr int kWidth = 1280, kHeight = 720;
constexpr int kFrames = 80;
constexpr double kPan = 2.0;

struct ShakenClip {
    std::vector<uint8_t> planes[kFrames][3];
    int widths[3] = {kWidth, kWidth / 2, kWidth / 2};
    int heights[3] = {kHeight, kHeight / 2, kHeight / 2};

    ShakenClip() {
        std::mt19937 rng(2024);
        std::normal_distribution<double> g(0.0, 3.0);
        std::vector<std::pair<double, double>> offset(kFrames);
        for (auto &o : offset) {
            o.first = g(rng);
            o.second = g(rng);
        }
        Core core(1);
        const VSFormat *f = core.format(pfYUV420P8);
        const qn::test::PlaneFill fill =
            qn::glomotest::textureFill(f, [offset](int n, double x, double y, double &tx, double &ty) {
                tx = x + kPan * n + offset[size_t(n)].first;
                ty = y + offset[size_t(n)].second;
            });
        std::vector<std::thread> workers;
        const int count = int(std::max(1u, std::thread::hardware_concurrency()));
        for (int t = 0; t < count; t++)
            workers.emplace_back([&, t] {
                for (int n = t; n < kFrames; n += count)
                    for (int p = 0; p < 3; p++) {
                        planes[n][p].resize(size_t(widths[p]) * size_t(heights[p]));
                        fill(n, p, planes[n][p].data(), widths[p], widths[p], heights[p]);
                    }
            });
        for (std::thread &w : workers)
            w.join();
    }
};

const ShakenClip &shakenClip() {
    static const ShakenClip s;
    return s;
}

// The stored frames as a clip of `frames` frames (frame n shows n % kFrames).
VSNodeRef *serveShaken(Core &core, int frames) {
    const ShakenClip *s = &shakenClip();
    return core.makeClip(pfYUV420P8, kWidth, kHeight, frames,
                         [s](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
                             const std::vector<uint8_t> &d = s->planes[n % kFrames][plane];
                             for (int y = 0; y < h; y++)
                                 std::memcpy(p + y * stride, d.data() + size_t(y) * size_t(w), size_t(w));
                         });
}

VSNodeRef *stabilised(Core &core, VSNodeRef *clip, std::string &error) {
    qn::test::Result data = core.invoke("qn", "GlomoEstimate", {{"clip", clip}});
    if (!data.ok()) {
        error = data.error;
        return nullptr;
    }
    qn::test::Result out = core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data.clip}, {"method", 0}});
    if (!out.ok()) {
        error = out.error;
        return nullptr;
    }
    return out.clip;
}

// Per-axis RMS of GlomoEstimate's motion less the pan over frames 30 to N - 10.
double residualJitter(Core &core, VSNodeRef *clip) {
    qn::test::Result est = core.invoke("qn", "GlomoEstimate", {{"clip", clip}});
    if (!est.ok())
        return NAN;
    std::vector<int> ns;
    for (int n = 30; n < kFrames - 10; n++)
        ns.push_back(n);
    std::vector<qn::test::Frame> got = core.getFramesAtOnce(est.clip, ns);
    double se = 0;
    for (const qn::test::Frame &f : got) {
        if (!f)
            return NAN;
        const double dx = f.propFloat("Glomo_dx").value_or(NAN) - kPan, dy = f.propFloat("Glomo_dy").value_or(NAN);
        se += dx * dx + dy * dy;
    }
    return std::sqrt(se / (2.0 * double(got.size())));
}

void printJitterOnce() {
    static bool printed = false;
    if (printed)
        return;
    printed = true;
    Core core(0);
    if (!core.loadPlugin(QN_PLUGIN_PATH).empty())
        return;
    VSNodeRef *clip = serveShaken(core, kFrames);
    std::string error;
    VSNodeRef *out = stabilised(core, clip, error);
    if (!out) {
        std::printf("stabilisation failed: %s\n", error.c_str());
        return;
    }
    const double before = residualJitter(core, clip), after = residualJitter(core, out);
    std::printf("residual jitter (RMS per axis, frames 30 to %d): input %.3f, output %.3f (%.1f times lower)\n",
                kFrames - 10, before, after, before / after);
}

// arg: threads (0: all).
void glomoStabilise720p(benchmark::State &state) {
    printJitterOnce();
    const int threads = int(state.range(0));
    std::unique_ptr<Core> core = qn::bench::coreWithPlugin(state, threads);
    if (!core)
        return;
    std::string error;
    VSNodeRef *out = stabilised(*core, serveShaken(*core, 1 << 20), error);
    if (!out) {
        state.SkipWithError(error.c_str());
        return;
    }
    const int64_t frames = qn::bench::fetchInBatches(state, core->api(), out, 0, threads == 1 ? 8 : 120);
    if (frames < 0)
        return;
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(glomoStabilise720p)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(1.0)
    ->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
