// A plugin of small filters that exercise the host: chains, temporal
// requests, filter modes, errors at creation and in frames, argument checks,
// getFrame at creation and the frame cache.
#include "vsapi3.h"

#include "one_input_filter.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qn::host::oneInputCreate;
using qn::host::oneInputGetFrame;
using qn::host::oneInputInit;

// Provides small filters that make the host's scheduling, caching and error handling visible from
// a test. For a real filter, the create function reads the arguments into a data struct and passes
// it with the callbacks to oneInputCreate; the frame callback then requests input on arInitial and
// produces output once the input is ready. Refuse and Echo make no filter and work only on the
// argument and result maps. Frame calls of one instance share its struct and may overlap under
// fmParallel, so the members that change after creation are atomic.
int64_t intArg(const VSMap *in, const char *key, int64_t def, const VSAPI *api) {
    int err = 0;
    int64_t v = api->propGetInt(in, key, 0, &err);
    // Any error selects the default, so a key that is empty or of another type counts as absent
    // too.
    return err ? def : v;
}

// Strides count bytes, so rows are stepped on the byte pointers and cast to T afterwards. The sum
// is formed in 64 bits and then narrowed to T, so it wraps instead of saturating: an 8-bit sample
// of 250 plus 10 is stored as 4, and 3 minus 5 as 254.
template <typename T>
void addPlane(const uint8_t *src, int srcStride, uint8_t *dst, int dstStride, int w, int h, int64_t value) {
    for (int y = 0; y < h; y++) {
        const T *s = reinterpret_cast<const T *>(src + ptrdiff_t(y) * srcStride);
        T *d = reinterpret_cast<T *>(dst + ptrdiff_t(y) * dstStride);
        for (int x = 0; x < w; x++)
            d[x] = T(s[x] + value);
    }
}

// ---- Add: adds a constant to every sample; reports concurrent calls ----

struct AddData {
    // The struct has no destructor that releases this reference, so a create function that gives
    // up early has to free it by hand.
    VSNodeRef *node;
    int64_t value;
    // Microseconds slept in each call, the requesting one included. A longer call makes overlaps
    // more likely, so that the counters below can catch them.
    int sleepUs;
    bool probe;
    std::atomic<int> active{0};  // calls running now
    std::atomic<int> finals{0};  // calls after the first one of their frame running now
    std::atomic<int> open{0};    // frames between their first call and the end of their last
};

// Keeps the larger of the stored and the new value. The output frame starts with the properties of
// its source, so a 3 left by an earlier Add in the chain survives a 2 measured here. A missing
// property counts as 0.
void raiseProp(VSMap *props, const char *key, int value, const VSAPI *api) {
    int prev = int(intArg(props, key, 0, api));
    api->propSetInt(props, key, prev > value ? prev : value, paReplace);
}

