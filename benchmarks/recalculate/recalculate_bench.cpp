// Recalculate on 1080p 8-bit video, re-searching 16x16 vectors at 8x8. The
// super frames and the input vectors are made once and then served from
// memory, so the rate measured is Recalculate's own (plus the host's copy of
// each served frame).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qn_test.h"

namespace {

using qn::test::Core;
using qn::test::Frame;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kStored = 6;

// Waves moving by a few samples per frame, with a little noise.
void fillSource(int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
    const double scale = plane ? 2.0 : 1.0;
    uint32_t seed = 99u + uint32_t(n) * 31u + uint32_t(plane);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double X = x * scale + 2.5 * n, Y = y * scale - 1.5 * n;
            double v = 128 + 45 * std::sin(0.13 * X + 0.05 * Y) + 30 * std::sin(0.29 * X - 0.21 * Y + plane);
            seed = seed * 1664525u + 1013904223u;
            v += double(seed >> 29) - 3.5;
            p[y * stride + x] = uint8_t(std::clamp(v, 0.0, 255.0));
        }
}

// Planes and integer or data properties of a few frames, served again as a
// clip of any length (frame n shows stored frame n % kStored).
struct StoredClip {
    int width = 0, height = 0, formatId = 0;
    std::vector<std::vector<uint8_t>> planes[kStored];
    int rowBytes[3] = {};
    std::vector<std::pair<std::string, int64_t>> ints[kStored];
    std::vector<std::pair<std::string, std::string>> data[kStored];
};

bool store(Core &core, VSNodeRef *clip, StoredClip &s, const std::vector<const char *> &intKeys,
           const std::vector<const char *> &dataKeys) {
    for (int n = 0; n < kStored; ++n) {
        Frame f = core.getFrame(clip, n);
        if (!f)
            return false;
        s.width = f.width(0);
        s.height = f.height(0);
        s.formatId = f.format()->id;
        for (int p = 0; p < f.numPlanes(); ++p) {
            const int rowBytes = f.width(p) * f.format()->bytesPerSample;
            s.rowBytes[p] = rowBytes;
            std::vector<uint8_t> plane(size_t(rowBytes) * size_t(f.height(p)));
            for (int y = 0; y < f.height(p); ++y)
                std::memcpy(plane.data() + size_t(y) * rowBytes, f.row(p, y), size_t(rowBytes));
            s.planes[n].push_back(std::move(plane));
        }
        for (const char *k : intKeys)
            if (auto v = f.propInt(k))
                s.ints[n].push_back({k, *v});
        for (const char *k : dataKeys)
            if (auto v = f.propData(k))
                s.data[n].push_back({k, *v});
    }
    return true;
}

VSNodeRef *serve(Core &core, const StoredClip *s) {
    return core.makeClip(
        s->formatId, s->width, s->height, 1 << 20,
        [s](int n, int plane, uint8_t *p, ptrdiff_t stride, int, int h) {
            const auto &data = s->planes[n % kStored][size_t(plane)];
            for (int y = 0; y < h; ++y)
                std::memcpy(p + y * stride, data.data() + size_t(y) * s->rowBytes[plane], size_t(s->rowBytes[plane]));
        },
        [s](int n, VSMap *props, const VSAPI *api) {
            // Frame 0 keeps stored frame 0, whose reference lies outside.
            const int k = n == 0 ? 0 : 1 + (n - 1) % (kStored - 1);
            for (const auto &[key, v] : s->ints[0])
                api->propSetInt(props, key.c_str(), v, paReplace);
            for (const auto &[key, v] : s->data[k])
                api->propSetData(props, key.c_str(), v.data(), int(v.size()), paReplace);
        });
}

struct Pending {
    std::mutex m;
    std::condition_variable cv;
    int left = 0;
    std::string error;
};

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

// args: overlap of the 8x8 blocks, threads (0: all).
void recalculate1080p(benchmark::State &state) {
    const int overlap = int(state.range(0));
    const int threads = int(state.range(1));
    Core core(threads);
    if (!core.loadPlugin(QN_PLUGIN_PATH).empty()) {
        state.SkipWithError("plugin did not load");
        return;
    }
    VSNodeRef *src = core.makeClip(pfYUV420P8, kWidth, kHeight, kStored, fillSource);
    const auto super = core.invoke("qn", "Super", {{"clip", src}, {"pel", 2}});
    const auto analyse =
        super.ok() ? core.invoke("qn", "Analyse", {{"super", super.clip}, {"blksize", 16}, {"overlap", 8}})
                   : super;
    if (!analyse.ok()) {
        state.SkipWithError(analyse.error.c_str());
        return;
    }
    StoredClip storedSuper, storedVectors;
    if (!store(core, super.clip, storedSuper,
               {"Super_height", "Super_hpad", "Super_vpad", "Super_pel", "Super_modeyuv", "Super_levels"}, {}) ||
        !store(core, analyse.clip, storedVectors, {}, {"Quarnel_MVAnalysisData", "Quarnel_vectors"})) {
        state.SkipWithError("could not store the input frames");
        return;
    }
    // The vectors clip's frames need not be super frames: keep them small.
    for (auto &planes : storedVectors.planes)
        planes.clear();
    storedVectors.formatId = pfGray8;
    storedVectors.width = storedVectors.height = 16;
    storedVectors.rowBytes[0] = 16;
    for (auto &planes : storedVectors.planes)
        planes.push_back(std::vector<uint8_t>(16 * 16, 0));

    VSNodeRef *servedSuper = serve(core, &storedSuper);
    VSNodeRef *servedVectors = serve(core, &storedVectors);
    const auto r = core.invoke("qn", "Recalculate",
                               {{"super", servedSuper}, {"vectors", servedVectors}, {"blksize", 8}, {"overlap", overlap}});
    if (!r.ok()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const VSAPI *api = core.api();
    const int batch = threads == 1 ? 8 : 120;
    int next = 1;
    int64_t frames = 0;
    for (auto _ : state) {
        Pending pending;
        pending.left = batch;
        for (int i = 0; i < batch; ++i)
            api->getFrameAsync(next + i, r.clip, frameDone, &pending);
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
}

BENCHMARK(recalculate1080p)
    ->ArgNames({"overlap", "threads"})
    ->ArgsProduct({{0, 4}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
