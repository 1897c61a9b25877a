/*
 * Moves one frame of a clip onto another's place in time by chaining per-frame global motions read
 * from a second clip. The create step checks the arguments, turns the offset into a whole step
 * count k and picks a warp kernel; frame calls then only read that record. A frame call first
 * requests its frames, then composes one transform over the steps between frames n - k and n, may
 * add a half-line field shift, and warps each plane of frame n - k with it. Both phases derive the
 * same frame range from n and k, so they must change together.
 */
#include "glomo/glomo_compensate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "glomo/glomo_motion.h"
#include "glomo/warp.h"
#include "plugin/filter_common.h"
#include "render/render_common.h"

namespace qn {

const char *const kGlomoCompensateArgs =
    "clip:clip;data:clip;offset:float:opt;subpixel:int:opt;pixaspect:float:opt;matchfields:int:opt;mirror:int:opt;"
    "blur:int:opt;info:int:opt;fields:int:opt;tff:int:opt;";

namespace {

constexpr const char *kName = "GlomoCompensate";
constexpr const char *kInfoKey = "GlomoCompensate_info";

struct GlomoCompensateData {
    FilterHeadVi head{}; // clip and its video info (also the output's)
    VSNodeRef *data = nullptr;
    const VSAPI *vsapi = nullptr;
    float offset = 0.0f;
    int32_t subpixel = 2;
    float pixaspect = 1.0f;
    int32_t matchfields = 1;
    int32_t mirror = 0;
    int32_t blur = 0;
    int32_t info = 0;
    int32_t fields = 0;
    int32_t tff = 0;
    int32_t tffGiven = 0;
    int32_t offsetSteps = 0; // k: the offset rounded away from zero
    float cx = 0.0f, cy = 0.0f;
    int32_t pixelMax = 255;
    WarpPlaneKernel warp = nullptr;