// Adds value to every sample. With probe set, each output frame records, as the largest value
// seen along the chain, how many calls ran at once (AddMaxActive), how many
// non-initial calls ran at once (AddMaxFinal) and how many frames were open at
// once (AddMaxOpen).
const VSFrameRef *VS_CC addGetFrame(int n, int reason, void **instanceData, void **, VSFrameContext *ctx,
                                    VSCore *core, const VSAPI *api) {
    AddData *d = static_cast<AddData *>(*instanceData);
    // The increment returns the new count, this call included, in one atomic step. Loading the
    // counter later would pick up calls that started or ended in between.
    int nowActive = ++d->active;
    int nowFinal = reason == arInitial ? 0 : ++d->finals;
    // Raised on the initial call and lowered on the later one, so a frame also counts as open
    // while it waits for its input and no call is running.
    int nowOpen = reason == arInitial ? ++d->open : d->open.load();
    // Stays null on the initial call, which tells the host to wait for the requested frame.
    const VSFrameRef *result = nullptr;
    if (d->sleepUs)
        std::this_thread::sleep_for(std::chrono::microseconds(d->sleepUs));
    if (reason == arInitial) {
        api->requestFrameFilter(n, d->node, ctx);
    } else if (reason == arAllFramesReady) {
        const VSFrameRef *src = api->getFrameFilter(n, d->node, ctx);
        const VSFormat *fi = api->getFrameFormat(src);
        // Passing src as the last frame argument copies its properties, which raiseProp needs to
        // find the values of earlier filters.
        VSFrameRef *dst = api->newVideoFrame(fi, api->getFrameWidth(src, 0), api->getFrameHeight(src, 0), src, core);
        for (int p = 0; p < fi->numPlanes; p++) {
            if (fi->bytesPerSample == 1)
                addPlane<uint8_t>(api->getReadPtr(src, p), api->getStride(src, p), api->getWritePtr(dst, p),
                                  api->getStride(dst, p), api->getFrameWidth(src, p), api->getFrameHeight(src, p),
                                  d->value);
            else
                addPlane<uint16_t>(api->getReadPtr(src, p), api->getStride(src, p), api->getWritePtr(dst, p),
                                   api->getStride(dst, p), api->getFrameWidth(src, p), api->getFrameHeight(src, p),
                                   d->value);
        }
        if (d->probe) {
            VSMap *props = api->getFramePropsRW(dst);
            raiseProp(props, "AddMaxActive", nowActive, api);
            raiseProp(props, "AddMaxFinal", nowFinal, api);
            raiseProp(props, "AddMaxOpen", nowOpen, api);
        }
        // The fetched source is this call's own reference and is released after its last use; dst
        // is handed to the host by returning it.
        api->freeFrame(src);
        result = dst;
    }
    // Any reason other than arInitial gets here, including a failed input. If only the successful
    // path lowered the counters, one failed frame would leave open too high for the rest of the
    // run.
    if (reason != arInitial) {
        --d->finals;
        --d->open;
    }
    --d->active;
    return result;
}

void VS_CC addCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *api) {
    int err;
    auto d = std::make_unique<AddData>();
    // The error code is not looked at because the registered signature makes clip a required
    // argument, which the host checks before calling.
    d->node = api->propGetNode(in, "clip", 0, &err);
    d->value = intArg(in, "value", 0, api);
    d->sleepUs = int(intArg(in, "sleepus", 0, api));
    d->probe = intArg(in, "probe", 0, api) != 0;
    int mode = int(intArg(in, "mode", fmParallel, api));
    // The mode arrives as a plain integer, so values outside these four are refused before they
    // reach the host as a filter mode.
    if (mode != fmParallel && mode != fmParallelRequests && mode != fmUnordered && mode != fmSerial) {
        api->freeNode(d->node);
        api->setError(out, "Add: bad mode");
        return;
    }
    oneInputCreate(in, out, "Add", oneInputInit<AddData>, addGetFrame, mode, 0, std::move(d), core, api);
}

// ---- Temporal: the mean of frames n - radius .. n + radius ----

struct TemporalData {
    VSNodeRef *node;
    int radius;
};

