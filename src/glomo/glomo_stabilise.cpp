// GlomoStabilise: creation, the motion cache, the two methods' frame
// callbacks, the correction limits and the rendering with neighbour fills.
#include "glomo/glomo_stabilise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/analysis_common.h"
#include "glomo/glomo_motion.h"
#include "glomo/stabilise_smoothing.h"
#include "glomo/warp.h"
#include "plugin/filter_common.h"

namespace qn {

const char *const kGlomoStabiliseArgs =
    "clip:clip;data:clip;cutoff:float:opt;damping:float:opt;initzoom:float:opt;addzoom:int:opt;prev:int:opt;"
    "next:int:opt;mirror:int:opt;blur:int:opt;dxmax:float:opt;dymax:float:opt;zoommax:float:opt;rotmax:float:opt;"
    "subpixel:int:opt;pixaspect:float:opt;fitlast:int:opt;tzoom:float:opt;info:int:opt;method:int:opt;"
    "fields:int:opt;";

namespace {

constexpr const char *kFilterName = "GlomoStabilise";

struct GlomoStabiliseData {
    FilterHeadVi head{}; // the clip and its video info
    VSNodeRef *data = nullptr;
    const VSAPI *vsapi = nullptr;
    int32_t prev = 0, next = 0, mirror = 0, blur = 0;
    int32_t info = 0, method = 0;
    int32_t frames = 0;
    int32_t pixelMax = 0;
    StabiliseSmoothing smoothing;
    WarpPlaneKernel warp = nullptr, fillWarp = nullptr;

    // The motion of every frame as read from the data clip. An entry is
    // written once, under cacheMutex, and never changes. cacheRead marks the
    // entries filled; it is a flag of its own since any float, 9999 included,
    // can be a real motion. It is only touched under cacheMutex; the values
    // are read without the lock only after this call saw their flag set.
    std::mutex cacheMutex;
    std::vector<float> cacheDx, cacheDy, cacheRot, cacheZoom;
    std::vector<uint8_t> cacheRead;

    GlomoStabiliseData() = default;
    GlomoStabiliseData(const GlomoStabiliseData &) = delete;
    GlomoStabiliseData &operator=(const GlomoStabiliseData &) = delete;
    ~GlomoStabiliseData() {
        if (!vsapi)
            return;
        vsapi->freeNode(data);
        vsapi->freeNode(head.node);
    }

