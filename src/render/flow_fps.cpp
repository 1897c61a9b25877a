// FlowFPS and its two FlowFPSHelper filters: creation, frame computation and free.
#include "render/flow_fps.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin/filter_common.h"
#include "render/flow_render.h"
#include "render/frame_rate.h"
#include "render/render_common.h"

namespace qn {

namespace {

// ---------------------------------------------------------------- helper

// One helper: a vectors frame with its per-sample fields attached.
struct FlowFpsHelperData {
    FilterHeadVi head{}; // the vectors clip and its video info
    const VSAPI *vsapi = nullptr;
    // Tells fetchFlowVectors which direction head.node holds, so it must match the node handed to
    // createHelper.
    bool backward = true;
    FlowSetup setup; // a copy: the resizers are shared with FlowFPS by reference count

    FlowFpsHelperData() = default;
    FlowFpsHelperData(const FlowFpsHelperData &) = delete;
    FlowFpsHelperData &operator=(const FlowFpsHelperData &) = delete;
    ~FlowFpsHelperData() {
        if (vsapi)
            vsapi->freeNode(head.node);
    }
};

// Ends in one of three ways: an error when the vectors cannot be read, the vectors frame itself
// when they are unusable, or a copy with the per-sample fields attached. FlowFPS runs the same
// fetchFlowVectors on the result and looks for fields after finding the vectors usable, so a frame
// without them is no error there.
const VSFrameRef *helperFrame(int n, const FlowFpsHelperData *d, VSFrameContext *ctx, VSCore *core,
                              const VSAPI *vsapi) {
    const FlowSetup &s = d->setup;
    HeldFrame vectors(vsapi);
    VectorFieldPyramid field;
    bool usable = false;
    std::string error;
    if (!fetchFlowVectors(s, d->backward, d->head.node, n, vectors, field, ctx, vsapi, usable, error)) {
        vsapi->setFilterError(error.c_str(), ctx);
        return nullptr;
    }
    if (!usable) {
        const VSFrameRef *f = vectors.frame;
        // Hands the reference to the host. Left in place, it would be released a second time when
        // vectors goes out of scope.
        vectors.frame = nullptr;
        return f;
    }
    // The fetched frame is shared and read-only, so the fields go onto a copy. copyFrame keeps the
    // existing properties, which lets FlowFPS read vectors and fields from one frame.
    VSFrameRef *copy = vsapi->copyFrame(vectors.frame, core);
    vectors.reset();
    const FlowResizers &r = *s.resizers;
    VectorPlanes planes;
    buildVectorPlanes(planes, s.geometry, field, &r.luma, s.hasChroma ? &r.chroma : nullptr);
    attachFlowFields(s, planes, vsapi->getFramePropsRW(copy), vsapi);
    return copy;
}

const VSFrameRef *VS_CC flowFpsHelperGetFrame(int n, int activationReason, void **instanceData, void **,
                                              VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    const FlowFpsHelperData *d = static_cast<const FlowFpsHelperData *>(*instanceData);
    if (activationReason == arInitial) {
        vsapi->requestFrameFilter(n, d->head.node, ctx);
        return nullptr;
    }
    if (activationReason != arAllFramesReady)
        return nullptr;
    return guardedGetFrame(ctx, vsapi, "FlowFPS", [&] { return helperFrame(n, d, ctx, core, vsapi); });
}

// ---------------------------------------------------------------- FlowFPS

struct FlowFpsData {
    // Embedded rather than pointed to, because the output's frame rate and length differ from the
    // clip's.
    FilterHeadEmbeddedVi head{}; // the clip; the output's video info
    const VSVideoInfo *clipVi = nullptr;
    FlowNodes inputs; // the vectors nodes only until the helpers take them over
    VSNodeRef *mvbwHelper = nullptr, *mvfwHelper = nullptr; // each behind std.Cache
    const VSAPI *vsapi = nullptr;
    // 0 renders with Blend and 1 with BlendZero. 2 renders with BlendMedian if the second pair of
    // fields is usable too, otherwise with Blend.
    int32_t mask = 2;
    int32_t blend = 1;
    FrameRateConversion rate;
    FlowSetup setup;

