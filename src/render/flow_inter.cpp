// FlowInter: creation, frame computation and free.
#include "render/flow_inter.h"

#include <algorithm>
#include <memory>
#include <string>

#include "plugin/filter_common.h"
#include "render/flow_render.h"
#include "render/render_common.h"

namespace qn {

namespace {

// Per-instance record that create fills and the frame callback then reads as const. It holds five
// node references, which the destructor gives back, so copying is deleted: a second copy would
// free the same references again.
struct FlowInterData {
    FilterHeadVi head{}; // the clip and its video info
    FlowNodes inputs;
    const VSAPI *vsapi = nullptr;
    int32_t blend = 1;
    int32_t time256 = 128;
    FlowSetup setup;

    FlowInterData() = default;
    FlowInterData(const FlowInterData &) = delete;
    FlowInterData &operator=(const FlowInterData &) = delete;
    ~FlowInterData() {
        // vsapi is the first member create sets, before a node is opened, so a null pointer here
        // means there is nothing to give back.
        if (!vsapi)
            return;
        for (VSNodeRef *node : {inputs.finest, inputs.super, inputs.mvfw, inputs.mvbw, head.node})
            vsapi->freeNode(node);
    }
};

// Renders output frame n once the requested frames are ready. The first-order vectors decide
// whether motion can be used at all, and the second-order vectors only decide which blend kind
// runs. On failure it sets the filter error and returns null.
const VSFrameRef *flowInterFrame(int n, const FlowInterData *d, VSFrameContext *ctx, VSCore *core,
                                 const VSAPI *vsapi) {
    const FlowSetup &s = d->setup;
    const int64_t delta = s.backward.delta;
    const int64_t frames = d->head.vi->numFrames;
    // Clamped to the last frame for the fallback below: with 100 frames and delta 2, n = 99 pairs
    // with itself. The sum is taken in 64 bits, so it cannot overflow before the clamp.
    const int later = static_cast<int>(std::min<int64_t>(n + delta, frames - 1));
    std::string error;
    auto failed = [&]() -> const VSFrameRef * {
        vsapi->setFilterError(error.c_str(), ctx);
        return nullptr;
    };

    // Vectors frames are read and dropped one at a time.
    HeldFrame vectorsFrame(vsapi);
    // A false return is an error that ends the frame, with the text left in error. Vectors that
    // are merely unusable come back as true with fieldUsable false, which leads to a fallback
    // instead.
    auto read = [&](bool isBackward, int frame, VectorFieldPyramid &field, bool &fieldUsable) {
        return fetchFlowVectors(s, isBackward, isBackward ? d->inputs.mvbw : d->inputs.mvfw, frame, vectorsFrame,
                                field, ctx, vsapi, fieldUsable, error);
    };

    VectorFieldPyramid backward, forward;
    bool usable = false;
    // Past the end there is no partner frame and flowInterGetFrame requested no vectors, so
    // nothing may be read here and usable stays false.
    if (n + delta < frames) {
        bool forwardUsable = false, backwardUsable = false;
        // The two fields describe the same pair of frames from opposite ends: the forward vectors
        // are stored at the later frame, the backward ones at frame n.
        if (!read(false, later, forward, forwardUsable) || !read(true, n, backward, backwardUsable))
            return failed();
        usable = forwardUsable && backwardUsable;
    }
    if (!usable)
        return unusableVectorsFrame(s, d->head.node, d->head.vi, n, later, d->blend != 0, d->time256, ctx, core,
                                    vsapi);

    // The finest frames are requested only when n + delta exists, so these fetches have to stay
    // below the fallback return. The fallback works from the source clip instead.
    HeldFrame prev(vsapi, vsapi->getFrameFilter(n, d->inputs.finest, ctx));
    HeldFrame next(vsapi, vsapi->getFrameFilter(later, d->inputs.finest, ctx));
    const VSVideoInfo *vi = d->head.vi;
    // Passing prev.frame as the property source gives the output the frame properties of the
    // earlier finest frame.
    OutputFrame dst(vsapi, vsapi->newVideoFrame(vi->format, vi->width, vi->height, prev.frame, core));

    const FlowResizers &r = *s.resizers;
    // A null chroma resizer tells buildVectorPlanes that the clip has no chroma planes to make
    // fields for.
    const BilinearResizer *chroma = s.hasChroma ? &r.chroma : nullptr;
    VectorPlanes backwardPlanes, forwardPlanes;
    buildVectorPlanes(backwardPlanes, s.geometry, backward, &r.luma, chroma);
    buildVectorPlanes(forwardPlanes, s.geometry, forward, &r.luma, chroma);

    // This struct stores pointers to the local pyramids, so they must stay in scope until
    // renderFlowFrame returns.
    FlowFrameInputs in;
    in.backwardVectors = &backward;
    in.forwardVectors = &forward;
    in.backward = fieldsOf(backwardPlanes);
    in.forward = fieldsOf(forwardPlanes);
    in.prevFinest = prev.frame;
    in.nextFinest = next.frame;
    in.time256 = d->time256;
    // Starting kind, needing first-order fields only. It is raised to BlendMedian below if both
    // second-order fields turn out usable.
    in.kind = FlowKind::BlendZero;

    // Second order: the forward vectors of frame n and the backward vectors
    // of frame n + delta, reaching one more step out on either side.
    VectorFieldPyramid backward2, forward2;
    bool forward2Usable = false, backward2Usable = false;
    if (!read(false, n, forward2, forward2Usable) || !read(true, later, backward2, backward2Usable))
        return failed();
    // Declared outside the if block because in.backward2 and in.forward2 point at these fields
    // during the render call.
    VectorPlanes backward2Planes, forward2Planes;
    FlowFields backward2Fields, forward2Fields;
    // Both are required, since the median kind fetches through both second-order fields. With only
    // one usable, the frame is still rendered as BlendZero.
    if (forward2Usable && backward2Usable) {
        buildVectorPlanes(backward2Planes, s.geometry, backward2, &r.luma, chroma);
        buildVectorPlanes(forward2Planes, s.geometry, forward2, &r.luma, chroma);
        backward2Fields = fieldsOf(backward2Planes);
        forward2Fields = fieldsOf(forward2Planes);
        in.backward2 = &backward2Fields;
        in.forward2 = &forward2Fields;
        in.kind = FlowKind::BlendMedian;
    }
    if (!renderFlowFrame(s, in, dst.frame, vsapi, error))
        return failed();
    return dst.release();
}

// VapourSynth calls this first with arInitial, to collect requests, and again when they are ready.
// What is requested here must cover what flowInterFrame fetches, so the n + delta < frames test
// has to match in both.
const VSFrameRef *VS_CC flowInterGetFrame(int n, int activationReason, void **instanceData, void **,
                                          VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    const FlowInterData *d = static_cast<const FlowInterData *>(*instanceData);
    const int64_t delta = d->setup.backward.delta;
    const int64_t frames = d->head.vi->numFrames;
    if (activationReason == arInitial) {
        if (n + delta < frames) {
            const int later = static_cast<int>(n + delta);
            vsapi->requestFrameFilter(n, d->inputs.mvfw, ctx);
            // Frame later of mvfw and frame n of mvbw are the first-order pair. The other two
            // vectors requests serve the second order.
            vsapi->requestFrameFilter(later, d->inputs.mvfw, ctx);
            vsapi->requestFrameFilter(n, d->inputs.mvbw, ctx);
            vsapi->requestFrameFilter(later, d->inputs.mvbw, ctx);
            vsapi->requestFrameFilter(n, d->inputs.finest, ctx);
            vsapi->requestFrameFilter(later, d->inputs.finest, ctx);
        }
        // The source frames are requested even when a partner exists, because whether the vectors
        // are usable is known only after they have been read, too late for a new request.
        vsapi->requestFrameFilter(n, d->head.node, ctx);
        vsapi->requestFrameFilter(static_cast<int>(std::min<int64_t>(n + delta, frames - 1)), d->head.node, ctx);
        return nullptr;
    }
    if (activationReason != arAllFramesReady)
        return nullptr;
    return guardedGetFrame(ctx, vsapi, "FlowInter", [&] { return flowInterFrame(n, d, ctx, core, vsapi); });
}

// Reads and checks the arguments, opens the inputs, then completes the setup against the real
// video info. The record is held by a unique_ptr, so each early return also frees the nodes opened
// so far.
void create(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    auto d = std::make_unique<FlowInterData>();
    d->vsapi = vsapi;
    FlowSetup &s = d->setup;
    s.prefix = "FlowInter";
    auto fail = [&](const std::string &message) { vsapi->setError(out, message.c_str()); };

    const float time = static_cast<float>(argFloat(vsapi, in, "time", 50.0));
    const float ml = static_cast<float>(argFloat(vsapi, in, "ml", 100.0));
    d->blend = argBool(vsapi, in, "blend", true) ? 1 : 0;
    const int64_t thscd1 = argHostInt(vsapi, in, "thscd1", 400);
    const int32_t thscd2 = argInt(vsapi, in, "thscd2", 130);
    const int32_t opt = argBool(vsapi, in, "opt", true) ? 1 : 0;

    // Written so that NaN fails too.
    if (!(time >= 0.0f && time <= 100.0f))
        return fail("FlowInter: time must be between 0 and 100 % (inclusive).");
    // The negated comparison rejects NaN here as well.
    if (!(ml > 0.0f))
        return fail("FlowInter: ml must be greater than 0.");
    // Percent to 1/256 steps, truncated: 50 gives 128, 33 gives 84 (from 84.48) and 100 gives 256,
    // so the result stays within 0 to 256.
    d->time256 = static_cast<int32_t>(time * 256.0f / 100.0f);
    s.ml = ml;

    std::string error;
    // Has to run before the video info queries below, which use the nodes it stores in d->inputs.
    if (!flowOpenInputs(s, d->inputs, in, thscd1, thscd2, opt, core, vsapi, error))
        return fail(error);

    d->head.node = argNode(vsapi, in, "clip");
    d->head.vi = vsapi->getVideoInfo(d->head.node);
    const VSVideoInfo *superVi = vsapi->getVideoInfo(d->inputs.super);
    // The short circuit matters: flowFinishSetup runs only on a clip that checkRenderClip
    // accepted, and whichever one fails leaves its message in error.
    if (!checkRenderClip("FlowInter", s.superProps, superVi, d->head.vi, s.backward, error) ||
        !flowFinishSetup(s, d->head.vi, superVi, vsapi->getVideoInfo(d->inputs.mvbw),
                         vsapi->getVideoInfo(d->inputs.mvfw), opt, error))
        return fail(error);

    createOwnedFilter(in, out, "FlowInter", filterInitVi, flowInterGetFrame, filterDeleteRecord<FlowInterData>,
                      d, core, vsapi);
}

} // namespace

void VS_CC flowInterCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, "FlowInter", [&] { create(in, out, core, vsapi); });
}

} // namespace qn
