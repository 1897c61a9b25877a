// Flow: creation, the field correction and the frame callback.
#include "render/flow.h"

#include <memory>
#include <string>

#include "analysis/vector_field.h"
#include "analysis/vectors_clip.h"
#include "plugin/filter_common.h"
#include "render/bilinear_resizer.h"
#include "render/flow_common.h"
#include "render/flow_kernels.h"
#include "render/flow_render.h"
#include "render/render_common.h"
#include "render/vector_planes.h"

namespace qn {

namespace {

// Moves the samples of a reference frame along vectors interpolated to one per sample, reading
// them from an enlarged, interleaved copy of the super clip. flowCreateBody checks the arguments,
// builds that finest clip and prepares the plane geometry, resizers and kernel in FlowData.
// flowGetFrame requests the frames, and flowFrame reads the block vectors, expands them with
// buildVectorPlanes and runs the kernel on each plane. When there is nothing usable to move, clip
// frame n is returned as it is.
constexpr const char *kFieldError = "Flow: _Field property not found in super frame. Therefore, you must pass tff "
                                    "argument.";

// Filled at creation and read as const by the frame callback. It owns the four nodes and both
// resizers.
struct FlowData {
    FilterHeadVi head{}; // the clip and its video info
    VSNodeRef *finest = nullptr, *super = nullptr, *vectors = nullptr;
    const VSAPI *vsapi = nullptr;
    int32_t time256 = 0, mode = 0, fields = 0;
    int64_t thscd1 = 0;
    int32_t thscd2 = 0, opt = 1, tff = 0, tffGiven = 0;
    MVAnalysisData record{};
    VectorPlaneGeometry geometry;
    int32_t fillValue = 255;
    bool chroma = false;
    bool noBlocks = false; // vectors of a block larger than the picture: nothing moves
    BilinearResizer luma, chromaResizer;
    FlowKernel kernel = nullptr;

