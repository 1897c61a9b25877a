/*
 * Fits one global motion (shift, zoom and rotation) to the block vectors of each frame and writes
 * it to the properties of a copy of the clip's frame. Creation checks the arguments and the
 * vectors' analysis record, then registers a frame callback that requests its inputs first and
 * computes once they are ready. The fit alternates two steps: fitGlobalMotion moves the transform
 * towards the weighted vectors, and blockFitWeights drops the blocks that disagree with it. A
 * frame whose vectors are unusable, or whose final error is not below the limit, gets the null
 * motion. The filter's settings stay constant while frames are computed.
 */
#include "glomo/glomo_analyse.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "analysis/vector_field.h"
#include "analysis/vectors_clip.h"
#include "plugin/filter_common.h"
#include "render/render_common.h"

namespace qn {

// The names and types must agree with what create reads; the defaults of the optional arguments
// are set there, not here.
const char *const kGlomoAnalyseArgs =
    "clip:clip;vectors:clip;mask:clip:opt;zoom:int:opt;rot:int:opt;pixaspect:float:opt;error:float:opt;"
    "info:int:opt;wrong:float:opt;zerow:float:opt;thscd1:int:opt;thscd2:int:opt;fields:int:opt;tff:int:opt;";

namespace {

constexpr const char *kName = "GlomoAnalyse";
constexpr const char *kInfoKey = "GlomoAnalyse_info";

// Filled by create and read through a const pointer by the frame functions. It owns its three node
// references, so it cannot be copied: a copy would free them twice.
struct GlomoAnalyseData {
    FilterHeadVi head{}; // clip and its video info (also the output's)
    VSNodeRef *vectors = nullptr;
    VSNodeRef *mask = nullptr;
    const VSAPI *vsapi = nullptr;
    int32_t zoom = 1;
    int32_t rot = 1;
    float pixaspect = 1.0f;
    float error = 15.0f;
    int32_t info = 0;
    float wrong = 10.0f;
    float zerow = 0.05f;
    // Both thresholds are stored after scaling to the vectors' block format, not as the user
    // passed them.
    int64_t thscd1 = 0;
    int32_t thscd2 = 0;
    int32_t fields = 0;
    int32_t tff = 0;
    // Tells an explicit tff=0 from an absent argument, which the value of tff alone cannot.
    int32_t tffGiven = 0;
    MVAnalysisData analysis{};

