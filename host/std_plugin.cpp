// The built-in std plugin: BlankClip, AssumeFPS, Cache and LoadPlugin.
#include "host_internal.h"
#include "one_input_filter.h"

#include <cmath>
#include <cstring>

namespace qn::host {

namespace {

// Optional integer lookup: a missing or unreadable key sets err, and the caller's default comes
// back instead. The optional present flag separates an explicit value from a default that happens
// to equal it, which AssumeFPS and the format argument of BlankClip depend on.
int64_t intArg(const VSMap *in, const char *key, int64_t def, bool *present = nullptr) {
    int err = 0;
    int64_t v = propGetInt(in, key, 0, &err);
    if (present)
        *present = !err;
    return err ? def : v;
}

// Converts a 32-bit float to 16-bit half bits, rounding to nearest with ties to even. For example
// 1.0f is 0x3f800000, so exp becomes 15, the mantissa is 0 and the result is 0x3c00.
uint16_t floatToHalf(float f) {
    uint32_t x;
    // Copying the bytes reads the bit pattern without breaking the aliasing rules a pointer cast
    // would violate.
    std::memcpy(&x, &f, 4);
    uint32_t sign = (x >> 16) & 0x8000;
    // Swaps the float exponent bias of 127 for the half bias of 15. The result is signed because
    // small inputs take it below zero.
    int32_t exp = int32_t((x >> 23) & 0xff) - 127 + 15;
    uint32_t mant = x & 0x7fffff;
    // An all-ones exponent means infinity or NaN. A NaN gets a fixed nonzero mantissa bit, so it
    // cannot turn into infinity when its low bits are dropped.
    if (((x >> 23) & 0xff) == 0xff)
        return uint16_t(sign | 0x7c00 | (mant ? 0x200 : 0));
    if (exp >= 31)
        return uint16_t(sign | 0x7c00);
    // Results too small for a normal half are stored as subnormals. Below exp -10 the value is
    // less than half of the smallest subnormal, so it becomes a signed zero.
    if (exp <= 0) {
        if (exp < -10)
            return uint16_t(sign);
        // Subnormals have no implicit leading one, so it is made explicit before shifting. For
        // 2^-24, exp is -9, shift is 23 and h is 1, the smallest nonzero half.
        mant |= 0x800000;
        uint32_t shift = uint32_t(14 - exp);
        uint32_t h = mant >> shift;
        uint32_t rem = mant & ((1u << shift) - 1);
        uint32_t half = 1u << (shift - 1);
        if (rem > half || (rem == half && (h & 1)))
            h++;
        return uint16_t(sign | h);
    }
    uint32_t h = (uint32_t(exp) << 10) | (mant >> 13);
    uint32_t rem = mant & 0x1fff;
    // A carry out of the mantissa runs into the exponent, which is the correct next value.
    // 65520.0f starts as 0x7bff with an exact tie, is odd, and rounds up to 0x7c00, infinity.
    if (rem > 0x1000 || (rem == 0x1000 && (h & 1)))
        h++;
    return uint16_t(sign | h);
}

// ---- passthrough filters: AssumeFPS and Cache ----

struct PassData {
    VSNodeRef *node;
    VSVideoInfo vi;
    // True for AssumeFPS, which must rewrite the duration properties; false for Cache, which hands
    // frames on untouched.
    bool setDuration;
};

void VS_CC passInit(VSMap *, VSMap *, void **instanceData, VSNode *node, VSCore *, const VSAPI *vsapi) {
    PassData *d = static_cast<PassData *>(*instanceData);
    vsapi->setVideoInfo(&d->vi, 1, node);
}

// Takes over the src reference: it is either returned as is or freed once a copy exists, so the
// caller must not free it as well.
const VSFrameRef *passFrame(PassData *d, int, const VSFrameRef *src, VSCore *core, const VSAPI *vsapi) {
    if (!d->setDuration)
        return src;
    // Source frames may be shared with other users, so properties are changed on a copy.
    VSFrameRef *dst = vsapi->copyFrame(src, core);
    vsapi->freeFrame(src);
    VSMap *props = vsapi->getFramePropsRW(dst);
    // A frame lasts the inverse of the rate, hence the swapped fields: 24000/1001 fps gives a
    // duration of 1001/24000 seconds.
    vsapi->propSetInt(props, "_DurationNum", d->vi.fpsDen, paReplace);
    vsapi->propSetInt(props, "_DurationDen", d->vi.fpsNum, paReplace);
    return dst;
}

// The new rate comes either from the src clip or from fpsnum with an optional fpsden that defaults
// to 1. Giving both sources, or neither, is an error.
void VS_CC assumeFpsCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    int err;
    VSNodeRef *node = vsapi->propGetNode(in, "clip", 0, &err);
    VSNodeRef *src = vsapi->propGetNode(in, "src", 0, &err);
    bool hasNum = false, hasDen = false;
    int64_t num = intArg(in, "fpsnum", 0, &hasNum);
    int64_t den = intArg(in, "fpsden", 1, &hasDen);
    const char *msg = nullptr;
    if (src) {
        if (hasNum || hasDen)
            msg = "AssumeFPS: need to specify source clip or fps";
        num = vsapi->getVideoInfo(src)->fpsNum;
        den = vsapi->getVideoInfo(src)->fpsDen;
        // The rate has been copied out, so src is released here on the error path too. That leaves
        // only node to free below.
        vsapi->freeNode(src);
    } else if (!hasNum) {
        msg = "AssumeFPS: need to specify source clip or fps";
    }
    // Also catches a src clip whose own rate is zero, and keeps zero or negative values away from
    // the gcd division.
    if (!msg && (num < 1 || den < 1))
        msg = "AssumeFPS: invalid framerate specified";
    if (msg) {
        vsapi->freeNode(node);
        vsapi->setError(out, msg);
        return;
    }
    // From here the struct carries the node reference, and both move into oneInputCreate together.
    auto d = std::make_unique<PassData>(PassData{node, *vsapi->getVideoInfo(node), true});
    int64_t g = gcd64(num, den);
    d->vi.fpsNum = num / g;
    d->vi.fpsDen = den / g;
    oneInputCreate(in, out, "AssumeFPS", passInit, oneInputGetFrame<PassData, passFrame>, fmParallel, nfNoCache,
                   std::move(d), core, vsapi);
}

void VS_CC cacheCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    int err;
    VSNodeRef *node = vsapi->propGetNode(in, "clip", 0, &err);
    // Shares the passthrough callbacks with AssumeFPS, but passes 0 rather than nfNoCache as the
    // filter flags.
    oneInputCreate(in, out, "Cache", passInit, oneInputGetFrame<PassData, passFrame>, fmParallel, 0,
                   std::make_unique<PassData>(PassData{node, *vsapi->getVideoInfo(node), false}), core, vsapi);
}