    FlowFpsData() = default;
    FlowFpsData(const FlowFpsData &) = delete;
    FlowFpsData &operator=(const FlowFpsData &) = delete;
    // The vectors nodes are null once createHelper has taken them, so they are not freed twice:
    // here they are released just when creation stopped before that point. Resetting the resizers
    // drops this filter's share, while the helpers keep theirs.
    ~FlowFpsData() {
        setup.resizers.reset();
        if (!vsapi)
            return;
        for (VSNodeRef *node :
             {inputs.finest, inputs.super, mvfwHelper, mvbwHelper, inputs.mvfw, inputs.mvbw, head.node})
            vsapi->freeNode(node);
    }
};

constexpr const char *kMissingFieldsText = "FlowFPS: helper filter did not set the expected frame properties.";

const VSFrameRef *flowFpsFrame(int n, const FlowFpsData *d, VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    const FlowSetup &s = d->setup;
    const int32_t delta = s.backward.delta;
    const SourcePosition pos = sourcePosition(d->rate, n, delta);
    // Source positions may lie past the clip's end, so they are kept in 64 bits and clamped for
    // plain frames. With 100 frames, delta 1 and src 99, later is 100: first and second both
    // become 99, and the vectors are left unread. flowFpsGetFrame must derive the same numbers, or
    // a frame would be fetched that was not requested.
    const int64_t frames = d->clipVi->numFrames, src = pos.frame, later = src + delta;
    const int first = static_cast<int>(std::min(src, frames - 1));
    const int second = static_cast<int>(std::min(later, frames - 1));
    auto passOn = [&](int frame) { return vsapi->getFrameFilter(frame, d->head.node, ctx); };
    // The output falls exactly on a source frame, so that frame is passed on without
    // interpolation.
    if (pos.time256 == 0)
        return passOn(first);
    if (pos.time256 == 256)
        return passOn(second);

    std::string error;
    auto failed = [&]() -> const VSFrameRef * {
        vsapi->setFilterError(error.c_str(), ctx);
        return nullptr;
    };
    // The helper frames stay held: their fields are read after the vectors.
    auto read = [&](bool isBackward, int64_t frame, HeldFrame &held, VectorFieldPyramid &field, bool &fieldUsable) {
        // The cast to int relies on the callers having checked src and later against the frame
        // count. The mask 2 reads below inherit that check, because usable can be true only after
        // it.
        return fetchFlowVectors(s, isBackward, isBackward ? d->mvbwHelper : d->mvfwHelper, int(frame), held, field,
                                ctx, vsapi, fieldUsable, error);
    };
    VectorFieldPyramid backward, forward;
    HeldFrame backwardHelper(vsapi), forwardHelper(vsapi);
    bool usable = false;
    if (src < frames && later < frames) {
        bool forwardUsable = false, backwardUsable = false;
        // The forward field of the later frame and the backward field of the earlier one form a
        // pair over the same interval. A failed read is an error, whereas unusable vectors lead to
        // the fallback below.
        if (!read(false, later, forwardHelper, forward, forwardUsable) ||
            !read(true, src, backwardHelper, backward, backwardUsable))
            return failed();
        usable = forwardUsable && backwardUsable;
    }
    // The fallback works from the clip's own frames, not the finest ones. Its second frame was
    // requested just when blend is on.
    if (!usable)
        return unusableVectorsFrame(s, d->head.node, d->clipVi, first, second, d->blend != 0, pos.time256, ctx, core,
                                    vsapi);

    CarriedFlowFields backwardFields, forwardFields;
    if (!readFlowFields(s, backwardHelper.frame, backwardFields, vsapi) ||
        !readFlowFields(s, forwardHelper.frame, forwardFields, vsapi)) {
        error = kMissingFieldsText;
        return failed();
    }
    HeldFrame prev(vsapi, vsapi->getFrameFilter(int(src), d->inputs.finest, ctx));
    HeldFrame next(vsapi, vsapi->getFrameFilter(int(later), d->inputs.finest, ctx));
    const VSVideoInfo &vi = d->head.vi;
    OutputFrame dst(vsapi, vsapi->newVideoFrame(vi.format, vi.width, vi.height, prev.frame, core));

    FlowFrameInputs in;
    in.backwardVectors = &backward;
    in.forwardVectors = &forward;
    in.backward = backwardFields.fields;
    in.forward = forwardFields.fields;
    in.prevFinest = prev.frame;
    in.nextFinest = next.frame;
    in.time256 = pos.time256;
    in.kind = d->mask == 1 ? FlowKind::BlendZero : FlowKind::Blend;

    // Second order for mask 2: the forward fields of the earlier frame and
    // the backward fields of the later one, made by the helpers too.
    HeldFrame forward2Helper(vsapi), backward2Helper(vsapi);
    // Declared outside the block because in keeps pointers to their fields until renderFlowFrame
    // has run. The vectors read inside the block may go earlier, since in does not refer to them.
    CarriedFlowFields backward2Fields, forward2Fields;
    if (d->mask == 2) {
        VectorFieldPyramid backward2, forward2;
        bool forward2Usable = false, backward2Usable = false;
        if (!read(false, src, forward2Helper, forward2, forward2Usable) ||
            !read(true, later, backward2Helper, backward2, backward2Usable))
            return failed();
        // An unusable second pair is no error: the frame is then rendered as Blend from the first
        // pair alone.
        if (forward2Usable && backward2Usable) {
            if (!readFlowFields(s, backward2Helper.frame, backward2Fields, vsapi) ||
                !readFlowFields(s, forward2Helper.frame, forward2Fields, vsapi)) {
                error = kMissingFieldsText;
                return failed();
            }
            in.backward2 = &backward2Fields.fields;
            in.forward2 = &forward2Fields.fields;
            in.kind = FlowKind::BlendMedian;
        }
    }
    if (!renderFlowFrame(s, in, dst.frame, vsapi, error))
        return failed();
    return dst.release();
}

const VSFrameRef *VS_CC flowFpsGetFrame(int n, int activationReason, void **instanceData, void **,
                                        VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    const FlowFpsData *d = static_cast<const FlowFpsData *>(*instanceData);
    if (activationReason == arInitial) {
        const int32_t delta = d->setup.backward.delta;
        const SourcePosition pos = sourcePosition(d->rate, n, delta);
        const int64_t frames = d->clipVi->numFrames, src = pos.frame, later = src + delta;
        const int first = static_cast<int>(std::min(src, frames - 1));
        const int second = static_cast<int>(std::min(later, frames - 1));
        // One plain frame is enough at an exact position, so no vectors or finest frames are
        // requested.
        if (pos.time256 == 0 || pos.time256 == 256) {
            vsapi->requestFrameFilter(pos.time256 == 0 ? first : second, d->head.node, ctx);
            return nullptr;
        }
        // Mask 2 needs both directions at both frames, four helper frames in place of two. They
        // are requested up front, before it is known whether the first pair is usable.
        if (src < frames && later < frames) {
            if (d->mask == 2)
                vsapi->requestFrameFilter(int(src), d->mvfwHelper, ctx);
            vsapi->requestFrameFilter(int(later), d->mvfwHelper, ctx);
            vsapi->requestFrameFilter(int(src), d->mvbwHelper, ctx);
            if (d->mask == 2)
                vsapi->requestFrameFilter(int(later), d->mvbwHelper, ctx);
            vsapi->requestFrameFilter(int(src), d->inputs.finest, ctx);
            vsapi->requestFrameFilter(int(later), d->inputs.finest, ctx);
        }
        // Needed by unusableVectorsFrame, whose use is decided after the vectors have been read.
        vsapi->requestFrameFilter(first, d->head.node, ctx);
        if (d->blend)
            vsapi->requestFrameFilter(second, d->head.node, ctx);
        return nullptr;
    }
    if (activationReason != arAllFramesReady)
        return nullptr;
    return guardedGetFrame(ctx, vsapi, "FlowFPS", [&] { return flowFpsFrame(n, d, ctx, core, vsapi); });
}

// Creates one helper over `vectors` (taking over that reference) behind
// std.Cache. Null with the message in error on failure.
VSNodeRef *createHelper(const FlowFpsData &d, VSNodeRef *&vectors, bool backward, VSMap *out, VSCore *core,
                        const VSAPI *vsapi, std::string &error) {
    auto h = std::make_unique<FlowFpsHelperData>();
    h->vsapi = vsapi;
    h->backward = backward;
    // The copy is taken as setup stands now, so flowFinishSetup must have run before.
    h->setup = d.setup;
    h->head.node = vectors;
    // From here the helper's record owns the node, on failure too, and the caller's pointer no
    // longer does.
    vectors = nullptr;
    h->head.vi = vsapi->getVideoInfo(h->head.node);
    VSMap *in = vsapi->createMap();
    // The caller's output map is borrowed to receive the new node, so it is cleared before and
    // after. Otherwise the helper would stay behind in FlowFPS's own result.
    vsapi->clearMap(out);
    createOwnedFilter(in, out, "FlowFPSHelper", filterInitVi, flowFpsHelperGetFrame,
                      filterDeleteRecord<FlowFpsHelperData>, h, core, vsapi);
    vsapi->freeMap(in);
    if (const char *e = vsapi->getError(out)) {
        // The message lives in out and must be copied before clearMap.
        error = std::string("FlowFPS: ") + e;
        vsapi->clearMap(out);
        return nullptr;
    }
    int err = 0;
    VSNodeRef *helper = vsapi->propGetNode(out, "clip", 0, &err);
    vsapi->clearMap(out);
    VSMap *args = vsapi->createMap();
    vsapi->propSetNode(args, "clip", helper, paReplace);
    // The argument map keeps its own reference to the helper until Cache has been invoked.
    vsapi->freeNode(helper);
    VSMap *result = vsapi->invoke(vsapi->getPluginById("com.vapoursynth.std", core), "Cache", args);
    vsapi->freeMap(args);
    if (const char *e = vsapi->getError(result)) {
        error = std::string("FlowFPS: Failed to invoke Cache. Error message: ") + e;
        vsapi->freeMap(result);
        return nullptr;
    }
    VSNodeRef *cached = vsapi->propGetNode(result, "clip", 0, &err);
    vsapi->freeMap(result);
    return cached;
}

void create(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    auto d = std::make_unique<FlowFpsData>();
    d->vsapi = vsapi;
    FlowSetup &s = d->setup;
    s.prefix = "FlowFPS";
    auto fail = [&](const std::string &message) { vsapi->setError(out, message.c_str()); };

    const int64_t num = argHostInt(vsapi, in, "num", 25);
    const int64_t den = argHostInt(vsapi, in, "den", 1);
    d->mask = argInt(vsapi, in, "mask", 2);
    const double ml = argFloat(vsapi, in, "ml", 100.0);
    d->blend = argBool(vsapi, in, "blend", true) ? 1 : 0;
    const int64_t thscd1 = argHostInt(vsapi, in, "thscd1", 400);
    const int32_t thscd2 = argInt(vsapi, in, "thscd2", 130);
    const int32_t opt = argBool(vsapi, in, "opt", true) ? 1 : 0;

    // The cast folds both bounds into one test: -1 becomes 4294967295 and is refused like 3.
    if (static_cast<uint32_t>(d->mask) > 2)
        return fail("FlowFPS: mask must be 0, 1, or 2.");
    if (!(ml > 0.0)) // NaN fails too
        return fail("FlowFPS: ml must be greater than 0.");
    s.ml = ml;

    std::string error;
    if (!flowOpenInputs(s, d->inputs, in, thscd1, thscd2, opt, core, vsapi, error))
        return fail(error);

    d->head.node = argNode(vsapi, in, "clip");
    d->clipVi = vsapi->getVideoInfo(d->head.node);
    // Starts from the clip's format and size. Rate and length are replaced below, while clipVi
    // keeps the clip's own frame count for bounding source positions.
    d->head.vi = *d->clipVi;
    if (!frameRateConversionInit(d->rate, num, den, *d->clipVi, "FlowFPS", error))
        return fail(error);
    d->head.vi.fpsNum = d->rate.fpsNum;
    d->head.vi.fpsDen = d->rate.fpsDen;
    d->head.vi.numFrames = d->rate.numFrames;

    const MVAnalysisData &bw = s.backward;
    const VSVideoInfo *superVi = vsapi->getVideoInfo(d->inputs.super);
    if (bw.width != d->clipVi->width || bw.height != d->clipVi->height)
        return fail("FlowFPS: inconsistent source and vector frame size.");
    // Undoes the super clip's side padding: a super width of 672 with hpad 16 fits vectors 640
    // wide. The sums are 64-bit because a clamped hpad can be as large as an int32, and doubling
    // it would overflow.
    if (bw.height != clampToInt(s.superProps.height) ||
        int64_t(bw.width) != int64_t(superVi->width) - 2 * int64_t(s.superProps.hpad) || bw.pel != s.superProps.pel)
        return fail(std::string("FlowFPS: ") + kWrongFrameSizeText);
    // Repeats the width test with the record's own padding. The height may be exceeded but not
    // missed: 480 lines with vpad 16 need a super clip of at least 512.
    if (int64_t(bw.width) + 2 * int64_t(bw.hpad) != superVi->width ||
        int64_t(bw.height) + 2 * int64_t(bw.vpad) > superVi->height)
        return fail("FlowFPS: inconsistent clips frame size! Incomprehensible error messages are the best, right?");
    if (!isAcceptedClipFormat(d->clipVi))
        return fail(std::string("FlowFPS: ") + kAcceptedClipFormatText);
    // Must come before the helpers are created, since each copies the setup.
    if (!flowFinishSetup(s, d->clipVi, superVi, vsapi->getVideoInfo(d->inputs.mvbw),
                         vsapi->getVideoInfo(d->inputs.mvfw), opt, error))
        return fail(error);

    d->mvbwHelper = createHelper(*d, d->inputs.mvbw, true, out, core, vsapi, error);
    if (!d->mvbwHelper)
        return fail(error);
    d->mvfwHelper = createHelper(*d, d->inputs.mvfw, false, out, core, vsapi, error);
    if (!d->mvfwHelper)
        return fail(error);

    vsapi->clearMap(out);
    // Copied out first, because createOwnedFilter takes d over and it should not be read
    // afterwards.
    const int64_t fpsNum = d->rate.fpsNum, fpsDen = d->rate.fpsDen;
    createOwnedFilter(in, out, "FlowFPS", filterInitEmbeddedVi, flowFpsGetFrame, filterDeleteRecord<FlowFpsData>, d,
                      core, vsapi);
    // On failure the map holds an error and no clip to wrap.
    if (!vsapi->getError(out))
        wrapInAssumeFpsAndCache(out, "FlowFPS", fpsNum, fpsDen, core, vsapi);
}

} // namespace

void VS_CC flowFpsCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, "FlowFPS", [&] { create(in, out, core, vsapi); });
}

} // namespace qn
