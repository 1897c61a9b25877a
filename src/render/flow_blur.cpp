// FlowBlur: creation, the blur kernel and the frame callback.
#include "render/flow_blur.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "analysis/vector_field.h"
#include "analysis/vectors_clip.h"
#include "plugin/filter_common.h"
#include "render/bilinear_resizer.h"
#include "render/flow_common.h"
#include "render/flow_render.h"
#include "render/render_common.h"
#include "render/vector_planes.h"

namespace qn {

namespace {

// Averages along two straight paths that start at the sample itself, first the forward vector,
// then the backward one. The source holds pel samples per output sample in both directions, so a
// component in 1/pel units is directly an offset in source samples. No position is clamped here:
// there must be readable samples wherever the scaled vectors reach.
template <typename T>
void blurPlane(uint8_t *dstBytes, intptr_t dstPitch, const uint8_t *srcBytes, intptr_t srcPitch,
               const int16_t *vxBackward, const int16_t *vxForward, const int16_t *vyBackward,
               const int16_t *vyForward, intptr_t vectorPitch, int32_t width, int32_t height, int32_t blur256,
               int32_t prec, int32_t pel) noexcept {
    const intptr_t sp = srcPitch / intptr_t(sizeof(T)), dp = dstPitch / intptr_t(sizeof(T));
    const T *src = reinterpret_cast<const T *>(srcBytes);
    T *dst = reinterpret_cast<T *>(dstBytes);
    for (int32_t y = 0; y < height; y++) {
        const intptr_t v = y * vectorPitch;
        const int16_t *fields[2][2] = {{vxForward + v, vyForward + v}, {vxBackward + v, vyBackward + v}};
        for (int32_t x = 0; x < width; x++) {
            const intptr_t px = intptr_t(pel) * x, py = intptr_t(pel) * y;
            // Needs 64 bits: two vectors of length 32767 at full blur with prec 1 add 65534
            // samples, which at 65535 apiece pass the int32 range.
            int64_t sum = src[py * sp + px];
            int32_t samples = 1;
            for (const auto &f : fields) {
                // With blur256 64, prec 1 and a vector of (16, 4), gx is 1024 and gy 256. The
                // count is 1024 >> 8 = 4 and the steps are 256 and 64, so the offsets are (1, 0),
                // (2, 0), (3, 0) and (4, 1).
                const int32_t gx = blur256 * f[0][x], gy = blur256 * f[1][x];
                // About one sample per prec sub-sample units of the longer component.
                const int32_t count = (std::max(std::abs(gx), std::abs(gy)) / prec) >> 8;
                // A path shorter than prec adds nothing, and skipping it also avoids the division
                // by zero below. If both are short, the source sample is kept unchanged.
                if (count < 1)
                    continue;
                // Dividing first keeps sx * k no larger in size than gx, which is at most 256 *
                // 32768 and fits int32. The shift below then rounds down: a product of -300
                // becomes an offset of -2, not -1.
                const int32_t sx = gx / count, sy = gy / count;
                for (int32_t k = 1; k <= count; k++)
                    sum += src[(py + ((sy * k) >> 8)) * sp + px + ((sx * k) >> 8)];
                samples += count;
            }
            // The mean is cut to a whole number and needs no clamp, because a mean of in-range
            // samples is in range.
            dst[y * dp + x] = T(sum / samples);
        }
    }
}

struct FlowBlurData {
    FilterHeadVi head{}; // the clip and its video info
    FlowNodes inputs;
    const VSAPI *vsapi = nullptr;
    float blur = 50.0f;
    int32_t prec = 1;
    int64_t thscd1 = 0;
    int32_t thscd2 = 0, opt = 1;
    MVAnalysisData bw{}, fw{};
    VectorPlaneGeometry geometry;
    int32_t blur256 = 0;
    bool chroma = false;
    bool noBlocks = false; // vectors of a block larger than the picture: nothing moves
    BilinearResizer luma, chromaResizer;

