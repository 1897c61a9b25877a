/*
 * Runs a VapourSynth core for tests, feeds it clips generated in memory, calls plugin functions
 * and compares or hashes the frames that come back. Arguments pass through Value::setOn into a map
 * for Core::invoke, which reports failures as text, whereas the Core constructor and makeClip
 * throw. Core owns the nodes and result maps it hands out until release or its destructor, so
 * callers must not free them. Each Frame owns one frame reference and has to be gone before its
 * Core.
 */
#include "qn_test.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <stdexcept>

namespace qn::test {

// ---- Value ----

Value Value::bytes(const void *p, size_t size) {
    // Built from pointer and size, so zero bytes inside the data are kept; setOn passes the size
    // on as well.
    Value v;
    v.type_ = ptData;
    v.data_.emplace_back(static_cast<const char *>(p), size);
    return v;
}

void Value::setOn(VSMap *map, const char *key, const VSAPI *api) const {
    // Removes old values first, since appending to a key that holds another type would fail. A
    // type not handled below therefore leaves the map without the key.
    api->propDeleteKey(map, key);
    switch (type_) {
    case ptInt:
        api->propSetIntArray(map, key, ints_.data(), int(ints_.size()));
        break;
    case ptFloat:
        api->propSetFloatArray(map, key, floats_.data(), int(floats_.size()));
        break;
    case ptData:
        // Creates the key without a value, so that an empty list still arrives as a present key
        // with 0 elements. Nodes and frames below do the same.
        api->propSetData(map, key, nullptr, 0, paTouch);
        for (const std::string &s : data_)
            api->propSetData(map, key, s.data(), int(s.size()), paAppend);
        break;
    case ptNode:
        api->propSetNode(map, key, nullptr, paTouch);
        for (VSNodeRef *n : nodes_)
            api->propSetNode(map, key, n, paAppend);
        break;
    case ptFrame:
        api->propSetFrame(map, key, nullptr, paTouch);
        for (const VSFrameRef *f : frames_)
            api->propSetFrame(map, key, f, paAppend);
        break;
    default:
        break;
    }
}

// ---- Frame ----

Frame &Frame::operator=(Frame &&o) noexcept {
    // Without this test, a move onto itself would free the frame and then keep the dangling
    // pointer. Clearing the other side's pointer leaves just one destructor to free the frame.
    if (this != &o) {
        if (f_)
            api_->freeFrame(f_);
        f_ = o.f_;
        api_ = o.api_;
        o.f_ = nullptr;
    }
    return *this;
}

Frame::~Frame() {
    if (f_)
        api_->freeFrame(f_);
}

// This and the following accessors ask the host on every call and need a Frame that holds a frame;
// test it first where a request may have failed.
const VSFormat *Frame::format() const { return api_->getFrameFormat(f_); }
int Frame::numPlanes() const { return format()->numPlanes; }
int Frame::width(int plane) const { return api_->getFrameWidth(f_, plane); }
int Frame::height(int plane) const { return api_->getFrameHeight(f_, plane); }
ptrdiff_t Frame::stride(int plane) const { return api_->getStride(f_, plane); }
const uint8_t *Frame::read(int plane) const { return api_->getReadPtr(f_, plane); }
const VSMap *Frame::props() const { return api_->getFramePropsRO(f_); }

uint32_t Frame::sample(int plane, int x, int y) const {
    const uint8_t *r = row(plane, y);
    switch (format()->bytesPerSample) {
    case 1: return r[x];
    case 2: {
        uint16_t v;
        // memcpy reads the sample without assuming that the byte pointer may be used as a uint16_t
        // pointer.
        std::memcpy(&v, r + 2 * x, 2);
        return v;
    }
    default: {
        uint32_t v;
        // Four-byte samples come back as raw bits. For a float format, 1.0 reads as 1065353216,
        // which suits tests for equality but not arithmetic.
        std::memcpy(&v, r + 4 * x, 4);
        return v;
    }
    }
}

std::optional<int64_t> Frame::propInt(const char *key, int index) const {
    int err = 0;
    // The host sets err for a missing key, another type or an index past the end; all three become
    // nullopt and can't be told apart here.
    int64_t v = api_->propGetInt(props(), key, index, &err);
    if (err)
        return std::nullopt;
    return v;
}

std::optional<double> Frame::propFloat(const char *key, int index) const {
    int err = 0;
    double v = api_->propGetFloat(props(), key, index, &err);
    if (err)
        return std::nullopt;
    return v;
}

std::optional<std::string> Frame::propData(const char *key, int index) const {
    int err = 0;
    const char *p = api_->propGetData(props(), key, index, &err);
    if (err)
        return std::nullopt;
    // The size is asked for separately because the data may contain zero bytes. The string is a
    // copy and stays valid after the frame is freed.
    int size = api_->propGetDataSize(props(), key, index, &err);
    return std::string(p, size_t(size));
}

int Frame::propCount(const char *key) const { return api_->propNumElements(props(), key); }
char Frame::propType(const char *key) const { return api_->propGetType(props(), key); }

// ---- clips from memory ----

namespace {

// Instance data of the memory clip's filter. Once the filter exists, the host passes it to each
// callback and memFree deletes it along with the node.
struct MemClip {
    VSVideoInfo vi;
    PlaneFill fill;
    PropFill props;
};

void VS_CC memInit(VSMap *, VSMap *, void **instanceData, VSNode *node, VSCore *, const VSAPI *api) {
    api->setVideoInfo(&static_cast<MemClip *>(*instanceData)->vi, 1, node);
}

const VSFrameRef *VS_CC memGetFrame(int n, int reason, void **instanceData, void **, VSFrameContext *ctx,
                                    VSCore *core, const VSAPI *api) {
    // The clip has no input to wait for, so the whole frame is made in the first call for it.
    if (reason != arInitial)
        return nullptr;
    // No exception may travel through the host's callback, so errors of the fill functions are
    // turned into filter errors that the requester can read.
    try {
        MemClip *d = static_cast<MemClip *>(*instanceData);
        // A request outside the clip becomes an error with the frame number, so a filter under
        // test that asks for too much is noticed.
        if (n < 0 || n >= d->vi.numFrames) {
            api->setFilterError(("MemoryClip: frame " + std::to_string(n) + " requested, outside the clip").c_str(), ctx);
            return nullptr;
        }
        VSFrameRef *f = api->newVideoFrame(d->vi.format, d->vi.width, d->vi.height, nullptr, core);
        for (int p = 0; p < d->vi.format->numPlanes; p++) {
            uint8_t *ptr = api->getWritePtr(f, p);
            int stride = api->getStride(f, p);
            int w = api->getFrameWidth(f, p);
            int h = api->getFrameHeight(f, p);
            // New frame memory has no defined content, hence the zeroing, stride included, when no
            // fill function was given.
            if (d->fill)
                d->fill(n, p, ptr, stride, w, h);
            else
                std::memset(ptr, 0, size_t(stride) * size_t(h));
        }
        VSMap *props = api->getFramePropsRW(f);
        // A duration is the inverse of the rate, so numerator and denominator change places:
        // 30000/1001 frames per second give 1001/30000. A rate of 0 means none is known, and no
        // duration is set.
        if (d->vi.fpsNum > 0) {
            api->propSetInt(props, "_DurationNum", d->vi.fpsDen, paReplace);
            api->propSetInt(props, "_DurationDen", d->vi.fpsNum, paReplace);
        }
        // Called last, so it can replace the duration set above.
        if (d->props)
            d->props(n, props, api);
        return f;
    } catch (const std::exception &e) {
        api->setFilterError((std::string("MemoryClip: ") + e.what()).c_str(), ctx);
    } catch (...) {
        api->setFilterError("MemoryClip: unknown exception", ctx);
    }
    return nullptr;
}

void VS_CC memFree(void *instanceData, VSCore *, const VSAPI *) { delete static_cast<MemClip *>(instanceData); }

} // namespace

// ---- Core ----

Core::Core(int threads) {
    api_ = getVapourSynthAPI(VAPOURSYNTH_API_VERSION);
    if (!api_)
        throw std::runtime_error("the host refused the API version");
    core_ = api_->createCore(threads);
}

Core::~Core() {
    // Maps can hold node references, so they go first. Nodes follow with the newest first, which
    // frees filters before the clips they were built on, and the core goes when nothing refers to
    // it.
    for (VSMap *m : maps_)
        api_->freeMap(m);
    for (auto it = owned_.rbegin(); it != owned_.rend(); ++it)
        api_->freeNode(*it);
    api_->freeCore(core_);
}

std::string Core::loadPlugin(const char *path) {
    Result r = invoke("std", "LoadPlugin", {{"path", path}});
    return r.error;
}

const VSFormat *Core::format(int presetId) const { return api_->getFormatPreset(presetId, core_); }

VSNodeRef *Core::makeClip(int formatId, int width, int height, int numFrames, PlaneFill fill, PropFill props,
                          int64_t fpsNum, int64_t fpsDen) {
    const VSFormat *f = format(formatId);
    if (!f)
        throw std::runtime_error("makeClip: unknown format id " + std::to_string(formatId));
    return makeClip(f, width, height, numFrames, std::move(fill), std::move(props), fpsNum, fpsDen);
}

VSNodeRef *Core::makeClip(const VSFormat *format, int width, int height, int numFrames, PlaneFill fill,
                          PropFill props, int64_t fpsNum, int64_t fpsDen) {
    MemClip *d = new MemClip{};
    d->vi.format = format;
    d->vi.width = width;
    d->vi.height = height;
    d->vi.numFrames = numFrames;
    d->vi.fpsNum = fpsNum;
    d->vi.fpsDen = fpsDen;
    d->fill = std::move(fill);
    d->props = std::move(props);
    VSMap *in = api_->createMap();
    VSMap *out = api_->createMap();
    // fmParallel lets the host call memGetFrame from several threads at once, so the fill and
    // props functions must be able to run concurrently.
    api_->createFilter(in, out, "MemoryClip", memInit, memGetFrame, memFree, fmParallel, 0, d, core_);
    const char *err = api_->getError(out);
    if (err) {
        // The text belongs to the out map and has to be copied before that map is freed.
        std::string msg = err;
        delete d;
        api_->freeMap(in);
        api_->freeMap(out);
        throw std::runtime_error("makeClip: " + msg);
    }
    int e = 0;
    // propGetNode returns a reference of its own, so the node outlives the map it came from.
    VSNodeRef *node = api_->propGetNode(out, "clip", 0, &e);
    api_->freeMap(in);
    api_->freeMap(out);
    return own(node);
}

Result Core::invoke(const char *pluginNsOrId, const char *name, const Args &args) {
    Result r;
    // A dot selects the lookup by plugin id; a name without one, such as std, is looked up as a
    // namespace.
    VSPlugin *plugin = std::strchr(pluginNsOrId, '.') ? api_->getPluginById(pluginNsOrId, core_)
                                                      : api_->getPluginByNs(pluginNsOrId, core_);
    if (!plugin) {
        r.error = std::string("no plugin ") + pluginNsOrId;
        return r;
    }
    VSMap *in = api_->createMap();
    for (const Arg &a : args)
        a.value.setOn(in, a.key.c_str(), api_);
    VSMap *out = api_->invoke(plugin, name, in);
    api_->freeMap(in);
    if (const char *err = api_->getError(out)) {
        r.error = err;
        api_->freeMap(out);
        return r;
    }
    int e = 0;
    if (api_->propGetType(out, "clip") == ptNode) {
        // moved out of the map, so that release(clip) really frees the node
        r.clip = own(api_->propGetNode(out, "clip", 0, &e));
        // With several clips under the key only the first is owned through r.clip; deleting the
        // key would lose the others, so the map keeps them.
        if (api_->propNumElements(out, "clip") == 1)
            api_->propDeleteKey(out, "clip");
    }
    // Kept until the Core is destroyed, because r.map points to it and the caller may read further
    // results from it.
    maps_.push_back(out);
    r.map = out;
    return r;
}

Frame Core::getFrame(VSNodeRef *clip, int n) {
    char err[1024];
    const VSFrameRef *f = api_->getFrame(n, clip, err, sizeof err);
    // A failed request gives an empty Frame and drops the message; frameError fetches it.
    return Frame(f, api_);
}

std::string Core::frameError(VSNodeRef *clip, int n) {
    char err[1024];
    // Lets the end of the function tell a failure without text from one with text. The frame is
    // requested again here, so a failure that doesn't repeat yields an empty string.
    err[0] = 0;
    const VSFrameRef *f = api_->getFrame(n, clip, err, sizeof err);
    if (f) {
        api_->freeFrame(f);
        return "";
    }
    return err[0] ? std::string(err) : std::string("frame failed without a message");
}

std::vector<Frame> Core::getFramesAtOnce(VSNodeRef *clip, const std::vector<int> &ns,
                                         std::vector<std::string> *errors) {
    struct Sink {
        std::mutex m;
        std::condition_variable cv;
        size_t done = 0;
        std::vector<const VSFrameRef *> frames;
        std::vector<std::string> errors;
        std::vector<int> ns;
    } sink;
    // Results are stored by position in ns, not by frame number, so a frame asked for twice gets
    // two entries.
    sink.frames.assign(ns.size(), nullptr);
    sink.errors.assign(ns.size(), "");
    sink.ns = ns;
    struct Slot {
        Sink *sink;
        size_t index;
    };
    // Full size before the first request: the callbacks keep pointers to the elements, and a
    // growing vector would move them.
    std::vector<Slot> slots(ns.size());
    auto cb = [](void *ud, const VSFrameRef *f, int, VSNodeRef *, const char *err) {
        Slot *slot = static_cast<Slot *>(ud);
        std::lock_guard<std::mutex> lock(slot->sink->m);
        slot->sink->frames[slot->index] = f;
        if (err)
            slot->sink->errors[slot->index] = err;
        slot->sink->done++;
        slot->sink->cv.notify_all();
    };
    for (size_t i = 0; i < ns.size(); i++) {
        slots[i] = Slot{&sink, i};
        api_->getFrameAsync(ns[i], clip, cb, &slots[i]);
    }
    {
        std::unique_lock<std::mutex> lock(sink.m);
        // Returns at once for an empty list, as 0 equals 0. It must otherwise wait for every
        // callback, since they write to sink and slots on this stack.
        sink.cv.wait(lock, [&] { return sink.done == ns.size(); });
    }
    std::vector<Frame> out;
    // Keeps the order of ns whatever order the frames finished in; a failed one becomes an empty
    // Frame at its position.
    for (const VSFrameRef *f : sink.frames)
        out.emplace_back(f, api_);
    if (errors)
        *errors = sink.errors;
    return out;
}

VSNodeRef *Core::own(VSNodeRef *node) {
    if (node)
        owned_.push_back(node);
    return node;
}

void Core::release(VSNodeRef *node) {
    for (auto it = owned_.begin(); it != owned_.end(); ++it)
        if (*it == node) {
            // Taken off the list before it's freed, so that the destructor doesn't free it again.
            // The erase invalidates the iterator, hence the return. A node that isn't on the list
            // is left alone.
            owned_.erase(it);
            api_->freeNode(node);
            return;
        }
}

// ---- comparisons ----

std::string compareFrames(const Frame &a, const Frame &b) {
    char buf[256];
    // Two missing frames count as equal, so a caller has to check for failed requests itself, as
    // compareClips does.
    if (!a || !b)
        return !a && !b ? "" : "one frame is missing";
    // Comparing pointers is enough within one core, where the host keeps a single VSFormat for
    // each distinct format.
    if (a.format() != b.format())
        return std::string("formats differ: ") + a.format()->name + " vs " + b.format()->name;
    for (int p = 0; p < a.numPlanes(); p++) {
        if (a.width(p) != b.width(p) || a.height(p) != b.height(p)) {
            std::snprintf(buf, sizeof buf, "plane %d sizes differ: %dx%d vs %dx%d", p, a.width(p), a.height(p),
                          b.width(p), b.height(p));
            return buf;
        }
        // Only visible samples; the bytes up to the stride are left out.
        size_t rowBytes = size_t(a.width(p)) * size_t(a.format()->bytesPerSample);
        for (int y = 0; y < a.height(p); y++) {
            if (std::memcmp(a.row(p, y), b.row(p, y), rowBytes) == 0)
                continue;
            // Reached only for a row that differs, to find the column for the message.
            for (int x = 0; x < a.width(p); x++)
                if (a.sample(p, x, y) != b.sample(p, x, y)) {
                    std::snprintf(buf, sizeof buf, "plane %d differs at (%d, %d): %u vs %u", p, x, y,
                                  a.sample(p, x, y), b.sample(p, x, y));
                    return buf;
                }
        }
    }
    return "";
}

std::string compareClips(Core &core, VSNodeRef *a, VSNodeRef *b) {
    int na = core.videoInfo(a).numFrames, nb = core.videoInfo(b).numFrames;
    if (na != nb)
        return "lengths differ: " + std::to_string(na) + " vs " + std::to_string(nb);
    for (int n = 0; n < na; n++) {
        Frame fa = core.getFrame(a, n), fb = core.getFrame(b, n);
        if (!fa || !fb)
            return "frame " + std::to_string(n) + " failed: " + (fa ? "" : core.frameError(a, n)) +
                   (fb ? "" : core.frameError(b, n));
        std::string d = compareFrames(fa, fb);
        if (!d.empty())
            return "frame " + std::to_string(n) + ": " + d;
    }
    return "";
}

Args with(Args a, const Args &changes) {
    for (const Arg &c : changes) {
        bool replaced = false;
        // Replaces in place and keeps the position; a new key goes to the end. {pel 2} changed by
        // {pel 4, sharp 1} becomes {pel 4, sharp 1}.
        for (Arg &x : a)
            if (x.key == c.key) {
                x.value = c.value;
                replaced = true;
            }
        if (!replaced)
            a.push_back(c);
    }
    return a;
}

double interiorPsnr(const Frame &a, const Frame &b, int margin) {
    double se = 0;
    int64_t count = 0;
    // Plane 0 only, leaving margin samples out on each side: 64 columns with a margin of 8 use
    // columns 8 to 55. b must be at least as large as a.
    for (int y = margin; y < a.height(0) - margin; y++)
        for (int x = margin; x < a.width(0) - margin; x++) {
            const double d = double(a.sample(0, x, y)) - double(b.sample(0, x, y));
            se += d * d;
            count++;
        }
    const double maxV = double((1 << a.format()->bitsPerSample) - 1);
    // 99 replaces the infinite value of equal pictures and is also the result when the margin
    // leaves no samples. If every 8-bit sample is off by 1, the result is 10 * log10(255 * 255),
    // about 48.1.
    return se == 0 ? 99.0 : 10.0 * std::log10(maxV * maxV * double(count) / se);
}

uint64_t frameHash(const Frame &f) {
    uint64_t h = 1469598103934665603ull;
    for (int p = 0; p < f.numPlanes(); p++) {
        // Leaves out the stride bytes, whose content could differ between equal frames. The sizes
        // don't enter the hash, so compare only hashes of frames with the same layout.
        size_t rowBytes = size_t(f.width(p)) * size_t(f.format()->bytesPerSample);
        for (int y = 0; y < f.height(p); y++) {
            const uint8_t *r = f.row(p, y);
            for (size_t i = 0; i < rowBytes; i++) {
                h ^= r[i];
                h *= 1099511628211ull;
            }
        }
    }
    return h;
}

PlaneFill constantFill(uint32_t value, int bits) {
    // Every plane gets the same value, cut to the sample size: 256 in an 8-bit clip is stored as
    // 0.
    return [value, bits](int, int, uint8_t *ptr, ptrdiff_t stride, int w, int h) {
        for (int y = 0; y < h; y++) {
            uint8_t *r = ptr + stride * y;
            for (int x = 0; x < w; x++) {
                if (bits <= 8) {
                    r[x] = uint8_t(value);
                } else {
                    uint16_t v16 = uint16_t(value);
                    std::memcpy(r + 2 * x, &v16, 2);
                }
            }
        }
    };
}

PlaneFill noiseFill(int bits, uint32_t seed) {
    return [bits, seed](int n, int plane, uint8_t *ptr, ptrdiff_t stride, int w, int h) {
        // Depends only on seed, frame and plane, so a frame has the same content whenever and on
        // whichever thread it's produced.
        uint32_t s = seed * 2654435761u ^ uint32_t(n) * 40503u ^ uint32_t(plane) * 9973u;
        // The shifts and xors below never leave 0, which seed 0 would give for plane 0 of frame 0,
        // and the plane would be flat.
        if (!s)
            s = 1;
        // Shifting a 32-bit value by 32 is undefined, so that depth gets its mask directly; 10
        // bits give 1023.
        uint32_t mask = bits >= 32 ? 0xffffffffu : (1u << bits) - 1;
        for (int y = 0; y < h; y++) {
            uint8_t *r = ptr + stride * y;
            for (int x = 0; x < w; x++) {
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
                uint32_t v = s & mask;
                if (bits <= 8) {
                    r[x] = uint8_t(v);
                } else {
                    uint16_t v16 = uint16_t(v);
                    std::memcpy(r + 2 * x, &v16, 2);
                }
            }
        }
    };
}

Live liveObjects() {
    // The counts come from the host itself, so a test can take them before and after a call to
    // find references left behind.
    QnHostLiveObjects l;
    qnhostLiveObjects(&l);
    return Live{l.frames, l.nodes, l.maps, l.funcs, l.cores};
}

} // namespace qn::test