// The first call requests 2 * radius + 1 frames and the second averages them. Numbers below 0
// become 0, so the border frame weighs more: with radius 1, frame 0 uses frames 0, 0 and 1, and
// samples of 10 and 40 give (10 + 10 + 40) / 3 = 20.
const VSFrameRef *VS_CC temporalGetFrame(int n, int reason, void **instanceData, void **, VSFrameContext *ctx,
                                         VSCore *core, const VSAPI *api) {
    TemporalData *d = static_cast<TemporalData *>(*instanceData);
    if (reason == arInitial) {
        for (int i = n - d->radius; i <= n + d->radius; i++)
            api->requestFrameFilter(i < 0 ? 0 : i, d->node, ctx);  // the host clamps past the end
        return nullptr;
    }
    if (reason != arAllFramesReady)
        return nullptr;
    // Holds one reference per entry. A frame repeated at the border was fetched more than once and
    // must be freed as often, which the loops over the whole list do.
    std::vector<const VSFrameRef *> frames;
    for (int i = n - d->radius; i <= n + d->radius; i++)
        frames.push_back(api->getFrameFilter(i < 0 ? 0 : i, d->node, ctx));  // clamped by the host too
    for (const VSFrameRef *f : frames)
        if (!f) {
            // Releases the frames that did arrive, as this return skips the cleanup at the end.
            for (const VSFrameRef *g : frames)
                api->freeFrame(g);
            api->setFilterError("Temporal: an input frame was not delivered", ctx);
            return nullptr;
        }
    // The list begins at n - radius, so index radius is frame n itself. It supplies the format,
    // the size and the properties of the output.
    const VSFrameRef *centre = frames[d->radius];
    const VSFormat *fi = api->getFrameFormat(centre);
    VSFrameRef *dst =
        api->newVideoFrame(fi, api->getFrameWidth(centre, 0), api->getFrameHeight(centre, 0), centre, core);
    for (int p = 0; p < fi->numPlanes; p++) {
        int w = api->getFrameWidth(dst, p), h = api->getFrameHeight(dst, p);
        for (int y = 0; y < h; y++) {
            uint8_t *drow = api->getWritePtr(dst, p) + ptrdiff_t(y) * api->getStride(dst, p);
            for (int x = 0; x < w; x++) {
                int sum = 0;
                for (const VSFrameRef *f : frames)
                    sum += api->getReadPtr(f, p)[ptrdiff_t(y) * api->getStride(f, p) + x];
                // Integer division drops the remainder: 10, 10 and 11 sum to 31 and give 10. The
                // cast keeps the division in int instead of the unsigned type of size().
                drow[x] = uint8_t(sum / int(frames.size()));
            }
        }
    }
    for (const VSFrameRef *f : frames)
        api->freeFrame(f);
    return dst;
}

void VS_CC temporalCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *api) {
    int err;
    auto d = std::make_unique<TemporalData>();
    d->node = api->propGetNode(in, "clip", 0, &err);
    d->radius = int(intArg(in, "radius", 1, api));
    // The averaging loop reads single bytes, hence the 8-bit limit. A negative radius would leave
    // the frame list empty, with no centre to index and a division by zero.
    if (api->getVideoInfo(d->node)->format->bytesPerSample != 1 || d->radius < 0) {
        api->freeNode(d->node);
        api->setError(out, "Temporal: 8-bit clips and radius >= 0 only");
        return;
    }
    oneInputCreate(in, out, "Temporal", oneInputInit<TemporalData>, temporalGetFrame, fmParallel, 0, std::move(d), core,
                   api);
}

// ---- Fail: frame `frame` fails with `message`; the others pass through ----

struct FailData {
    VSNodeRef *node;
    int frame;
    std::string message;
};

const VSFrameRef *VS_CC failGetFrame(int n, int reason, void **instanceData, void **, VSFrameContext *ctx, VSCore *,
                                     const VSAPI *api) {
    FailData *d = static_cast<FailData *>(*instanceData);
    if (reason == arInitial) {
        // Fails before anything is requested, so the chosen frame never causes work upstream.
        if (n == d->frame) {
            api->setFilterError(d->message.c_str(), ctx);
            return nullptr;
        }
        api->requestFrameFilter(n, d->node, ctx);
        return nullptr;
    }
    // Hands the input on without a copy: the fetched reference becomes the returned one and is
    // therefore not freed here.
    if (reason == arAllFramesReady)
        return api->getFrameFilter(n, d->node, ctx);
    return nullptr;
}

void VS_CC failCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *api) {
    int err;
    auto d = std::make_unique<FailData>();
    d->node = api->propGetNode(in, "clip", 0, &err);
    d->frame = int(intArg(in, "frame", 0, api));
    // Copied into a std::string because the pointer belongs to the argument map, while the text is
    // needed later, when the frame is requested. The signature makes message required, so a null
    // pointer is not expected.
    d->message = api->propGetData(in, "message", 0, &err);
    oneInputCreate(in, out, "Fail", oneInputInit<FailData>, failGetFrame, fmParallel, 0, std::move(d), core, api);
}

