// Analyse on 1080p 8-bit video through the host. The super frames are made
// once by Super and then served from memory, sharing the stored frames'
// planes, so the rate is Analyse's own.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qn_bench.h"
#include "qn_test.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kStoredFrames = 8;

// A moving texture with fine detail and a little noise, different per plane;
// odd frames are lumaStep code values brighter in luma.
void fillSourceStepped(int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h, int lumaStep) {
    const double scale = plane ? 2.0 : 1.0;
    const double sx = 3.5 * n, sy = -1.25 * n;
    uint32_t seed = 12345u + uint32_t(n) * 977u + uint32_t(plane) * 131u;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double X = x * scale - sx, Y = y * scale - sy;
            double v = 128 + 40 * std::sin(0.11 * X + 0.07 * Y + plane) + 30 * std::sin(0.31 * X - 0.23 * Y) +
                       20 * std::sin(0.053 * X * 0.5 + 0.19 * Y + 2);
            seed = seed * 1664525u + 1013904223u;
            v += double(seed >> 29) - 3.5;
            if (plane == 0 && (n & 1))
                v += lumaStep;
            p[y * stride + x] = uint8_t(std::min(255.0, std::max(0.0, v)));
        }
    }
}


const std::vector<const char *> kSuperProps = {"Super_height", "Super_hpad", "Super_vpad", "Super_pel",
                                               "Super_modeyuv", "Super_levels"};
const std::vector<const char *> kNoKeys;

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Analyse of a stored super clip of the source at the given settings, on
// threads threads (0: all).
void runAnalyse(benchmark::State &state, int threads, int lumaStep, qn::test::Args settings) {
    const auto core = qn::bench::coreWithPlugin(state, threads);
    if (!core)
        return;
    VSNodeRef *src = core->makeClip(pfYUV420P8, kWidth, kHeight, kStoredFrames,
                                    [lumaStep](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
                                        fillSourceStepped(n, plane, p, stride, w, h, lumaStep);
                                    });
    auto super = core->invoke("qn", "Super", {{"clip", src}, {"pel", 2}});
    qn::bench::StoredClip stored;
    if (!super.ok() || !qn::bench::storeClip(*core, super.clip, kStoredFrames, stored, &kSuperProps, &kNoKeys)) {
        state.SkipWithError("Super failed");
        return;
    }
    // Every frame carries frame 0's properties.
    VSNodeRef *served = qn::bench::serveClipShared(*core, &stored, [](int) { return 0; });
    if (!served) {
        state.SkipWithError("serving the super clip failed");
        return;
    }
    settings.insert(settings.begin(), qn::test::Arg{"super", served});
    auto analyse = core->invoke("qn", "Analyse", settings);
    if (!analyse.ok()) {
        state.SkipWithError(analyse.error.c_str());
        return;
    }
    const double cpuStart = processCpuSeconds();
    const int64_t frames = qn::bench::fetchInBatches(state, core->api(), analyse.clip, 1, threads == 1 ? 4 : 60);
    if (frames < 0)
        return;
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    // Frames per second of processor time over all threads: on a busy
    // machine the one-thread figure is steadier than the wall-clock rate.
    const double cpu = processCpuSeconds() - cpuStart;
    if (cpu > 0)
        state.counters["fps_per_cpu"] = double(frames) / cpu;
}

// args: blksize, search, threads (0: all).
void analyse1080p(benchmark::State &state) {
    const int blksize = int(state.range(0));
    runAnalyse(state, int(state.range(2)), 0,
               {{"blksize", blksize}, {"overlap", blksize / 2}, {"search", int(state.range(1))}});
}

// The cost modes side by side at blksize 8, overlap 4, pel 2, search 4.
// args: dct, threads (0: all), lumaStep (odd frames that much brighter).
void analyseDct1080p(benchmark::State &state) {
    runAnalyse(state, int(state.range(1)), int(state.range(2)),
               {{"blksize", 8}, {"overlap", 4}, {"search", 4}, {"dct", int(state.range(0))}});
}

BENCHMARK(analyseDct1080p)
    ->ArgNames({"dct", "threads", "lumaStep"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 0}, {0}})
    ->ArgsProduct({{0, 2, 3, 4, 6, 7, 8, 9, 10}, {1, 0}, {20}}) // every adaptive gate open, the blends at weight 16
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

BENCHMARK(analyse1080p)
    ->ArgNames({"blksize", "search", "threads"})
    ->ArgsProduct({{8, 16}, {4, 5}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

} // namespace

int main(int argc, char **argv) {
    // The test host allocates every frame afresh. Keeping large blocks on the
    // heap lets freed frames be reused as a real host's frame pool would, so
    // the page faults of fresh mappings do not count against Analyse.
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1024 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
