// Degrain1, Degrain2, Degrain3: creation, frame computation and free.
#include "degrain/degrain.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "analysis/vector_field.h"
#include "analysis/vectors_clip.h"
#include "analysis/vectors_frame.h"
#include "degrain/degrain_kernels.h"
#include "plugin/blend_windows.h"
#include "plugin/filter_common.h"
#include "plugin/frame_refs.h"
#include "plugin/overlap_add.h"
#include "super/super_frame.h"

namespace qn {

const char *const kDegrain1Args = "clip:clip;super:clip;mvbw:clip;mvfw:clip;thsad:int:opt;thsadc:int:opt;plane:int:opt;"
                                  "limit:int:opt;limitc:int:opt;thscd1:int:opt;thscd2:int:opt;opt:int:opt;";
const char *const kDegrain2Args = "clip:clip;super:clip;mvbw:clip;mvfw:clip;mvbw2:clip;mvfw2:clip;thsad:int:opt;"
                                  "thsadc:int:opt;plane:int:opt;limit:int:opt;limitc:int:opt;thscd1:int:opt;"
                                  "thscd2:int:opt;opt:int:opt;";
const char *const kDegrain3Args = "clip:clip;super:clip;mvbw:clip;mvfw:clip;mvbw2:clip;mvfw2:clip;mvbw3:clip;"
                                  "mvfw3:clip;thsad:int:opt;thsadc:int:opt;plane:int:opt;limit:int:opt;"
                                  "limitc:int:opt;thscd1:int:opt;thscd2:int:opt;opt:int:opt;";

namespace {

constexpr int kMaxVectors = 2 * kDegrainMaxRadius;
constexpr const char *kVectorsNames[kMaxVectors] = {"mvbw", "mvfw", "mvbw2", "mvfw2", "mvbw3", "mvfw3"};
constexpr int64_t kSadThresholdLimit = std::numeric_limits<int32_t>::max();

struct DegrainData {
    FilterHeadVi head{}; // the clip and its video info
    VSNodeRef *super = nullptr;
    VSNodeRef *vectors[kMaxVectors] = {};
    const VSAPI *vsapi = nullptr;
    int radius = 1;
    char name[16] = {};

    int64_t thSAD[3] = {};
    int32_t planeMask = 0;
    int32_t limit[3] = {};
    int64_t thscd1 = 0;
    int32_t thscd2 = 0;
    int32_t opt = 0;
    MVAnalysisData analysisData[kMaxVectors] = {};
    int32_t superHpad = 0, superVpad = 0, superPel = 0, superModeYUV = 0, superLevels = 0;
    int32_t accumulatorPitch = 0;

    OverlapAddKernel overlapAddKernel[3] = {};
    DegrainKernel degrainKernel[3] = {};
    LimitKernel limitKernel = nullptr;
    AccumulatorToPixelsKernel toPixelsKernel = nullptr;

    int32_t processPlane[3] = {};
    int32_t xSubsampling = 0, ySubsampling = 0;
    int32_t planeWidth[3] = {}, planeHeight[3] = {};
    int32_t overlapX[3] = {}, overlapY[3] = {};
    int32_t blockWidth[3] = {}, blockHeight[3] = {};
    int32_t coveredWidth[3] = {}, coveredHeight[3] = {};
    bool overlap = false;
    // Luma windows and one set shared by U and V; built only with overlap.
    std::unique_ptr<BlendWindows> windows[2];

    DegrainData() = default;
    DegrainData(const DegrainData &) = delete;
    DegrainData &operator=(const DegrainData &) = delete;
    ~DegrainData() {
        for (auto &w : windows)
            if (w)
                blendWindowsDeinit(w.get());
        if (!vsapi)
            return;
        for (VSNodeRef *v : vectors)
            vsapi->freeNode(v);
        vsapi->freeNode(super);
        vsapi->freeNode(head.node);
    }

