// What the filter benchmarks share: a core with the plugin loaded, frames of
// a clip kept in memory and served again as a long clip, and frames fetched
// in batches of asynchronous requests while the benchmark runs.
#pragma once

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qn_test.h"

namespace qn::bench {

// A core with the given number of threads (0: all) and the plugin loaded;
// null, with the benchmark skipped, when the plugin does not load.
inline std::unique_ptr<qn::test::Core> coreWithPlugin(benchmark::State &state, int threads) {
    auto core = std::make_unique<qn::test::Core>(threads);
    if (!core->loadPlugin(QN_PLUGIN_PATH).empty()) {
        state.SkipWithError("plugin did not load");
        return nullptr;
    }
    return core;
}

// Planes and properties of the first frames of a clip.
struct StoredClip {
    int formatId = 0, width = 0, height = 0;
    std::vector<std::vector<std::vector<uint8_t>>> planes; // per frame, per plane, rows packed
    int rowBytes[3] = {};
    std::vector<std::vector<std::pair<std::string, int64_t>>> ints;
    std::vector<std::vector<std::pair<std::string, std::string>>> data;
    std::vector<qn::test::Frame> held; // the frames themselves, for serveClipShared
    int frames() const { return int(planes.size()); }
};

// Keeps frames 0 .. frames - 1 of clip. Null key lists keep every integer or
// data property; otherwise only the keys named (where present).
inline bool storeClip(qn::test::Core &core, VSNodeRef *clip, int frames, StoredClip &s,
                      const std::vector<const char *> *intKeys = nullptr,
                      const std::vector<const char *> *dataKeys = nullptr) {
    const VSAPI *api = core.api();
    s.planes.assign(size_t(frames), {});
    s.ints.assign(size_t(frames), {});
    s.data.assign(size_t(frames), {});
    s.held.clear();
    for (int n = 0; n < frames; ++n) {
        qn::test::Frame f = core.getFrame(clip, n);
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
        const VSMap *props = f.props();
        if (intKeys) {
            for (const char *k : *intKeys)
                if (auto v = f.propInt(k))
                    s.ints[n].push_back({k, *v});
        }
        if (dataKeys) {
            for (const char *k : *dataKeys)
                if (auto v = f.propData(k))
                    s.data[n].push_back({k, *v});
        }
        if (!intKeys || !dataKeys) {
            for (int k = 0; k < api->propNumKeys(props); ++k) {
                const char *key = api->propGetKey(props, k);
                int err = 0;
                if (!intKeys && api->propGetType(props, key) == ptInt)
                    s.ints[n].push_back({key, api->propGetInt(props, key, 0, &err)});
                else if (!dataKeys && api->propGetType(props, key) == ptData)
                    s.data[n].push_back({key, std::string(api->propGetData(props, key, 0, &err),
                                                          size_t(api->propGetDataSize(props, key, 0, &err)))});
            }
        }
        s.held.push_back(std::move(f));
    }
    return true;
}

// Which stored frame's properties output frame n carries.
using StoredIndex = std::function<int(int n)>;

// The stored frames as a long clip: frame n shows stored frame n % frames,
// with the integer properties of stored frame intsOf(n) and the data
// properties of dataOf(n) (by default also n % frames).
inline VSNodeRef *serveClip(qn::test::Core &core, const StoredClip *s, StoredIndex intsOf = {},
                            StoredIndex dataOf = {}) {
    const int frames = s->frames();
    if (!intsOf)
        intsOf = [frames](int n) { return n % frames; };
    if (!dataOf)
        dataOf = [frames](int n) { return n % frames; };
    return core.makeClip(
        s->formatId, s->width, s->height, 1 << 20,
        [s, frames](int n, int plane, uint8_t *p, ptrdiff_t stride, int, int h) {
            const auto &data = s->planes[size_t(n % frames)][size_t(plane)];
            for (int y = 0; y < h; ++y)
                std::memcpy(p + y * stride, data.data() + size_t(y) * s->rowBytes[plane], size_t(s->rowBytes[plane]));
        },
        [s, intsOf, dataOf](int n, VSMap *props, const VSAPI *api) {
            for (const auto &[key, v] : s->ints[size_t(intsOf(n))])
                api->propSetInt(props, key.c_str(), v, paReplace);
            for (const auto &[key, v] : s->data[size_t(dataOf(n))])
                api->propSetData(props, key.c_str(), v.data(), int(v.size()), paReplace);
        });
}

namespace detail {

struct SharedServe {
    VSVideoInfo vi{};
    const StoredClip *s = nullptr;
    StoredIndex intsOf, dataOf;
};

inline void VS_CC sharedServeInit(VSMap *, VSMap *, void **instanceData, VSNode *node, VSCore *,
                                  const VSAPI *api) {
    api->setVideoInfo(&static_cast<SharedServe *>(*instanceData)->vi, 1, node);
}

inline const VSFrameRef *VS_CC sharedServeGetFrame(int n, int reason, void **instanceData, void **,
                                                   VSFrameContext *ctx, VSCore *core, const VSAPI *api) {
    if (reason != arInitial)
        return nullptr;
    const SharedServe *d = static_cast<const SharedServe *>(*instanceData);
    if (n < 0 || n >= d->vi.numFrames) {
        api->setFilterError("served clip: frame outside the clip", ctx);
        return nullptr;
    }
    const VSFrameRef *stored = d->s->held[size_t(n % d->s->frames())].get();
    const VSFrameRef *planeSrc[3] = {stored, stored, stored};
    const int planes[3] = {0, 1, 2};
    VSFrameRef *f = api->newVideoFrame2(d->vi.format, d->vi.width, d->vi.height, planeSrc, planes, nullptr, core);
    VSMap *props = api->getFramePropsRW(f);
    // What serveClip's frames carry: the memory clip's duration, then the stored properties.
    api->propSetInt(props, "_DurationNum", 1, paReplace);
    api->propSetInt(props, "_DurationDen", 25, paReplace);
    for (const auto &[key, v] : d->s->ints[size_t(d->intsOf(n))])
        api->propSetInt(props, key.c_str(), v, paReplace);
    for (const auto &[key, v] : d->s->data[size_t(d->dataOf(n))])
        api->propSetData(props, key.c_str(), v.data(), int(v.size()), paReplace);
    return f;
}

inline void VS_CC sharedServeFree(void *instanceData, VSCore *, const VSAPI *) {
    delete static_cast<SharedServe *>(instanceData);
}

} // namespace detail

// serveClip's clip without the copy: frame n shares the planes of stored
// frame n % frames (planes are copy-on-write), so a benchmark of a filter
// that only reads its input times the filter alone, not a copy of each input
// frame. Null when the host refuses the filter.
inline VSNodeRef *serveClipShared(qn::test::Core &core, const StoredClip *s, StoredIndex intsOf = {},
                                  StoredIndex dataOf = {}) {
    const int frames = s->frames();
    if (frames == 0 || int(s->held.size()) != frames)
        return nullptr;
    const VSAPI *api = core.api();
    auto *d = new detail::SharedServe{};
    d->vi.format = s->held[0].format();
    d->vi.width = s->width;
    d->vi.height = s->height;
    d->vi.numFrames = 1 << 20;
    d->vi.fpsNum = 25;
    d->vi.fpsDen = 1;
    d->s = s;
    d->intsOf = intsOf ? std::move(intsOf) : [frames](int n) { return n % frames; };
    d->dataOf = dataOf ? std::move(dataOf) : [frames](int n) { return n % frames; };
    VSMap *in = api->createMap();
    VSMap *out = api->createMap();
    api->createFilter(in, out, "ServedClip", detail::sharedServeInit, detail::sharedServeGetFrame,
                      detail::sharedServeFree, fmParallel, 0, d, core.core());
    VSNodeRef *node = nullptr;
    if (!api->getError(out)) {
        int e = 0;
        node = core.own(api->propGetNode(out, "clip", 0, &e));
    }
    api->freeMap(in);
    api->freeMap(out);
    return node;
}

// Frames still outstanding in one batch, and the first error.
struct Pending {
    std::mutex m;
    std::condition_variable cv;
    int left = 0;
    std::string error;
};

inline void frameDone(void *userData, const VSFrameRef *f, int, VSNodeRef *, const char *errorMsg) {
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

// Runs the benchmark's loop: each iteration requests the next `batch` frames
// of clip (from `first` on) at once and waits for all of them. Returns the
// frames fetched, or -1 with the benchmark skipped when one failed.
inline int64_t fetchInBatches(benchmark::State &state, const VSAPI *api, VSNodeRef *clip, int first, int batch) {
    int next = first;
    int64_t frames = 0;
    for (auto _ : state) {
        Pending pending;
        pending.left = batch;
        for (int i = 0; i < batch; ++i)
            api->getFrameAsync(next + i, clip, frameDone, &pending);
        std::unique_lock<std::mutex> lock(pending.m);
        pending.cv.wait(lock, [&] { return pending.left == 0; });
        if (!pending.error.empty()) {
            state.SkipWithError(pending.error.c_str());
            return -1;
        }
        next += batch;
        frames += batch;
    }
    return frames;
}

} // namespace qn::bench