    GlomoCompensateData() = default;
    // The record owns two node references; a copy would free both a second time.
    GlomoCompensateData(const GlomoCompensateData &) = delete;
    GlomoCompensateData &operator=(const GlomoCompensateData &) = delete;
    // A refused argument destroys the record before either node was fetched, so both can still be
    // null here.
    ~GlomoCompensateData() {
        if (!vsapi)
            return;
        vsapi->freeNode(data);
        vsapi->freeNode(head.node);
    }
};

// The transform of one chroma plane: the luma transform in the plane's own
// sample grid.
MotionTransform chromaTransform(MotionTransform t, int ssw, int ssh) noexcept {
    // With both axes halved only the shifts scale: 3 luma rows are 1.5 chroma rows, while the
    // ratios between x and y stay as they were. With neither axis halved the transform is returned
    // unchanged.
    if (ssw && ssh) {
        t.dxc *= 0.5f;
        t.dyc *= 0.5f;
    } else if (ssw) {
        // Only x is halved here, so the term feeding y into x halves with it and the term feeding
        // x into y doubles; dyc stays in full rows.
        t.dxc *= 0.5f;
        t.dxy *= 0.5f;
        t.dyx *= 2.0f;
    }
    return t;
}

const VSFrameRef *glomoCompensateFrame(int n, const GlomoCompensateData *d, VSFrameContext *ctx, VSCore *core,
                                       const VSAPI *vsapi) {
    const VSVideoInfo *vi = d->head.vi;
    const int k = d->offsetSteps;
    // Formed in 64 bits, so that a negative k cannot overflow past the largest int.
    const int64_t s = int64_t(n) - k;
    // Frame n is handed on as it is, without the info property, when its source would lie outside
    // the clip.
    if (k == 0 || s < 0 || s >= vi->numFrames)
        return vsapi->getFrameFilter(n, d->head.node, ctx);

    const int first = int(std::min<int64_t>(n, s)), last = int(std::max<int64_t>(n, s));
    // The share of each step's motion to apply, negative when going backwards. An offset of 0.4
    // has k = 1 and f = 1 + 0.4 - 1 = 0.4; -0.4 has k = -1 and f = -0.4; a whole offset gives 1 or
    // -1.
    const float f = (k > 0 ? 1.0f : -1.0f) + d->offset - float(k);
    const float aspect = effectiveAspect(d->pixaspect, d->fields != 0);
    const int form = k > 0 ? 1 : 2;
    MotionTransform t = kIdentityTransform;
    // Starts at first + 1 because a frame's motion leads to it from the frame before. For n = 10,
    // k = 2 reads data frames 9 and 10, and k = -2 reads 11 and 12.
    for (int i = first + 1; i <= last; i++) {
        GlobalMotion m;
        bool found;
        {
            HeldFrame df(vsapi, vsapi->getFrameFilter(i, d->data, ctx));
            found = readGlobalMotion(vsapi->getFramePropsRO(df.frame), vsapi, m);
        }
        if (!found) {
            vsapi->setFilterError("GlomoCompensate: required frame properties not found in data clip. Did data clip "
                                  "really come from GlomoAnalyse or GlomoEstimate?",
                                  ctx);
            return nullptr;
        }
        // A frame without usable motion breaks the chain: nothing is moved.
        if (hasNoMotion(m)) {
            // Steps already composed are discarded too. The picture still comes from frame s, not
            // from frame n, and the field shift below still applies.
            t = kIdentityTransform;
            break;
        }
        // The new step goes first and the accumulated transform second; transforms with zoom or
        // rotation do not commute, so the order matters.
        t = composeTransforms(motionToTransform(m, f, d->cx, d->cy, aspect, form), t);
    }

    if (d->fields && d->matchfields) {
        int parity;
        {
            HeldFrame cf(vsapi, vsapi->getFrameFilter(n, d->head.node, ctx));
            // Parity is that of the output position n, not of the source s, which is why the
            // request phase asks for both frames from the clip.
            parity = fieldParity(n, d->tffGiven != 0, d->tff, vsapi->getFramePropsRO(cf.frame), vsapi);
        }
        if (parity < 0) {
            vsapi->setFilterError("GlomoCompensate: _Field property not found in input frame. Therefore, you "
                                  "must pass tff argument.",
                                  ctx);
            return nullptr;
        }
        // Added once, after all steps, in luma rows. For 4:2:0 chroma, chromaTransform later turns
        // the 0.5 into 0.25.
        t.dyc += parity ? -0.5f : 0.5f;
    }

    HeldFrame src(vsapi, vsapi->getFrameFilter(int(s), d->head.node, ctx));
    const VSFormat *fmt = vi->format;
    // Passing src as the property source makes the output carry the properties of frame s.
    VSFrameRef *dst = vsapi->newVideoFrame(fmt, vi->width, vi->height, src.frame, core);
    {
        // One scratch buffer sized for the luma width serves all planes, since no accepted format
        // has wider chroma.
        std::vector<int32_t> work(warpWorkBytes(vi->width) / sizeof(int32_t));
        for (int p = 0; p < fmt->numPlanes; p++) {
            const MotionTransform pt = p == 0 ? t : chromaTransform(t, fmt->subSamplingW, fmt->subSamplingH);
            // Blur is a length in pixels across, so it halves with the chroma width; an odd 5
            // becomes 2.
            const int blur = (p > 0 && fmt->subSamplingW) ? d->blur / 2 : d->blur;
            // Fill for uncovered pixels: black in luma, neutral in chroma, which is 128 at 8 bits
            // and 512 at 10.
            const int fill = p == 0 ? 0 : 1 << (fmt->bitsPerSample - 1);
            // One stride is passed for both planes; dst was made with the clip's own format and
            // size.
            d->warp(vsapi->getWritePtr(dst, p), vsapi->getReadPtr(src.frame, p), vsapi->getStride(src.frame, p),
                    vsapi->getFrameWidth(src.frame, p), vsapi->getFrameHeight(src.frame, p), &pt, d->mirror, fill,
                    work.data(), blur, d->pixelMax);
        }
    }

    if (d->info) {
        // Reports the composed transform, field shift included, converted back with the same form
        // and aspect that built it.
        const GlobalMotion m = transformToMotion(t, d->cx, d->cy, aspect, form);
        char text[128];
        std::snprintf(text, sizeof text, "offset=%.2f, %d to %d, dx=%.2f, dy=%.2f, rot=%.3f zoom=%.5f",
                      double(d->offset), int(s), n, double(m.dx), double(m.dy), double(m.rot), double(m.zoom));
        vsapi->propSetData(vsapi->getFramePropsRW(dst), kInfoKey, text, int(std::strlen(text)), paReplace);
    }
    return dst;
}

const VSFrameRef *VS_CC glomoCompensateGetFrame(int n, int activationReason, void **instanceData, void **,
                                                VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    const GlomoCompensateData *d = static_cast<const GlomoCompensateData *>(*instanceData);
    if (activationReason == arInitial) {
        // Must mirror the range test in glomoCompensateFrame: a frame fetched there without being
        // requested here is not available.
        const int64_t s = int64_t(n) - d->offsetSteps;
        if (d->offsetSteps != 0 && s >= 0 && s < d->head.vi->numFrames) {
            const int first = int(std::min<int64_t>(n, s)), last = int(std::max<int64_t>(n, s));
            // The clip's frames first and last are n and s in one order or the other; the frames
            // between them are needed from the data clip only.
            vsapi->requestFrameFilter(first, d->head.node, ctx);
            for (int i = first + 1; i <= last; i++)
                vsapi->requestFrameFilter(i, d->data, ctx);
            vsapi->requestFrameFilter(last, d->head.node, ctx);
        } else {
            vsapi->requestFrameFilter(n, d->head.node, ctx);
        }
        return nullptr;
    }
    if (activationReason != arAllFramesReady)
        return nullptr;
    return guardedGetFrame(ctx, vsapi, kName, [&] { return glomoCompensateFrame(n, d, ctx, core, vsapi); });
}

bool acceptedFormat(const VSVideoInfo *vi) noexcept {
    const VSFormat *f = vi->format;
    // A null format or a zero dimension marks a clip whose format or size varies.
    if (!f || vi->width <= 0 || vi->height <= 0)
        return false;
    if ((f->colorFamily != cmGray && f->colorFamily != cmYUV) || f->sampleType != stInteger || f->bitsPerSample > 16)
        return false;
    // Admits 4:4:4, 4:2:2 and 4:2:0. Halving rows alone is refused, and chromaTransform has no
    // case for it.
    return f->subSamplingW <= 1 && f->subSamplingH <= 1 && !(f->subSamplingW == 0 && f->subSamplingH == 1);
}

void create(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    auto d = std::make_unique<GlomoCompensateData>();
    d->vsapi = vsapi;
    auto fail = [&](const std::string &message) { vsapi->setError(out, message.c_str()); };
    const std::string name = kName;

    // Both are kept in single precision, and checked and used as kept: an
    // offset a hair above a whole number is that number (not one step more
    // with a fraction of 0), a pixel aspect that rounds to 0 is refused.
    const float offset = float(argFloat(vsapi, in, "offset", 0.0));
    d->subpixel = argInt(vsapi, in, "subpixel", 2);
    const float pixaspect = float(argFloat(vsapi, in, "pixaspect", 1.0));
    d->matchfields = argBool(vsapi, in, "matchfields", true) ? 1 : 0;
    d->mirror = argInt(vsapi, in, "mirror", 0);
    d->blur = argInt(vsapi, in, "blur", 0);
    d->info = argBool(vsapi, in, "info", false) ? 1 : 0;
    d->fields = argBool(vsapi, in, "fields", false) ? 1 : 0;
    argTff(vsapi, in, d->tff, d->tffGiven);

    // Written so that a NaN fails each test.
    if (!(offset >= -10.0f && offset <= 10.0f))
        return fail(name + ": offset must be between -10.0 and 10.0 (inclusive).");
    if (d->subpixel < 0 || d->subpixel > 2)
        return fail(name + ": subpixel must be between 0 and 2 (inclusive).");
    if (!std::isfinite(pixaspect))
        return fail(name + ": pixaspect must be finite.");
    // The aspect tests use the effective value, because that is what glomoCompensateFrame gives to
    // the transforms.
    if (!(effectiveAspect(pixaspect, d->fields != 0) > 0.0f))
        return fail(name + ": pixaspect must be greater than 0.");
    if (!aspectSquareInRange(effectiveAspect(pixaspect, d->fields != 0)))
        return fail(name + ": pixaspect must be finite.");
    if (d->mirror < 0 || d->mirror > 15)
        return fail(name + ": mirror must be between 0 and 15 (inclusive).");
    if (d->blur < 0)
        return fail(name + ": blur must not be negative.");
    d->offset = offset;
    d->pixaspect = pixaspect;

    d->head.node = argNode(vsapi, in, "clip");
    d->head.vi = vsapi->getVideoInfo(d->head.node);
    const VSVideoInfo *vi = d->head.vi;
    if (!acceptedFormat(vi))
        return fail(name + ": clip must have constant format and dimensions, integer sample type, bit depth up to 16, "
                           "and it must be Gray, 420, 422, or 444, and not RGB.");
    d->data = argNode(vsapi, in, "data");
    // The last data frame a call reads is below the clip's frame count, so this check keeps each
    // read inside the data clip.
    if (vsapi->getVideoInfo(d->data)->numFrames < vi->numFrames)
        return fail(name + ": data must have at least as many frames as clip.");
    d->cx = float(vi->width) * 0.5f;
    d->cy = float(vi->height) * 0.5f;
    // Every step's transform holds its zoom times cy / aspect, and backwards
    // (form 2) the aspect times the zoom: an aspect too small for the clip's
    // height, or backwards too large, leaves them infinite, black frames.
    if (!centredZoomFinite(kStepZoomRoom, d->cx, d->cy, effectiveAspect(pixaspect, d->fields != 0),
                           offset > 0.0f ? 1 : 2))
        return fail(name + ": pixaspect must be finite.");

    // Rounding away from zero makes a fraction cost a whole step: 1.5 gives 2, -0.3 gives -1, and
    // 0 stays 0. The range check above limits k to 10 steps either way.
    d->offsetSteps = int32_t(offset > 0.0f ? std::ceil(offset) : std::floor(offset));
    const int bits = vi->format->bitsPerSample;
    d->pixelMax = (1 << bits) - 1;
    d->warp = selectWarpKernel(d->subpixel, bits);

    // Read into a local before d is handed over in the call below.
    const bool info = d->info != 0;
    createGlomoFilter(in, out, kName, glomoCompensateGetFrame, d, info, kInfoKey, core, vsapi);
}

} // namespace

void VS_CC glomoCompensateCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, kName, [&] { create(in, out, core, vsapi); });
}

} // namespace qn