// ---- Refuse: creation fails with `message` ----

void VS_CC refuseCreate(const VSMap *in, VSMap *out, void *, VSCore *, const VSAPI *api) {
    int err;
    // Setting an error on the output map and adding no clip is all it takes for the creation to
    // fail.
    api->setError(out, api->propGetData(in, "message", 0, &err));
}

// ---- Echo: copies every argument to the output ----

void VS_CC echoCreate(const VSMap *in, VSMap *out, void *, VSCore *, const VSAPI *api) {
    int err;
    for (int k = 0; k < api->propNumKeys(in); k++) {
        const char *key = api->propGetKey(in, k);
        int count = api->propNumElements(in, key);
        char type = api->propGetType(in, key);
        // Touches the key first, so that an argument without elements still appears in the output
        // with its type; the loop below would not run for it. The 0 or null passed along is not
        // stored.
        switch (type) {
        case ptInt: api->propSetInt(out, key, 0, paTouch); break;
        case ptFloat: api->propSetFloat(out, key, 0, paTouch); break;
        case ptData: api->propSetData(out, key, nullptr, 0, paTouch); break;
        case ptNode: api->propSetNode(out, key, nullptr, paTouch); break;
        case ptFrame: api->propSetFrame(out, key, nullptr, paTouch); break;
        case ptFunction: api->propSetFunc(out, key, nullptr, paTouch); break;
        }
        for (int i = 0; i < count; i++) {
            switch (type) {
            case ptInt: api->propSetInt(out, key, api->propGetInt(in, key, i, &err), paAppend); break;
            case ptFloat: api->propSetFloat(out, key, api->propGetFloat(in, key, i, &err), paAppend); break;
            case ptData:
                // The size is passed explicitly, so data with zero bytes inside is copied whole.
                api->propSetData(out, key, api->propGetData(in, key, i, &err),
                                 api->propGetDataSize(in, key, i, &err), paAppend);
                break;
            case ptNode: {
                // The getter returns a new reference and the output map takes one of its own, so
                // this one is released after the append. Frames and functions below follow the
                // same pattern.
                VSNodeRef *n = api->propGetNode(in, key, i, &err);
                api->propSetNode(out, key, n, paAppend);
                api->freeNode(n);
                break;
            }
            case ptFrame: {
                const VSFrameRef *f = api->propGetFrame(in, key, i, &err);
                api->propSetFrame(out, key, f, paAppend);
                api->freeFrame(f);
                break;
            }
            case ptFunction: {
                VSFuncRef *f = api->propGetFunc(in, key, i, &err);
                api->propSetFunc(out, key, f, paAppend);
                api->freeFunc(f);
                break;
            }
            }
        }
    }
}

// ---- FirstFrame: reads frame 0 of its input at creation ----

struct FirstData {
    VSNodeRef *node;
    // Read once in firstCreate and constant afterwards, so parallel frame calls can use it without
    // locking.
    int64_t first;
};

// A writable copy of src, which it frees.
VSFrameRef *copyOf(const VSFrameRef *src, VSCore *core, const VSAPI *api) {
    VSFrameRef *dst = api->copyFrame(src, core);
    // The source is released here, so callers must not touch it after the call.
    api->freeFrame(src);
    return dst;
}

// Called through oneInputGetFrame with the fetched input frame, which it takes over: copyOf frees
// src, and the writable copy is returned to the host.
const VSFrameRef *firstFrame(FirstData *d, int, const VSFrameRef *src, VSCore *core, const VSAPI *api) {
    VSFrameRef *dst = copyOf(src, core, api);
    api->propSetInt(api->getFramePropsRW(dst), "FirstSample", d->first, paReplace);
    return dst;
}

