// Super + Analyse (delta 1 and 2, each way) + Degrain2 on 1920x1080 8-bit
// 4:2:0 video through the host, and Degrain2 alone on stored super frames and
// vectors. The source frames are made once and served from memory, so the
// rate is the chain's own.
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

using qn::test::Args;
using qn::test::Core;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kStoredFrames = 16;

// A texture panning by a sub-sample step, with seeded noise.
struct StoredSource {
    std::vector<uint8_t> planes[kStoredFrames][3];
    int widths[3] = {kWidth, kWidth / 2, kWidth / 2};
    int heights[3] = {kHeight, kHeight / 2, kHeight / 2};

    StoredSource() {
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

const StoredSource &storedSource() {
    static const StoredSource s;
    return s;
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

// args: blksize (overlap half of it), threads (0: all).
void degrainChain1080p(benchmark::State &state) {
    const int blksize = int(state.range(0));
    const int threads = int(state.range(1));
    Core core(threads);
    if (!core.loadPlugin(QN_PLUGIN_PATH).empty()) {
        state.SkipWithError("plugin did not load");
        return;
    }
    const StoredSource *s = &storedSource();
    VSNodeRef *clip = core.makeClip(pfYUV420P8, kWidth, kHeight, 1 << 20,
                                    [s](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
                                        const std::vector<uint8_t> &d = s->planes[n % kStoredFrames][plane];
                                        for (int y = 0; y < h; y++)
                                            std::memcpy(p + y * stride, d.data() + size_t(y) * w, size_t(w));
                                    });
    auto super = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
    if (!super.ok()) {
        state.SkipWithError(super.error.c_str());
        return;
    }
    Args degrainArgs = {{"clip", clip}, {"super", super.clip}, {"thsad", 400}};
    const char *names[4] = {"mvbw", "mvfw", "mvbw2", "mvfw2"};
    for (int i = 0; i < 4; i++) {
        auto v = core.invoke("qn", "Analyse",
                             {{"super", super.clip}, {"isb", i % 2 == 0 ? 1 : 0}, {"delta", i / 2 + 1},
                              {"blksize", blksize}, {"overlap", blksize / 2}});
        if (!v.ok()) {
            state.SkipWithError(v.error.c_str());
            return;
        }
        degrainArgs.push_back({names[i], v.clip});
    }
    auto d = core.invoke("qn", "Degrain2", degrainArgs);
    if (!d.ok()) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    const VSAPI *api = core.api();
    const int batch = threads == 1 ? 4 : 60;
    int next = 2;
    int64_t frames = 0;
    for (auto _ : state) {
        Pending pending;
        pending.left = batch;
        for (int i = 0; i < batch; i++)
            api->getFrameAsync(next + i, d.clip, frameDone, &pending);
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

// Frames of a clip kept in memory, with their properties, to be served again.
struct StoredClip {
    const VSFormat *format = nullptr;
    int width = 0, height = 0, frames = 0;
    std::vector<std::vector<uint8_t>> planes[kStoredFrames]; // rows packed
    std::vector<std::pair<std::string, int64_t>> ints[kStoredFrames];
    std::vector<std::pair<std::string, std::string>> data[kStoredFrames];
};

bool storeClip(Core &core, VSNodeRef *clip, StoredClip &s) {
    const VSAPI *api = core.api();
    for (int n = 0; n < kStoredFrames; n++) {
        qn::test::Frame f = core.getFrame(clip, n);
        if (!f)
            return false;
        s.format = f.format();
        s.width = f.width(0);
        s.height = f.height(0);
        for (int p = 0; p < f.numPlanes(); p++) {
            const size_t rowBytes = size_t(f.width(p)) * size_t(s.format->bytesPerSample);
            std::vector<uint8_t> d(rowBytes * size_t(f.height(p)));
            for (int y = 0; y < f.height(p); y++)
                std::memcpy(d.data() + y * rowBytes, f.row(p, y), rowBytes);
            s.planes[n].push_back(std::move(d));
        }
        const VSMap *props = f.props();
        for (int k = 0; k < api->propNumKeys(props); k++) {
            const char *key = api->propGetKey(props, k);
            int err = 0;
            if (api->propGetType(props, key) == ptInt)
                s.ints[n].push_back({key, api->propGetInt(props, key, 0, &err)});
            else if (api->propGetType(props, key) == ptData)
                s.data[n].push_back({key, std::string(api->propGetData(props, key, 0, &err),
                                                      size_t(api->propGetDataSize(props, key, 0, &err)))});
        }
    }
    return true;
}

// The stored frames as a long clip: frame n is stored frame n % kStoredFrames.
VSNodeRef *replay(Core &core, const StoredClip *s) {
    return core.makeClip(
        s->format, s->width, s->height, 1 << 20,
        [s](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
            const std::vector<uint8_t> &d = s->planes[n % kStoredFrames][size_t(plane)];
            const size_t rowBytes = size_t(w) * size_t(s->format->bytesPerSample);
            for (int y = 0; y < h; y++)
                std::memcpy(p + y * stride, d.data() + y * rowBytes, rowBytes);
        },
        [s](int n, VSMap *props, const VSAPI *api) {
            for (const auto &[key, v] : s->ints[n % kStoredFrames])
                api->propSetInt(props, key.c_str(), v, paReplace);
            for (const auto &[key, v] : s->data[n % kStoredFrames])
                api->propSetData(props, key.c_str(), v.data(), int(v.size()), paReplace);
        });
}

// Degrain2 alone: the super frames and vectors come from memory, so the rate
// is Degrain2's own plus one copy of each input frame.
void degrain2Alone1080p(benchmark::State &state) {
    const int blksize = int(state.range(0));
    const int threads = int(state.range(1));
    Core core(threads);
    if (!core.loadPlugin(QN_PLUGIN_PATH).empty()) {
        state.SkipWithError("plugin did not load");
        return;
    }
    const StoredSource *src = &storedSource();
    VSNodeRef *clip = core.makeClip(pfYUV420P8, kWidth, kHeight, 1 << 20,
                                    [src](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
                                        const std::vector<uint8_t> &d = src->planes[n % kStoredFrames][plane];
                                        for (int y = 0; y < h; y++)
                                            std::memcpy(p + y * stride, d.data() + size_t(y) * w, size_t(w));
                                    });
    auto super = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
    if (!super.ok()) {
        state.SkipWithError(super.error.c_str());
        return;
    }
    static StoredClip stored[5];
    if (!storeClip(core, super.clip, stored[0])) {
        state.SkipWithError("Super failed");
        return;
    }
    Args degrainArgs = {{"clip", clip}, {"super", replay(core, &stored[0])}, {"thsad", 400}};
    const char *names[4] = {"mvbw", "mvfw", "mvbw2", "mvfw2"};
    for (int i = 0; i < 4; i++) {
        auto v = core.invoke("qn", "Analyse",
                             {{"super", super.clip}, {"isb", i % 2 == 0 ? 1 : 0}, {"delta", i / 2 + 1},
                              {"blksize", blksize}, {"overlap", blksize / 2}});
        if (!v.ok() || !storeClip(core, v.clip, stored[1 + i])) {
            state.SkipWithError(v.ok() ? "Analyse failed" : v.error.c_str());
            return;
        }
        degrainArgs.push_back({names[i], replay(core, &stored[1 + i])});
    }
    auto d = core.invoke("qn", "Degrain2", degrainArgs);
    if (!d.ok()) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    const VSAPI *api = core.api();
    const int batch = threads == 1 ? 8 : 120;
    int next = kStoredFrames;
    int64_t frames = 0;
    for (auto _ : state) {
        Pending pending;
        pending.left = batch;
        for (int i = 0; i < batch; i++)
            api->getFrameAsync(next + i, d.clip, frameDone, &pending);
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

} // namespace

BENCHMARK_MAIN();