    GlomoAnalyseData() = default;
    GlomoAnalyseData(const GlomoAnalyseData &) = delete;
    GlomoAnalyseData &operator=(const GlomoAnalyseData &) = delete;
    ~GlomoAnalyseData() {
        if (!vsapi)
            return;
        // Creation can stop before all nodes are fetched, so some may still be null here; freeNode
        // accepts null.
        vsapi->freeNode(mask);
        vsapi->freeNode(vectors);
        vsapi->freeNode(head.node);
    }
};

// Per-frame working arrays, one element per finest-level block.
struct FitArrays {
    // Vectors are in pixels, not in sub-pixel units. base is a block's weight before outlier tests
    // (the mask sample, or 1), and weight is what the latest tests left of it.
    std::vector<float> vx, vy, weight, base;
    std::vector<int64_t> sad;
    std::vector<int32_t> xc, yc;
    explicit FitArrays(size_t n) : vx(n), vy(n), weight(n), base(n), sad(n), xc(n), yc(n) {}
};

// Residual of block i under t: where t takes the block centre, minus where
// the vector takes it.
inline void residual(const MotionTransform &t, float x, float y, float vx, float vy, float &ex, float &ey) noexcept {
    // The parenthesis is the mapped centre; subtracting the centre leaves the fitted displacement.
    // With no zoom or rotation and dxc = 2, a vector of 3 gives ex = -1, so the shift has to grow.
    ex = (t.dxc + t.dxx * x + t.dxy * y) - x - vx;
    ey = (t.dyc + t.dyx * x + t.dyy * y) - y - vy;
}

void runFitSchedule(MotionTransform &t, FitArrays &a, int32_t blocksX, int32_t blocksY, const GlomoAnalyseData *d,
                    float aspect, int32_t border, float &error, int &iterations) {
    // Weights are rebuilt from base every time, so a block rejected under an early, poor fit can
    // come back later.
    auto reweight = [&](float limit) {
        blockFitWeights(t, a.vx.data(), a.vy.data(), a.sad.data(), a.xc.data(), a.yc.data(), a.weight.data(),
                        blocksX, blocksY, d->wrong, limit, d->thscd1, d->zerow, a.base.data(), border);
    };
    auto fit = [&](float step, bool zoom, bool rot) {
        fitGlobalMotion(t, a.vx.data(), a.vy.data(), a.xc.data(), a.yc.data(), a.weight.data(), blocksX, blocksY,
                        step, zoom, rot, &error, aspect);
    };
    // The shift alone first, so that the outlier tests see a sensible fit.
    for (int pass = 0; pass < 5; pass++) {
        // Each pass covers 30% of the remaining mean shift. While the weights stay the same, five
        // passes leave about 0.7^5, or 17%, of the starting offset.
        fit(0.3f, false, false);
        // A limit of 1000 pixels all but switches off the residual test while the shift is still
        // rough; the SAD, border and neighbour tests already apply.
        reweight(1000.0f);
    }
    // Counting goes on from the five shift passes. Passes 5 to 7 use a step of 0.3, passes 8 and 9
    // use 0.6, and later ones the full step.
    int i = 5;
    for (; i < 100; i++) {
        const float step = i < 8 ? 0.3f : i < 10 ? 0.6f : 1.0f;
        const float previous = error;
        fit(step, d->zoom != 0, d->rot != 0);
        // The small-gain test waits for full steps, since damped ones could look converged too
        // early. It also stops the loop when the error rises. The error was measured before the
        // step just taken, so t is one step ahead of it.
        if ((previous - error < 0.005f && i > 9) || error < 0.01f)
            break;
        // The residual limit follows the fit: at an error of 1.5 pixels, a block more than 3
        // pixels off on either axis loses its weight.
        reweight(2.0f * error);
    }
    iterations = i;
}

const VSFrameRef *glomoAnalyseFrame(int n, const GlomoAnalyseData *d, VSFrameContext *ctx, VSCore *core,
                                    const VSAPI *vsapi) {
    const MVAnalysisData &rec = d->analysis;
    const VSVideoInfo *vi = d->head.vi;
    // Backward vectors for the pair n - 1, n are stored with frame n - 1. Frame 0 has no
    // predecessor and uses its own vectors. The request in glomoAnalyseGetFrame must pick the same
    // frame.
    const int vectorsFrame = rec.isb ? (n > 0 ? n - 1 : 0) : n;

    // Held to the end of the function because maskp points into it during the fit.
    HeldFrame mask(vsapi, d->mask ? vsapi->getFrameFilter(n, d->mask, ctx) : nullptr);
    OutputFrame dst(vsapi, nullptr);
    {
        // The source is needed only for the copy; the inner scope lets go of it before the longer
        // work starts.
        HeldFrame src(vsapi, vsapi->getFrameFilter(n, d->head.node, ctx));
        dst.frame = vsapi->copyFrame(src.frame, core);
    }
    VSMap *props = vsapi->getFramePropsRW(dst.frame);

    const int32_t blocksX = rec.blocksX, blocksY = rec.blocksY;
    MotionTransform t = kIdentityTransform;
    // Starting at twice a positive limit makes the acceptance test below fail when no fit is run,
    // so such a frame ends with the null motion.
    float error = 2.0f * d->error;
    int iterations = 0;
    const float aspect = effectiveAspect(d->pixaspect, d->fields != 0);

    {
        VectorFieldPyramid field;
        // Frees the pyramid on every way out of the block, including the error return and an
        // exception from an allocation.
        struct FieldGuard {
            VectorFieldPyramid &f;
            ~FieldGuard() { vectorFieldPyramidDeinit(f); }
        } fieldGuard{field};
        std::string why;
        bool read;
        {
            HeldFrame vf(vsapi, vsapi->getFrameFilter(vectorsFrame, d->vectors, ctx));
            read = readVectorsFrame(field, rec, vf.frame, vsapi, why);
        }
        if (!read) {
            vsapi->setFilterError(vectorsFrameError(kName, vectorsFrame, "vectors", why).c_str(), ctx);
            return nullptr;
        }
        // Vectors that fail the scene change test skip the fit: iterations stays 0 and error keeps
        // its starting value.
        if (vectorsUsable(field, d->thscd1, d->thscd2)) {
            // Sized only now that the blob has shown it holds every block.
            FitArrays a(size_t(blocksX) * size_t(blocksY));
            const VectorFieldLevel &level = field.levels[0];
            // Vectors are stored in units of 1/pel pixel: with pel = 2 a stored x of 5 is 2.5
            // pixels.
            const float inversePel = 1.0f / float(rec.pel);
            const uint8_t *maskp = mask.frame ? vsapi->getReadPtr(mask.frame, 0) : nullptr;
            const int maskStride = mask.frame ? vsapi->getStride(mask.frame, 0) : 0;
            for (size_t i = 0; i < a.vx.size(); i++) {
                const VectorFieldBlock &b = level.blocks[i];
                a.vx[i] = float(b.vector.x) * inversePel;
                a.vy[i] = float(b.vector.y) * inversePel;
                a.sad[i] = b.vector.sad;
                // The transform is evaluated at block centres: a 16-wide block at x = 32 has its
                // centre at 40.
                a.xc[i] = b.x + rec.blockWidth / 2;
                a.yc[i] = b.y + rec.blockHeight / 2;
                a.base[i] = 1.0f;
                // A centre can lie outside the clip, where the mask has no sample; such a block
                // keeps the base weight of 1. Inside, the sample is used as it is, 0..255, and 0
                // removes the block from the fit.
                if (maskp && a.xc[i] >= 0 && a.yc[i] >= 0 && a.xc[i] < vi->width && a.yc[i] < vi->height)
                    a.base[i] = float(maskp[ptrdiff_t(a.yc[i]) * maskStride + a.xc[i]]);
                // The first fit runs before any reweighting, so the weights must be filled here.
                a.weight[i] = a.base[i];
            }
            // Without a mask the outer four rows and columns of blocks are left out; with one, the
            // mask alone decides about the borders.
            runFitSchedule(t, a, blocksX, blocksY, d, aspect, d->mask ? 0 : 4, error, iterations);
        }
    }

    GlobalMotion motion = kNullMotion;
    // A NaN error compares false and so also leaves the null motion.
    if (error < d->error) {
        const float cx = float(vi->width) * 0.5f, cy = float(vi->height) * 0.5f;
        if (rec.isb) {
            // Backward vectors take frame n - 1 onto frame n.
            MotionTransform inverse;
            // The output describes the motion from n - 1 to n, so a transform fitted to backward
            // vectors has to be inverted first.
            invertMotion(t, inverse);
            motion = transformToMotion(inverse, cx, cy, aspect, 2);
        } else {
            motion = transformToMotion(t, cx, cy, aspect, 1);
        }
        if (d->fields) {
            // The copy carries clip frame n's properties.
            const int parity = fieldParity(n, d->tffGiven != 0, d->tff, props, vsapi);
            if (parity < 0) {
                vsapi->setFilterError("GlomoAnalyse: _Field property not found in input frame. Therefore, you "
                                      "must pass tff argument.",
                                      ctx);
                return nullptr;
            }
            // The two fields are offset vertically, so dy moves by one line, its sign given by the
            // parity of this frame. Only an accepted motion is shifted.
            motion.dy += parity ? 1.0f : -1.0f;
        }
        // Runs before the info text and the properties are written, so both show the final dx.
        FrameSignGenerator(n).applyToShift(motion.dx);
    }

    if (d->info) {
        // snprintf cuts the text to the buffer and terminates it, so the strlen below is bounded.
        char text[128];
        std::snprintf(text, sizeof text, "fn=%d iter=%d error=%.3f dx=%.2f dy=%.2f rot=%.3f zoom=%.5f", n, iterations,
                      double(error), double(motion.dx), double(motion.dy), double(motion.rot), double(motion.zoom));
        // Replacing matters because the copied frame may already carry this property.
        vsapi->propSetData(props, kInfoKey, text, int(std::strlen(text)), paReplace);
    }
    writeGlobalMotion(props, vsapi, motion);
    return dst.release();
}

const VSFrameRef *VS_CC glomoAnalyseGetFrame(int n, int activationReason, void **instanceData, void **,
                                             VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    const GlomoAnalyseData *d = static_cast<const GlomoAnalyseData *>(*instanceData);
    if (activationReason == arInitial) {
        // Must match the choice made in glomoAnalyseFrame: fetching a frame that was not requested
        // here would fail.
        const int vectorsFrame = d->analysis.isb ? (n > 0 ? n - 1 : 0) : n;
        vsapi->requestFrameFilter(vectorsFrame, d->vectors, ctx);
        vsapi->requestFrameFilter(n, d->head.node, ctx);
        if (d->mask)
            vsapi->requestFrameFilter(n, d->mask, ctx);
        return nullptr;
    }
    // Any other activation, such as an error notice, has nothing to compute.
    if (activationReason != arAllFramesReady)
        return nullptr;
    return guardedGetFrame(ctx, vsapi, kName, [&] { return glomoAnalyseFrame(n, d, ctx, core, vsapi); });
}

void create(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    auto d = std::make_unique<GlomoAnalyseData>();
    // Set before any node is fetched: the destructor frees nodes only when vsapi is set, and it is
    // what cleans up on each early return below.
    d->vsapi = vsapi;
    auto fail = [&](const std::string &message) { vsapi->setError(out, message.c_str()); };
    const std::string name = kName;

    d->zoom = argBool(vsapi, in, "zoom", true) ? 1 : 0;
    d->rot = argBool(vsapi, in, "rot", true) ? 1 : 0;
    const double pixaspect = argFloat(vsapi, in, "pixaspect", 1.0);
    d->pixaspect = float(pixaspect);
    d->error = float(argFloat(vsapi, in, "error", 15.0));
    d->info = argBool(vsapi, in, "info", false) ? 1 : 0;
    d->wrong = float(argFloat(vsapi, in, "wrong", 10.0));
    d->zerow = float(argFloat(vsapi, in, "zerow", 0.05));
    // These two stay local until scaling has succeeded; the scaling rewrites both.
    int64_t thscd1 = argHostInt(vsapi, in, "thscd1", 400);
    int32_t thscd2 = argInt(vsapi, in, "thscd2", 130);
    d->fields = argBool(vsapi, in, "fields", false) ? 1 : 0;
    argTff(vsapi, in, d->tff, d->tffGiven);

    // Kept in single precision, where a value past its range is infinite; a
    // value that is not a number is refused as not finite.
    if (!std::isfinite(d->pixaspect))
        return fail(name + ": pixaspect must be finite.");
    // Written as a negated test so that a NaN aspect is refused as well.
    if (!(effectiveAspect(d->pixaspect, d->fields != 0) > 0.0f))
        return fail(name + ": pixaspect must be positive.");
    // Every fit step divides by the aspect's square and multiplies by it: a
    // square that is 0 or infinite makes every fit NaN, so no frame would
    // ever get a motion.
    if (!aspectSquareInRange(effectiveAspect(d->pixaspect, d->fields != 0)))
        return fail(name + ": pixaspect must be finite.");
    if (!std::isfinite(d->error))
        return fail(name + ": error must be finite.");
    if (!std::isfinite(d->wrong))
        return fail(name + ": wrong must be finite.");
    if (!std::isfinite(d->zerow))
        return fail(name + ": zerow must be finite.");

    d->head.node = argNode(vsapi, in, "clip");
    d->head.vi = vsapi->getVideoInfo(d->head.node);
    const VSVideoInfo *vi = d->head.vi;
    if (!vi->format || vi->width <= 0 || vi->height <= 0)
        return fail(name + ": clip must have constant format and dimensions.");

    d->vectors = argNode(vsapi, in, "vectors");
    // Frame n, or n - 1 for backward vectors, must exist for every frame of the clip.
    if (vsapi->getVideoInfo(d->vectors)->numFrames < vi->numFrames)
        return fail(name + ": vectors must have at least as many frames as clip.");

    d->mask = argNode(vsapi, in, "mask");
    if (d->mask) {
        const VSVideoInfo *mvi = vsapi->getVideoInfo(d->mask);
        if (mvi->numFrames < vi->numFrames)
            return fail(name + ": mask must have at least as many frames as clip.");
        // The frame code indexes the mask with clip coordinates and reads one byte per sample,
        // which these conditions make valid.
        if (!mvi->format || mvi->width != vi->width || mvi->height != vi->height ||
            mvi->format->bitsPerSample > 8 || mvi->format->sampleType != stInteger)
            return fail(name + ": mask must have constant format, the clip's width and height, and at most 8 bits "
                               "per sample.");
    }

    // Starts empty, as empty text is the sign of success after each helper call.
    char errorText[kErrorTextSize] = {};
    readAnalysisData(d->analysis, d->vectors, kName, "vectors", vsapi, errorText);
    if (errorText[0])
        return fail(errorText);
    // The record comes from a frame: one that describes no possible analysis
    // would size the working arrays from nonsense.
    std::string why;
    if (!analysisDataPlausible(d->analysis, why))
        return fail(name + ": vectors holds impossible vectors: " + why + ".");
    // Needs the analysis record, so it can only follow the checks on it.
    scaleSceneChangeThresholds(thscd1, thscd2, d->analysis, kName, errorText);
    if (errorText[0])
        return fail(errorText);
    d->thscd1 = thscd1;
    d->thscd2 = thscd2;
    // The n - 1 lookup and the single inversion hold only for vectors between neighbouring frames.
    if (d->analysis.delta != 1)
        return fail(name + ": vectors clip must be created with delta=1.");

    const bool info = d->info != 0;
    // A unique_ptr cannot be copied, so d is passed by reference and ownership can move into the
    // filter; info is read out beforehand.
    createGlomoFilter(in, out, kName, glomoAnalyseGetFrame, d, info, kInfoKey, core, vsapi);
}

} // namespace

// Takes one damped gradient step on the weighted squared residuals, normalized per parameter by
// the sums of weights and squared coordinates.
void fitGlobalMotion(MotionTransform &t, const float *vx, const float *vy, const int32_t *xc, const int32_t *yc,
                     const float *weight, int32_t blocksX, int32_t blocksY, float step, bool fitZoom, bool fitRot,
                     float *error, float aspect) noexcept {
    // The 0.1 seeds keep every divisor above zero. With all weights 0 the gradients are 0 too, so
    // the transform does not move and the error comes out as 1.
    float sumW = 0.1f, sumE = 0.1f, gx = 0.0f, gy = 0.0f, sxx = 0.1f, syy = 0.1f;
    float zx = 0.0f, zy = 0.0f, rx = 0.0f, ry = 0.0f;
    const int64_t count = int64_t(blocksX) * blocksY;
    for (int64_t i = 0; i < count; i++) {
        const float w = weight[i];
        // Widened so that the squares and doubled coordinates are formed in 64 bits before the
        // conversion to float.
        const int64_t xi = xc[i], yi = yc[i];
        const float x = float(xi), y = float(yi);
        float ex, ey;
        residual(t, x, y, vx[i], vy[i], ex, ey);
        sumW += w;
        sumE += w * (ex * ex + ey * ey);
        gx += w * (2.0f * ex);
        gy += w * (2.0f * ey);
        sxx += w * float(xi * xi);
        syy += w * float(yi * yi);
        if (fitZoom) {
            // Gradients of the squared residuals with respect to dxx and dyy: twice the coordinate
            // times the residual on that axis.
            zx += w * float(2 * xi) * ex;
            zy += w * float(2 * yi) * ey;
        }
        if (fitRot) {
            // The cross terms: x residuals pair with y, for dxy, and y residuals with x, for dyx.
            rx += w * float(2 * yi) * ex;
            ry += w * float(2 * xi) * ey;
        }
    }
    *error = std::sqrt(sumE / sumW);
    // gx / (2 * sumW) is about the mean x residual: if every block is off by 2 pixels, a step of
    // 0.3 lowers dxc by 0.6.
    t.dxc = t.dxc - step * gx / (2.0f * sumW);
    if (fitZoom)
        t.dxx = t.dxx - (step / 2.0f) * (zx / (1.5f * 2.0f * sxx) + zy / (1.5f * 2.0f * syy));
    t.dyc = t.dyc - step * gy / (2.0f * sumW);
    // One rotation estimate is formed from both axes. The y part enters with the opposite sign and
    // divided by the squared aspect because dyx is tied to -aspect^2 * dxy. With fitRot off both
    // sums are 0 and dxy stays.
    t.dxy = t.dxy - (step / 2.0f) * (rx / (3.0f * 2.0f * syy) - ry / (3.0f * 2.0f * sxx) / (aspect * aspect));
    // Zoom is the same on both axes, so dyy copies dxx, which must already be updated.
    if (fitZoom)
        t.dyy = t.dxx;
    // Restores the tie between the two rotation terms; it has to follow the update of dxy.
    t.dyx = -(aspect * aspect) * t.dxy;
}

void blockFitWeights(const MotionTransform &t, const float *vx, const float *vy, const int64_t *sad,
                     const int32_t *xc, const int32_t *yc, float *weight, int32_t blocksX, int32_t blocksY,
                     float wrong, float errorLimit, int64_t thscd1, float zerow, const float *base,
                     int32_t border) noexcept {
    // Reads all eight neighbours without bounds checks, so it may be called only for blocks inside
    // the outermost ring.
    auto neighbourMean = [&](const float *v, int64_t i) {
        const int64_t up = i - blocksX, down = i + blocksX;
        return 0.125f * (v[up - 1] + v[up] + v[up + 1] + v[i - 1] + v[i + 1] + v[down - 1] + v[down] + v[down + 1]);
    };
    for (int32_t r = 0; r < blocksY; r++)
        for (int32_t c = 0; c < blocksX; c++) {
            const int64_t i = int64_t(r) * blocksX + c;
            float &w = weight[i];
            // With a border of 4, a grid 10 blocks wide keeps columns 4 and 5, and one of 8 or
            // fewer keeps none.
            if (c < border || c >= blocksX - border || r < border || r >= blocksY - border || sad[i] > thscd1) {
                w = 0.0f;
                continue;
            }
            // With a border of 0, the outermost blocks get here but lack neighbours, so they skip
            // this test. With wrong = 10, a block at 15 whose neighbours average 2 is dropped.
            if (c >= 1 && c < blocksX - 1 && r >= 1 && r < blocksY - 1 &&
                (std::fabs(neighbourMean(vx, i) - vx[i]) > wrong || std::fabs(neighbourMean(vy, i) - vy[i]) > wrong)) {
                w = 0.0f;
                continue;
            }
            float ex, ey;
            residual(t, float(xc[i]), float(yc[i]), vx[i], vy[i], ex, ey);
            // Each axis is held to the limit separately, so a diagonal residual may be longer than
            // errorLimit.
            if (std::fabs(ex) > errorLimit || std::fabs(ey) > errorLimit) {
                w = 0.0f;
                continue;
            }
            // Exactly zero vectors, common in flat areas, count less: a base of 200 with zerow =
            // 0.05 gives a weight of 10. They still take part in the fit unless zerow is 0.
            w = (vx[i] == 0.0f && vy[i] == 0.0f) ? base[i] * zerow : base[i];
        }
}

// The entry point passes its work through guardedCreate, under the same name that the error
// messages carry.
void VS_CC glomoAnalyseCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, kName, [&] { create(in, out, core, vsapi); });
}

} // namespace qn
