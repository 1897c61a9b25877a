// GlomoEstimate: the window geometry, the FFT stages and the peak search.
#include "glomo/glomo_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "analysis/analysis_common.h"
#include "kernels/block_dct.h"
#include "plugin/filter_common.h"
#include "render/render_common.h"

namespace qn {

// For the window arguments winx and winy, 0 means automatic; for wleft, wtop, dxmax and dymax any
// negative value does. glomoEstimateWindow resolves them.
const char *const kGlomoEstimateArgs =
    "clip:clip;trust:float:opt;winx:int:opt;winy:int:opt;wleft:int:opt;wtop:int:opt;dxmax:int:opt;dymax:int:opt;"
    "zoommax:float:opt;stab:float:opt;pixaspect:float:opt;info:int:opt;show:int:opt;fields:int:opt;tff:int:opt;";

namespace {

constexpr const char *kFilterName = "GlomoEstimate";
// These properties only carry data between the stages. Stage 1 writes the spectra; stage 2
// replaces them with shift, zoom and trust; stage 3 deletes those and writes the final motion.
constexpr const char *kSpectrumKey = "GlomoEstimateFFT";
constexpr const char *kSpectrum2Key = "GlomoEstimateFFT2";
constexpr const char *kShiftXKey = "GlomoEstimateX";
constexpr const char *kShiftYKey = "GlomoEstimateY";
constexpr const char *kZoomKey = "GlomoEstimateZoom";
constexpr const char *kTrustKey = "GlomoEstimateTrust";
constexpr const char *kFieldMessage =
    "GlomoEstimate: _Field property not found in input frame. Therefore, you must pass tff argument.";
constexpr const char *kPlansMessage = "GlomoEstimate: the FFT plans could not be made.";

// One record per stage, all copied from a common base. Copying is sound only while the ownership
// flags are false and head.node is null, as in that base; a later copy would free nodes, plans and
// buffer twice.
struct GlomoEstimateData {
    FilterHeadVi head{}; // the stage's input node and the clip's video info
    const VSAPI *vsapi = nullptr;
    float trust = 4.0f;
    GlomoEstimateWindow window;
    float zoommax = 1.0f;
    bool zoom = false; // zoommax is not 1 (a NaN counts as not 1)
    float stab = 1.0f;
    float pixaspect = 1.0f;
    int32_t info = 0, show = 0, fields = 0, tff = 0, tffGiven = 0;
    // Set for each record, though the frame functions are chosen by the template argument of
    // glomoEstimateStageGetFrame and not by this field.
    int32_t stage = 0;
    int32_t pixelMax = 0;
    // Stage 1 owns the forward plan and the buffer the plans were made on,
    // stage 2 the inverse plan; each destroys what it owns.
    float *planBuffer = nullptr;
    fftwf_plan forwardPlan = nullptr;
    fftwf_plan inversePlan = nullptr;
    bool ownsForward = false, ownsInverse = false;