void VS_CC firstCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *api) {
    int err;
    auto d = std::make_unique<FirstData>();
    d->node = api->propGetNode(in, "clip", 0, &err);
    char msg[1024];
    // A blocking fetch is possible here because creation runs outside any frame callback;
    // Misbehave shows the same call made inside one. On failure msg holds the reason, which is
    // passed on with the filter's name in front.
    const VSFrameRef *f = api->getFrame(0, d->node, msg, sizeof msg);
    if (!f) {
        api->freeNode(d->node);
        api->setError(out, (std::string("FirstFrame: ") + msg).c_str());
        return;
    }
    // Takes the first byte of the first plane, which in an 8-bit clip is the top left sample.
    d->first = api->getReadPtr(f, 0)[0];
    api->freeFrame(f);
    oneInputCreate(in, out, "FirstFrame", oneInputInit<FirstData>, oneInputGetFrame<FirstData, firstFrame>, fmParallel,
                   0, std::move(d), core, api);
}

// ---- Count: passes frames through, stamping how often each was computed ----

struct CountData {
    VSNodeRef *node;
    // One counter per frame of the clip, indexed by frame number. The array keeps its size, since
    // atomics can be neither copied nor moved.
    std::unique_ptr<std::atomic<int>[]> counts;
};

// Stamps the number of computations including this one. A frame served from a cache does not pass
// through here and keeps its old stamp, so a second request that still shows 1 was not computed
// again.
const VSFrameRef *countFrame(CountData *d, int n, const VSFrameRef *src, VSCore *core, const VSAPI *api) {
    VSFrameRef *dst = copyOf(src, core, api);
    api->propSetInt(api->getFramePropsRW(dst), "Computed", ++d->counts[n], paReplace);
    return dst;
}

void VS_CC countCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *api) {
    int err;
    auto d = std::make_unique<CountData>();
    d->node = api->propGetNode(in, "clip", 0, &err);
    int frames = api->getVideoInfo(d->node)->numFrames;
    d->counts.reset(new std::atomic<int>[frames]);
    // Before C++20, atomics created this way have no defined value, so each is set to 0 before the
    // filter can run.
    for (int i = 0; i < frames; i++)
        d->counts[i] = 0;
    oneInputCreate(in, out, "Count", oneInputInit<CountData>, oneInputGetFrame<CountData, countFrame>, fmParallel, 0,
                   std::move(d), core, api);
}

// ---- Misbehave: breaks the frame protocol in the way `how` selects ----

struct MisData {
    VSNodeRef *node;
    // Read by both Misbehave and BadInfo, but the same number selects a different fault in each.
    int how;
};

const VSFrameRef *VS_CC misGetFrame(int n, int reason, void **instanceData, void **, VSFrameContext *ctx,
                                    VSCore *core, const VSAPI *api) {
    MisData *d = static_cast<MisData *>(*instanceData);
    const VSVideoInfo *vi = api->getVideoInfo(d->node);
    // All faults happen on the initial call. Only case 3 requests a frame, so later calls have
    // nothing to deliver.
    if (reason != arInitial)
        return nullptr;
    switch (d->how) {
    case 0:  // a frame of another size
        // Differs from the declared clip in width alone: a clip 8 wide gets a frame 10 wide.
        return api->newVideoFrame(vi->format, vi->width + 2, vi->height, nullptr, core);
    case 1:  // nothing at all
        return nullptr;
    case 2:  // an error and a frame
        api->setFilterError("Misbehave: oops", ctx);
        return api->newVideoFrame(vi->format, vi->width, vi->height, nullptr, core);
    case 3:  // a frame while a request is pending
        api->requestFrameFilter(n, d->node, ctx);
        return api->newVideoFrame(vi->format, vi->width, vi->height, nullptr, core);
    default:  // a synchronous fetch inside the frame callback
        return api->getFrame(n, d->node, nullptr, 0);
    }
}

