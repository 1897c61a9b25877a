// Set-up and frame pieces shared by FlowInter and FlowFPS.
#include "render/flow_render.h"

#include <cstdio>
#include <cstring>

#include "plugin/filter_common.h"
#include "render/flow_common.h"
#include "render/occlusion_mask.h"
#include "render/render_common.h"

namespace qn {

// Prepares motion-compensated interpolation once per filter instance and then draws frames from
// that state. At creation flowOpenInputs reads the super clip's properties and both vectors
// records into FlowSetup; flowFinishSetup has to follow it, because its checks and the geometry
// use those records. For a frame, fetchFlowVectors reads one direction's vectors and tells whether
// they are usable: renderFlowFrame is for usable ones, unusableVectorsFrame for the rest. Dense
// vector fields can also travel as frame properties, written by attachFlowFields and read by
// readFlowFields. With noBlocks set the geometry, resizers and kernels stay unset, so
// renderFlowFrame must not be called.
FlowResizers::~FlowResizers() {
    bilinearResizerDeinit(&luma);
    if (hasChroma)
        bilinearResizerDeinit(&chroma);
}

namespace {

std::string prefixed(const char *prefix, const std::string &text) {
    return std::string(prefix) + ": " + text;
}

} // namespace

bool flowReadVectors(FlowSetup &s, VSNodeRef *superNode, VSNodeRef *mvbw, VSNodeRef *mvfw, int64_t thscd1,
                     int32_t thscd2, const VSAPI *vsapi, std::string &error) {
    if (!readFlowSuperProperties(superNode, s.prefix, vsapi, s.superProps, error))
        return false;
    // One buffer takes the message of the four calls below and is tested once, after the last of
    // them.
    char errorText[kErrorTextSize] = {};
    readAnalysisData(s.backward, mvbw, s.prefix, "mvbw", vsapi, errorText);
    readAnalysisData(s.forward, mvfw, s.prefix, "mvfw", vsapi, errorText);
    // Changes the two local threshold copies in place, using the mvbw record alone. The scaled
    // values stored below later judge both directions in readFlowVectors.
    scaleSceneChangeThresholds(thscd1, thscd2, s.backward, s.prefix, errorText);
    checkAnalysisDataMatch(s.backward, s.forward, s.prefix, "mvbw", "mvfw", errorText);
    if (errorText[0]) {
        error = errorText;
        return false;
    }
    s.thscd1 = thscd1;
    s.thscd2 = thscd2;
    // The first test that fails supplies the message and the later ones are skipped. The isb tests
    // expect opposite answers, true for mvbw and false for mvfw, so clips passed in swapped order
    // are refused.
    if (hasAbsoluteReference(s.backward) || hasAbsoluteReference(s.forward))
        error = prefixed(s.prefix, kAbsoluteReferenceText);
    else if (s.backward.delta != s.forward.delta)
        error = prefixed(s.prefix, "mvbw and mvfw must be generated with the same delta.");
    else if (!isbMatchesDirection(s.backward, true))
        error = prefixed(s.prefix, isbText("mvbw", true));
    else if (!isbMatchesDirection(s.forward, false))
        error = prefixed(s.prefix, isbText("mvfw", false));
    // Success is read off the string itself, so error must be empty on entry; text left from an
    // earlier call would count as a failure.
    return error.empty();
}

bool flowOpenInputs(FlowSetup &s, FlowNodes &nodes, const VSMap *in, int64_t thscd1, int32_t thscd2, int32_t opt,
                    VSCore *core, const VSAPI *vsapi, std::string &error) {
    // The nodes go into the caller's record before anything can fail, so on a false return that
    // record still holds them for release.
    nodes.super = argNode(vsapi, in, "super");
    nodes.mvbw = argNode(vsapi, in, "mvbw");
    nodes.mvfw = argNode(vsapi, in, "mvfw");
    if (!flowReadVectors(s, nodes.super, nodes.mvbw, nodes.mvfw, thscd1, thscd2, vsapi, error))
        return false;
    // Needs pel from the mvbw record, hence after flowReadVectors.
    nodes.finest = makeFinestClip(nodes.super, s.backward.pel, opt, s.prefix, core, vsapi, error);
    return nodes.finest != nullptr;
}

bool flowCheckInputs(const FlowSetup &s, const VSVideoInfo *clipVi, const VSVideoInfo *superVi,
                     const VSVideoInfo *mvbwVi, const VSVideoInfo *mvfwVi, std::string &error) {
    const MVAnalysisData &bw = s.backward;
    if (!checkFlowInputs(s.prefix, "mvbw", bw, clipVi, superVi, mvbwVi, s.superProps, error) ||
        !checkFlowInputs(s.prefix, "mvfw", s.forward, clipVi, superVi, mvfwVi, s.superProps, error))
        return false;
    // renderFlowFrame walks both vector fields with the one block grid of s.geometry, which comes
    // from mvbw. A forward field with other counts would be read at the wrong blocks.
    if (bw.blocksX != s.forward.blocksX || bw.blocksY != s.forward.blocksY) {
        error = prefixed(s.prefix, "mvbw and mvfw have different block counts.");
        return false;
    }
    return true;
}

bool flowFinishSetup(FlowSetup &s, const VSVideoInfo *clipVi, const VSVideoInfo *superVi,
                     const VSVideoInfo *mvbwVi, const VSVideoInfo *mvfwVi, int32_t opt, std::string &error) {
    if (!flowCheckInputs(s, clipVi, superVi, mvbwVi, mvfwVi, error))
        return false;
    const MVAnalysisData &bw = s.backward;
    const VSFormat *f = clipVi->format;
    s.hasChroma = f->colorFamily != cmGray;
    s.bitsPerSample = f->bitsPerSample;
    s.bytesPerSample = f->bytesPerSample;
    // Testing one record is enough, since flowCheckInputs has just made sure that the block counts
    // agree.
    s.noBlocks = recordHasNoBlocks(bw);
    if (s.noBlocks)
        return true;
    auto resizers = std::make_shared<FlowResizers>();
    // Set before the resizers are built: if that fails, the local object is destroyed and its
    // destructor looks at this flag to decide whether chroma is released too.
    resizers->hasChroma = s.hasChroma;
    // The order within the condition matters, as the first call fills the geometry that the second
    // one reads.
    if (!paddedVectorPlaneGeometry(s.geometry, bw) ||
        !vectorPlaneResizersInit(s.geometry, bw.pel, opt, s.hasChroma, &resizers->luma, &resizers->chroma)) {
        error = prefixed(s.prefix, kWrongFrameSizeText);
        return false;
    }
    // Published only when complete; from here on the resizers are reachable through a pointer to
    // const.
    s.resizers = std::move(resizers);
    s.kernels = selectFlowInterpolationKernels(s.bitsPerSample, opt);
    return true;
}

// The result only borrows the planes' storage, so planes must outlive it and must not be resized
// meanwhile.
FlowFields fieldsOf(const VectorPlanes &planes) {
    FlowFields f;
    f.vx[0] = planes.vx.data();
    f.vy[0] = planes.vy.data();
    f.vx[1] = planes.vxUV.data();
    f.vy[1] = planes.vyUV.data();
    return f;
}

namespace {
// First index: 0 luma, 1 chroma; second index: 0 horizontal, 1 vertical. Writer and reader share
// this table, so the names cannot drift apart.
constexpr const char *kFieldKeys[2][2] = {{"VXFullY", "VYFullY"}, {"VXFullUV", "VYFullUV"}};
} // namespace

void attachFlowFields(const FlowSetup &s, const VectorPlanes &planes, VSMap *props, const VSAPI *vsapi) {
    auto attach = [&](const char *key, const VectorPlane &plane) {
        // The size is in bytes, two for each int16 entry. The host copies the data, so planes may
        // be reused after the call.
        vsapi->propSetData(props, key, reinterpret_cast<const char *>(plane.data()), int(plane.size() * 2), paReplace);
    };
    attach(kFieldKeys[0][0], planes.vx);
    attach(kFieldKeys[0][1], planes.vy);
    if (s.hasChroma) {
        attach(kFieldKeys[1][0], planes.vxUV);
        attach(kFieldKeys[1][1], planes.vyUV);
    }
}

bool readFlowFields(const FlowSetup &s, const VSFrameRef *frame, CarriedFlowFields &out, const VSAPI *vsapi) {
    const VSMap *props = vsapi->getFramePropsRO(frame);
    const VectorPlaneGeometry &g = s.geometry;
    for (int c = 0; c < (s.hasChroma ? 2 : 1); c++) {
        // The whole padded plane is expected, row padding included: with a stride of 64 and a
        // padded height of 48 that is 3072 entries, or 6144 bytes of property data.
        const size_t entries = size_t(c ? g.paddedHeightUV : g.paddedHeight) * size_t(c ? g.strideUV : g.stride);
        for (int k = 0; k < 2; k++) {
            int err = 0;
            const char *p = vsapi->propGetData(props, kFieldKeys[c][k], 0, &err);
            if (err || !p)
                return false;
            const int size = vsapi->propGetDataSize(props, kFieldKeys[c][k], 0, &err);
            // An exact match is required because the kernels get no size of their own for the
            // fields; a shorter property would be read past its end.
            if (err || size < 0 || size_t(size) != entries * 2)
                return false;
            const int16_t *field = reinterpret_cast<const int16_t *>(p);
            // Reading int16 through an odd address is undefined, so such data is copied first.
            // Otherwise the field points straight into the frame's properties, and frame must stay
            // held as long as out.fields is used.
            if (reinterpret_cast<uintptr_t>(p) % alignof(int16_t)) {
                out.copies[c][k].resize(entries);
                std::memcpy(out.copies[c][k].data(), p, entries * 2);
                field = out.copies[c][k].data();
            }
            (k ? out.fields.vy : out.fields.vx)[c] = field;
        }
    }
    return true;
}

bool renderFlowFrame(const FlowSetup &s, const FlowFrameInputs &in, VSFrameRef *dst, const VSAPI *vsapi,
                     std::string &error) {
    const VectorPlaneGeometry &g = s.geometry;
    const MVAnalysisData &bw = s.backward;
    // Distance between neighbouring block origins: a width of 16 with an overlap of 4 gives a step
    // of 12.
    const int32_t stepX = bw.blockWidth - bw.overlapX, stepY = bw.blockHeight - bw.overlapY;
    const size_t gridSize = size_t(g.paddedBlocksX) * size_t(g.paddedBlocksY);
    std::vector<uint8_t> gridBackward(gridSize), gridForward(gridSize);
    // Only blocksX by blocksY entries belong to real blocks, but rows are paddedBlocksX apart to
    // leave room for the padding below. At time256 = 64 the backward mask is built for 192 and the
    // forward one for 64.
    buildOcclusionMask(*in.backwardVectors, 1, g.blocksX, g.blocksY, s.ml, 1.0, bw.pel, gridBackward.data(),
                       g.paddedBlocksX, 256 - in.time256, stepX, stepY);
    buildOcclusionMask(*in.forwardVectors, 0, g.blocksX, g.blocksY, s.ml, 1.0, bw.pel, gridForward.data(),
                       g.paddedBlocksX, in.time256, stepX, stepY);
    // Has to run after the masks and before the resizing: the resizers read the padded grid, whose
    // extra entries are still zero here.
    padByteGrid(gridBackward.data(), g.paddedBlocksX, g.paddedBlocksY, g.blocksX, g.blocksY);
    padByteGrid(gridForward.data(), g.paddedBlocksX, g.paddedBlocksY, g.blocksX, g.blocksY);

    const int planes = s.hasChroma ? 3 : 1;
    // Declared outside the loop so that plane 2 finds the masks plane 1 left behind.
    std::vector<uint8_t> maskBackward, maskForward;
    for (int p = 0; p < planes; p++) {
        const int c = p ? 1 : 0;
        const BilinearResizer &resizer = c ? s.resizers->chroma : s.resizers->luma;
        const intptr_t stride = c ? g.strideUV : g.stride;
        if (p <= 1) { // U and V share the chroma masks
            const size_t bytes = size_t(c ? g.paddedHeightUV : g.paddedHeight) * size_t(stride);
            maskBackward.assign(bytes, 0);
            maskForward.assign(bytes, 0);
            resizer.resizePlane(&resizer, maskBackward.data(), stride, gridBackward.data(), g.paddedBlocksX);
            resizer.resizePlane(&resizer, maskForward.data(), stride, gridForward.data(), g.paddedBlocksX);
        }
        const intptr_t finestPitch = vsapi->getStride(in.nextFinest, p);
        // The kernel arguments carry a single finestPitch, and the offset below is computed once
        // from it, so both frames must agree.
        if (vsapi->getStride(in.prevFinest, p) != finestPitch) {
            error = prefixed(s.prefix, "the two finest frames have different strides.");
            return false;
        }
        // Skips the padding in front of the picture, so the kernels start at the plane's top-left
        // sample in both finest frames.
        const intptr_t offset = finestPlaneOffset(g, bw, c, finestPitch, s.bytesPerSample);
        FlowInterpolationArgs a;
        a.dst = vsapi->getWritePtr(dst, p);
        a.dstPitch = vsapi->getStride(dst, p);
        a.nextPlane = vsapi->getReadPtr(in.nextFinest, p) + offset;
        a.prevPlane = vsapi->getReadPtr(in.prevFinest, p) + offset;
        a.finestPitch = finestPitch;
        a.vxBackward = in.backward.vx[c];
        a.vyBackward = in.backward.vy[c];
        a.vxForward = in.forward.vx[c];
        a.vyForward = in.forward.vy[c];
        a.maskBackward = maskBackward.data();
        a.maskForward = maskForward.data();
        a.fieldStride = stride;
        a.width = c ? g.widthUV : g.width;
        a.height = c ? g.heightUV : g.height;
        a.time256 = in.time256;
        a.pel = bw.pel;
        // backward2 and forward2 are dereferenced for this kind alone; for the others they may
        // stay null.
        if (in.kind == FlowKind::BlendMedian) {
            a.vxBackward2 = in.backward2->vx[c];
            a.vyBackward2 = in.backward2->vy[c];
            a.vxForward2 = in.forward2->vx[c];
            a.vyForward2 = in.forward2->vy[c];
        }
        s.kernels[in.kind](a);
    }
    return true;
}

VSFrameRef *blendSourceFrames(const FlowSetup &s, const VSVideoInfo *clipVi, const VSFrameRef *earlier,
                              const VSFrameRef *later, int32_t time256, VSCore *core, const VSAPI *vsapi) {
    // The new frame belongs to the caller, who returns or frees it.
    VSFrameRef *dst = vsapi->newVideoFrame(clipVi->format, clipVi->width, clipVi->height, earlier, core);
    const int planes = s.hasChroma ? 3 : 1;
    for (int p = 0; p < planes; p++)
        blendFrames(vsapi->getWritePtr(dst, p), vsapi->getReadPtr(earlier, p), vsapi->getReadPtr(later, p),
                    vsapi->getFrameHeight(dst, p), vsapi->getFrameWidth(dst, p), vsapi->getStride(dst, p), vsapi->getStride(earlier, p), vsapi->getStride(later, p), time256,
                    s.bitsPerSample);
    return dst;
}

const VSFrameRef *unusableVectorsFrame(const FlowSetup &s, VSNodeRef *clip, const VSVideoInfo *clipVi, int earlier,
                                       int later, bool blend, int32_t time256, VSFrameContext *ctx, VSCore *core,
                                       const VSAPI *vsapi) {
    // Both frames must have been requested beforehand when blend is set; without it, later is
    // never fetched.
    if (!blend)
        return vsapi->getFrameFilter(earlier, clip, ctx);
    HeldFrame a(vsapi, vsapi->getFrameFilter(earlier, clip, ctx)), b(vsapi, vsapi->getFrameFilter(later, clip, ctx));
    return blendSourceFrames(s, clipVi, a.frame, b.frame, time256, core, vsapi);
}

bool readFlowVectors(const FlowSetup &s, VectorFieldPyramid &field, const MVAnalysisData &record,
                     const VSFrameRef *frame, int n, const char *clipName, const VSAPI *vsapi, bool &usable,
                     std::string &error) {
    std::string why;
    if (!readVectorsFrame(field, record, frame, vsapi, why)) {
        // A false return means a frame error, while true with usable false asks for the fallback
        // picture. Callers must keep the two apart.
        error = vectorsFrameError(s.prefix, n, clipName, why);
        usable = false;
        return false;
    }
    // noBlocks is tested first, so the thresholds are never applied to an empty field.
    usable = !s.noBlocks && vectorsUsable(field, s.thscd1, s.thscd2);
    return true;
}

bool fetchFlowVectors(const FlowSetup &s, bool backward, VSNodeRef *node, int n, HeldFrame &held,
                      VectorFieldPyramid &field, VSFrameContext *ctx, const VSAPI *vsapi, bool &usable,
                      std::string &error) {
    held.reset(vsapi->getFrameFilter(n, node, ctx));
    // The record and the clip name follow the backward flag, so node must be the clip of that same
    // direction.
    return readFlowVectors(s, field, backward ? s.backward : s.forward, held.frame, n, backward ? "mvbw" : "mvfw",
                           vsapi, usable, error);
}

} // namespace qn