    FlowBlurData() = default;
    // The destructor releases node references and resizers, so a copy would release them twice.
    FlowBlurData(const FlowBlurData &) = delete;
    FlowBlurData &operator=(const FlowBlurData &) = delete;
    ~FlowBlurData() {
        bilinearResizerDeinit(&luma);
        bilinearResizerDeinit(&chromaResizer);
        if (!vsapi)
            return;
        for (VSNodeRef *node : {inputs.finest, inputs.super, inputs.mvfw, inputs.mvbw, head.node})
            vsapi->freeNode(node);
    }
};

// Releases a field on each way out of flowBlurFrame, the early returns after a read error
// included.
struct FieldGuard {
    VectorFieldPyramid &f;
    ~FieldGuard() { vectorFieldPyramidDeinit(f); }
};

const VSFrameRef *flowBlurFrame(int n, const FlowBlurData *d, VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    const VSVideoInfo *vi = d->head.vi;
    const int64_t delta = d->bw.delta;
    // Without both neighbours at distance delta the clip's own frame is returned: with delta 2 and
    // 100 frames, that is frames 0, 1, 98 and 99. flowBlurGetFrame repeats this test for its
    // requests and the two must agree, because getFrameFilter may fetch just what was requested.
    if (n - delta < 0 || n + delta >= vi->numFrames)
        return vsapi->getFrameFilter(n, d->head.node, ctx);

    VectorFieldPyramid forward, backward;
    FieldGuard forwardGuard{forward}, backwardGuard{backward};
    struct Source {
        VSNodeRef *node;
        const MVAnalysisData &record;
        VectorFieldPyramid &field;
        int frame;
        const char *name;
    };
    const Source sources[2] = {{d->inputs.mvfw, d->fw, forward, int(n + delta), "mvfw"},
                               {d->inputs.mvbw, d->bw, backward, int(n - delta), "mvbw"}};
    // Both fields are read (so a damaged one fails the frame) before either is tested.
    bool usable = true;
    for (const Source &s : sources) {
        HeldFrame vf(vsapi, vsapi->getFrameFilter(s.frame, s.node, ctx));
        std::string why;
        // A damaged vectors frame fails the output frame, unlike vectors that vectorsUsable
        // rejects, which merely lead to the unblurred frame.
        if (!readVectorsFrame(s.field, s.record, vf.frame, vsapi, why)) {
            vsapi->setFilterError(vectorsFrameError("FlowBlur", s.frame, s.name, why).c_str(), ctx);
            return nullptr;
        }
        usable = usable && vectorsUsable(s.field, d->thscd1, d->thscd2);
    }
    if (!usable || d->noBlocks)
        return vsapi->getFrameFilter(n, d->head.node, ctx);

    HeldFrame fin(vsapi, vsapi->getFrameFilter(n, d->inputs.finest, ctx));
    if (!fin.frame) {
        vsapi->setFilterError(("FlowBlur: could not fetch frame " + std::to_string(n) + " of the finest clip.").c_str(),
                              ctx);
        return nullptr;
    }
    const VSFormat *fmt = vi->format;
    const int bps = fmt->bytesPerSample;
    OutputFrame dst(vsapi, vsapi->newVideoFrame(fmt, vi->width, vi->height, fin.frame, core));
    const VectorPlaneGeometry &g = d->geometry;
    const BilinearResizer *chroma = d->chroma ? &d->chromaResizer : nullptr;
    VectorPlanes bwPlanes, fwPlanes;
    // Block vectors become one vector per output sample here. Both directions use the same
    // geometry, which is why flowBlurPlane can take a single vectorPitch for its four planes.
    buildVectorPlanes(bwPlanes, g, backward, &d->luma, chroma);
    buildVectorPlanes(fwPlanes, g, forward, &d->luma, chroma);

    const MVAnalysisData &r = d->bw;
    for (int p = 0; p < (d->chroma ? 3 : 1); p++) {
        const intptr_t srcPitch = vsapi->getStride(fin.frame, p);
        // Moves the pointer to the sample that matches the plane's top-left one, so vectors
        // pointing left or up can lead to memory before src.
        const uint8_t *src = vsapi->getReadPtr(fin.frame, p) + finestPlaneOffset(g, r, p, srcPitch, bps);
        const bool uv = p != 0;
        flowBlurPlane(vsapi->getWritePtr(dst.frame, p), vsapi->getStride(dst.frame, p), src, srcPitch,
                      (uv ? bwPlanes.vxUV : bwPlanes.vx).data(), (uv ? fwPlanes.vxUV : fwPlanes.vx).data(),
                      (uv ? bwPlanes.vyUV : bwPlanes.vy).data(), (uv ? fwPlanes.vyUV : fwPlanes.vy).data(),
                      uv ? g.strideUV : g.stride, uv ? g.widthUV : g.width, uv ? g.heightUV : g.height, d->blur256,
                      d->prec, r.pel, fmt->bitsPerSample);
    }
    return dst.release();
}

const VSFrameRef *VS_CC flowBlurGetFrame(int n, int activationReason, void **instanceData, void **,
                                         VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    const FlowBlurData *d = static_cast<const FlowBlurData *>(*instanceData);
    if (activationReason == arInitial) {
        const int64_t delta = d->bw.delta;
        if (n - delta >= 0 && n + delta < d->head.vi->numFrames) {
            vsapi->requestFrameFilter(int(n - delta), d->inputs.mvbw, ctx);
            vsapi->requestFrameFilter(int(n + delta), d->inputs.mvfw, ctx);
        }
        // Both are requested for every n, since the choice between blurring and passing on the
        // clip's frame is made after the vectors have been read.
        vsapi->requestFrameFilter(n, d->inputs.finest, ctx);
        vsapi->requestFrameFilter(n, d->head.node, ctx);
        return nullptr;
    }
    if (activationReason != arAllFramesReady)
        return nullptr;
    return guardedGetFrame(ctx, vsapi, "FlowBlur", [&] { return flowBlurFrame(n, d, ctx, core, vsapi); });
}

void flowBlurCreateBody(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    auto d = std::make_unique<FlowBlurData>();
    // Set before anything is opened, so that when a check below fails, the destructor of d
    // releases the nodes.
    d->vsapi = vsapi;
    auto fail = [&](const std::string &message) { vsapi->setError(out, message.c_str()); };

    d->blur = float(argFloat(vsapi, in, "blur", 50.0));
    d->prec = argInt(vsapi, in, "prec", 1);
    const int64_t thscd1 = argHostInt(vsapi, in, "thscd1", 400);
    const int32_t thscd2 = argInt(vsapi, in, "thscd2", 130);
    d->opt = argBool(vsapi, in, "opt", true) ? 1 : 0;

    // Written so that NaN fails the range check.
    if (!(d->blur >= 0.0f && d->blur <= 200.0f))
        return fail("FlowBlur: blur must be between 0 and 200 % (inclusive).");
    // blurPlane divides by prec, so zero must not get through.
    if (d->prec < 1)
        return fail("FlowBlur: prec must be at least 1.");
    // Maps 0 to 200 % onto 0 to 256, cut to a whole number: 50 % gives 64, a quarter of each
    // vector, and 0.5 % gives 0, which leaves the picture as it is.
    d->blur256 = int32_t(d->blur * 256.0f / 200.0f);

    // Super clip, records, thresholds, record comparison, direction tests,
    // finest clip and the checks, as the other two-field filters run them.
    FlowSetup setup;
    setup.prefix = "FlowBlur";
    std::string error;
    if (!flowOpenInputs(setup, d->inputs, in, thscd1, thscd2, d->opt, core, vsapi, error))
        return fail(error);
    d->bw = setup.backward;
    d->fw = setup.forward;
    d->thscd1 = setup.thscd1;
    d->thscd2 = setup.thscd2;
    const MVAnalysisData &bw = d->bw;

    d->head.node = argNode(vsapi, in, "clip");
    d->head.vi = vsapi->getVideoInfo(d->head.node);
    const VSVideoInfo *clipVi = d->head.vi, *superVi = vsapi->getVideoInfo(d->inputs.super);
    // Both fields are read on the mvbw record's grid.
    if (!checkRenderClip("FlowBlur", setup.superProps, superVi, clipVi, bw, error) ||
        !flowCheckInputs(setup, clipVi, superVi, vsapi->getVideoInfo(d->inputs.mvbw),
                         vsapi->getVideoInfo(d->inputs.mvfw), error))
        return fail(error);

    d->chroma = clipVi->format->colorFamily != cmGray;
    d->noBlocks = recordHasNoBlocks(bw);
    // With noBlocks the geometry and resizers stay in their default state, which is enough because
    // flowBlurFrame returns before using them.
    if (!d->noBlocks &&
        (!unpaddedVectorPlaneGeometry(d->geometry, bw) ||
         !vectorPlaneResizersInit(d->geometry, bw.pel, d->opt, d->chroma, &d->luma, &d->chromaResizer)))
        return fail(std::string("FlowBlur: ") + kWrongFrameSizeText);

    createOwnedFilter(in, out, "FlowBlur", filterInitVi, flowBlurGetFrame, filterDeleteRecord<FlowBlurData>,
                      d, core, vsapi);
}

} // namespace

void flowBlurPlane(uint8_t *dst, intptr_t dstPitch, const uint8_t *src, intptr_t srcPitch, const int16_t *vxBackward,
                   const int16_t *vxForward, const int16_t *vyBackward, const int16_t *vyForward,
                   intptr_t vectorPitch, int32_t width, int32_t height, int32_t blur256, int32_t prec, int32_t pel,
                   int32_t bitsPerSample) noexcept {
    // Depths other than 8 take the 16-bit kernel, which needs no peak value because it only
    // averages.
    if (bitsPerSample == 8)
        blurPlane<uint8_t>(dst, dstPitch, src, srcPitch, vxBackward, vxForward, vyBackward, vyForward, vectorPitch,
                           width, height, blur256, prec, pel);
    else
        blurPlane<uint16_t>(dst, dstPitch, src, srcPitch, vxBackward, vxForward, vyBackward, vyForward, vectorPitch,
                            width, height, blur256, prec, pel);
}

void VS_CC flowBlurCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, "FlowBlur", [&] { flowBlurCreateBody(in, out, core, vsapi); });
}

} // namespace qn