    FlowData() = default;
    FlowData(const FlowData &) = delete;
    FlowData &operator=(const FlowData &) = delete;
    // Reached on failed creation too, when later members still have their defaults. The resizers
    // are released before the vsapi test because they do not depend on the host.
    ~FlowData() {
        bilinearResizerDeinit(&luma);
        bilinearResizerDeinit(&chromaResizer);
        if (!vsapi)
            return;
        vsapi->freeNode(finest);
        vsapi->freeNode(super);
        vsapi->freeNode(vectors);
        vsapi->freeNode(head.node);
    }
};

// Gives one output frame, the unchanged clip frame, or null with a filter error. The vectors frame
// is read first, as it decides whether the finest clip is needed at all.
const VSFrameRef *flowFrame(int n, const FlowData *d, VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    const VSVideoInfo *vi = d->head.vi;
    const MVAnalysisData &r = d->record;
    VectorFieldPyramid field;
    struct FieldGuard {
        VectorFieldPyramid &f;
        ~FieldGuard() { vectorFieldPyramidDeinit(f); }
    } fieldGuard{field};
    {
        HeldFrame vf(vsapi, vsapi->getFrameFilter(n, d->vectors, ctx));
        std::string why;
        if (!readVectorsFrame(field, r, vf.frame, vsapi, why)) {
            vsapi->setFilterError(vectorsFrameError("Flow", n, "vectors", why).c_str(), ctx);
            return nullptr;
        }
    }
    // The returned clip frame below is the host's own reference passed straight on, with no copy
    // made. noBlocks has to be part of that test because geometry and resizers were left unset for
    // it.
    const int64_t ref = vectorsReference(r, n);
    // Usable vectors whose reference lies outside the clip have nothing to move.
    if (d->noBlocks || !vectorsUsable(field, d->thscd1, d->thscd2) || ref < 0 || ref >= vi->numFrames)
        return vsapi->getFrameFilter(n, d->head.node, ctx);

    HeldFrame finestRef(vsapi, vsapi->getFrameFilter(int(ref), d->finest, ctx));
    if (!finestRef.frame) {
        vsapi->setFilterError(("Flow: could not fetch frame " + std::to_string(ref) + " of the finest clip.").c_str(),
                              ctx);
        return nullptr;
    }
    int32_t shift = 0;
    // Fields an odd distance apart have opposite parity and sit half a line from each other.
    // Comparing with != 0 matters for backward references, since -3 % 2 is -1.
    if (d->fields && r.pel > 1 && (ref - n) % 2 != 0) {
        HeldFrame finestN(vsapi, vsapi->getFrameFilter(n, d->finest, ctx));
        auto parity = [&](int frame, const VSFrameRef *f) {
            return fieldParity(frame, d->tffGiven != 0, d->tff, vsapi->getFramePropsRO(f), vsapi);
        };
        // Frame n of the finest clip is fetched for its field property alone. Once its parity
        // fails, the reference is not queried, and both cases end in the same error.
        const int parityN = finestN.frame ? parity(n, finestN.frame) : -1;
        const int parityRef = parityN < 0 ? -1 : parity(int(ref), finestRef.frame);
        if (parityN < 0 || parityRef < 0) {
            vsapi->setFilterError(kFieldError, ctx);
            return nullptr;
        }
        shift = halfLineShift(parityN, parityRef, r.pel);
    }

    const VSFormat *fmt = vi->format;
    const int bps = fmt->bytesPerSample;
    // The reference frame is the property source, so the output carries its properties and not
    // those of clip frame n.
    OutputFrame dst(vsapi, vsapi->newVideoFrame(fmt, vi->width, vi->height, finestRef.frame, core));
    const VectorPlaneGeometry &g = d->geometry;
    VectorPlanes planes;
    // Expands the block vectors to planes at sample resolution, with the field shift passed along.
    // Without chroma the second resizer is null and the UV planes are not used below.
    buildVectorPlanes(planes, g, field, &d->luma, d->chroma ? &d->chromaResizer : nullptr, shift);

    const int planeCount = d->chroma ? 3 : 1;
    for (int p = 0; p < planeCount; p++) {
        uint8_t *out = vsapi->getWritePtr(dst.frame, p);
        const intptr_t outPitch = vsapi->getStride(dst.frame, p);
        const intptr_t srcPitch = vsapi->getStride(finestRef.frame, p);
        // The finest frame still includes its pads at pel times their size, so the read pointer is
        // moved by an offset worked out for this plane.
        const uint8_t *src = vsapi->getReadPtr(finestRef.frame, p) + finestPlaneOffset(g, r, p, srcPitch, bps);
        const int32_t width = p ? g.widthUV : g.width, height = p ? g.heightUV : g.height;
        const int16_t *vx = p ? planes.vxUV.data() : planes.vx.data();
        const int16_t *vy = p ? planes.vyUV.data() : planes.vy.data();
        const intptr_t stride = p ? g.strideUV : g.stride;
        // Must run before the kernel: in mode 1, output samples that the kernel does not write
        // keep this value.
        if (d->mode == 1)
            fillSamples(out, outPitch, width, height, bps, uint32_t(d->fillValue));
        d->kernel(out, outPitch, src, srcPitch, vx, stride, vy, stride, width, height, d->time256, r.pel);
    }
    return dst.release();
}

// Requests what flowFrame may fetch, since a frame that was not requested cannot be fetched later.
// Whether the vectors are usable is unknown at this stage, so both finest frames are requested for
// an in-range reference.
const VSFrameRef *VS_CC flowGetFrame(int n, int activationReason, void **instanceData, void **, VSFrameContext *ctx,
                                     VSCore *core, const VSAPI *vsapi) {
    const FlowData *d = static_cast<const FlowData *>(*instanceData);
    if (activationReason == arInitial) {
        vsapi->requestFrameFilter(n, d->vectors, ctx);
        const int64_t ref = vectorsReference(d->record, n);
        if (ref >= 0 && ref < d->head.vi->numFrames) {
            // Keeps the requests in ascending frame order: the lower of n and ref comes first.
            if (n < ref) {
                vsapi->requestFrameFilter(n, d->head.node, ctx);
                vsapi->requestFrameFilter(n, d->finest, ctx);
                vsapi->requestFrameFilter(int(ref), d->finest, ctx);
            } else {
                vsapi->requestFrameFilter(int(ref), d->finest, ctx);
                vsapi->requestFrameFilter(n, d->finest, ctx);
                vsapi->requestFrameFilter(n, d->head.node, ctx);
            }
        }
        // Stands outside the range test because clip frame n is the result when the reference lies
        // outside the clip.
        vsapi->requestFrameFilter(n, d->head.node, ctx);
        return nullptr;
    }
    if (activationReason != arAllFramesReady)
        return nullptr;
    return guardedGetFrame(ctx, vsapi, "Flow", [&] { return flowFrame(n, d, ctx, core, vsapi); });
}

// Checks plain arguments first, then the super clip, the vectors and last the clip they must agree
// with. Each failure sets the error and returns, leaving the nodes to the destructor of FlowData.
void flowCreateBody(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    auto d = std::make_unique<FlowData>();
    d->vsapi = vsapi;
    auto fail = [&](const std::string &message) { vsapi->setError(out, message.c_str()); };

    const double time = argFloat(vsapi, in, "time", 100.0);
    d->mode = argInt(vsapi, in, "mode", 0);
    d->fields = argBool(vsapi, in, "fields", false) ? 1 : 0;
    int64_t thscd1 = argHostInt(vsapi, in, "thscd1", 400);
    int32_t thscd2 = argInt(vsapi, in, "thscd2", 130);
    d->opt = argBool(vsapi, in, "opt", true) ? 1 : 0;
    argTff(vsapi, in, d->tff, d->tffGiven);

    // Written so that NaN fails the range check.
    if (!(time >= 0.0 && time <= 100.0))
        return fail("Flow: time must be between 0 and 100 % (inclusive).");
    // The unsigned cast rejects negative modes with the same comparison: -1 becomes 4294967295.
    if (uint32_t(d->mode) > 1)
        return fail("Flow: mode must be 0 or 1.");
    // Converts percent to 256ths, dropping the fraction: 100 gives 256, 50 gives 128 and 30 gives
    // 76 (from 76.8).
    d->time256 = int32_t(time * 256.0 / 100.0);

    d->super = argNode(vsapi, in, "super");
    SuperClipProperties props;
    std::string error;
    if (!readFlowSuperProperties(d->super, "Flow", vsapi, props, error))
        return fail(error);

    d->vectors = argNode(vsapi, in, "vectors");
    char errorText[kErrorTextSize] = {};
    readAnalysisData(d->record, d->vectors, "Flow", "vectors", vsapi, errorText);
    scaleSceneChangeThresholds(thscd1, thscd2, d->record, "Flow", errorText);
    // Covers both calls above, which report through the same buffer.
    if (errorText[0])
        return fail(errorText);
    d->thscd1 = thscd1;
    d->thscd2 = thscd2;
    const MVAnalysisData &r = d->record;

    // Comes after the analysis record is read, because the vectors' pel is one of its inputs. A
    // null node means failure, with the reason in error.
    d->finest = makeFinestClip(d->super, r.pel, d->opt, "Flow", core, vsapi, error);
    if (!d->finest)
        return fail(error);

    d->head.node = argNode(vsapi, in, "clip");
    d->head.vi = vsapi->getVideoInfo(d->head.node);
    const VSVideoInfo *clipVi = d->head.vi, *superVi = vsapi->getVideoInfo(d->super);
    if (!checkRenderClip("Flow", props, superVi, clipVi, r, error) ||
        !checkFlowInputs("Flow", "vectors", r, clipVi, superVi, vsapi->getVideoInfo(d->vectors), props, error))
        return fail(error);

    const VSFormat *fmt = clipVi->format;
    d->chroma = fmt->colorFamily != cmGray;
    // Such a record skips the geometry and resizer setup below, and flowFrame returns the clip
    // frame before touching either. Otherwise the geometry is computed first, as the resizers are
    // sized from it.
    d->noBlocks = recordHasNoBlocks(r);
    if (!d->noBlocks &&
        (!paddedVectorPlaneGeometry(d->geometry, r) ||
         !vectorPlaneResizersInit(d->geometry, r.pel, d->opt, d->chroma, &d->luma, &d->chromaResizer)))
        return fail(std::string("Flow: ") + kWrongFrameSizeText);
    // The largest sample value of the format: 255 for 8 bits, 1023 for 10.
    d->fillValue = (1 << fmt->bitsPerSample) - 1;
    d->kernel = selectFlowKernel(fmt->bytesPerSample, d->mode);

    createOwnedFilter(in, out, "Flow", filterInitVi, flowGetFrame, filterDeleteRecord<FlowData>, d, core, vsapi);
}

} // namespace

void VS_CC flowCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, "Flow", [&] { flowCreateBody(in, out, core, vsapi); });
}

} // namespace qn
