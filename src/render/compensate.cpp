// Compensate: creation, frame requests, frame computation and free.
#include "render/compensate.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "analysis/vector_field.h"
#include "analysis/vectors_clip.h"
#include "plugin/filter_common.h"
#include "render/block_render.h"
#include "render/render_common.h"
#include "super/super_frame.h"

namespace qn {

namespace {

// Rebuilds frame n of a clip from blocks of a super clip: a block comes from the reference frame,
// displaced along its scaled vector, or from super frame n when its SAD reaches thsad.
// compensateCreateBody checks the arguments and fills this record with thresholds, per-plane
// grids, kernels and overlap windows; the frame callback then reads it as const.
// compensateGetFrame requests the input frames and, once they are ready, runs compensateFrame,
// which reads the vectors, decides whether they are usable and renders plane by plane. Planes the
// super clip lacks are copied from clip frame n.
struct CompensateData {
    FilterHeadVi head{}; // the clip and its video info (the output's)
    const VSVideoInfo *superVi = nullptr;
    VSNodeRef *super = nullptr;
    VSNodeRef *vectors = nullptr;
    const VSAPI *vsapi = nullptr;

    int32_t scbehavior = 1;
    int64_t thsad = 0;
    int32_t fields = 0;
    int32_t time256 = 256;
    int64_t thscd1 = 0;
    int32_t thscd2 = 0;
    int32_t opt = 1;
    int32_t tff = 0;
    int32_t tffGiven = 0;
    MVAnalysisData record{};
    SuperClipProperties superProps; // as read at creation

    int32_t planeCount = 1;         // planes of the clip
    bool fromSuper[3] = {};         // planes the super clip carries; the others come from clip frame n
    bool chromaFromClip = false;    // some plane comes from clip frame n
    int32_t planeWidth[3] = {}, planeHeight[3] = {};
    int32_t shiftX[3] = {}, shiftY[3] = {};
    BlockPlaneGrid grid[3];
    // Luma windows and one set shared by U and V; built only with overlap.
    std::unique_ptr<BlendWindows> windows[2];