void VS_CC misCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *api) {
    int err;
    // The struct is built with braces and then moved in, because make_unique initialises with
    // parentheses, which an aggregate does not accept before C++20.
    auto d = std::make_unique<MisData>(MisData{api->propGetNode(in, "clip", 0, &err), int(intArg(in, "how", 0, api))});
    oneInputCreate(in, out, "Misbehave", oneInputInit<MisData>, misGetFrame, fmParallel, 0, std::move(d), core, api);
}

// ---- BadInfo: declares a video info or flags the host must refuse ----
// It keeps Misbehave's data (the input and `how`) and frame callback.

void VS_CC badInfoInit(VSMap *, VSMap *, void **instanceData, VSNode *node, VSCore *, const VSAPI *api) {
    MisData *d = static_cast<MisData *>(*instanceData);
    // Starts from the input's valid info, so each case spoils one thing and a refusal can be
    // traced to it.
    VSVideoInfo vi = *api->getVideoInfo(d->node);
    switch (d->how) {
    case 0: vi.numFrames = 0; break;
    case 1: return;  // no video info at all
    // 50/2 is a valid rate but not in lowest terms, which would be 25/1.
    case 3: vi.fpsNum = 50, vi.fpsDen = 2; break;
    case 4: vi.width = 0; break;
    case 5: vi.format = nullptr; break;
    // Also taken for how = 2, where the info stays valid and the fault lies in the flags set by
    // badInfoCreate.
    default: break;
    }
    api->setVideoInfo(&vi, 1, node);
}

void VS_CC badInfoCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *api) {
    int err;
    auto d = std::make_unique<MisData>(MisData{api->propGetNode(in, "clip", 0, &err), int(intArg(in, "how", 0, api))});
    // Passes a flag reserved for cache filters on an ordinary one. The flags go in at creation, so
    // this case cannot be produced in badInfoInit.
    int flags = d->how == 2 ? nfIsCache : 0;
    oneInputCreate(in, out, "BadInfo", badInfoInit, misGetFrame, fmParallel, flags, std::move(d), core, api);
}

} // namespace

VS_EXTERNAL_API(void) VapourSynthPluginInit(VSConfigPlugin configFunc, VSRegisterFunction registerFunc,
                                            VSPlugin *plugin) {
    // Declares the identity first, as the functions below are registered under it. The tests look
    // the plugin up by this identifier and namespace, so a change here has to be made there too.
    configFunc("com.pellimor.quarnel.hosttest", "qntest", "Host test filters", VAPOURSYNTH_API_VERSION, 1, plugin);
    registerFunc("Add", "clip:clip;value:int;mode:int:opt;sleepus:int:opt;probe:int:opt;", addCreate, nullptr, plugin);
    registerFunc("Temporal", "clip:clip;radius:int:opt;", temporalCreate, nullptr, plugin);
    registerFunc("Fail", "clip:clip;frame:int;message:data;", failCreate, nullptr, plugin);
    registerFunc("Refuse", "message:data;", refuseCreate, nullptr, plugin);
    // Offers an argument of each property type for the invoke checks. Only req is required, and
    // only e accepts an empty array, while i refuses one.
    registerFunc("Echo", "req:int;i:int[]:opt;f:float:opt;s:data:opt;c:clip:opt;v:frame:opt;m:func:opt;e:int[]:empty:opt;",
                 echoCreate, nullptr, plugin);
    registerFunc("FirstFrame", "clip:clip;", firstCreate, nullptr, plugin);
    registerFunc("Count", "clip:clip;", countCreate, nullptr, plugin);
    registerFunc("Misbehave", "clip:clip;how:int;", misCreate, nullptr, plugin);
    registerFunc("BadInfo", "clip:clip;how:int;", badInfoCreate, nullptr, plugin);
    // a duplicate name is ignored: Refuse keeps its first signature
    registerFunc("Refuse", "other:int;", refuseCreate, nullptr, plugin);
}