    // T_j: the transform of frame j's cached motion.
    MotionTransform step(int j) const {
        const GlobalMotion m{cacheDx[size_t(j)], cacheDy[size_t(j)], cacheZoom[size_t(j)], cacheRot[size_t(j)]};
        return motionToTransform(m, 1.0f, smoothing.cx, smoothing.cy, smoothing.aspect, 1);
    }
    bool unread(int i) const { return !cacheRead[size_t(i)]; }
    bool sceneStart(int i) const { return cacheDx[size_t(i)] == 0.0f; }
};

// Fills the cache entry of frame i when it is unread; the caller holds
// cacheMutex, and data frame i was requested. False when a property is
// missing (the entry stays unread, so a later call tries again).
bool readMotion(GlomoStabiliseData *d, int i, VSFrameContext *ctx, const VSAPI *vsapi) {
    if (!d->unread(i))
        return true;
    FrameHolder frame(vsapi, vsapi->getFrameFilter(i, d->data, ctx));
    GlobalMotion m;
    if (!frame.frame || !readGlobalMotion(vsapi->getFramePropsRO(frame.frame), vsapi, m))
        return false;
    // Damaged values (not finite, no positive zoom) start a scene, as a
    // frame without measured motion does.
    if (hasNoMotion(m))
        m = kNullMotion;
    d->cacheDy[size_t(i)] = m.dy;
    d->cacheRot[size_t(i)] = m.rot;
    d->cacheZoom[size_t(i)] = m.zoom;
    d->cacheDx[size_t(i)] = m.dx;
    d->cacheRead[size_t(i)] = 1;
    return true;
}

constexpr const char *kMissingMessage = "GlomoStabilise: required frame properties not found in data clip.";

// The first frame method 0 looks back to.
int inertialStart(const GlomoStabiliseData *d, int n) {
    const float start = float(n) - 10.0f * d->smoothing.fps / d->smoothing.cutoff;
    const double s = double(start);
    return s > 0.0 ? (s >= double(n) ? n : int(s)) : 0;
}

// The transform of plane p from the luma transform: chroma positions are
// halved along each subsampled axis.
MotionTransform planeTransform(const MotionTransform &t, int p, const VSFormat *f) {
    if (p == 0)
        return t;
    MotionTransform c = t;
    if (f->subSamplingW == 1 && f->subSamplingH == 1) {
        c.dxc *= 0.5f;
        c.dyc *= 0.5f;
    } else if (f->subSamplingW == 1) {
        c.dxc *= 0.5f;
        c.dxy *= 0.5f;
        c.dyx *= 2.0f;
    }
    return c;
}

int planeBlur(const GlomoStabiliseData *d, int p) {
    return p > 0 && d->head.vi->format->subSamplingW == 1 ? d->blur / 2 : d->blur;
}

int planeFill(const GlomoStabiliseData *d, int p) {
    return p == 0 ? 0 : 1 << (d->head.vi->format->bitsPerSample - 1);
}

// Warps every plane of src into dst through the luma transform t.
void warpFrame(const GlomoStabiliseData *d, WarpPlaneKernel kernel, VSFrameRef *dst, const VSFrameRef *src,
               const MotionTransform &t, int mirror, bool fill, int32_t *work, const VSAPI *vsapi) {
    const VSFormat *f = d->head.vi->format;
    for (int p = 0; p < f->numPlanes; p++) {
        const MotionTransform tp = planeTransform(t, p, f);
        kernel(vsapi->getWritePtr(dst, p), vsapi->getReadPtr(src, p), vsapi->getStride(src, p),
               vsapi->getFrameWidth(src, p), vsapi->getFrameHeight(src, p), &tp, mirror,
               fill ? planeFill(d, p) : -1, work, planeBlur(d, p), d->pixelMax);
    }
}

// Fills the output from frame max(n - prev, base), moved onto frame n's
// corrected position.
void readMotionRange(VSFrameRef *out, const GlomoStabiliseData *d, int base, int n, const MotionTransform &F,
                     int32_t *work, bool &fill, VSFrameContext *ctx, const VSAPI *vsapi) {
    const int c = std::max(n - d->prev, base);
    MotionTransform t = F;
    for (int i = n - 1; i >= c; i--)
        t = composeTransforms(d->step(i + 1), t);
    FrameHolder frame(vsapi, vsapi->getFrameFilter(c, d->head.node, ctx));
    warpFrame(d, d->fillWarp, out, frame.frame, t, d->mirror, true, work, vsapi);
    fill = false;
}

// Fills the output from the later frame of the scene whose position lies
// closest to frame n's corrected one. False when a data frame lacked its
// properties.
bool readMotionAround(VSFrameRef *out, GlomoStabiliseData *d, int n, const MotionTransform &F, int32_t *work,
                      bool &fill, VSFrameContext *ctx, const VSAPI *vsapi) {
    const int e = int(std::min<int64_t>(d->frames - 1, int64_t(n) + d->next));
    {
        std::lock_guard<std::mutex> lock(d->cacheMutex);
        for (int j = n + 1; j <= e; j++)
            if (!readMotion(d, j, ctx, vsapi))
                return false;
    }
    const StabiliseSmoothing &s = d->smoothing;
    double best = 1000.0;
    MotionTransform t = F, chosenTransform = F;
    int chosen = e;
    bool scene = false;
    for (int j = n + 1; j <= e; j++) {
        if (d->sceneStart(j)) {
            chosen = j - 1;
            scene = true;
            break;
        }
        MotionTransform u;
        invertMotion(d->step(j), u);
        t = composeTransforms(t, u);
        const GlobalMotion m = transformToMotion(t, s.cx, s.cy, s.aspect, 1);
        const double cost = std::fabs(double(m.dx)) + std::fabs(double(m.dy)) + double(j - n);
        if (best > cost) {
            chosen = j;
            chosenTransform = t;
            best = cost;
        }
    }
    if (scene) {
        // The frame before the scene start: the best so far is replaced by it.
        chosenTransform = t;
    } else if (best == 1000.0) {
        chosenTransform = t;
    }
    FrameHolder frame(vsapi, vsapi->getFrameFilter(chosen, d->head.node, ctx));
    warpFrame(d, d->fillWarp, out, frame.frame, chosenTransform, fill ? d->mirror : 0, fill, work, vsapi);
    fill = false;
    return true;
}

void stabiliseInfo(VSFrameRef *out, int base, int n, const GlobalMotion &m, const VSAPI *vsapi) {
    char text[128];
    std::snprintf(text, sizeof text, "frame=%d %s=%d dx=%.2f dy=%.2f rot=%.3f zoom=%.5f", n,
                  base == n ? "BASE!" : "base ", base, double(m.dx), double(m.dy), double(m.rot), double(m.zoom));
    vsapi->propSetData(vsapi->getFramePropsRW(out), "GlomoStabilise_info", text, -1, paReplace);
}

// Renders output frame n through F (the correction), filling from the
// neighbours first when asked.
const VSFrameRef *render(GlomoStabiliseData *d, int n, int base, const MotionTransform &F, VSFrameContext *ctx,
                         VSCore *core, const VSAPI *vsapi) {
    FrameHolder src(vsapi, vsapi->getFrameFilter(n, d->head.node, ctx));
    const VSVideoInfo *vi = d->head.vi;
    VSFrameRef *out = vsapi->newVideoFrame(vi->format, vi->width, vi->height, src.frame, core);
    try {
        for (int p = 0; p < vi->format->numPlanes; p++)
            if (vsapi->getStride(out, p) != vsapi->getStride(src.frame, p))
                throw std::runtime_error("output and source frames differ in pitch");
        std::vector<int32_t> work(warpWorkBytes(vi->width) / sizeof(int32_t) + 1);
        bool fill = true;
        if (d->prev > 0)
            readMotionRange(out, d, base, n, F, work.data(), fill, ctx, vsapi);
        if (d->next > 0 && !readMotionAround(out, d, n, F, work.data(), fill, ctx, vsapi)) {
            vsapi->freeFrame(out);
            vsapi->setFilterError(kMissingMessage, ctx);
            return nullptr;
        }
        warpFrame(d, d->warp, out, src.frame, F, fill ? d->mirror : 0, fill, work.data(), vsapi);
    } catch (...) {
        vsapi->freeFrame(out);
        throw;
    }
    if (d->info) {
        const StabiliseSmoothing &s = d->smoothing;
        stabiliseInfo(out, base, n, transformToMotion(F, s.cx, s.cy, s.aspect, 1), vsapi);
    }
    return out;
}

// Requests data frame i when its motion is still unread.
void requestData(const GlomoStabiliseData *d, int i, VSFrameContext *ctx, const VSAPI *vsapi) {
    if (d->unread(i))
        vsapi->requestFrameFilter(i, d->data, ctx);
}

// Reads the motions from n down to from (the caller holds cacheMutex) and
// sets base to the first scene start among them, else leaves it. False, with
// the frame's error set, when a data frame lacked its properties.
bool findSceneBase(GlomoStabiliseData *d, int n, int from, int &base, VSFrameContext *ctx, const VSAPI *vsapi) {
    for (int i = n; i >= from; i--) {
        if (!readMotion(d, i, ctx, vsapi)) {
            vsapi->setFilterError(kMissingMessage, ctx);
            return false;
        }
        if (d->sceneStart(i)) {
            base = i;
            return true;
        }
    }
    return true;
}

const VSFrameRef *inertialFrame(GlomoStabiliseData *d, int n, VSFrameContext *ctx, VSCore *core,
                                const VSAPI *vsapi) {
    const int start = inertialStart(d, n);
    int base = start;
    {
        std::lock_guard<std::mutex> lock(d->cacheMutex);
        if (!findSceneBase(d, n, start, base, ctx, vsapi))
            return nullptr;
    }
    const StabiliseSmoothing &s = d->smoothing;
    MotionTransform F;
    if (base == n) {
        F = stabiliseZoomTransform(s, s.restZoom);
    } else {
        const size_t run = size_t(n - base) + 1;
        std::vector<MotionTransform> acc(run), smoothed(run);
        std::vector<float> edge(run), zoom(run);
        acc[0] = kIdentityTransform;
        for (int j = base + 1; j <= n; j++)
            acc[size_t(j - base)] = composeTransforms(d->step(j), acc[size_t(j - base - 1)]);
        const MotionTransform C = smoothMotionInertial(s, acc.data(), smoothed.data(), edge.data(), zoom.data(), base,
                                                       n, d->sceneStart(base));
        bool reset = false;
        const GlobalMotion c = inertialCorrection(s, C, n, reset);
        if (reset)
            base = n;
        F = motionToTransform(c, 1.0f, s.cx, s.cy, s.aspect, 1);
    }
    return render(d, n, base, F, ctx, core, vsapi);
}

const VSFrameRef *averageFrame(GlomoStabiliseData *d, int n, VSFrameContext *ctx, VSCore *core,
                               const VSAPI *vsapi) {
    const StabiliseSmoothing &s = d->smoothing;
    const int from = std::max(n - s.radius, 0);
    int last = std::min(d->frames - 1, n + s.radius);
    int base = from;
    {
        std::lock_guard<std::mutex> lock(d->cacheMutex);
        if (!findSceneBase(d, n, from, base, ctx, vsapi))
            return nullptr;
        for (int i = n + 1; i <= last; i++) {
            if (!readMotion(d, i, ctx, vsapi)) {
                vsapi->setFilterError(kMissingMessage, ctx);
                return nullptr;
            }
            if (d->sceneStart(i)) {
                last = std::max(i - 1, n);
                break;
            }
        }
    }
    const int r = std::min(n - base, last - n);
    const size_t window = size_t(2 * r) + 1;
    std::vector<MotionTransform> acc(window);
    std::vector<float> edge(window);
    acc[0] = kIdentityTransform;
    for (int j = n - r + 1; j <= n + r; j++)
        acc[size_t(j - (n - r))] = composeTransforms(d->step(j), acc[size_t(j - (n - r) - 1)]);
    const MotionTransform C = smoothMotionAverage(s, acc.data(), edge.data(), r);
    bool reset = false;
    const GlobalMotion c = averageCorrection(s, C, reset);
    const MotionTransform F = motionToTransform(c, 1.0f, s.cx, s.cy, s.aspect, 1);
    return render(d, n, reset ? n : n - r, F, ctx, core, vsapi);
}

template <int Method>
const VSFrameRef *VS_CC glomoStabiliseGetFrame(int n, int activationReason, void **instanceData, void **,
                                               VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    GlomoStabiliseData *d = static_cast<GlomoStabiliseData *>(*instanceData);
    const int lastFrame = d->frames - 1;
    if (activationReason == arInitial) {
        std::lock_guard<std::mutex> lock(d->cacheMutex);
        const int from = Method == 0 ? inertialStart(d, n) : std::max(n - d->smoothing.radius, 0);
        const int last = Method == 0 ? n : std::min(lastFrame, n + d->smoothing.radius);
        const int prevFrom = std::max(n - d->prev, from);
        for (int i = from; i <= n; i++) {
            requestData(d, i, ctx, vsapi);
            if (d->prev > 0 && i >= prevFrom && i < n)
                vsapi->requestFrameFilter(i, d->head.node, ctx);
        }
        vsapi->requestFrameFilter(n, d->head.node, ctx);
        for (int i = n + 1; i <= last; i++) {
            requestData(d, i, ctx, vsapi);
            if (i <= int64_t(n) + d->next)
                vsapi->requestFrameFilter(i, d->head.node, ctx);
        }
        if (d->next > 0)
            for (int i = last + 1; i <= std::min<int64_t>(int64_t(n) + d->next, lastFrame); i++) {
                requestData(d, i, ctx, vsapi);
                vsapi->requestFrameFilter(i, d->head.node, ctx);
            }
        return nullptr;
    }
    if (activationReason != arAllFramesReady)
        return nullptr;
    return guardedGetFrame(ctx, vsapi, kFilterName, [&]() -> const VSFrameRef * {
        return Method == 0 ? inertialFrame(d, n, ctx, core, vsapi) : averageFrame(d, n, ctx, core, vsapi);
    });
}

// The frame rate as the smoothing keeps it.
float clipFps(const VSVideoInfo *vi) { return float(double(vi->fpsNum) / double(vi->fpsDen)); }

constexpr float kZoomRange = 16777216.0f;

// The refusal of a cutoff at or past limit, shown rounded down to three
// significant digits so that every cutoff below the one it names is taken.
std::string cutoffLimitMessage(double limit, double fps, double damping) {
    const double scale = std::pow(10.0, 2.0 - std::floor(std::log10(limit)));
    char text[200];
    std::snprintf(text, sizeof text,
                  "GlomoStabilise: cutoff must be below %g Hz for a clip of %g frames per second with damping %g.",
                  std::floor(limit * scale) / scale, fps, damping);
    return text;
}

void createStabilise(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    auto fail = [&](const char *message) { vsapi->setError(out, message); };
    auto d = std::make_unique<GlomoStabiliseData>();
    d->vsapi = vsapi;
    const double cutoff = argFloat(vsapi, in, "cutoff", 1.0);
    const double damping = argFloat(vsapi, in, "damping", 0.9);
    const float initzoom = float(argFloat(vsapi, in, "initzoom", 1.0)); // checked as kept, like pixaspect
    const int32_t addzoom = argBool(vsapi, in, "addzoom", false) ? 1 : 0;
    d->prev = argInt(vsapi, in, "prev", 0);
    d->next = argInt(vsapi, in, "next", 0);
    d->mirror = argInt(vsapi, in, "mirror", 0);
    d->blur = argInt(vsapi, in, "blur", 0);
    const float dxmax = float(argFloat(vsapi, in, "dxmax", 60.0));
    const float dymax = float(argFloat(vsapi, in, "dymax", 30.0));
    const double zoommax = argFloat(vsapi, in, "zoommax", 1.05);
    const float rotmax = float(argFloat(vsapi, in, "rotmax", 1.0));
    const int32_t subpixel = argInt(vsapi, in, "subpixel", 2);
    // Checked as kept, in single precision: a value that rounds to 0 is refused.
    const float pixaspect = float(argFloat(vsapi, in, "pixaspect", 1.0));
    const int32_t fitlast = argInt(vsapi, in, "fitlast", 0);
    const double tzoom = argFloat(vsapi, in, "tzoom", 3.0);
    d->info = argBool(vsapi, in, "info", false) ? 1 : 0;
    d->method = argInt(vsapi, in, "method", 0);
    const bool fields = argBool(vsapi, in, "fields", false);

    // Every float setting is kept in single precision, where a value past its
    // range is infinite; so is normCutoff's divisor for a damping whose
    // square overflows there. A value that is not a number is refused as not
    // finite before any test of its sign.
    if (!std::isfinite(float(cutoff)))
        return fail("GlomoStabilise: cutoff must be finite.");
    if (!(cutoff > 0.0))
        return fail("GlomoStabilise: cutoff must be greater than 0.");
    if (!std::isfinite(normCutoffDivisor(float(damping))))
        return fail("GlomoStabilise: damping must be finite.");
    // Method 0's follower diverges past a cutoff set by the frame rate and the
    // damping, and with a negative damping at every cutoff. A clip without a
    // frame rate is refused below.
    d->head.node = argNode(vsapi, in, "clip");
    const VSVideoInfo *vi = vsapi->getVideoInfo(d->head.node);
    d->head.vi = vi;
    if (d->method == 0 && vi->fpsNum != 0 && vi->fpsDen != 0) {
        if (damping < 0.0)
            return fail("GlomoStabilise: damping must not be negative.");
        const double fps = double(clipFps(vi));
        const double limit = inertialCutoffLimit(fps, double(float(damping)));
        if (!(double(float(cutoff)) < limit))
            return fail(cutoffLimitMessage(limit, fps, damping).c_str());
    }
    if (d->prev < 0)
        return fail("GlomoStabilise: prev must not be negative.");
    if (d->next < 0)
        return fail("GlomoStabilise: next must not be negative.");
    if (subpixel < 0 || subpixel > 2)
        return fail("GlomoStabilise: subpixel must be between 0 and 2 (inclusive).");
    if (!std::isfinite(pixaspect))
        return fail("GlomoStabilise: pixaspect must be finite.");
    // The aspect is halved for fields as kept.
    if (!(pixaspect > 0.0f) || !(effectiveAspect(pixaspect, fields) > 0.0f))
        return fail("GlomoStabilise: pixaspect must be greater than 0.");
    if (!aspectSquareInRange(effectiveAspect(pixaspect, fields)))
        return fail("GlomoStabilise: pixaspect must be finite.");
    if (!std::isfinite(initzoom))
        return fail("GlomoStabilise: initzoom must be finite.");
    // A zoom of 0 or less has no inverse: every correction would divide by it.
    if (!(initzoom > 0.0f))
        return fail("GlomoStabilise: initzoom must be greater than 0.");
    // Past 2^24 either way single precision leaves nothing to see: a larger
    // magnification moves the positions across the whole frame by about one
    // unit in the last place of the centre's (a flat frame), a smaller one
    // squeezes any source into less than one output sample (a black frame);
    // 1 / initzoom stays finite within.
    if (!(initzoom >= 1.0f / kZoomRange && initzoom <= kZoomRange))
        return fail("GlomoStabilise: initzoom must be between 1/16777216 and 16777216 (inclusive).");
    // Every transform of a frame holds its zoom times cy / aspect: an aspect
    // too small for the clip's height leaves them infinite, black frames.
    // Room is kept for a step's zoom on top of the base zoom.
    {
        const float aspect = effectiveAspect(pixaspect, fields);
        const float cx = float(vi->width) * 0.5f, cy = float(vi->height) * 0.5f;
        if (!centredZoomFinite(kStepZoomRoom * std::max(1.0f, 1.0f / initzoom), cx, cy, aspect, 1))
            return fail("GlomoStabilise: pixaspect must be finite.");
    }
    if (d->mirror < 0 || d->mirror > 15)
        return fail("GlomoStabilise: mirror must be between 0 and 15 (inclusive).");
    if (d->blur < 0)
        return fail("GlomoStabilise: blur must not be negative.");
    if (d->method < 0 || d->method > 1)
        return fail("GlomoStabilise: method must be between 0 and 1 (inclusive).");
    // A limit so small that its stiffness 5 / |limit| overflows counts as well.
    auto limitFinite = [](float limit) { return std::isfinite(limit) && std::isfinite(limitStiffness(limit)); };
    if (!limitFinite(dxmax))
        return fail("GlomoStabilise: dxmax must be finite.");
    if (!limitFinite(dymax))
        return fail("GlomoStabilise: dymax must be finite.");
    if (!std::isfinite(float(zoommax)))
        return fail("GlomoStabilise: zoommax must be finite.");
    if (!limitFinite(rotmax))
        return fail("GlomoStabilise: rotmax must be finite.");
    if (!std::isfinite(float(tzoom)))
        return fail("GlomoStabilise: tzoom must be finite.");

    const VSFormat *f = vi->format;
    if (!f || vi->width <= 0 || vi->height <= 0 || (f->colorFamily != cmGray && f->colorFamily != cmYUV) ||
        f->sampleType != stInteger || f->bitsPerSample > 16 || f->subSamplingW > 1 || f->subSamplingH > 1 ||
        (f->subSamplingW == 0 && f->subSamplingH == 1))
        return fail("GlomoStabilise: clip must have constant format and dimensions, integer sample type, bit depth "
                    "up to 16, and it must be Gray, 420, 422, or 444, and not RGB.");
    if (vi->fpsNum == 0 || vi->fpsDen == 0)
        return fail("GlomoStabilise: clip must have known frame rate.");
    d->data = argNode(vsapi, in, "data");
    if (vsapi->getVideoInfo(d->data)->numFrames < vi->numFrames)
        return fail("GlomoStabilise: data must have at least as many frames as clip.");

    // zoommax is at least initzoom in size.
    const float zoomLimit =
        float(zoommax > 0.0 ? std::max(zoommax, double(initzoom)) : -std::max(-zoommax, double(initzoom)));
    d->frames = vi->numFrames;
    d->cacheDx.assign(size_t(d->frames), 0.0f);
    d->cacheDy.assign(size_t(d->frames), 0.0f);
    d->cacheRot.assign(size_t(d->frames), 0.0f);
    d->cacheZoom.assign(size_t(d->frames), 1.0f);
    d->cacheRead.assign(size_t(d->frames), 0);
    d->cacheRead[0] = 1; // frame 0 always starts a scene: its null motion is never read
    const float fps = clipFps(vi);
    stabiliseSmoothingInit(d->smoothing, fps, float(cutoff), float(damping), float(tzoom), addzoom, initzoom,
                           dxmax, dymax, zoomLimit, rotmax, fitlast, vi->width, vi->height,
                           effectiveAspect(pixaspect, fields), d->frames);
    d->pixelMax = int32_t((int64_t(1) << f->bitsPerSample) - 1);
    d->warp = selectWarpKernel(subpixel, f->bitsPerSample);
    d->fillWarp = selectWarpKernel(0, f->bitsPerSample);

    const bool info = d->info != 0;
    createGlomoFilter(in, out, kFilterName, d->method == 0 ? glomoStabiliseGetFrame<0> : glomoStabiliseGetFrame<1>, d,
                      info, "GlomoStabilise_info", core, vsapi);
}

} // namespace

void VS_CC glomoStabiliseCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, kFilterName, [&] { createStabilise(in, out, core, vsapi); });
}

} // namespace qn