    const BlendWindows *planeWindows(int plane) const { return windows[plane == 0 ? 0 : 1].get(); }
};

int64_t argInt64(const VSAPI *vsapi, const VSMap *in, const char *key, int64_t def, bool *present = nullptr) {
    int err = 0;
    const int64_t v = vsapi->propGetInt(in, key, 0, &err);
    if (present)
        *present = !err;
    return err ? def : v;
}

// Raw weight of a reference from its block cost; 0 once the cost reaches the
// threshold. Wide intermediates keep huge thresholds from overflowing.
int referenceWeight(int64_t thSAD, int64_t sad) noexcept {
    if (!(sad < thSAD))
        return 0;
    // A damaged blob can carry any cost; the weight falls to 0 for these
    // (the quotient below is negative) and their products would overflow.
    if (sad < -thSAD)
        return 0;
    if (sad >= 0 && thSAD < (int64_t(1) << 27)) { // 256 * thSAD^2 fits in 63 bits
        const int64_t num = ((thSAD - sad) << 8) * (thSAD + sad);
        const int64_t den = thSAD * thSAD + sad * sad;
        return static_cast<int>(static_cast<double>(num) / static_cast<double>(den));
    }
    const __int128 num = (static_cast<__int128>(thSAD) - sad) * 256 * (static_cast<__int128>(thSAD) + sad);
    const __int128 den = static_cast<__int128>(thSAD) * thSAD + static_cast<__int128>(sad) * sad;
    const double q = static_cast<double>(num) / static_cast<double>(den);
    // Costs from a well-formed blob are never negative, which keeps q in 0..256.
    return q <= 0.0 ? 0 : q >= 256.0 ? 256 : static_cast<int>(q);
}

struct AlignedBuffer {
    uint8_t *data = nullptr;
    explicit AlignedBuffer(std::size_t bytes)
        : data(static_cast<uint8_t *>(::operator new(bytes ? bytes : 1, std::align_val_t(64)))) {}
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    ~AlignedBuffer() { ::operator delete(data, std::align_val_t(64)); }
};

// Everything one frame call needs about one vectors clip.
struct ReferenceState {
    VectorFieldPyramid field;
    bool usable = false;
    SuperFramePyramid pyramid;
    bool pyramidBuilt = false;
    ~ReferenceState() {
        vectorFieldPyramidDeinit(field);
        if (pyramidBuilt)
            superFramePyramidDeinit(&pyramid);
    }
};

// The reference block of vectors clip i for block b of plane p: a pointer into
// the reference's super frame at sub-sample precision, or null when the
// vector leads outside the padded plane (which no search produces).
const uint8_t *referenceBlock(const DegrainData *d, const ReferenceState &ref, int p, int b, int pelShift,
                              int &pitch) {
    const SuperFrame *level0 = ref.pyramid.frames[0].get();
    const SuperPlane *plane = level0 ? level0->planes[p].get() : nullptr;
    if (!plane)
        return nullptr;
    const VectorFieldBlock &B = ref.field.levels[0].blocks[static_cast<std::size_t>(b)];
    int64_t x = (static_cast<int64_t>(B.x) << pelShift) + B.vector.x;
    int64_t y = (static_cast<int64_t>(B.y) << pelShift) + B.vector.y;
    if (p > 0) {
        x >>= d->xSubsampling;
        y >>= d->ySubsampling;
    }
    x += plane->hpadPel;
    y += plane->vpadPel;
    const int64_t col = x >> pelShift, row = y >> pelShift;
    if (col < 0 || row < 0 || col + d->blockWidth[p] > plane->paddedWidth ||
        row + d->blockHeight[p] > plane->paddedHeight)
        return nullptr;
    pitch = plane->pitch;
    return subpelPointer(plane, static_cast<int>(x), static_cast<int>(y));
}

const VSFrameRef *degrainFrame(int n, const DegrainData *d, VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    const int nv = 2 * d->radius;
    const VSVideoInfo *vi = d->head.vi;
    const VSFormat *fmt = vi->format;
    const int bps = fmt->bytesPerSample;
    const int bits = fmt->bitsPerSample;
    const MVAnalysisData &first = d->analysisData[0];

    HeldFrame src(vsapi, vsapi->getFrameFilter(n, d->head.node, ctx));
    if (!src.frame) {
        vsapi->setFilterError((std::string(d->name) + ": could not fetch frame " + std::to_string(n) + " of clip.").c_str(), ctx);
        return nullptr;
    }

    const int pelShift = first.pel == 4 ? 2 : first.pel == 2 ? 1 : 0;
    ReferenceState refs[kMaxVectors];
    HeldFrame refFrames[kMaxVectors] = {HeldFrame(vsapi), HeldFrame(vsapi), HeldFrame(vsapi),
                                        HeldFrame(vsapi), HeldFrame(vsapi), HeldFrame(vsapi)};
    for (int i = 0; i < nv; i++) {
        const MVAnalysisData &rec = d->analysisData[i];
        HeldFrame vf(vsapi, vsapi->getFrameFilter(n, d->vectors[i], ctx));
        std::string why;
        if (!readVectorsFrame(refs[i].field, rec, vf.frame, vsapi, why)) {
            vsapi->setFilterError(vectorsFrameError(d->name, n, kVectorsNames[i], why).c_str(), ctx);
            return nullptr;
        }
        refs[i].usable = vectorsUsable(refs[i].field, d->thscd1, d->thscd2);
        if (!refs[i].usable)
            continue;
        const int64_t r = rec.isb ? int64_t(n) + rec.delta : int64_t(n) - rec.delta;
        if (r < 0 || r >= vi->numFrames) {
            refs[i].usable = false;
            continue;
        }
        refFrames[i].frame = vsapi->getFrameFilter(static_cast<int>(r), d->super, ctx);
        if (!refFrames[i].frame) {
            refs[i].usable = false;
            continue;
        }
        // Only level 0 is read, so only level 0 is laid over the frame.
        superFramePyramidInit(&refs[i].pyramid, 1, d->planeWidth[0], d->planeHeight[0], d->superPel, d->superHpad,
                              d->superVpad, d->superModeYUV, d->opt, first.chromaRatioX, first.chromaRatioY, bits);
        refs[i].pyramidBuilt = true;
        const VSFormat *sfmt = vsapi->getFrameFormat(refFrames[i].frame);
        const uint8_t *starts[3] = {};
        int strides[3] = {};
        for (int p = 0; p < 3 && p < sfmt->numPlanes; p++) {
            if (!(d->superModeYUV & (1 << p)))
                continue;
            starts[p] = vsapi->getReadPtr(refFrames[i].frame, p);
            strides[p] = vsapi->getStride(refFrames[i].frame, p);
        }
        updatePyramid(&refs[i].pyramid, starts, strides);
    }

    OutputFrame output(vsapi, vsapi->newVideoFrame(fmt, vi->width, vi->height, src.frame, core));
    VSFrameRef *dst = output.frame;

    std::unique_ptr<AlignedBuffer> accumulator, blockBuffer;
    if (d->overlap) {
        accumulator = std::make_unique<AlignedBuffer>(static_cast<std::size_t>(d->accumulatorPitch) * d->planeHeight[0]);
        blockBuffer = std::make_unique<AlignedBuffer>(static_cast<std::size_t>(d->blockWidth[0]) * d->blockHeight[0] * bps);
    }

    const int blocksX = first.blocksX, blocksY = first.blocksY;
    for (int p = 0; p < fmt->numPlanes; p++) {
        uint8_t *dstp = vsapi->getWritePtr(dst, p);
        const int dstStride = vsapi->getStride(dst, p);
        const uint8_t *srcp = vsapi->getReadPtr(src.frame, p);
        const int srcStride = vsapi->getStride(src.frame, p);
        const int width = d->planeWidth[p], height = d->planeHeight[p];
        if (!d->processPlane[p]) {
            copyRows(dstp, dstStride, srcp, srcStride, static_cast<std::size_t>(width) * bps, height);
            continue;
        }
        const int bw = d->blockWidth[p], bh = d->blockHeight[p];
        const int stepX = bw - d->overlapX[p], stepY = bh - d->overlapY[p];
        const DegrainKernel kernel = d->degrainKernel[p];
        const int64_t thSAD = d->thSAD[p];
        const BlendWindows *windows = d->overlap ? d->planeWindows(p) : nullptr;
        const int accBytes = 2 * bps;

        if (d->overlap)
            std::memset(accumulator->data, 0, static_cast<std::size_t>(d->accumulatorPitch) * d->coveredHeight[0]);

        for (int by = 0; by < blocksY; by++) {
            for (int bx = 0; bx < blocksX; bx++) {
                const int b = by * blocksX + bx;
                const int x0 = bx * stepX, y0 = by * stepY;
                const uint8_t *srcBlock = srcp + static_cast<intptr_t>(y0) * srcStride + static_cast<intptr_t>(x0) * bps;
                const uint8_t *refPtr[kMaxVectors];
                int refPitch[kMaxVectors];
                int weight[kMaxVectors];
                int sum = 0;
                for (int i = 0; i < nv; i++) {
                    refPtr[i] = nullptr;
                    if (refs[i].usable)
                        refPtr[i] = referenceBlock(d, refs[i], p, b, pelShift, refPitch[i]);
                    if (refPtr[i]) {
                        weight[i] = referenceWeight(thSAD, refs[i].field.levels[0].blocks[static_cast<std::size_t>(b)].vector.sad);
                    } else {
                        refPtr[i] = srcBlock;
                        refPitch[i] = srcStride;
                        weight[i] = 0;
                    }
                    sum += weight[i];
                }
                const double k = 256.0 / static_cast<double>(sum + 257);
                int scaledSum = 0;
                for (int i = 0; i < nv; i++) {
                    weight[i] = static_cast<int>(static_cast<double>(weight[i]) * k);
                    scaledSum += weight[i];
                }
                const int srcWeight = 256 - scaledSum;
                if (!d->overlap) {
                    uint8_t *dstBlock = dstp + static_cast<intptr_t>(y0) * dstStride + static_cast<intptr_t>(x0) * bps;
                    kernel(dstBlock, dstStride, srcBlock, srcStride, refPtr, refPitch, srcWeight, weight);
                } else {
                    const int bufPitch = bw * bps;
                    kernel(blockBuffer->data, bufPitch, srcBlock, srcStride, refPtr, refPitch, srcWeight, weight);
                    uint8_t *acc = accumulator->data + static_cast<intptr_t>(y0) * d->accumulatorPitch +
                                   static_cast<intptr_t>(x0) * accBytes;
                    d->overlapAddKernel[p](acc, d->accumulatorPitch, blockBuffer->data, bufPitch,
                                           blendWindow(*windows, bx, blocksX, by, blocksY), bw);
                }
            }
            if (!d->overlap && d->coveredWidth[0] < d->planeWidth[0]) {
                const intptr_t off = static_cast<intptr_t>(d->coveredWidth[p]) * bps;
                const intptr_t row = static_cast<intptr_t>(by) * bh;
                copyRows(dstp + row * dstStride + off, dstStride, srcp + row * srcStride + off, srcStride,
                         static_cast<std::size_t>(width - d->coveredWidth[p]) * bps, bh);
            }
        }
        if (d->overlap) {
            d->toPixelsKernel(dstp, dstStride, accumulator->data, d->accumulatorPitch, d->coveredWidth[p],
                              d->coveredHeight[p], bits);
            if (d->coveredWidth[0] < d->planeWidth[0]) {
                const intptr_t off = static_cast<intptr_t>(d->coveredWidth[p]) * bps;
                copyRows(dstp + off, dstStride, srcp + off, srcStride,
                         static_cast<std::size_t>(width - d->coveredWidth[p]) * bps, d->coveredHeight[p]);
            }
        }
        if (d->coveredHeight[0] < d->planeHeight[0]) {
            const intptr_t row = d->coveredHeight[p];
            copyRows(dstp + row * dstStride, dstStride, srcp + row * srcStride, srcStride,
                     static_cast<std::size_t>(width) * bps, height - d->coveredHeight[p]);
        }
        if (d->limit[p] < (1 << bits) - 1)
            d->limitKernel(dstp, dstStride, srcp, srcStride, width, height, d->limit[p]);
    }

    return output.release();
}

template <int R>
const VSFrameRef *VS_CC degrainGetFrame(int n, int activationReason, void **instanceData, void **, VSFrameContext *ctx,
                                        VSCore *core, const VSAPI *vsapi) {
    const DegrainData *d = static_cast<const DegrainData *>(*instanceData);
    if (activationReason == arInitial) {
        for (int i = 2 * R - 1; i >= 1; i -= 2)
            vsapi->requestFrameFilter(n, d->vectors[i], ctx);
        for (int i = 0; i < 2 * R; i += 2)
            vsapi->requestFrameFilter(n, d->vectors[i], ctx);
        const int64_t frames = d->head.vi->numFrames;
        for (int i = 2 * R - 1; i >= 1; i -= 2) {
            const int64_t r = int64_t(n) - d->analysisData[i].delta;
            if (r >= 0)
                vsapi->requestFrameFilter(static_cast<int>(r), d->super, ctx);
        }
        for (int i = 0; i < 2 * R; i += 2) {
            const int64_t r = int64_t(n) + d->analysisData[i].delta;
            if (r < frames)
                vsapi->requestFrameFilter(static_cast<int>(r), d->super, ctx);
        }
        vsapi->requestFrameFilter(n, d->head.node, ctx);
        return nullptr;
    }
    if (activationReason != arAllFramesReady)
        return nullptr;
    return guardedGetFrame(ctx, vsapi, d->name, [&] { return degrainFrame(n, d, ctx, core, vsapi); });
}

void VS_CC degrainFree(void *instanceData, VSCore *, const VSAPI *) {
    delete static_cast<DegrainData *>(instanceData);
}

template <int R>
void degrainCreate(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    constexpr int nv = 2 * R;
    auto d = std::make_unique<DegrainData>();
    d->vsapi = vsapi;
    d->radius = R;
    std::snprintf(d->name, sizeof d->name, "Degrain%d", R);
    const std::string name = d->name;
    auto fail = [&](const std::string &message) { vsapi->setError(out, message.c_str()); };

    const int64_t thsad = argInt64(vsapi, in, "thsad", 400);
    const int64_t thsadc = argInt64(vsapi, in, "thsadc", thsad);
    const int32_t plane = argInt(vsapi, in, "plane", 4);
    int64_t thscd1 = argInt64(vsapi, in, "thscd1", 400);
    int32_t thscd2 = argInt(vsapi, in, "thscd2", 130);
    d->opt = argBool(vsapi, in, "opt", true) ? 1 : 0;

    if (plane < 0 || plane > 4)
        return fail(name + ": plane must be between 0 and 4 (inclusive).");
    constexpr int32_t kPlaneMasks[5] = {1, 2, 4, 6, 7};
    d->planeMask = kPlaneMasks[plane];

    d->super = argNode(vsapi, in, "super");
    SuperClipProperties props;
    std::string error;
    if (!readSuperClipProperties(d->super, d->name, vsapi, props, error))
        return fail(error);
    d->superHpad = props.hpad;
    d->superVpad = props.vpad;
    d->superPel = props.pel;
    d->superModeYUV = props.modeYUV;
    d->superLevels = props.levels;

    char errorText[kErrorTextSize] = {};
    for (int i = 0; i < nv; i++) {
        d->vectors[i] = argNode(vsapi, in, kVectorsNames[i]);
        readAnalysisData(d->analysisData[i], d->vectors[i], d->name, kVectorsNames[i], vsapi, errorText);
    }
    MVAnalysisData *ad = d->analysisData;
    const int64_t userThscd1 = thscd1;
    scaleSceneChangeThresholds(thscd1, thscd2, ad[0], d->name, errorText);
    for (int i = 1; i < nv; i++)
        checkAnalysisDataMatch(ad[0], ad[i], d->name, kVectorsNames[0], kVectorsNames[i], errorText);
    if (errorText[0])
        return fail(errorText);
    d->thscd1 = thscd1;
    d->thscd2 = thscd2;

    std::string direction;
    for (int i = 0; i < nv; i++)
        if (hasAbsoluteReference(ad[i]))
            direction = kAbsoluteReferenceText;
    for (int r = 1; r <= R; r++) {
        const int bi = 2 * (r - 1), fi = bi + 1;
        if (!isbMatchesDirection(ad[bi], true))
            direction = isbText(kVectorsNames[bi], true);
        if (!isbMatchesDirection(ad[fi], false))
            direction = isbText(kVectorsNames[fi], false);
        if (r >= 2) {
            if (ad[bi].delta <= ad[bi - 2].delta)
                direction = greaterDeltaText(kVectorsNames[bi], kVectorsNames[bi - 2]);
            if (ad[fi].delta <= ad[fi - 2].delta)
                direction = greaterDeltaText(kVectorsNames[fi], kVectorsNames[fi - 2]);
        }
    }
    if (!direction.empty())
        return fail(name + ": " + direction);

    const int64_t scaledThsad = scaleSadThreshold(thsad, userThscd1, thscd1, ad[0]);
    const int64_t scaledThsadc = scaleSadThreshold(thsadc, userThscd1, thscd1, ad[0]);
    if (scaledThsad >= kSadThresholdLimit || scaledThsadc >= kSadThresholdLimit) {
        const int64_t largest = largestUnscaledSadThreshold(userThscd1, thscd1, ad[0]);
        return fail(name + ": with this block size and video format, thsad" +
                    (scaledThsad < kSadThresholdLimit ? "c" : "") + " must not exceed " + std::to_string(largest) +
                    " or some calculations would overflow.");
    }
    d->thSAD[0] = scaledThsad;
    d->thSAD[1] = d->thSAD[2] = scaledThsadc;

    d->head.node = argNode(vsapi, in, "clip");
    d->head.vi = vsapi->getVideoInfo(d->head.node);
    const VSVideoInfo *clipVi = d->head.vi;
    const VSVideoInfo *superVi = vsapi->getVideoInfo(d->super);
    if (!checkFrameSizes(props, superVi, clipVi, ad[0]))
        return fail(name + ": " + kWrongFrameSizeText);
    if (!isAcceptedClipFormat(clipVi))
        return fail(name + ": " + kAcceptedClipFormatText);
    for (int i = 0; i < nv; i++) {
        if (!checkVectorsConsistency(d->name, kVectorsNames[i], ad[i], clipVi, superVi,
                                     vsapi->getVideoInfo(d->vectors[i]), props, error))
            return fail(error);
        if (ad[i].blocksX != ad[0].blocksX || ad[i].blocksY != ad[0].blocksY)
            return fail(name + ": " + kVectorsNames[0] + " and " + kVectorsNames[i] + " have different block counts.");
    }

    const VSFormat *fmt = clipVi->format;
    const int bits = fmt->bitsPerSample;
    const int32_t pixelMax = (1 << bits) - 1;
    const int32_t limit = argInt(vsapi, in, "limit", pixelMax);
    const int32_t limitc = argInt(vsapi, in, "limitc", limit);
    if (limit < 0 || limit > pixelMax)
        return fail(name + ": limit must be between 0 and " + std::to_string(pixelMax) + " (inclusive).");
    if (limitc < 0 || limitc > pixelMax)
        return fail(name + ": limitc must be between 0 and " + std::to_string(pixelMax) + " (inclusive).");
    d->limit[0] = limit;
    d->limit[1] = d->limit[2] = limitc;

    const int bps = fmt->bytesPerSample;
    d->accumulatorPitch = ((clipVi->width + 15) / 16) * 32 * bps;
    d->processPlane[0] = (d->planeMask & 1) != 0;
    d->processPlane[1] = (d->planeMask & 2) && (d->superModeYUV & 2);
    d->processPlane[2] = (d->planeMask & 4) && (d->superModeYUV & 4);
    d->xSubsampling = fmt->subSamplingW;
    d->ySubsampling = fmt->subSamplingH;
    d->planeWidth[0] = ad[0].width;
    d->planeHeight[0] = ad[0].height;
    d->overlapX[0] = ad[0].overlapX;
    d->overlapY[0] = ad[0].overlapY;
    d->blockWidth[0] = ad[0].blockWidth;
    d->blockHeight[0] = ad[0].blockHeight;
    int64_t coveredW = 0, coveredH = 0; // both within the picture (checkVectorsConsistency)
    recordCoveredSize(ad[0], coveredW, coveredH);
    d->coveredWidth[0] = int32_t(coveredW);
    d->coveredHeight[0] = int32_t(coveredH);
    for (int p = 1; p < 3; p++) {
        d->planeWidth[p] = d->planeWidth[0] >> d->xSubsampling;
        d->planeHeight[p] = d->planeHeight[0] >> d->ySubsampling;
        d->overlapX[p] = d->overlapX[0] >> d->xSubsampling;
        d->overlapY[p] = d->overlapY[0] >> d->ySubsampling;
        d->blockWidth[p] = d->blockWidth[0] >> d->xSubsampling;
        d->blockHeight[p] = d->blockHeight[0] >> d->ySubsampling;
        d->coveredWidth[p] = d->coveredWidth[0] >> d->xSubsampling;
        d->coveredHeight[p] = d->coveredHeight[0] >> d->ySubsampling;
    }
    d->overlap = d->overlapX[0] != 0 || d->overlapY[0] != 0;
    const bool gray = fmt->colorFamily == cmGray;
    if (d->overlap) {
        for (int w = 0; w < (gray ? 1 : 2); w++) {
            d->windows[w] = std::make_unique<BlendWindows>();
            if (!blendWindowsInit(d->windows[w].get(), d->blockWidth[w], d->blockHeight[w], d->overlapX[w],
                                  d->overlapY[w])) {
                char msg[kErrorTextSize];
                std::snprintf(msg, sizeof msg, "%s: overlap %dx%d is more than half the block size %dx%d.", d->name,
                              d->overlapX[w], d->overlapY[w], d->blockWidth[w], d->blockHeight[w]);
                return fail(msg);
            }
        }
    }

    // Kernel selection: luma at the luma block size, U and V at the record's
    // chroma block size.
    const uint32_t keyBits = kernelBitsForBytes(bps);
    if (bits == 8) {
        d->toPixelsKernel = accumulatorToPixels8;
        d->limitKernel = d->opt ? limitDeviation8Sse2 : limitDeviation8;
    } else {
        d->toPixelsKernel = accumulatorToPixels16;
        d->limitKernel = limitDeviation16;
    }
    const uint32_t bw = static_cast<uint32_t>(ad[0].blockWidth), bh = static_cast<uint32_t>(ad[0].blockHeight);
    d->overlapAddKernel[0] = selectOverlapAddKernel(bw, bh, keyBits, static_cast<uint32_t>(d->opt));
    d->degrainKernel[0] = findDegrainKernel(R, bw, bh, keyBits, d->opt);
    const uint32_t cw = bw / static_cast<uint32_t>(ad[0].chromaRatioX), ch = bh / static_cast<uint32_t>(ad[0].chromaRatioY);
    d->overlapAddKernel[1] = d->overlapAddKernel[2] = selectOverlapAddKernel(cw, ch, keyBits, static_cast<uint32_t>(d->opt));
    d->degrainKernel[1] = d->degrainKernel[2] = findDegrainKernel(R, cw, ch, keyBits, d->opt);
    const int planes = gray ? 1 : 3;
    for (int p = 0; p < planes; p++)
        if (!d->degrainKernel[p] || !d->overlapAddKernel[p]) {
            char msg[kErrorTextSize];
            std::snprintf(msg, sizeof msg, "%s: no kernel for %dx%d blocks.", d->name, d->blockWidth[p], d->blockHeight[p]);
            return fail(msg);
        }

    createOwnedFilter(in, out, d->name, filterInitVi, degrainGetFrame<R>, degrainFree, d, core, vsapi);
}

} // namespace

void VS_CC degrain1Create(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, "Degrain1", [&] { degrainCreate<1>(in, out, core, vsapi); });
}

void VS_CC degrain2Create(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, "Degrain2", [&] { degrainCreate<2>(in, out, core, vsapi); });
}

void VS_CC degrain3Create(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, "Degrain3", [&] { degrainCreate<3>(in, out, core, vsapi); });
}

} // namespace qn