// ---- BlankClip ----

struct BlankData {
    VSVideoInfo vi;
    // Reference held for the life of the filter; every output frame is a clone of it.
    const VSFrameRef *frame;
};

void VS_CC blankInit(VSMap *, VSMap *, void **instanceData, VSNode *node, VSCore *, const VSAPI *vsapi) {
    BlankData *d = static_cast<BlankData *>(*instanceData);
    vsapi->setVideoInfo(&d->vi, 1, node);
}

const VSFrameRef *VS_CC blankGetFrame(int, int reason, void **instanceData, void **, VSFrameContext *, VSCore *,
                                      const VSAPI *vsapi) {
    BlankData *d = static_cast<BlankData *>(*instanceData);
    // No upstream frames are requested, so the result is ready on the first call and other
    // activation reasons have nothing to do.
    if (reason != arInitial)
        return nullptr;
    // The caller receives its own reference, while the stored one stays alive until blankFree.
    return vsapi->cloneFrameRef(d->frame);
}

void VS_CC blankFree(void *instanceData, VSCore *, const VSAPI *vsapi) {
    BlankData *d = static_cast<BlankData *>(instanceData);
    vsapi->freeFrame(d->frame);
    delete d;
}

// Settings are layered: built-in defaults, then the properties of an optional clip, then explicit
// arguments. After validation one frame is painted and reused for the whole clip.
void VS_CC blankClipCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    int err;
    VSVideoInfo vi{};
    vi.format = vsapi->getFormatPreset(pfRGB24, core);
    vi.width = 640;
    vi.height = 480;
    vi.fpsNum = 24;
    vi.fpsDen = 1;
    bool fromClip = false;
    VSNodeRef *clip = vsapi->propGetNode(in, "clip", 0, &err);
    if (clip) {
        vi = *vsapi->getVideoInfo(clip);
        fromClip = true;
        // The video info was copied by value, so the template clip is no longer needed.
        vsapi->freeNode(clip);
    }
    vi.width = int(intArg(in, "width", vi.width));
    vi.height = int(intArg(in, "height", vi.height));
    bool hasFormat = false;
    int64_t formatId = intArg(in, "format", 0, &hasFormat);
    if (hasFormat) {
        // The range is checked before narrowing, since a 64-bit id cut down to int could match an
        // unrelated preset.
        vi.format = (formatId > INT32_MIN && formatId < INT32_MAX) ? vsapi->getFormatPreset(int(formatId), core)
                                                                   : nullptr;
        if (!vi.format) {
            vsapi->setError(out, "BlankClip: invalid format");
            return;
        }
    }
    int64_t num = intArg(in, "fpsnum", vi.fpsNum);
    int64_t den = intArg(in, "fpsden", vi.fpsDen);
    if (num < 1 || den < 1) {
        vsapi->setError(out, "BlankClip: invalid framerate specified");
        return;
    }
    int64_t g = gcd64(num, den);
    vi.fpsNum = num / g;
    vi.fpsDen = den / g;
    // Without a template clip the default is ten seconds, rounded down: 24/1 gives 240 frames and
    // 30000/1001 gives 299.
    int64_t defLength = fromClip ? vi.numFrames : (10 * vi.fpsNum) / vi.fpsDen;
    int64_t length = intArg(in, "length", defLength);
    // The format can still be null here when it was inherited from a template clip without a
    // constant format. It must be caught before fi is dereferenced below.
    if (vi.width <= 0 || vi.height <= 0 || !vi.format) {
        vsapi->setError(out, "BlankClip: invalid format or dimensions specified");
        return;
    }
    if (length <= 0 || length > INT32_MAX) {
        vsapi->setError(out, "BlankClip: invalid length");
        return;
    }
    vi.numFrames = int(length);
    const VSFormat *fi = vi.format;
    // Each subsampling field is a power-of-two exponent, so a value of 1 demands an even size and
    // a width of 641 is rejected.
    if (vi.width % (1 << fi->subSamplingW) || vi.height % (1 << fi->subSamplingH)) {
        vsapi->setError(out, "BlankClip: the dimensions are not a multiple of the subsampling");
        return;
    }

    double color[3] = {0, 0, 0};
    int ncolors = vsapi->propNumElements(in, "color");
    if (ncolors > 0) {
        // One value is spread over all planes; otherwise there must be exactly one per plane. With
        // no values the colour stays zero.
        if (ncolors != 1 && ncolors != fi->numPlanes) {
            vsapi->setError(out, "BlankClip: invalid number of color values specified");
            return;
        }
        for (int p = 0; p < fi->numPlanes; p++) {
            color[p] = vsapi->propGetFloat(in, "color", ncolors == 1 ? 0 : p, &err);
            if (fi->sampleType == stInteger) {
                // The 64-bit shift keeps the maximum correct for 32-bit samples; 8-bit samples
                // give 255. NaN passes both comparisons, so isfinite is needed to reject it. Float
                // formats have no range limit.
                double maxv = double((int64_t(1) << fi->bitsPerSample) - 1);
                if (color[p] < 0 || color[p] > maxv || !std::isfinite(color[p])) {
                    vsapi->setError(out, "BlankClip: color value out of range");
                    return;
                }
            }
        }
    }

    VSFrameRef *f = vsapi->newVideoFrame(fi, vi.width, vi.height, nullptr, core);
    for (int p = 0; p < fi->numPlanes; p++) {
        uint8_t *ptr = vsapi->getWritePtr(f, p);
        int stride = vsapi->getStride(f, p);
        int w = vsapi->getFrameWidth(f, p);
        int h = vsapi->getFrameHeight(f, p);
        for (int y = 0; y < h; y++) {
            // The stride is in bytes and may exceed the visible width, so rows are stepped on the
            // byte pointer before any cast to the sample type.
            uint8_t *row = ptr + ptrdiff_t(y) * stride;
            for (int x = 0; x < w; x++) {
                if (fi->sampleType == stInteger) {
                    uint32_t v = uint32_t(std::lround(color[p]));
                    if (fi->bytesPerSample == 1)
                        row[x] = uint8_t(v);
                    else if (fi->bytesPerSample == 2)
                        reinterpret_cast<uint16_t *>(row)[x] = uint16_t(v);
                    else
                        reinterpret_cast<uint32_t *>(row)[x] = v;
                } else if (fi->bytesPerSample == 2) {
                    reinterpret_cast<uint16_t *>(row)[x] = floatToHalf(float(color[p]));
                } else {
                    reinterpret_cast<float *>(row)[x] = float(color[p]);
                }
            }
        }
    }
    // Set once on the stored frame, so each clone carries the same duration, the inverse of the
    // reduced rate.
    VSMap *props = vsapi->getFramePropsRW(f);
    vsapi->propSetInt(props, "_DurationNum", vi.fpsDen, paReplace);
    vsapi->propSetInt(props, "_DurationDen", vi.fpsNum, paReplace);

    BlankData *d = new BlankData{vi, f};
    vsapi->createFilter(in, out, "BlankClip", blankInit, blankGetFrame, blankFree, fmParallel, nfNoCache, d, core);
    // If creation reported an error, the frame and struct are released here; otherwise that is
    // left to blankFree.
    if (vsapi->getError(out)) {
        vsapi->freeFrame(f);
        delete d;
    }
}