    CompensateData() = default;
    // The destructor releases the nodes and windows, and grid[].windows points at windows held
    // here, so a copy would share what both destructors release.
    CompensateData(const CompensateData &) = delete;
    CompensateData &operator=(const CompensateData &) = delete;
    // Also runs on a half-filled record, because a failed creation drops its unique_ptr on return.
    // The windows go first, ahead of the vsapi test, as releasing them does not involve the host.
    ~CompensateData() {
        for (auto &w : windows)
            if (w)
                blendWindowsDeinit(w.get());
        if (!vsapi)
            return;
        vsapi->freeNode(super);
        vsapi->freeNode(vectors);
        vsapi->freeNode(head.node);
    }
};

constexpr const char *kFieldError =
    "Compensate: _Field property not found in input frame. Therefore, you must pass tff argument.";

// Holds a one-level pyramid over one super frame for the length of a scope. It is given the
// frame's own read pointers, so the frame must outlive it; compensateFrame declares its held
// frames earlier, which means they are destroyed later.
struct PyramidOver {
    SuperFramePyramid pyramid;
    PyramidOver(const CompensateData *d, const VSFrameRef *f, const VSAPI *vsapi) {
        const MVAnalysisData &r = d->record;
        const SuperClipProperties &sp = d->superProps;
        // Only level 0 is read, so only level 0 is laid over the frame.
        superFramePyramidInit(&pyramid, 1, r.width, r.height, sp.pel, sp.hpad, sp.vpad, sp.modeYUV, d->opt,
                              r.chromaRatioX, r.chromaRatioY, d->superVi->format->bitsPerSample);
        // Planes the super clip does not carry keep a null start and stride 0. The render loop
        // skips them by the same fromSuper flags, so plane(p) is not asked for them.
        const uint8_t *starts[3] = {};
        int strides[3] = {};
        for (int p = 0; p < 3; p++)
            if (d->fromSuper[p]) {
                starts[p] = vsapi->getReadPtr(f, p);
                strides[p] = vsapi->getStride(f, p);
            }
        updatePyramid(&pyramid, starts, strides);
    }
    ~PyramidOver() { superFramePyramidDeinit(&pyramid); }
    const SuperPlane *plane(int p) const { return pyramid.frames[0]->planes[p].get(); }
};

// The picture of plane p of a super frame: phase 0 of level 0, past the pads.
const uint8_t *superPicture(const CompensateData *d, const VSFrameRef *f, int p, const VSAPI *vsapi) {
    // The pads are shifted by the plane's subsampling before use: with hpad and vpad 16 in 4:2:0,
    // chroma begins 8 rows down and 8 samples in, which is 16 bytes in for 16-bit samples.
    const ptrdiff_t pitch = vsapi->getStride(f, p);
    const int bps = d->superVi->format->bytesPerSample;
    return vsapi->getReadPtr(f, p) + ptrdiff_t(d->superProps.vpad >> d->shiftY[p]) * pitch +
           ptrdiff_t(d->superProps.hpad >> d->shiftX[p]) * bps;
}

// Block samples at (x, y) in 1/pel units of the picture, or null when the
// block would reach outside the padded plane (which no search produces).
const uint8_t *blockAt(const SuperPlane *plane, const BlockPlaneGrid &g, int64_t x, int64_t y, int pelShift) {
    // Moves the origin from the picture to the padded plane. With pel 2 and hpadPel 32, x = -5
    // becomes 27, which is whole column 13 plus a half-sample remainder.
    x += plane->hpadPel;
    y += plane->vpadPel;
    // The bounds test works on whole samples: the block's first column and row must not be
    // negative, and its far edges may touch the padded size but not pass it.
    const int64_t col = x >> pelShift, row = y >> pelShift;
    if (col < 0 || row < 0 || col + g.blockWidth > plane->paddedWidth || row + g.blockHeight > plane->paddedHeight)
        return nullptr;
    return subpelPointer(plane, int(x), int(y));
}

// Copies planes missing from the super clip unmoved from clip frame n, whatever the vectors say.
// The caller must hold clipFrame, which it fetches when chromaFromClip is set.
void copyPlanesFromClip(const CompensateData *d, VSFrameRef *dst, const VSFrameRef *clipFrame, const VSAPI *vsapi) {
    const int bps = d->head.vi->format->bytesPerSample;
    for (int p = 0; p < d->planeCount; p++)
        if (!d->fromSuper[p])
            copyRows(vsapi->getWritePtr(dst, p), vsapi->getStride(dst, p), vsapi->getReadPtr(clipFrame, p),
                     vsapi->getStride(clipFrame, p), size_t(d->planeWidth[p]) * size_t(bps), d->planeHeight[p]);
}

// Produces one output frame, or sets a filter error and returns null. The vectors are read before
// the reference frame is fetched, because their usability decides whether that frame is needed and
// which picture stands in for it.
const VSFrameRef *compensateFrame(int n, const CompensateData *d, VSFrameContext *ctx, VSCore *core,
                                  const VSAPI *vsapi) {
    const VSVideoInfo *vi = d->head.vi;
    const VSFormat *fmt = vi->format;
    const int bps = fmt->bytesPerSample;
    const MVAnalysisData &r = d->record;

    HeldFrame superN(vsapi, vsapi->getFrameFilter(n, d->super, ctx));
    if (!superN.frame) {
        vsapi->setFilterError(("Compensate: could not fetch frame " + std::to_string(n) + " of super.").c_str(), ctx);
        return nullptr;
    }
    // superN is passed as the property source, so the output carries the frame properties of super
    // frame n even where its samples come from the reference.
    OutputFrame dst(vsapi, vsapi->newVideoFrame(fmt, vi->width, vi->height, superN.frame, core));

    VectorFieldPyramid field;
    // Releases the vector field on each way out, including the error returns below.
    struct FieldGuard {
        VectorFieldPyramid *f;
        ~FieldGuard() { vectorFieldPyramidDeinit(*f); }
    } fieldGuard{&field};
    {
        HeldFrame vf(vsapi, vsapi->getFrameFilter(n, d->vectors, ctx));
        std::string why;
        if (!readVectorsFrame(field, r, vf.frame, vsapi, why)) {
            vsapi->setFilterError(vectorsFrameError("Compensate", n, "vectors", why).c_str(), ctx);
            return nullptr;
        }
    }

    HeldFrame clipFrame(vsapi);
    if (d->chromaFromClip) {
        clipFrame.reset(vsapi->getFrameFilter(n, d->head.node, ctx));
        if (!clipFrame.frame) {
            vsapi->setFilterError(("Compensate: could not fetch frame " + std::to_string(n) + " of clip.").c_str(), ctx);
            return nullptr;
        }
    }

    const int64_t ref = vectorsReference(r, n);
    // Near the ends of the clip the reference can fall before frame 0 or past the last frame. The
    // test mirrors the one in compensateGetFrame, which requests the reference under the same
    // bounds.
    const bool refInside = ref >= 0 && ref < vi->numFrames;
    // Usable vectors that point outside the clip belong to another clip:
    // there is no frame to take blocks from.
    const bool usable = refInside && vectorsUsable(field, d->thscd1, d->thscd2);
    // Stays empty when the reference lies outside the clip, or when the vectors are unusable and
    // scbehavior asks for the current frame. With usable vectors it is filled, which the rendering
    // below relies on.
    HeldFrame superRef(vsapi);
    if (refInside && (usable || !d->scbehavior)) {
        superRef.reset(vsapi->getFrameFilter(int(ref), d->super, ctx));
        if (!superRef.frame) {
            vsapi->setFilterError(
                ("Compensate: could not fetch frame " + std::to_string(ref) + " of super.").c_str(), ctx);
            return nullptr;
        }
    }

    if (!usable) {
        // With scbehavior 0 the whole reference picture replaces the frame; if there is no
        // reference inside the clip, or scbehavior is 1, the current picture is used.
        const VSFrameRef *src = !d->scbehavior && superRef.frame ? superRef.frame : superN.frame;
        for (int p = 0; p < d->planeCount; p++)
            if (d->fromSuper[p])
                copyRows(vsapi->getWritePtr(dst.frame, p), vsapi->getStride(dst.frame, p),
                         superPicture(d, src, p, vsapi), vsapi->getStride(src, p),
                         size_t(d->planeWidth[p]) * size_t(bps), d->planeHeight[p]);
        if (d->chromaFromClip)
            copyPlanesFromClip(d, dst.frame, clipFrame.frame, vsapi);
        return dst.release();
    }

    const PyramidOver refPyramid(d, superRef.frame, vsapi);
    const PyramidOver curPyramid(d, superN.frame, vsapi);
    const int pel = d->superProps.pel;
    // Log2 of pel, so that position >> pelShift gives whole samples: 0, 1 or 2 for pel 1, 2 or 4.
    const int pelShift = pel == 4 ? 2 : pel == 2 ? 1 : 0;

    int fieldShift = 0;
    // An even distance joins fields of the same parity and needs no correction. The bit test also
    // holds for backward references: -3 & 1 is 1. With pel 1 there is no sub-sample step to
    // express half a line.
    if (d->fields && pel > 1 && ((ref - n) & 1)) {
        auto parity = [&](int frame, const VSFrameRef *f) {
            return fieldParity(frame, d->tffGiven != 0, d->tff, vsapi->getFramePropsRO(f), vsapi);
        };
        // A negative parity means that neither the tff argument nor the frame's property could
        // settle it, so the frame fails instead of being rendered with a guessed shift.
        const int parityN = parity(n, superN.frame), parityRef = parity(int(ref), superRef.frame);
        if (parityN < 0 || parityRef < 0) {
            vsapi->setFilterError(kFieldError, ctx);
            return nullptr;
        }
        fieldShift = halfLineShift(parityN, parityRef, pel);
    }

    // Stays null without overlap. Testing the luma grid is enough, since creation sets the windows
    // of all planes or of none.
    std::unique_ptr<uint8_t[]> accumulator;
    if (d->grid[0].windows) // sized for luma, the largest plane
        accumulator.reset(new uint8_t[size_t(d->grid[0].accumulatorPitch) * size_t(d->planeHeight[0])]);

    const VectorFieldLevel &level = field.levels[0];
    const int32_t time256 = d->time256;
    for (int p = 0; p < d->planeCount; p++) {
        if (!d->fromSuper[p])
            continue;
        const BlockPlaneGrid &g = d->grid[p];
        const SuperPlane *refPlane = refPyramid.plane(p), *curPlane = curPyramid.plane(p);
        const int sx = d->shiftX[p], sy = d->shiftY[p];
        // Gives renderBlockPlane the samples of block (bx, by) and sets pitch to match the plane
        // they come from. It tries the moved reference block, then the current block with the
        // field shift, then the current block without it.
        auto source = [&](int32_t bx, int32_t by, ptrdiff_t &pitch) -> const uint8_t * {
            const VectorFieldBlock &b = level.blocks[size_t(by) * size_t(r.blocksX) + size_t(bx)];
            // Block corners are in luma samples and are scaled to 1/pel units. For b.x = 16 and
            // pel 4, x is 64; a 4:2:0 chroma plane uses 64 >> 1 = 32, which is chroma sample 8.
            const int64_t x = int64_t(b.x) * pel, y = int64_t(b.y) * pel + fieldShift;
            // The comparison is strict: a block whose SAD equals thsad is taken from the current
            // frame, and with thsad 0 no non-negative SAD passes.
            if (b.vector.sad < d->thsad) {
                // Truncating toward zero, as the vectors' own scale does.
                const int64_t X = x + int64_t(b.vector.x) * time256 / 256;
                // For a component of -7 and time256 128 the product is -896, and the division
                // gives -3 where a right shift would give -4.
                const int64_t Y = y + int64_t(b.vector.y) * time256 / 256;
                // Subsampling is applied after the vector has been added in luma units, so the
                // chroma position follows the full luma displacement. A null result drops through
                // to the current frame.
                if (const uint8_t *s = blockAt(refPlane, g, X >> sx, Y >> sy, pelShift)) {
                    pitch = refPlane->pitch;
                    return s;
                }
            }
            pitch = curPlane->pitch;
            if (const uint8_t *s = blockAt(curPlane, g, x >> sx, y >> sy, pelShift))
                return s;
            // The field shift leads past a plane without vertical padding.
            return blockAt(curPlane, g, x >> sx, (y - fieldShift) >> sy, pelShift);
        };
        uint8_t *dstp = vsapi->getWritePtr(dst.frame, p);
        const ptrdiff_t dstPitch = vsapi->getStride(dst.frame, p);
        renderBlockPlane(g, dstp, dstPitch, accumulator.get(), source);
        // The right and bottom margins that the block grid leaves uncovered have no vectors, so
        // they are copied unmoved. superRef is filled here because unusable vectors have already
        // returned.
        const VSFrameRef *stripSource = d->scbehavior ? superN.frame : superRef.frame;
        copyUncoveredStrips(dstp, dstPitch, superPicture(d, stripSource, p, vsapi), vsapi->getStride(stripSource, p),
                            d->planeWidth[p], d->planeHeight[p], g.coveredWidth, g.coveredHeight, bps);
    }
    if (d->chromaFromClip)
        copyPlanesFromClip(d, dst.frame, clipFrame.frame, vsapi);
    return dst.release();
}

// In the initial call it requests what compensateFrame may fetch; rendering waits for
// arAllFramesReady. The vectors cannot be read yet, so an in-range reference is requested even if
// it later proves unneeded.
const VSFrameRef *VS_CC compensateGetFrame(int n, int activationReason, void **instanceData, void **,
                                           VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    const CompensateData *d = static_cast<const CompensateData *>(*instanceData);
    if (activationReason == arInitial) {
        const int64_t ref = vectorsReference(d->record, n);
        vsapi->requestFrameFilter(n, d->vectors, ctx);
        // Super frames are requested in ascending order: an earlier reference before frame n, a
        // later one after it. For n = 10, reference 8 gives 8, 10 and reference 12 gives 10, 12.
        if (ref >= 0 && ref < n)
            vsapi->requestFrameFilter(int(ref), d->super, ctx);
        vsapi->requestFrameFilter(n, d->super, ctx);
        if (ref >= n && ref < d->head.vi->numFrames)
            vsapi->requestFrameFilter(int(ref), d->super, ctx);
        if (d->chromaFromClip)
            vsapi->requestFrameFilter(n, d->head.node, ctx);
        return nullptr;
    }
    if (activationReason != arAllFramesReady)
        return nullptr;
    return guardedGetFrame(ctx, vsapi, "Compensate", [&] { return compensateFrame(n, d, ctx, core, vsapi); });
}

// Fills the record step by step; a failed check sets the error on out and returns, and the
// record's destructor then releases the nodes taken so far.
void compensateCreateBody(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    auto d = std::make_unique<CompensateData>();
    d->vsapi = vsapi;
    auto fail = [&](const std::string &message) { vsapi->setError(out, message.c_str()); };

    d->scbehavior = argBool(vsapi, in, "scbehavior", true) ? 1 : 0;
    int64_t thsad = argHostInt(vsapi, in, "thsad", 10000);
    d->fields = argBool(vsapi, in, "fields", false) ? 1 : 0;
    const double time = argFloat(vsapi, in, "time", 100.0);
    int64_t thscd1 = argHostInt(vsapi, in, "thscd1", 400);
    int32_t thscd2 = argInt(vsapi, in, "thscd2", 130);
    d->opt = argBool(vsapi, in, "opt", true) ? 1 : 0;
    argTff(vsapi, in, d->tff, d->tffGiven);

    // Written as a negated range so that NaN is rejected as well, before time is converted to an
    // integer.
    if (!(time >= 0.0 && time <= 100.0))
        return fail("Compensate: time must be between 0.0 and 100.0 (inclusive).");

    d->super = argNode(vsapi, in, "super");
    SuperClipProperties props;
    std::string error;
    if (!readSuperClipProperties(d->super, "Compensate", vsapi, props, error))
        return fail(error);
    d->superProps = props;

    char errorText[kErrorTextSize] = {};
    d->vectors = argNode(vsapi, in, "vectors");
    readAnalysisData(d->record, d->vectors, "Compensate", "vectors", vsapi, errorText);
    // Saved before the scaling call, because scaleSadThreshold below needs both the thscd1 the
    // user gave and the scaled one.
    const int64_t userThscd1 = thscd1;
    scaleSceneChangeThresholds(thscd1, thscd2, d->record, "Compensate", errorText);
    // Both calls above report through errorText, so this one test covers a bad analysis record and
    // bad scene change thresholds.
    if (errorText[0])
        return fail(errorText);
    d->thscd1 = thscd1;
    d->thscd2 = thscd2;
    const MVAnalysisData &r = d->record;

    if (d->fields && r.pel < 2)
        return fail("Compensate: fields option requires pel > 1.");
    d->thsad = scaleSadThreshold(thsad, userThscd1, thscd1, r);

    d->head.node = argNode(vsapi, in, "clip");
    d->head.vi = vsapi->getVideoInfo(d->head.node);
    d->superVi = vsapi->getVideoInfo(d->super);
    const VSVideoInfo *clipVi = d->head.vi;
    if (!checkRenderClip("Compensate", props, d->superVi, clipVi, r, error) ||
        !checkVectorsConsistency("Compensate", "vectors", r, clipVi, d->superVi, vsapi->getVideoInfo(d->vectors),
                                 props, error))
        return fail(error);

    const VSFormat *fmt = clipVi->format;
    const int bps = fmt->bytesPerSample;
    d->planeCount = fmt->numPlanes;
    for (int p = 0; p < d->planeCount; p++) {
        // Bit p of modeYUV stands for plane p. With modeYUV 1 on a three-plane clip, luma is
        // compensated while U and V come from the clip, which sets chromaFromClip.
        d->fromSuper[p] = (d->superProps.modeYUV & (1 << p)) != 0;
        d->chromaFromClip = d->chromaFromClip || !d->fromSuper[p];
        d->shiftX[p] = p ? fmt->subSamplingW : 0;
        d->shiftY[p] = p ? fmt->subSamplingH : 0;
        d->planeWidth[p] = r.width >> d->shiftX[p];
        d->planeHeight[p] = r.height >> d->shiftY[p];
    }

    const bool overlap = r.overlapX != 0 || r.overlapY != 0;
    if (overlap)
        for (int w = 0; w < (d->planeCount > 1 ? 2 : 1); w++) {
            // Set 1 is built at the chroma block size: 16x16 blocks with overlap 8 become 8x8 with
            // overlap 4 in 4:2:0.
            const int sx = w ? fmt->subSamplingW : 0, sy = w ? fmt->subSamplingH : 0;
            d->windows[w] = std::make_unique<BlendWindows>();
            if (!blendWindowsInit(d->windows[w].get(), r.blockWidth >> sx, r.blockHeight >> sy, r.overlapX >> sx,
                                  r.overlapY >> sy)) {
                char msg[kErrorTextSize];
                std::snprintf(msg, sizeof msg, "Compensate: overlap %dx%d is more than half the block size %dx%d.",
                              r.overlapX >> sx, r.overlapY >> sy, r.blockWidth >> sx, r.blockHeight >> sy);
                return fail(msg);
            }
        }

    // Truncated toward zero: time 100 gives 256, 50 gives 128.
    d->time256 = int32_t(time * 256.0 / 100.0);

    const uint32_t bits = kernelBitsForBytes(bps);
    for (int p = 0; p < d->planeCount; p++) {
        BlockPlaneGrid &g = d->grid[p];
        blockPlaneGridInit(g, r.blocksX, r.blocksY, r.blockWidth, r.blockHeight, r.overlapX, r.overlapY,
                           d->shiftX[p], d->shiftY[p], bps, d->superVi->format->bitsPerSample);
        // Kernels depend on the block size in this plane, so chroma may need a different one from
        // luma.
        g.copy = selectCopyKernel(uint32_t(g.blockWidth), uint32_t(g.blockHeight), bits);
        g.overlapAdd = selectOverlapAddKernel(uint32_t(g.blockWidth), uint32_t(g.blockHeight), bits, uint32_t(d->opt));
        g.toPixels = bps == 1 ? accumulatorToPixels8 : accumulatorToPixels16;
        // A borrowed pointer: the record owns the windows. Null marks a plane without overlap, and
        // compensateFrame then allocates no accumulator.
        g.windows = overlap ? d->windows[p ? 1 : 0].get() : nullptr;
        // Every plane shares one accumulator sized for luma.
        g.accumulatorPitch = blockAccumulatorPitch(r.width, bps);
        // A missing kernel matters just for planes that are rendered from the super clip; a plane
        // copied from the clip may have a block size without one.
        if (d->fromSuper[p] && (!g.copy || !g.overlapAdd)) {
            char msg[kErrorTextSize];
            std::snprintf(msg, sizeof msg, "Compensate: no kernel for %dx%d blocks.", g.blockWidth, g.blockHeight);
            return fail(msg);
        }
    }

    createOwnedFilter(in, out, "Compensate", filterInitVi, compensateGetFrame, filterDeleteRecord<CompensateData>,
                      d, core, vsapi);
}

} // namespace

void VS_CC compensateCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, "Compensate", [&] { compensateCreateBody(in, out, core, vsapi); });
}

} // namespace qn
