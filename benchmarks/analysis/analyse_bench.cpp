// Analyse on 1080p 8-bit video through the host. The super frames are made
// once by Super and then served from memory, so the rate is Analyse's own
// (plus one copy of each super frame into the host's frame).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qn_test.h"

namespace {

using qn::test::Args;
using qn::test::Core;
using qn::test::Frame;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kStoredFrames = 8;

// A moving texture with fine detail and a little noise, different per plane.
void fillSource(int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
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
            p[y * stride + x] = uint8_t(std::min(255.0, std::max(0.0, v)));
        }
    }
}

struct StoredSuper {
    int width = 0, height = 0, formatId = 0;
    int64_t props[6] = {};
    std::vector<std::vector<uint8_t>> planes[kStoredFrames]; // per frame, per plane, rows packed
    int rowBytes[3] = {}, rows[3] = {};
};

const char *const kSuperProps[6] = {"Super_height", "Super_hpad", "Super_vpad", "Super_pel", "Super_modeyuv",
                                    "Super_levels"};

bool makeStoredSuper(Core &core, StoredSuper &s) {
    VSNodeRef *src = core.makeClip(pfYUV420P8, kWidth, kHeight, kStoredFrames, fillSource);
    auto super = core.invoke("qn", "Super", {{"clip", src}, {"pel", 2}});
    if (!super.ok())
        return false;
    for (int n = 0; n < kStoredFrames; ++n) {
        Frame f = core.getFrame(super.clip, n);
        if (!f)
            return false;
        if (n == 0) {
            s.width = f.width(0);
            s.height = f.height(0);
            s.formatId = f.format()->id;
            for (int k = 0; k < 6; ++k)
                s.props[k] = f.propInt(kSuperProps[k]).value_or(0);
        }
        for (int p = 0; p < f.numPlanes(); ++p) {
            const int rowBytes = f.width(p) * f.format()->bytesPerSample;
            s.rowBytes[p] = rowBytes;
            s.rows[p] = f.height(p);
            std::vector<uint8_t> data(size_t(rowBytes) * size_t(f.height(p)));
            for (int y = 0; y < f.height(p); ++y)
                std::memcpy(data.data() + size_t(y) * rowBytes, f.row(p, y), size_t(rowBytes));
            s.planes[n].push_back(std::move(data));
        }
    }
    return true;
}

struct Pending {
    std::mutex m;
    std::condition_variable cv;
    int left = 0;
    std::string error;
};

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void frameDone(void *userData, const VSFrameRef *f, int, VSNodeRef *, const char *errorMsg) {
    auto *pending = static_cast<Pending *>(userData);
    static const VSAPI *api = getVapourSynthAPI(VAPOURSYNTH_API_VERSION);
    if (f)
        api->freeFrame(f);
    std::lock_guard<std::mutex> lock(pending->m);
    if (!f && pending->error.empty())
        pending->error = errorMsg ? errorMsg : "frame failed";
    if (--pending->left == 0)
        pending->cv.notify_all();
}

// args: blksize, search, threads (0: all).
void analyse1080p(benchmark::State &state) {
    const int blksize = int(state.range(0));
    const int search = int(state.range(1));
    const int threads = int(state.range(2));
    Core core(threads);
    if (!core.loadPlugin(QN_PLUGIN_PATH).empty()) {
        state.SkipWithError("plugin did not load");
        return;
    }
    StoredSuper stored;
    if (!makeStoredSuper(core, stored)) {
        state.SkipWithError("Super failed");
        return;
    }
    const StoredSuper *s = &stored;
    VSNodeRef *super = core.makeClip(
        s->formatId, s->width, s->height, 1 << 20,
        [s](int n, int plane, uint8_t *p, ptrdiff_t stride, int, int h) {
            const auto &data = s->planes[n % kStoredFrames][size_t(plane)];
            for (int y = 0; y < h; ++y)
                std::memcpy(p + y * stride, data.data() + size_t(y) * s->rowBytes[plane], size_t(s->rowBytes[plane]));
        },
        [s](int, VSMap *props, const VSAPI *api) {
            for (int k = 0; k < 6; ++k)
                api->propSetInt(props, kSuperProps[k], s->props[k], paReplace);
        });
    auto analyse = core.invoke("qn", "Analyse",
                               {{"super", super}, {"blksize", blksize}, {"overlap", blksize / 2}, {"search", search}});
    if (!analyse.ok()) {
        state.SkipWithError(analyse.error.c_str());
        return;
    }
    const VSAPI *api = core.api();
    const int batch = threads == 1 ? 4 : 60;
    int next = 1;
    int64_t frames = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        Pending pending;
        pending.left = batch;
        for (int i = 0; i < batch; ++i)
            api->getFrameAsync(next + i, analyse.clip, frameDone, &pending);
        std::unique_lock<std::mutex> lock(pending.m);
        pending.cv.wait(lock, [&] { return pending.left == 0; });
        if (!pending.error.empty()) {
            state.SkipWithError(pending.error.c_str());
            return;
        }
        next += batch;
        frames += batch;
    }
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    // Frames per second of processor time over all threads: on a busy
    // machine the one-thread figure is steadier than the wall-clock rate.
    const double cpu = processCpuSeconds() - cpuStart;
    if (cpu > 0)
        state.counters["fps_per_cpu"] = double(frames) / cpu;
}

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