// Reports a failed load through out, using the text pluginLoad wrote into error. On success
// nothing is added to out.
void VS_CC loadPluginCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    int err;
    const char *path = vsapi->propGetData(in, "path", 0, &err);
    std::string error;
    if (!pluginLoad(core, path, error))
        vsapi->setError(out, error.c_str());
}

} // namespace

// The argument names in these signatures must match the keys the create functions read. The clip
// of AssumeFPS and Cache is not marked opt, which is why those functions use the node without
// checking err.
void registerStdPlugin(VSCore *core) {
    VSPlugin *p = pluginCreate(core, "com.vapoursynth.std", "std", "Core functions of the test host");
    registerFunction("BlankClip",
                     "clip:clip:opt;width:int:opt;height:int:opt;format:int:opt;length:int:opt;fpsnum:int:opt;"
                     "fpsden:int:opt;color:float[]:opt;keep:int:opt;",
                     blankClipCreate, nullptr, p);
    registerFunction("AssumeFPS", "clip:clip;fpsnum:int:opt;fpsden:int:opt;src:clip:opt;", assumeFpsCreate, nullptr,
                     p);
    registerFunction("Cache", "clip:clip;size:int:opt;fixed:int:opt;make_linear:int:opt;", cacheCreate, nullptr, p);
    registerFunction("LoadPlugin", "path:data;", loadPluginCreate, nullptr, p);
    // Set last, once all four functions are registered.
    p->initDone = true;
}

} // namespace qn::host