    GlomoEstimateData() = default;
    GlomoEstimateData(const GlomoEstimateData &) = default;
    GlomoEstimateData &operator=(const GlomoEstimateData &) = delete;
    ~GlomoEstimateData() {
        if (vsapi && head.node)
            vsapi->freeNode(head.node);
        if ((ownsForward && forwardPlan) || (ownsInverse && inversePlan)) {
            // FFTW lets threads execute plans at the same time, but making or destroying one
            // touches shared planner state, hence the global mutex. Records that own no plan skip
            // the lock.
            std::lock_guard<std::mutex> lock(g_fftwPlannerMutex);
            if (ownsForward && forwardPlan)
                fftwf_destroy_plan(forwardPlan);
            if (ownsInverse && inversePlan)
                fftwf_destroy_plan(inversePlan);
        }
        // Stage 2 also holds this pointer but does not free it. Its transforms run on buffers of
        // their own, so the inverse plan does not need this memory after planning.
        if (ownsForward && planBuffer)
            fftwf_free(planBuffer);
    }
};

// One spectrum or correlation buffer of a frame call.
struct FftBuffer {
    float *data = nullptr;
    // The plans are run on arrays other than the one they were made with, which FFTW allows only
    // at equal alignment. Allocating both with fftwf_malloc meets that; a std::vector might not.
    explicit FftBuffer(int64_t bytes) : data(static_cast<float *>(fftwf_malloc(size_t(bytes)))) {
        if (!data)
            throw std::bad_alloc();
    }
    FftBuffer(const FftBuffer &) = delete;
    FftBuffer &operator=(const FftBuffer &) = delete;
    ~FftBuffer() { fftwf_free(data); }
};

// Largest power of two that fits, capped at 8192: room 720 gives 512. Room below 2, even zero or
// negative, gives 1, and glomoEstimateWindow's final bounds check must catch what does not fit.
int32_t largestPowerOfTwo(int64_t room) {
    if (room < 2)
        return 1;
    int32_t p = 1;
    while (p < 8192 && int64_t(p) * 2 <= room)
        p *= 2;
    return p;
}

// Copies the window into the row layout of an in-place real transform, where each row needs space
// for winx / 2 + 1 complex values. A winx of 256 takes 258 floats, and the two extra ones are
// zeroed.
template <typename Sample>
void loadRows(const uint8_t *plane, ptrdiff_t stride, float *buffer, int32_t winx, int32_t winy, int32_t wleft,
              int32_t wtop) {
    const int32_t pitch = fftRowPitch(winx);
    for (int32_t r = 0; r < winy; r++) {
        const uint8_t *row = plane + (wtop + r) * stride + ptrdiff_t(wleft) * ptrdiff_t(sizeof(Sample));
        float *dst = buffer + ptrdiff_t(r) * pitch;
        for (int32_t c = 0; c < winx; c++) {
            Sample s;
            // Reading through memcpy avoids any alignment or aliasing assumption about the byte
            // pointer.
            std::memcpy(&s, row + ptrdiff_t(c) * ptrdiff_t(sizeof(Sample)), sizeof s);
            dst[c] = static_cast<float>(s);
        }
        for (int32_t c = winx; c < pitch; c++)
            dst[c] = 0.0f;
    }
}

// Writes the surface into plane 0 at (left, top), scaled from its own range
// to 0..pixelMax; a flat (or non-finite) surface paints 0.
template <typename Sample>
void paintSurface(uint8_t *plane, ptrdiff_t stride, const float *surface, int32_t winx, int32_t winy, int32_t left,
                  int32_t top, int32_t pixelMax) {
    const int32_t pitch = fftRowPitch(winx);
    float lo = surface[0], hi = surface[0];
    for (int32_t v = 0; v < winy; v++)
        for (int32_t u = 0; u < winx; u++) {
            const float s = surface[ptrdiff_t(v) * pitch + u];
            lo = std::min(lo, s);
            hi = std::max(hi, s);
        }
    // With a range of -2 to 6 and pixelMax 255 the scale is 31.875, so a value of 2 becomes 127.5
    // and is stored as 127 in integer formats.
    const float scale = hi > lo ? float(pixelMax) / (hi - lo) : 0.0f;
    for (int32_t v = 0; v < winy; v++) {
        uint8_t *row = plane + (top + v) * stride + ptrdiff_t(left) * ptrdiff_t(sizeof(Sample));
        for (int32_t u = 0; u < winx; u++) {
            float value = (surface[ptrdiff_t(v) * pitch + u] - lo) * scale;
            // Written as a negated test so that a NaN also becomes 0, before it could reach the
            // integer conversion.
            if (!(value >= 0.0f))
                value = 0.0f;
            value = std::min(value, float(pixelMax));
            Sample s;
            if constexpr (std::is_floating_point_v<Sample>)
                s = value;
            else
                s = static_cast<Sample>(value);
            std::memcpy(row + ptrdiff_t(u) * ptrdiff_t(sizeof(Sample)), &s, sizeof s);
        }
    }
}

// Draws on stage 2's output copy. The spectra were taken in stage 1, so the painting cannot
// disturb the measurement, and stage 3 passes it on because it copies that frame.
void paint(const GlomoEstimateData *d, VSFrameRef *frame, const float *surface, int32_t left, const VSAPI *vsapi) {
    uint8_t *plane = vsapi->getWritePtr(frame, 0);
    const ptrdiff_t stride = vsapi->getStride(frame, 0);
    const VSFormat *f = d->head.vi->format;
    const GlomoEstimateWindow &w = d->window;
    if (f->sampleType == stFloat)
        paintSurface<float>(plane, stride, surface, w.winx, w.winy, left, w.wtop, d->pixelMax);
    else if (f->bytesPerSample == 1)
        paintSurface<uint8_t>(plane, stride, surface, w.winx, w.winy, left, w.wtop, d->pixelMax);
    else
        paintSurface<uint16_t>(plane, stride, surface, w.winx, w.winy, left, w.wtop, d->pixelMax);
}

// The correlation of one spectrum pair, its peak, and (with show) its
// painting into the output at column left.
CorrelationPeak correlate(const GlomoEstimateData *d, const float *previous, const float *current, VSFrameRef *out,
                          int32_t left, int parity, FrameSignGenerator &sign, const VSAPI *vsapi) {
    const GlomoEstimateWindow &w = d->window;
    FftBuffer buffer(w.spectrumBytes);
    // A spectrum value is a pair of floats, 8 bytes.
    const int64_t count = w.spectrumBytes / 8;
    float *b = buffer.data;
    for (int64_t i = 0; i < count; i++) {
        const float pr = previous[2 * i], pi = previous[2 * i + 1];
        const float cr = current[2 * i], ci = current[2 * i + 1];
        // Multiplies the previous spectrum by the conjugate of the current one, which is
        // correlation in the frequency domain. A detail at column 13 in the previous frame and
        // column 10 in the current one puts the peak at column 3.
        b[2 * i] = pr * cr + pi * ci;
        b[2 * i + 1] = pi * cr - pr * ci;
    }
    // Runs in place, as the plan was made, and overwrites the product with the real surface. The
    // input spectra belong to the frames' properties, so the product needs this separate buffer.
    fftwf_execute_dft_c2r(d->inversePlan, reinterpret_cast<fftwf_complex *>(b), b);
    const CorrelationPeak peak = findCorrelationPeak(b, w.winx, w.winy, d->trust, w.dxmax, w.dymax, d->stab,
                                                     d->fields != 0, parity, d->pixaspect, sign);
    // Comes after the peak search and reads the same surface, so show does not alter the result.
    if (d->show)
        paint(d, out, b, left, vsapi);
    return peak;
}

// The spectrum property of a frame, or null when its size is not the
// instance's (which only a foreign frame could give).
const float *spectrumOf(const GlomoEstimateData *d, const VSFrameRef *frame, const char *key, const VSAPI *vsapi) {
    const VSMap *props = vsapi->getFramePropsRO(frame);
    int err = 0;
    const int size = vsapi->propGetDataSize(props, key, 0, &err);
    if (err || int64_t(size) != d->window.spectrumBytes)
        return nullptr;
    // The pointer reaches into the frame's property map and is valid only while the frame is held.
    // Property memory has no promised FFT alignment, so callers read it value by value and do not
    // transform it.
    return reinterpret_cast<const float *>(vsapi->propGetData(props, key, 0, &err));
}

const VSFrameRef *stage1Frame(int n, const GlomoEstimateData *d, VSFrameContext *ctx, VSCore *core,
                              const VSAPI *vsapi) {
    VSFrameRef *out = nullptr;
    {
        FrameHolder src(vsapi, vsapi->getFrameFilter(n, d->head.node, ctx));
        // The copy gets the new properties while the upstream frame stays as it is. Pixels are
        // only read here, so the planes can stay shared with the source.
        out = vsapi->copyFrame(src.frame, core);
    }
    try {
        const uint8_t *plane = vsapi->getReadPtr(out, 0);
        const ptrdiff_t stride = vsapi->getStride(out, 0);
        const int32_t bps = d->head.vi->format->bytesPerSample;
        const GlomoEstimateWindow &w = d->window;
        VSMap *props = vsapi->getFramePropsRW(out);
        FftBuffer buffer(w.spectrumBytes);
        loadFftWindow(plane, stride, buffer.data, w.winx, w.winy, w.wleft, w.wtop, d->forwardPlan, bps);
        // The size parameter is an int; createChain refuses a window whose spectrum would not fit
        // in one.
        vsapi->propSetData(props, kSpectrumKey, reinterpret_cast<const char *>(buffer.data), int(w.spectrumBytes),
                           paReplace);
        if (d->zoom) {
            // The first transform overwrote the buffer, so the second window is loaded from
            // scratch, row padding included. Its spectrum has the same size as the first.
            loadFftWindow(plane, stride, buffer.data, w.winx, w.winy, w.zoomLeft, w.wtop, d->forwardPlan, bps);
            vsapi->propSetData(props, kSpectrum2Key, reinterpret_cast<const char *>(buffer.data),
                               int(w.spectrumBytes), paReplace);
        }
    } catch (...) {
        // out is a bare reference without a holder, so it must be freed by hand when a buffer
        // allocation throws.
        vsapi->freeFrame(out);
        throw;
    }
    return out;
}

const VSFrameRef *stage2Frame(int n, const GlomoEstimateData *d, VSFrameContext *ctx, VSCore *core,
                              const VSAPI *vsapi) {
    // Frame 0 has no predecessor and is paired with itself. Its surface can still be painted, but
    // its motion is reset further down.
    FrameHolder previous(vsapi, vsapi->getFrameFilter(std::max(n - 1, 0), d->head.node, ctx));
    FrameHolder current(vsapi, vsapi->getFrameFilter(n, d->head.node, ctx));
    int parity = 0;
    // Parity is looked up only for field clips, so a progressive clip needs neither tff nor a
    // _Field property.
    if (d->fields &&
        (parity = fieldParity(n, d->tffGiven != 0, d->tff, vsapi->getFramePropsRO(current.frame), vsapi)) < 0) {
        vsapi->setFilterError(kFieldMessage, ctx);
        return nullptr;
    }
    const float *p1 = spectrumOf(d, previous.frame, kSpectrumKey, vsapi);
    const float *c1 = spectrumOf(d, current.frame, kSpectrumKey, vsapi);
    if (!p1 || !c1) {
        vsapi->setFilterError(
            "GlomoEstimate: temporary property 'GlomoEstimateFFT' has the wrong size. This should never happen.", ctx);
        return nullptr;
    }
    const float *p2 = nullptr, *c2 = nullptr;
    if (d->zoom) {
        p2 = spectrumOf(d, previous.frame, kSpectrum2Key, vsapi);
        c2 = spectrumOf(d, current.frame, kSpectrum2Key, vsapi);
        if (!p2 || !c2) {
            vsapi->setFilterError(
                "GlomoEstimate: temporary property 'GlomoEstimateFFT2' has the wrong size. This should never happen.",
                ctx);
            return nullptr;
        }
    }

    VSFrameRef *out = vsapi->copyFrame(current.frame, core);
    float x = 0, y = 0, zoom = 1.0f, trust = 0;
    try {
        // Built from n for each call and shared by both windows, so the order of the two correlate
        // calls is part of the result.
        FrameSignGenerator sign(n);
        const CorrelationPeak first = correlate(d, p1, c1, out, d->window.wleft, parity, sign, vsapi);
        x = first.x;
        y = first.y;
        trust = first.trust;
        if (d->zoom) {
            const CorrelationPeak second = correlate(d, p2, c2, out, d->window.zoomLeft, parity, sign, vsapi);
            // Distance between the two windows, which lie width / 2 apart.
            const float distance = float(d->head.vi->width / 2);
            // A zoom moves the two windows by different amounts. At width 640, shifts of -1.6 and
            // 1.6 give 1 + 3.2 / 320 = 1.01, and the averaged x is 0.
            const float z = 1.0f + (second.x - first.x) / distance;
            // The weaker window decides, and this trust is kept even when the motion is dropped
            // below, since stage 3 compares it between frames.
            trust = std::min(first.trust, second.trust);
            // An x of exactly 0 from either window counts as no measurement, because a rejected
            // peak comes back that way. The zoom limit is strict: a zoommax of 1.05 admits a
            // deviation from 1 below 0.05.
            if (first.x == 0.0f || second.x == 0.0f || !(std::fabs(z - 1.0f) < d->zoommax - 1.0f)) {
                x = 0;
                y = 0;
                zoom = 1.0f;
            } else {
                x = (first.x + second.x) * 0.5f;
                y = (first.y + second.y) * 0.5f;
                zoom = z;
            }
        }
    } catch (...) {
        vsapi->freeFrame(out);
        throw;
    }
    // Released only now, as p1, c1, p2 and c2 point into these frames' properties.
    previous.reset();
    current.reset();
    VSMap *props = vsapi->getFramePropsRW(out);
    vsapi->propDeleteKey(props, kSpectrumKey);
    vsapi->propDeleteKey(props, kSpectrum2Key);
    // Overrides the self-correlation of frame 0, which says nothing about motion.
    if (n == 0) {
        x = 0;
        y = 0;
        zoom = 1.0f;
        trust = 0;
    }
    vsapi->propSetFloat(props, kShiftXKey, x, paReplace);
    vsapi->propSetFloat(props, kShiftYKey, y, paReplace);
    vsapi->propSetFloat(props, kZoomKey, zoom, paReplace);
    vsapi->propSetFloat(props, kTrustKey, trust, paReplace);
    return out;
}

// value is overwritten even when the key is absent, so callers must check the result before using
// it.
bool readFloat(const VSFrameRef *frame, const char *key, const VSAPI *vsapi, float &value) {
    int err = 0;
    const double v = vsapi->propGetFloat(vsapi->getFramePropsRO(frame), key, 0, &err);
    value = float(v);
    return !err;
}

// Drops the motion of frames whose trust collapses beside a neighbour's, as at a scene change,
// then swaps the temporary properties for the final ones. The neighbours contribute only their
// trust.
const VSFrameRef *stage3Frame(int n, const GlomoEstimateData *d, VSFrameContext *ctx, VSCore *core,
                              const VSAPI *vsapi) {
    const int frames = d->head.vi->numFrames;
    FrameHolder previous(vsapi, vsapi->getFrameFilter(std::max(n - 1, 0), d->head.node, ctx));
    FrameHolder current(vsapi, vsapi->getFrameFilter(n, d->head.node, ctx));
    FrameHolder next(vsapi, vsapi->getFrameFilter(std::min(n + 1, frames - 1), d->head.node, ctx));
    float tp = 0, t = 0, tn = 0;
    if (!readFloat(previous.frame, kTrustKey, vsapi, tp) || !readFloat(current.frame, kTrustKey, vsapi, t) ||
        !readFloat(next.frame, kTrustKey, vsapi, tn)) {
        vsapi->setFilterError(
            "GlomoEstimate: temporary property 'GlomoEstimateTrust' not found in input frame. This should never "
            "happen.",
            ctx);
        return nullptr;
    }
    previous.reset();
    next.reset();
    float x = 0, y = 0, zoom = 1.0f;
    if (!readFloat(current.frame, kShiftXKey, vsapi, x) || !readFloat(current.frame, kShiftYKey, vsapi, y) ||
        !readFloat(current.frame, kZoomKey, vsapi, zoom)) {
        vsapi->setFilterError("GlomoEstimate: some temporary property was not found in input frame. This should "
                              "never happen.",
                              ctx);
        return nullptr;
    }
    // A frame loses its motion when its trust is below twice the limit and also below half that of
    // a neighbour. With trust 4 the first bound is 8: t = 3 beside 7 is dropped (3.5 > 3), t = 3
    // beside 5 is kept, and t = 9 is kept whatever its neighbours have.
    const float twice = 2.0f * d->trust;
    // At either end of the clip the clamped neighbour is the frame itself; the tests on n keep it
    // out of the comparison.
    const bool fallsAfter = n >= 1 && twice > t && 0.5f * tp > t;
    const bool fallsBefore = n + 1 < frames && twice > t && 0.5f * tn > t;
    if (fallsAfter || fallsBefore) {
        x = 0;
        y = 0;
        zoom = 1.0f;
    }
    VSFrameRef *out = vsapi->copyFrame(current.frame, core);
    current.reset();
    VSMap *props = vsapi->getFramePropsRW(out);
    for (const char *key : {kShiftXKey, kShiftYKey, kZoomKey, kTrustKey})
        vsapi->propDeleteKey(props, key);
    // Rotation is not measured by this filter, so it is written as 0.
    writeGlobalMotion(props, vsapi, GlobalMotion{x, y, zoom, 0.0f});
    if (d->info) {
        char text[128];
        // Prints the frame's own trust t even when the motion was reset, which shows why a line
        // reads as no motion.
        std::snprintf(text, sizeof text, "fn=%d dx=%.2f dy=%.2f zoom=%.5f trust=%.2f", n, double(x), double(y),
                      double(zoom), double(t));
        // A size of -1 tells the API to take the length from the terminating zero.
        vsapi->propSetData(props, "GlomoEstimate_info", text, -1, paReplace);
    }
    return out;
}

template <int Stage>
const VSFrameRef *VS_CC glomoEstimateStageGetFrame(int n, int activationReason, void **instanceData, void **,
                                                   VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    const GlomoEstimateData *d = static_cast<const GlomoEstimateData *>(*instanceData);
    // The requests must cover exactly what the stage functions fetch, with the same clamping:
    // stage 1 reads n, stage 2 also n - 1, stage 3 also n + 1.
    if (activationReason == arInitial) {
        const int last = d->head.vi->numFrames - 1;
        if (Stage == 1) {
            vsapi->requestFrameFilter(n, d->head.node, ctx);
        } else {
            vsapi->requestFrameFilter(std::max(n - 1, 0), d->head.node, ctx);
            vsapi->requestFrameFilter(n, d->head.node, ctx);
            if (Stage == 3)
                vsapi->requestFrameFilter(std::min(n + 1, last), d->head.node, ctx);
        }
        return nullptr;
    }
    if (activationReason != arAllFramesReady)
        return nullptr;
    return guardedGetFrame(ctx, vsapi, kFilterName, [&]() -> const VSFrameRef * {
        if (Stage == 1)
            return stage1Frame(n, d, ctx, core, vsapi);
        if (Stage == 2)
            return stage2Frame(n, d, ctx, core, vsapi);
        return stage3Frame(n, d, ctx, core, vsapi);
    });
}

// Wraps the filter just made on out in std.Cache; the cached clip is the
// next stage's input. Returns it, or null with the error set on out.
VSNodeRef *cacheOutput(VSMap *out, VSPlugin *std, const VSAPI *vsapi) {
    VSMap *args = vsapi->createMap();
    VSNodeRef *clip = vsapi->propGetNode(out, "clip", 0, nullptr);
    vsapi->propSetNode(args, "clip", clip, paReplace);
    // The args map holds its own reference, so this one can go at once. Clearing out next leaves
    // it empty for the following stage's result or error.
    vsapi->freeNode(clip);
    vsapi->clearMap(out);
    VSMap *result = vsapi->invoke(std, "Cache", args);
    vsapi->freeMap(args);
    if (const char *error = vsapi->getError(result)) {
        // The error text belongs to the result map, so it is copied before the map is freed. The
        // parameter named std does not hide the namespace, as a name before :: is looked up among
        // namespaces and types only.
        const std::string message = std::string("GlomoEstimate: failed to invoke std.Cache: ") + error;
        vsapi->freeMap(result);
        vsapi->setError(out, message.c_str());
        return nullptr;
    }
    VSNodeRef *cached = vsapi->propGetNode(result, "clip", 0, nullptr);
    vsapi->freeMap(result);
    return cached;
}

// Checks the arguments, fixes the window, makes the FFT plans, and links three filters: spectra,
// then correlation, then the trust check between neighbours. An early return needs no cleanup,
// since the stage records and the node holder release what they own.
void createChain(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    auto fail = [&](const char *message) { vsapi->setError(out, message); };
    GlomoEstimateData base;
    base.vsapi = vsapi;
    const float trust = float(argFloat(vsapi, in, "trust", 4.0));
    const int32_t winx = argInt(vsapi, in, "winx", 0);
    const int32_t winy = argInt(vsapi, in, "winy", 0);
    const int32_t wleft = argInt(vsapi, in, "wleft", -1);
    const int32_t wtop = argInt(vsapi, in, "wtop", -1);
    const int32_t dxmax = argInt(vsapi, in, "dxmax", -1);
    const int32_t dymax = argInt(vsapi, in, "dymax", -1);
    const double zoommax = argFloat(vsapi, in, "zoommax", 1.0);
    base.stab = float(argFloat(vsapi, in, "stab", 1.0));
    // Checked as kept, in single precision: a value that rounds to 0 is refused.
    const float pixaspect = float(argFloat(vsapi, in, "pixaspect", 1.0));
    base.info = argBool(vsapi, in, "info", false) ? 1 : 0;
    base.show = argBool(vsapi, in, "show", false) ? 1 : 0;
    base.fields = argBool(vsapi, in, "fields", false) ? 1 : 0;
    argTff(vsapi, in, base.tff, base.tffGiven);

    // A trust that is not a number would trust every peak.
    if (!(trust >= 0.0f && trust <= 100.0f))
        return fail("GlomoEstimate: trust must be between 0.0 and 100.0 (inclusive).");
    // Kept in single precision, where a value past its range is infinite; a
    // value that is not a number is refused as not finite.
    if (!std::isfinite(pixaspect))
        return fail("GlomoEstimate: pixaspect must be finite.");
    if (!(pixaspect > 0.0f))
        return fail("GlomoEstimate: pixaspect must be positive.");
    if (!std::isfinite(float(zoommax)))
        return fail("GlomoEstimate: zoommax must be finite.");
    if (!std::isfinite(base.stab))
        return fail("GlomoEstimate: stab must be finite.");
    base.trust = trust;
    base.pixaspect = pixaspect;
    // Decided on the kept value: one that rounds to 1 measures no zoom (with
    // zoom measured it would refuse every zoom, 1 included).
    base.zoommax = float(zoommax);
    // For example, 1.00000001 becomes exactly 1 in single precision and so leaves zoom off.
    base.zoom = !(base.zoommax == 1.0f);

    // The holder frees the node on each refusal below, until release() passes it to stage 1.
    NodeHolder clip(vsapi, argNode(vsapi, in, "clip"));
    const VSVideoInfo *vi = vsapi->getVideoInfo(clip.node);
    const VSFormat *f = vi->format;
    if (!f || vi->width <= 0 || vi->height <= 0 || (f->colorFamily != cmGray && f->colorFamily != cmYUV) ||
        !((f->sampleType == stInteger && f->bitsPerSample <= 16) ||
          (f->sampleType == stFloat && f->bitsPerSample == 32)))
        return fail("GlomoEstimate: clip must have constant format and dimensions, it must be YUV or Gray, and it "
                    "must be 8..16 bit integer or 32 bit float.");
    // 255 at 8 bits and 65535 at 16; float clips are painted from 0 to 1.
    base.pixelMax = f->sampleType == stFloat ? 1 : int32_t((int64_t(1) << f->bitsPerSample) - 1);
    base.head.vi = vi;

    const std::string windowError =
        glomoEstimateWindow(vi->width, vi->height, winx, winy, wleft, wtop, dxmax, dymax, base.zoom, base.window);
    if (!windowError.empty())
        return fail(windowError.c_str());
    // The vertical shift is divided by the aspect: a pixaspect so small that
    // the largest shift searched overflows would leave every frame that
    // moves vertically without a motion.
    {
        const float rows = float(base.window.dymax);
        // For fields findCorrelationPeak doubles the rows and adds up to one line, so a dymax of
        // 64 can give 129 before the division.
        if (!std::isfinite((base.fields ? 2.0f * rows + 1.0f : rows) / pixaspect))
            return fail("GlomoEstimate: pixaspect must be finite.");
    }

    // Stage 1 keeps the buffer and the forward plan, stage 2 the inverse plan.
    auto stage1 = std::make_unique<GlomoEstimateData>(base);
    stage1->stage = 1;
    const int64_t bytes = base.window.spectrumBytes;
    // Frame properties take their size as an int. The largest automatic window, 8192 by 8192,
    // needs 268500992 bytes and passes; only larger explicit sizes can fail here.
    if (bytes > std::numeric_limits<int>::max())
        return fail(kPlansMessage);
    stage1->planBuffer = static_cast<float *>(fftwf_malloc(size_t(bytes)));
    // This flag covers both the buffer and the forward plan. It and ownsInverse are set before
    // planning, so if just one plan is made, its record still destroys it.
    stage1->ownsForward = true;
    if (!stage1->planBuffer)
        return fail(kPlansMessage);
    auto stage2 = std::make_unique<GlomoEstimateData>(base);
    stage2->stage = 2;
    stage2->ownsInverse = true;
    {
        std::lock_guard<std::mutex> lock(g_fftwPlannerMutex);
        keepFftwResident();
        float *b = stage1->planBuffer;
        const int32_t wx = base.window.winx, wy = base.window.winy;
        // Input and output are the same array, so both plans are in place and must be executed
        // that way. Rows come first in the size arguments because FFTW halves the last dimension,
        // here winx.
        stage1->forwardPlan =
            fftwf_plan_dft_r2c_2d(wy, wx, b, reinterpret_cast<fftwf_complex *>(b), FFTW_ESTIMATE);
        stage2->inversePlan =
            fftwf_plan_dft_c2r_2d(wy, wx, reinterpret_cast<fftwf_complex *>(b), b, FFTW_ESTIMATE);
    }
    if (!stage1->forwardPlan || !stage2->inversePlan)
        return fail(kPlansMessage);
    // Borrowed pointers: the ownership flags stay as they are, so each plan is still destroyed
    // once.
    stage1->inversePlan = stage2->inversePlan;
    stage2->forwardPlan = stage1->forwardPlan;
    stage2->planBuffer = stage1->planBuffer;
    auto stage3 = std::make_unique<GlomoEstimateData>(base);
    stage3->stage = 3;

    VSPlugin *std = vsapi->getPluginById("com.vapoursynth.std", core);
    if (!std)
        return fail("GlomoEstimate: failed to invoke std.Cache: the std plugin is not loaded.");

    // Each stage reads the cached output of the one before it.
    auto createStage = [&](std::unique_ptr<GlomoEstimateData> &stage, const char *name, VSFilterGetFrame getFrame) {
        createOwnedFilter(in, out, name, filterInitVi, getFrame, filterDeleteRecord<GlomoEstimateData>, stage, core,
                          vsapi);
        return !vsapi->getError(out);
    };
    // Set before the filter is made, so the record owns the node even if creation fails.
    stage1->head.node = clip.release();
    // On failure either part has already put the error on out, so returning is enough. The order
    // matters, as cacheOutput takes the clip that createStage just left there.
    if (!createStage(stage1, "GlomoEstimateStage1", glomoEstimateStageGetFrame<1>) ||
        !(stage2->head.node = cacheOutput(out, std, vsapi)))
        return;
    if (!createStage(stage2, "GlomoEstimateStage2", glomoEstimateStageGetFrame<2>) ||
        !(stage3->head.node = cacheOutput(out, std, vsapi)))
        return;
    if (!createStage(stage3, "GlomoEstimateStage3", glomoEstimateStageGetFrame<3>))
        return;
    if (base.info)
        showInfoOrFail(kFilterName, "GlomoEstimate_info", out, core, vsapi);
}

} // namespace

// Resolves automatic values and rejects windows that do not fit. For 720 by 480 without zoom: winx
// 512, wleft 104, winy 256, wtop 112, dxmax 128, dymax 64. An empty string means success, and out
// is written only then.
std::string glomoEstimateWindow(int32_t width, int32_t height, int32_t winx, int32_t winy, int32_t wleft,
                                int32_t wtop, int32_t dxmax, int32_t dymax, bool zoom, GlomoEstimateWindow &out) {
    // Positions are formed in 64 bits: a negative size, refused below, must
    // not overflow them first.
    int64_t left = wleft, top = wtop;
    const int64_t roomX = int64_t(width) - std::max(wleft, 0);
    if (winx > roomX)
        return "GlomoEstimate: winx must not be greater than width-wleft.";
    if (winx == 0)
        winx = largestPowerOfTwo(roomX);
    if (zoom) {
        // winx spans both windows together, so each gets half. At width 720 the automatic 512
        // becomes 256 with wleft 52; the second window starts at 412 and ends at 668, leaving the
        // same 52 columns on the right.
        winx /= 2;
        if (left < 0)
            left = (int64_t(width) - 2 * int64_t(winx)) / 4;
    } else if (left < 0) {
        left = (int64_t(width) - winx) / 2;
    }
    const int64_t roomY = int64_t(height) - std::max(wtop, 0);
    if (winy > roomY)
        return "GlomoEstimate: winy must not be greater than height-wtop.";
    if (winy == 0)
        winy = largestPowerOfTwo(roomY);
    if (top < 0)
        top = (int64_t(height) - winy) / 2;
    if (dxmax < 0)
        dxmax = winx / 4;
    if (dymax < 0)
        dymax = winy / 4;
    // Keeps the two column ranges searched by findCorrelationPeak apart. With winx 256 and dxmax
    // 127 they are 0..127 and 129..255; a larger dxmax would reach the ambiguous column 128 or
    // count columns twice. The dymax rule does the same for rows.
    if (dxmax >= winx / 2)
        return "GlomoEstimate: dxmax must be less than winx/2.";
    if (dymax >= winy / 2)
        return "GlomoEstimate: dymax must be less than winy/2.";
    // Sizes and positions the rules above let through but that would read
    // outside plane 0: a negative size, an automatic size at or past the
    // edge, or a second (zoom) window reaching past the right edge.
    const int64_t zoomLeft = left + width / 2;
    if (winx <= 0 || winy <= 0 || left < 0 || top < 0 || left + winx > width || top + winy > height ||
        (zoom && zoomLeft + winx > width))
        return "GlomoEstimate: the correlation window must lie inside the frame.";
    out.winx = winx;
    out.winy = winy;
    out.wleft = int32_t(left);
    out.wtop = int32_t(top);
    out.dxmax = dxmax;
    out.dymax = dymax;
    out.zoomLeft = zoom ? int32_t(zoomLeft) : 0;
    // A real transform stores winx / 2 + 1 complex values of 8 bytes per row: 512 by 256 takes 256
    // * 257 * 8 = 526336 bytes.
    out.spectrumBytes = int64_t(winy) * (winx / 2 + 1) * 8;
    return "";
}

// Leaves the spectrum in the buffer that held the samples. Samples go in at their own scale, so
// the magnitudes depend on the clip's bit depth.
void loadFftWindow(const uint8_t *plane, ptrdiff_t stride, float *buffer, int32_t winx, int32_t winy, int32_t wleft,
                   int32_t wtop, fftwf_plan forwardPlan, int32_t bytesPerSample) {
    if (bytesPerSample == 1)
        loadRows<uint8_t>(plane, stride, buffer, winx, winy, wleft, wtop);
    else if (bytesPerSample == 2)
        loadRows<uint16_t>(plane, stride, buffer, winx, winy, wleft, wtop);
    else
        loadRows<float>(plane, stride, buffer, winx, winy, wleft, wtop);
    fftwf_execute_dft_r2c(forwardPlan, buffer, reinterpret_cast<fftwf_complex *>(buffer));
}

// Finds the strongest shift within the allowed range, rates it, and refines it to a fraction of a
// pixel. Negative shifts wrap round to the far end of the surface, so the search covers its four
// corners.
CorrelationPeak findCorrelationPeak(const float *surface, int32_t winx, int32_t winy, float trust, int32_t dxmax,
                                    int32_t dymax, float stab, bool fields, int parity, float pixaspect,
                                    FrameSignGenerator &sign) {
    const int32_t pitch = fftRowPitch(winx);
    auto at = [&](int32_t row, int32_t col) { return surface[ptrdiff_t(row) * pitch + col]; };
    float sum = 0.0f;
    int64_t count = 0;
    float best = at(0, 0);
    int32_t g = 0, h = 0;
    auto scanRow = [&](int32_t row) {
        auto visit = [&](int32_t col) {
            const float s = at(row, col);
            sum += s;
            count++;
            // Strictly greater, so equal values keep the one visited first, and the zero shift at
            // (0, 0) wins any tie.
            if (s > best) {
                best = s;
                g = row;
                h = col;
            }
        };
        for (int32_t col = 0; col <= dxmax; col++)
            visit(col);
        // Without this test nothing would be skipped wrongly, but with dxmax 0 only column 0
        // belongs to the search.
        if (dxmax > 0)
            for (int32_t col = winx - dxmax; col < winx; col++)
                visit(col);
    };
    for (int32_t row = 0; row <= dymax; row++)
        scanRow(row);
    if (dymax > 0)
        for (int32_t row = winy - dymax; row < winy; row++)
            scanRow(row);

    const CorrelationPeak none{};
    if (!std::isfinite(best))
        return none;
    // Unwraps the circular index: in a window of 256, column 3 is a shift of 3 and column 250 a
    // shift of -6.
    const int32_t u = 2 * h < winx ? h : h - winx;
    const int32_t v = 2 * g < winy ? g : g - winy;
    // FFTW's inverse is not normalised; a forward and inverse pair multiplies by the number of
    // cells, which is divided out here.
    const float cells = float(winx) * float(winy);
    const float mean = sum / float(count);
    const float peak = best / cells;
    CorrelationPeak result;
    // Left to right, as written: |u| stab + dxmax, then + 1.
    result.trust = 100.0f * (peak - mean / cells) / (peak + 0.1f) * float(dxmax + 1) /
                   (float(std::abs(u)) * stab + float(dxmax) + 1.0f) * float(dymax + 1) /
                   (float(std::abs(v)) * stab + float(dymax) + 1.0f);
    if (!std::isfinite(result.trust))
        return none;
    // A peak below the limit still reports its trust, which stage 3 needs, but its shift stays at
    // the default.
    if (trust > result.trust)
        return result;

    // Vertex of the parabola through three neighbouring values: 4, 10 and 8 give -0.5 * 4 / -8 =
    // 0.25, towards the higher side. Three values on a line have no vertex and give 0.
    auto refine = [](float before, float centre, float after) {
        const float den = after + before - 2.0f * centre;
        return den != 0.0f ? std::clamp(-0.5f * (after - before) / den, -1.0f, 1.0f) : 0.0f;
    };
    // Neighbours are taken circularly, so the one before column 0 is the last column of the
    // window, not the row padding.
    float dx = refine(at(g, h == 0 ? winx - 1 : h - 1), best, at(g, h + 1 == winx ? 0 : h + 1));
    // A fraction that would carry the shift past the limit is dropped and the whole-pixel shift
    // kept. For rows this also upholds the bound that createChain checked against pixaspect.
    if (std::fabs(float(u) + dx) > float(dxmax))
        dx = 0.0f;
    float dy = refine(at(g == 0 ? winy - 1 : g - 1, h), best, at(g + 1 == winy ? 0 : g + 1, h));
    if (std::fabs(float(v) + dy) > float(dymax))
        dy = 0.0f;
    float x = float(u) + dx;
    float y;
    // In field mode a row counts as two frame lines and parity moves the result by one line: v = 3
    // with dy = 0 gives 7 for parity 1 and 5 for parity 0, before the aspect division.
    if (!fields)
        y = (float(v) + dy) / pixaspect;
    else if (parity)
        y = (2.0f * (dy + 0.5f) + 2.0f * float(v)) / pixaspect;
    else
        y = (2.0f * (dy - 0.5f) + 2.0f * float(v)) / pixaspect;
    if (!std::isfinite(x) || !std::isfinite(y))
        return none;
    // Applied to x alone, and reached only by accepted peaks, so a rejected first window leaves
    // the generator untouched for the second.
    sign.applyToShift(x);
    result.x = x;
    result.y = y;
    return result;
}

void VS_CC glomoEstimateCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, kFilterName, [&] { createChain(in, out, core, vsapi); });
}

} // namespace qn
