// BlockFPS: creation, frame computation and free.
#include "render/blockfps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "analysis/vector_field.h"
#include "analysis/vectors_clip.h"
#include "plugin/blend_windows.h"
#include "plugin/filter_common.h"
#include "plugin/kernel_map.h"
#include "plugin/overlap_add.h"
#include "render/blockfps_result.h"
#include "super/super_frame.h"
#include "render/bilinear_resizer.h"
#include "render/vector_planes.h"
#include "render/occlusion_mask.h"
#include "render/render_common.h"
#include "render/frame_rate.h"
#include "render/flow_interpolation.h"

namespace qn {

// The names must match those createBlockFps reads. Arguments without opt are required by the host;
// the others get their defaults in createBlockFps.
const char *const kBlockFpsArgs = "clip:clip;super:clip;mvbw:clip;mvfw:clip;num:int:opt;den:int:opt;mode:int:opt;"
                                  "ml:float:opt;blend:int:opt;thscd1:int:opt;thscd2:int:opt;opt:int:opt;";

namespace {

constexpr const char *kName = "BlockFPS";

// The instance record: filled by createBlockFps, then read through a const pointer by the frame
// callback. Arrays of three are indexed by plane.
struct BlockFpsData {
    FilterHeadEmbeddedVi head{}; // the clip and the output video info
    const VSVideoInfo *clipVi = nullptr;
    const VSVideoInfo *superVi = nullptr;
    VSNodeRef *super = nullptr;
    VSNodeRef *mvbw = nullptr;
    VSNodeRef *mvfw = nullptr;
    // Null until creation stores it; the destructor needs it to release the nodes.
    const VSAPI *vsapi = nullptr;

    int64_t num = 25, den = 1;
    int32_t mode = 3;
    double ml = 100.0;
    int32_t blend = 1;
    // Both scene change limits are stored after scaling to the vector clip's block costs, not as
    // the user gave them.
    int64_t thscd1 = 0;
    int32_t thscd2 = 0;
    int32_t opt = 1;
    MVAnalysisData backwardAnalysis{}, forwardAnalysis{};
    SuperClipProperties superProps; // as read at creation
    int32_t widthUV = 0, heightUV = 0;
    // Mask pitches are in bytes, one byte per sample whatever the clip's depth, rounded up to a
    // multiple of 16.
    int32_t maskPitch = 0, maskPitchUV = 0;
    int32_t paddedWidth = 0, paddedHeight = 0, paddedWidthUV = 0, paddedHeightUV = 0;
    int32_t paddedBlocksX = 0, paddedBlocksY = 0;
    // These stretch the byte grids of block masks to the luma plane and to the chroma planes.
    BilinearResizer resizer{}, resizerUV{};
    FrameRateConversion rate{}; // the output rate and where each output frame lies
    int32_t accumulatorPitch = 0, accumulatorPitchUV = 0;
    // Row pitch in bytes of the scratch block that overlapped rendering draws into before adding
    // it to the accumulator.
    int32_t blockPitch = 0;
    // Set up only for overlapping blocks; U and V share the second one.
    std::unique_ptr<BlendWindows> windows, windowsUV;
    // Entries may be null when blocks do not overlap, as they are not called then.
    OverlapAddKernel overlapAddKernel[3] = {};
    AccumulatorToPixelsKernel toPixelsKernel = nullptr;
    BlockFpsResultKernel resultKernel = nullptr;

    // Derived once at creation for the frame callback.
    bool chroma = false;         // the super clip carries U and V
    // When set, creation stops early, so the resizers, kernels, windows and plane sizes below keep
    // their defaults and must not be used.
    bool noBlocks = false;       // the records hold no blocks: never usable, nothing below set up
    int32_t planes = 1;          // planes built from blocks
    int32_t clipPlanes = 1;      // planes of the output
    bool overlap = false;
    int32_t planeWidth[3] = {}, planeHeight[3] = {};
    // Block size, overlap and subsampling ratio of each plane; sizes are in that plane's own
    // samples.
    int32_t bw[3] = {}, bh[3] = {}, ox[3] = {}, oy[3] = {}, xr[3] = {1, 1, 1}, yr[3] = {1, 1, 1};
    // Width and height the block grid covers in each plane; what lies beyond is filled by a plain
    // time blend.
    int32_t cw[3] = {}, ch[3] = {};

    BlockFpsData() = default;
    // Copying is deleted because the destructor releases nodes, and two copies would release them
    // twice.
    BlockFpsData(const BlockFpsData &) = delete;
    BlockFpsData &operator=(const BlockFpsData &) = delete;
    // Also runs when creation fails half-way, because the record is held by a unique_ptr from the
    // start, so it has to cope with a partly filled record.
    ~BlockFpsData() {
        bilinearResizerDeinit(&resizer);
        bilinearResizerDeinit(&resizerUV);
        if (windows)
            blendWindowsDeinit(windows.get());
        if (windowsUV)
            blendWindowsDeinit(windowsUV.get());
        if (!vsapi)
            return;
        vsapi->freeNode(super);
        vsapi->freeNode(mvfw);
        vsapi->freeNode(mvbw);
        vsapi->freeNode(head.node);
    }
};

// Source position of output frame n: the earlier frame V, the later W and
// the time between them in 1/256.
struct Position {
    int64_t v = 0, w = 0;
    int32_t t = 0;
};

// The delta of the backward vectors sets the distance between the two source frames; creation has
// checked that the forward vectors use the same one.
Position sourcePosition(const BlockFpsData *d, int n) {
    const int32_t delta = d->backwardAnalysis.delta;
    const SourcePosition sp = sourcePosition(d->rate, n, delta);
    return Position{sp.frame, sp.frame + delta, sp.time256};
}

// Limits the upper end only, and compares in 64 bits before narrowing. Positions past the end of
// the clip give its last frame.
int clampFrame(int64_t n, int numFrames) { return int(std::min<int64_t>(n, numFrames - 1)); }

// Uninitialised 64-byte aligned memory. Whoever needs zeros must clear it, as the accumulators do.
struct AlignedBuffer {
    uint8_t *data = nullptr;
    explicit AlignedBuffer(std::size_t bytes)
        : data(static_cast<uint8_t *>(::operator new(bytes ? bytes : 1, std::align_val_t(64)))) {}
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    // Memory from the aligned operator new has to go back through the aligned delete with the same
    // alignment.
    ~AlignedBuffer() { ::operator delete(data, std::align_val_t(64)); }
};

// dst = (P x (256 - t) + N x t) >> 8 over width x height samples.
void timeBlend(int bitsPerSample, uint8_t *dst, ptrdiff_t dstPitch, const uint8_t *p, ptrdiff_t pPitch,
               const uint8_t *n, ptrdiff_t nPitch, int width, int height, int t) noexcept {
    // Strips may be empty or have a negative size when the blocks reach the plane's edge or
    // beyond, so callers pass them without checking. Note that blendFrames takes height before
    // width.
    if (width > 0 && height > 0)
        blendFrames(dst, p, n, height, width, dstPitch, pPitch, nPitch, t, bitsPerSample);
}

// Byte grid of block costs: each block takes the cost of the block its
// vector, scaled to time, comes from (its own when that lies off the grid).
void sadMask(const VectorFieldPyramid &field, uint8_t *grid, int32_t gridPitch, int32_t blocksX, int32_t blocksY,
             int32_t time, int32_t stepX, int32_t stepY, int32_t pel, double k, int32_t costShift) {
    // The whole pitch is cleared, so columns to the right of the real blocks hold zero until
    // padByteGrid fills them.
    std::memset(grid, 0, std::size_t(gridPitch) * std::size_t(blocksY));
    // Turns a vector in sub-pel units into whole blocks. The factor 16 keeps precision in the
    // integer division and is taken out again by 4096 = 16 * 256. With step 8, pel 2 and time 128,
    // fx is 128, and a vector of 64 (32 pixels) moves 64 * 128 / 4096 = 2 blocks.
    const int64_t fx = (16 * int64_t(time)) / (int64_t(stepX) * pel);
    const int64_t fy = (16 * int64_t(time)) / (int64_t(stepY) * pel);
    const std::vector<VectorFieldBlock> &blocks = field.levels[0].blocks;
    for (int32_t r = 0; r < blocksY; r++)
        for (int32_t c = 0; c < blocksX; c++) {
            const BlockVector &v = blocks[std::size_t(r) * std::size_t(blocksX) + std::size_t(c)].vector;
            // The division truncates towards zero, so a shift of less than one block in either
            // direction stays on the block itself.
            int64_t cc = c - (int64_t(v.x) * fx) / 4096;
            int64_t rr = r - (int64_t(v.y) * fy) / 4096;
            if (cc < 0 || cc >= blocksX || rr < 0 || rr >= blocksY) {
                cc = c;
                rr = r;
            }
            // The shift brings costs of deeper samples back to the 8-bit scale that k is made for;
            // callers pass bits - 8.
            const int64_t s = blocks[std::size_t(rr) * std::size_t(blocksX) + std::size_t(cc)].vector.sad >> costShift;
            // Costs come from outside: a negative or huge one must not reach
            // the integer conversion unclamped.
            grid[std::size_t(r) * std::size_t(gridPitch) + std::size_t(c)] = maskByte(255.0 * (double(s) * k));
        }
}

// The full-size masks of one plane set. The resizer writes every sample
// that a block reads, so nothing is cleared first; without a combined mask
// (modes 3 and 6, which do not read it) its pointer shows the forward one.
struct MaskSet {
    std::unique_ptr<uint8_t[]> backward, forward, combinedStore;
    uint8_t *combined = nullptr;
    int32_t pitch = 0;
    // Allocates without clearing. combined is a plain pointer into one of the owned buffers, so it
    // is valid only while this set lives.
    void init(int32_t maskPitch, int32_t rows, bool withCombined) {
        pitch = maskPitch;
        // Multiplied as size_t, so a large mask cannot overflow 32 bits.
        const std::size_t bytes = std::size_t(maskPitch) * std::size_t(rows);
        backward.reset(new uint8_t[bytes]);
        forward.reset(new uint8_t[bytes]);
        if (withCombined)
            combinedStore.reset(new uint8_t[bytes]);
        combined = withCombined ? combinedStore.get() : forward.get();
    }
};

// Reads vectors frame `frameNumber` of `node` into `field`. On failure sets
// the frame error and returns false.
bool readVectors(VectorFieldPyramid &field, const MVAnalysisData &record, VSNodeRef *node, int frameNumber,
                 const char *clipName, bool &usable, const BlockFpsData *d, VSFrameContext *ctx,
                 const VSAPI *vsapi) {
    // mvfw and mvbw go through this same path, so the caller must already have requested
    // frameNumber from the given node.
    HeldFrame frame(vsapi, vsapi->getFrameFilter(frameNumber, node, ctx));
    std::string why;
    if (!frame.frame)
        why = "frame is missing";
    else if (readVectorsFrame(field, record, frame.frame, vsapi, why))
        why.clear();
    // The reason is cleared after a successful read, so text left here means a failure. The error
    // is set on the context, and the caller then only has to return null.
    if (!why.empty()) {
        vsapi->setFilterError(vectorsFrameError(kName, frameNumber, clipName, why).c_str(), ctx);
        return false;
    }
    // A readable field may still be unusable, which is no error: the caller falls back to a blend.
    // The noBlocks test comes first so that an empty field is not judged by its costs.
    usable = !d->noBlocks && vectorsUsable(field, d->thscd1, d->thscd2);
    return true;
}

// Where one plane of a super frame keeps its level-0 picture.
const uint8_t *pictureStart(const VSFrameRef *f, int p, const BlockFpsData *d, int bytesPerSample,
                            const VSAPI *vsapi) {
    const int stride = vsapi->getStride(f, p);
    // Padding is given in luma samples, so it is divided by the plane's ratio. With hpad 16, ratio
    // 2 and two-byte samples the picture starts 8 samples, or 16 bytes, into the row.
    const int vpad = d->superProps.vpad / d->yr[p], hpad = d->superProps.hpad / d->xr[p];
    return vsapi->getReadPtr(f, p) + ptrdiff_t(vpad) * stride + ptrdiff_t(hpad) * bytesPerSample;
}

// The block of plane p that vector (vx, vy), scaled by time256, leads to from
// luma position (x, y). A vector leading outside the padded plane (which no
// search writes) is taken as zero.
const uint8_t *movedBlock(const SuperPlane *plane, int32_t x, int32_t y, int32_t vx, int32_t vy, int32_t time,
                          int32_t pel, int32_t xr, int32_t yr, int32_t bw, int32_t bh, int pelShift) {
    // Works in sub-pel units of the plane, in 64 bits. For x = 32, pel = 2, vx = 6, time = 128 and
    // xr = 2: 64 + 3 = 67, halved to 33, plus the padding. The vector is scaled before the
    // division, so luma and chroma start from the same displacement.
    int64_t X = (int64_t(x) * pel + ((int64_t(vx) * time) >> 8)) / xr + plane->hpadPel;
    int64_t Y = (int64_t(y) * pel + ((int64_t(vy) * time) >> 8)) / yr + plane->vpadPel;
    // Back to whole samples, because the padded sizes and the block size count samples, not
    // sub-pel steps.
    const int64_t col = X >> pelShift, row = Y >> pelShift;
    // Without this test a damaged vector would make the kernels read outside the super frame. The
    // test covers the whole block, not just its first sample.
    if (col < 0 || row < 0 || col + bw > plane->paddedWidth || row + bh > plane->paddedHeight) {
        X = int64_t(x) * pel / xr + plane->hpadPel;
        Y = int64_t(y) * pel / yr + plane->vpadPel;
    }
    // Narrowing to int comes last, after the position has been tested in 64 bits.
    return subpelPointer(plane, int(X), int(Y));
}

// The fallback for a frame whose vectors cannot be used: a time blend of the two source frames, or
// the earlier one unchanged when blend is off.
const VSFrameRef *blendedFrame(const BlockFpsData *d, const Position &pos, VSFrameContext *ctx, VSCore *core,
                               const VSAPI *vsapi) {
    const int nf = d->clipVi->numFrames;
    HeldFrame fv(vsapi, vsapi->getFrameFilter(clampFrame(pos.v, nf), d->head.node, ctx));
    if (!d->blend) {
        const VSFrameRef *f = fv.frame;
        // Detaches the frame from its holder, so that the reference passes to the caller instead
        // of being released on return.
        fv.frame = nullptr;
        return f;
    }
    // Fetched only with blend on, matching the condition under which blockFpsGetFrame requested
    // it.
    HeldFrame fw(vsapi, vsapi->getFrameFilter(clampFrame(pos.w, nf), d->head.node, ctx));
    const VSFormat *fmt = d->clipVi->format;
    // Passing fv.frame as the property source gives the new frame the earlier frame's properties.
    OutputFrame dst(vsapi, vsapi->newVideoFrame(fmt, d->clipVi->width, d->clipVi->height, fv.frame, core));
    for (int p = 0; p < d->clipPlanes; p++)
        timeBlend(fmt->bitsPerSample, vsapi->getWritePtr(dst.frame, p), vsapi->getStride(dst.frame, p),
                  vsapi->getReadPtr(fv.frame, p), vsapi->getStride(fv.frame, p), vsapi->getReadPtr(fw.frame, p),
                  vsapi->getStride(fw.frame, p), vsapi->getFrameWidth(dst.frame, p),
                  vsapi->getFrameHeight(dst.frame, p), pos.t);
    return dst.release();
}

// Builds one output frame. On a source frame's exact position it returns that frame; with unusable
// vectors it returns blendedFrame; otherwise it makes the masks, renders the blocks from both
// super frames, and blends what the blocks do not cover. It may fetch only what blockFpsGetFrame
// requested for the same n.
const VSFrameRef *blockFpsFrame(int n, const BlockFpsData *d, VSFrameContext *ctx, VSCore *core,
                                const VSAPI *vsapi) {
    const Position pos = sourcePosition(d, n);
    const int nf = d->clipVi->numFrames;
    if (pos.t == 0)
        return vsapi->getFrameFilter(clampFrame(pos.v, nf), d->head.node, ctx);
    // The far end of the interval is frame W itself, so no interpolation is needed.
    if (pos.t == 256)
        return vsapi->getFrameFilter(clampFrame(pos.w, nf), d->head.node, ctx);

    const MVAnalysisData &ad = d->backwardAnalysis;
    VectorFieldPyramid forward, backward;
    // Frees both fields on each way out of this function, including the early returns below.
    struct FieldGuard {
        VectorFieldPyramid &a, &b;
        ~FieldGuard() {
            vectorFieldPyramidDeinit(a);
            vectorFieldPyramidDeinit(b);
        }
    } fieldGuard{forward, backward};
    bool forwardUsable = false, backwardUsable = false;
    // Near the end of the clip the later frame may not exist. Both flags then stay false, no
    // vectors are fetched, and the blend with clamped frame numbers takes over.
    if (pos.v < nf && pos.w < nf) {
        // Forward vectors belong to the later frame and lead back into V; backward vectors belong
        // to the earlier frame and lead into W. Hence mvfw is read at w and mvbw at v.
        if (!readVectors(forward, d->forwardAnalysis, d->mvfw, int(pos.w), "mvfw", forwardUsable, d, ctx, vsapi))
            return nullptr;
        if (!readVectors(backward, d->backwardAnalysis, d->mvbw, int(pos.v), "mvbw", backwardUsable, d, ctx,
                         vsapi))
            return nullptr;
    }
    // Both directions are needed, because each block is fetched once from either side.
    if (!forwardUsable || !backwardUsable)
        return blendedFrame(d, pos, ctx, core, vsapi);

    const int t = pos.t;
    const VSFormat *fmt = d->clipVi->format;
    const int bps = d->superVi->format->bytesPerSample;
    const int bits = d->superVi->format->bitsPerSample;
    HeldFrame superV(vsapi, vsapi->getFrameFilter(int(pos.v), d->super, ctx));
    HeldFrame superW(vsapi, vsapi->getFrameFilter(int(pos.w), d->super, ctx));
    OutputFrame dst(vsapi, vsapi->newVideoFrame(fmt, d->clipVi->width, d->clipVi->height, superV.frame, core));

    // Level 0 is all that is read, so only level 0 is laid over the frames.
    SuperFramePyramid pyramidV, pyramidW;
    // Declared after the held super frames, so it is destroyed first: the pyramids point into
    // those frames and must go before the frames are released.
    struct PyramidGuard {
        SuperFramePyramid &a, &b;
        ~PyramidGuard() {
            superFramePyramidDeinit(&a);
            superFramePyramidDeinit(&b);
        }
    } pyramidGuard{pyramidV, pyramidW};
    for (auto [pyramid, frame] : {std::pair{&pyramidV, superV.frame}, std::pair{&pyramidW, superW.frame}}) {
        const SuperClipProperties &sp = d->superProps;
        superFramePyramidInit(pyramid, 1, ad.width, ad.height, sp.pel, sp.hpad, sp.vpad, sp.modeYUV, d->opt,
                              ad.chromaRatioX, ad.chromaRatioY, bits);
        const uint8_t *starts[3] = {};
        int strides[3] = {};
        const int superPlanes = vsapi->getFrameFormat(frame)->numPlanes;
        for (int p = 0; p < 3 && p < superPlanes; p++)
            if (sp.modeYUV & (1 << p)) {
                starts[p] = vsapi->getReadPtr(frame, p);
                strides[p] = vsapi->getStride(frame, p);
            }
        updatePyramid(pyramid, starts, strides);
    }

    const int32_t blocksX = ad.blocksX, blocksY = ad.blocksY;
    const int32_t stepX = ad.blockWidth - ad.overlapX, stepY = ad.blockHeight - ad.overlapY;
    const int32_t pel = ad.pel;
    // The base-2 logarithm of pel, so that a shift replaces the division in movedBlock.
    const int pelShift = pel == 4 ? 2 : pel == 2 ? 1 : 0;
    const int mode = d->mode;

    // Masks: block grids from the vectors (occlusion) or their costs,
    // stretched to every plane set.
    MaskSet masks, masksUV;
    // Modes 0 to 2 use no masks; the result kernel gets null mask pointers for them.
    if (mode >= 3) {
        // The grids have one byte per block and span the padded block counts, which may exceed the
        // real ones.
        const int32_t gridPitch = d->paddedBlocksX;
        const std::size_t gridBytes = std::size_t(d->paddedBlocksX) * std::size_t(d->paddedBlocksY);
        std::vector<uint8_t> gridB(gridBytes, 0), gridF(gridBytes, 0), gridC;
        // Modes 3 to 5 take their masks from vector occlusion, 6 to 8 from block costs. Both
        // branches fill the same grids, so the padding and stretching below serve either.
        if (mode <= 5) {
            buildOcclusionMask(forward, 0, blocksX, blocksY, d->ml, 1.0, pel, gridF.data(), gridPitch, t, stepX,
                               stepY);
            buildOcclusionMask(backward, 1, blocksX, blocksY, d->ml, 1.0, pel, gridB.data(), gridPitch, 256 - t,
                               stepX, stepY);
        } else {
            // Sets the cost at which a mask reaches full scale: ml * blockWidth * blockHeight / 4.
            // For ml = 100 and 8x8 blocks that is 1600, so a cost of 800 gives 255 * 0.5 = 127.5
            // before conversion to a byte.
            const double k = 4.0 / (d->ml * ad.blockWidth * ad.blockHeight);
            sadMask(forward, gridF.data(), gridPitch, blocksX, blocksY, 256 - t, stepX, stepY, pel, k, bits - 8);
            sadMask(backward, gridB.data(), gridPitch, blocksX, blocksY, t, stepX, stepY, pel, k, bits - 8);
        }
        // Must follow the filling and precede the stretching: the entries beyond the real blocks
        // would otherwise bring zeros into the mask near the right and bottom edges.
        padByteGrid(gridF.data(), d->paddedBlocksX, d->paddedBlocksY, blocksX, blocksY);
        padByteGrid(gridB.data(), d->paddedBlocksX, d->paddedBlocksY, blocksX, blocksY);
        // Leaves modes 4, 5, 7 and 8, whose result also needs the mask of places hidden in both
        // directions.
        const bool combined = mode != 3 && mode != 6;
        masks.init(d->maskPitch, d->paddedHeight, combined);
        d->resizer.resizePlane(&d->resizer, masks.forward.get(), masks.pitch, gridF.data(), gridPitch);
        d->resizer.resizePlane(&d->resizer, masks.backward.get(), masks.pitch, gridB.data(), gridPitch);
        if (d->chroma) {
            masksUV.init(d->maskPitchUV, d->paddedHeightUV, combined);
            d->resizerUV.resizePlane(&d->resizerUV, masksUV.forward.get(), masksUV.pitch, gridF.data(), gridPitch);
            d->resizerUV.resizePlane(&d->resizerUV, masksUV.backward.get(), masksUV.pitch, gridB.data(),
                                     gridPitch);
        }
        if (combined) {
            gridC.resize(gridBytes);
            // The product of both masks, scaled back to a byte: 255 and 255 give 255, 128 and 64
            // give 32. It is taken on the small grid and then stretched, which is far less work
            // than multiplying full-size masks.
            for (std::size_t i = 0; i < gridBytes; i++)
                gridC[i] = uint8_t(unsigned(gridF[i]) * gridB[i] / 255);
            d->resizer.resizePlane(&d->resizer, masks.combined, masks.pitch, gridC.data(), gridPitch);
            if (d->chroma)
                d->resizerUV.resizePlane(&d->resizerUV, masksUV.combined, masksUV.pitch, gridC.data(),
                                         gridPitch);
        }
    }

    // Per plane: output, the unmoved earlier (P) and later (N) pictures.
    uint8_t *dstp[3] = {};
    int dstStride[3] = {};
    const uint8_t *prev[3] = {}, *next[3] = {};
    int prevStride[3] = {}, nextStride[3] = {};
    const SuperPlane *planeV[3] = {}, *planeW[3] = {};
    // Fills entries for the block-built planes only; with a luma-only super clip the chroma
    // entries stay null and must not be used.
    for (int p = 0; p < d->planes; p++) {
        dstp[p] = vsapi->getWritePtr(dst.frame, p);
        dstStride[p] = vsapi->getStride(dst.frame, p);
        // The unmoved pictures come from the super frames, past their padding, not from the clip.
        prev[p] = pictureStart(superV.frame, p, d, bps, vsapi);
        next[p] = pictureStart(superW.frame, p, d, bps, vsapi);
        prevStride[p] = vsapi->getStride(superV.frame, p);
        nextStride[p] = vsapi->getStride(superW.frame, p);
        planeV[p] = pyramidV.frames[0]->planes[p].get();
        planeW[p] = pyramidW.frames[0]->planes[p].get();
    }
    // U and V have the same size and use one set of masks.
    const MaskSet *maskOf[3] = {&masks, &masksUV, &masksUV};
    const BlockFpsResultKernel result = d->resultKernel;
    const std::vector<VectorFieldBlock> &bBlocks = backward.levels[0].blocks;
    const std::vector<VectorFieldBlock> &fBlocks = forward.levels[0].blocks;

    // One block of plane p with its top-left sample at (px, py) of the plane,
    // written to out with pitch outPitch.
    auto renderBlock = [&](int p, std::size_t i, int32_t px, int32_t py, uint8_t *out, int32_t outPitch) {
        // One index serves both fields; creation has checked that they have the same block counts.
        const VectorFieldBlock &bb = bBlocks[i], &fb = fBlocks[i];
        const int32_t w = d->bw[p], h = d->bh[p];
        // At time t the later frame is still 256 - t away, so the backward vector is scaled by
        // that and the forward one by t. With t = 64, B is moved by three quarters of its vector
        // and F by one quarter.
        const uint8_t *B = movedBlock(planeW[p], bb.x, bb.y, bb.vector.x, bb.vector.y, 256 - t, pel, d->xr[p],
                                      d->yr[p], w, h, pelShift);
        // The starting position is taken from the backward block here too; only the vector comes
        // from the forward field.
        const uint8_t *F = movedBlock(planeV[p], bb.x, bb.y, fb.vector.x, fb.vector.y, t, pel, d->xr[p], d->yr[p],
                                      w, h, pelShift);
        const uint8_t *N = next[p] + ptrdiff_t(py) * nextStride[p] + ptrdiff_t(px) * bps;
        const uint8_t *P = prev[p] + ptrdiff_t(py) * prevStride[p] + ptrdiff_t(px) * bps;
        const MaskSet &m = *maskOf[p];
        const uint8_t *mB = nullptr, *mF = nullptr, *mC = nullptr;
        if (mode >= 3) {
            // Masks hold one byte per sample, so unlike the picture offsets above this one has no
            // bytes-per-sample factor.
            const std::size_t off = std::size_t(py) * std::size_t(m.pitch) + std::size_t(px);
            mB = m.backward.get() + off;
            mF = m.forward.get() + off;
            mC = m.combined + off;
        }
        result(out, outPitch, B, planeW[p]->pitch, F, planeV[p]->pitch, N, nextStride[p], P, prevStride[p], mB,
               m.pitch, mF, mC, w, h, t, mode, bits);
    };
    // Fills a rectangle no block covers with the time blend of the unmoved pictures. Sizes of zero
    // or less are ignored by timeBlend.
    auto blendStrip = [&](int p, int32_t x0, int32_t y0, int32_t width, int32_t height) {
        timeBlend(bits, dstp[p] + ptrdiff_t(y0) * dstStride[p] + ptrdiff_t(x0) * bps, dstStride[p],
                  prev[p] + ptrdiff_t(y0) * prevStride[p] + ptrdiff_t(x0) * bps, prevStride[p],
                  next[p] + ptrdiff_t(y0) * nextStride[p] + ptrdiff_t(x0) * bps, nextStride[p], width, height, t);
    };

    // Without overlap a sample belongs to one block at most, so blocks are written straight into
    // the output frame.
    if (!d->overlap) {
        for (int32_t r = 0; r < blocksY; r++) {
            for (int32_t c = 0; c < blocksX; c++) {
                const std::size_t i = std::size_t(r) * std::size_t(blocksX) + std::size_t(c);
                for (int p = 0; p < d->planes; p++) {
                    const int32_t px = c * d->bw[p], py = r * d->bh[p];
                    renderBlock(p, i, px, py, dstp[p] + ptrdiff_t(py) * dstStride[p] + ptrdiff_t(px) * bps,
                                dstStride[p]);
                }
            }
            // The part right of the last block, done one block row at a time; the rows below the
            // last block row follow after the loop.
            for (int p = 0; p < d->planes; p++)
                blendStrip(p, blocksX * d->bw[p], r * d->bh[p], d->planeWidth[p] - blocksX * d->bw[p], d->bh[p]);
        }
        for (int p = 0; p < d->planes; p++)
            blendStrip(p, 0, blocksY * d->bh[p], d->planeWidth[p], d->planeHeight[p] - blocksY * d->bh[p]);
    } else {
        for (int p = 0; p < d->planes; p++) {
            // With overlap the uncovered parts do not depend on the accumulator, so they can be
            // written first. The right strip stops at the covered height, and the bottom strip
            // takes the full width.
            blendStrip(p, d->cw[p], 0, d->planeWidth[p] - d->cw[p], d->ch[p]);
            blendStrip(p, 0, d->ch[p], d->planeWidth[p], d->planeHeight[p] - d->ch[p]);
        }
        std::unique_ptr<AlignedBuffer> acc[3];
        int32_t accPitch[3] = {};
        for (int p = 0; p < d->planes; p++) {
            accPitch[p] = p ? d->accumulatorPitchUV : d->accumulatorPitch;
            acc[p] = std::make_unique<AlignedBuffer>(std::size_t(accPitch[p]) * std::size_t(d->planeHeight[p]));
            // The kernels add to what is already there, so the covered rows must start at zero.
            // Rows below them are neither added to nor read.
            std::memset(acc[p]->data, 0, std::size_t(accPitch[p]) * std::size_t(d->ch[p]));
        }
        // One scratch block serves all planes in turn: it is sized for luma, and a chroma block is
        // no larger. Its content is used up by the overlap-add before the next block is drawn.
        AlignedBuffer blockBuffer(std::size_t(d->blockPitch) * std::size_t(ad.blockHeight));
        // An accumulator entry is twice as wide as a sample: two bytes for 8-bit clips, four for
        // deeper ones.
        const int accBytes = 2 * bps;
        for (int32_t r = 0; r < blocksY; r++) {
            for (int32_t c = 0; c < blocksX; c++) {
                const std::size_t i = std::size_t(r) * std::size_t(blocksX) + std::size_t(c);
                for (int p = 0; p < d->planes; p++) {
                    // Neighbouring blocks start block size less overlap apart: with 16-wide blocks
                    // and overlap 4, at 0, 12, 24 and so on. The same position selects the masks
                    // and the unmoved samples.
                    const int32_t px = c * (d->bw[p] - d->ox[p]), py = r * (d->bh[p] - d->oy[p]);
                    renderBlock(p, i, px, py, blockBuffer.data, d->blockPitch);
                    const BlendWindows &win = p ? *d->windowsUV : *d->windows;
                    // The window depends on the block's place in the grid, so c and r are passed
                    // along with the counts. Its pitch is the block width in int16 entries, not
                    // bytes.
                    d->overlapAddKernel[p](acc[p]->data + ptrdiff_t(py) * accPitch[p] + ptrdiff_t(px) * accBytes,
                                           accPitch[p], blockBuffer.data, d->blockPitch,
                                           blendWindow(win, c, blocksX, r, blocksY), d->bw[p]);
                }
            }
        }
        // Has to wait until all blocks are in, since a sample in an overlap is complete only after
        // its last block has been added.
        for (int p = 0; p < d->planes; p++)
            d->toPixelsKernel(dstp[p], dstStride[p], acc[p]->data, accPitch[p], d->cw[p], d->ch[p], bits);
    }

    // A luma-only super clip under a clip with chroma: the chroma planes are
    // the time blend of the clip's own frames.
    if (d->planes < d->clipPlanes) {
        // Both clip frames are available here even with blend off, because blockFpsGetFrame also
        // requests the later one when chroma is missing from the super clip.
        HeldFrame fv(vsapi, vsapi->getFrameFilter(clampFrame(pos.v, nf), d->head.node, ctx));
        HeldFrame fw(vsapi, vsapi->getFrameFilter(clampFrame(pos.w, nf), d->head.node, ctx));
        for (int p = d->planes; p < d->clipPlanes; p++)
            timeBlend(fmt->bitsPerSample, vsapi->getWritePtr(dst.frame, p), vsapi->getStride(dst.frame, p),
                      vsapi->getReadPtr(fv.frame, p), vsapi->getStride(fv.frame, p), vsapi->getReadPtr(fw.frame, p),
                      vsapi->getStride(fw.frame, p), vsapi->getFrameWidth(dst.frame, p),
                      vsapi->getFrameHeight(dst.frame, p), t);
    }
    return dst.release();
}

// The host calls this first to collect requests, then again once the frames are ready. The
// conditions here must mirror those in blockFpsFrame, as a frame that was not requested cannot be
// fetched there.
const VSFrameRef *VS_CC blockFpsGetFrame(int n, int activationReason, void **instanceData, void **,
                                         VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    const BlockFpsData *d = static_cast<const BlockFpsData *>(*instanceData);
    if (activationReason == arInitial) {
        const Position pos = sourcePosition(d, n);
        const int nf = d->clipVi->numFrames;
        if (pos.t == 0) {
            vsapi->requestFrameFilter(clampFrame(pos.v, nf), d->head.node, ctx);
        } else if (pos.t == 256) {
            vsapi->requestFrameFilter(clampFrame(pos.w, nf), d->head.node, ctx);
        } else {
            // The same test as in blockFpsFrame: vectors and super frames are requested only when
            // both source frames exist.
            if (pos.v < nf && pos.w < nf) {
                vsapi->requestFrameFilter(int(pos.w), d->mvfw, ctx);
                vsapi->requestFrameFilter(int(pos.v), d->mvbw, ctx);
                vsapi->requestFrameFilter(int(pos.v), d->super, ctx);
                vsapi->requestFrameFilter(int(pos.w), d->super, ctx);
            }
            // Whether the vectors are usable is known only after reading them, so the fallback's
            // clip frames are requested in advance, with the same clamping as in blendedFrame.
            vsapi->requestFrameFilter(clampFrame(pos.v, nf), d->head.node, ctx);
            if (d->blend || d->planes < d->clipPlanes)
                vsapi->requestFrameFilter(clampFrame(pos.w, nf), d->head.node, ctx);
        }
        return nullptr;
    }
    // Other activation reasons produce no frame.
    if (activationReason != arAllFramesReady)
        return nullptr;
    return guardedGetFrame(ctx, vsapi, kName, [&] { return blockFpsFrame(n, d, ctx, core, vsapi); });
}

// Hands the record to the host and wraps the filter to the output rate.
void registerBlockFps(std::unique_ptr<BlockFpsData> d, const VSMap *in, VSMap *out, VSCore *core,
                      const VSAPI *vsapi) {
    // Copied before the record is handed over, because d may no longer hold it afterwards.
    const int64_t fpsNum = d->head.vi.fpsNum, fpsDen = d->head.vi.fpsDen;
    createOwnedFilter(in, out, kName, filterInitEmbeddedVi, blockFpsGetFrame, filterDeleteRecord<BlockFpsData>, d, core,
                      vsapi);
    // A failed creation leaves an error in out and no clip to wrap.
    if (!vsapi->getError(out))
        wrapInAssumeFpsAndCache(out, kName, fpsNum, fpsDen, core, vsapi);
}

// Reads and checks the arguments, then derives everything the frame callback needs. The checks
// come before the values they protect are used, and each failure sets the error on out and
// returns, with the unique_ptr releasing what was gathered so far.
void createBlockFps(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    auto d = std::make_unique<BlockFpsData>();
    // Set before a node is stored, because the destructor gives up early without it and would
    // leave the nodes held.
    d->vsapi = vsapi;
    const std::string name = kName;
    auto fail = [&](const std::string &message) { vsapi->setError(out, message.c_str()); };

    d->num = argHostInt(vsapi, in, "num", 25);
    d->den = argHostInt(vsapi, in, "den", 1);
    d->mode = argInt(vsapi, in, "mode", 3);
    // The check further down is written as a negated comparison so that a NaN is refused along
    // with zero and negative values.
    d->ml = argFloat(vsapi, in, "ml", 100.0);
    d->blend = argBool(vsapi, in, "blend", true) ? 1 : 0;
    // Kept in locals because scaleSceneChangeThresholds works on them; the record gets the values
    // afterwards.
    int64_t thscd1 = argHostInt(vsapi, in, "thscd1", 400);
    int32_t thscd2 = argInt(vsapi, in, "thscd2", 130);
    d->opt = argBool(vsapi, in, "opt", true) ? 1 : 0;

    // The unsigned cast covers both ends in one comparison: -1 becomes 4294967295 and is refused.
    if (uint32_t(d->mode) > 8)
        return fail(name + ": mode must be between 0 and 8 (inclusive).");
    // The cost masks divide by ml.
    if (!(d->ml > 0.0))
        return fail(name + ": ml must be greater than 0.");

    d->super = argNode(vsapi, in, "super");
    SuperClipProperties props;
    std::string error;
    if (!readSuperClipProperties(d->super, kName, vsapi, props, error))
        return fail(error);
    d->superProps = props;

    char errorText[kErrorTextSize] = {};
    d->mvbw = argNode(vsapi, in, "mvbw");
    d->mvfw = argNode(vsapi, in, "mvfw");
    readAnalysisData(d->backwardAnalysis, d->mvbw, kName, "mvbw", vsapi, errorText);
    readAnalysisData(d->forwardAnalysis, d->mvfw, kName, "mvfw", vsapi, errorText);
    scaleSceneChangeThresholds(thscd1, thscd2, d->backwardAnalysis, kName, errorText);
    checkAnalysisDataMatch(d->backwardAnalysis, d->forwardAnalysis, kName, "mvbw", "mvfw", errorText);
    // The four calls above report into one buffer, and its first character tells whether one of
    // them failed. Until this test neither record can be relied on.
    if (errorText[0])
        return fail(errorText);
    d->thscd1 = thscd1;
    d->thscd2 = thscd2;

    const MVAnalysisData &ad = d->backwardAnalysis;
    const MVAnalysisData &fd = d->forwardAnalysis;
    if (hasAbsoluteReference(ad) || hasAbsoluteReference(fd))
        return fail(name + ": " + kAbsoluteReferenceText);
    // The frame callback takes its frame distance from the backward record alone, so a different
    // forward delta would pair vectors with the wrong source frame.
    if (ad.delta != fd.delta)
        return fail(name + ": mvbw and mvfw must be generated with the same delta.");
    // Swapped vector clips would send the blocks to the wrong frames, so the direction of each
    // record is checked.
    if (!isbMatchesDirection(ad, true))
        return fail(name + ": " + isbText("mvbw", true));
    if (!isbMatchesDirection(fd, false))
        return fail(name + ": " + isbText("mvfw", false));

    d->head.node = argNode(vsapi, in, "clip");
    d->clipVi = vsapi->getVideoInfo(d->head.node);
    // The output starts as a copy of the clip's info; only the rate and the length are replaced
    // below.
    d->head.vi = *d->clipVi;
    if (!frameRateConversionInit(d->rate, d->num, d->den, *d->clipVi, kName, error))
        return fail(error);
    d->head.vi.fpsNum = d->rate.fpsNum;
    d->head.vi.fpsDen = d->rate.fpsDen;
    d->head.vi.numFrames = d->rate.numFrames;

    d->superVi = vsapi->getVideoInfo(d->super);
    const VSVideoInfo *clipVi = d->clipVi;
    if (!checkRenderClip(kName, props, d->superVi, clipVi, ad, error))
        return fail(error);
    // The frame callback takes bits from the super clip and kernels from the
    // clip, and lays the forward blocks over the backward ones.
    for (auto [record, node, clipName] :
         {std::tuple{&ad, d->mvbw, "mvbw"}, std::tuple{&fd, d->mvfw, "mvfw"}}) {
        if (!checkVectorsConsistency(kName, clipName, *record, clipVi, d->superVi, vsapi->getVideoInfo(node), props,
                                     error))
            return fail(error);
    }
    // The forward blocks are addressed with indices made from the backward counts, so different
    // counts would pair the wrong blocks or run past the end.
    if (ad.blocksX != fd.blocksX || ad.blocksY != fd.blocksY)
        return fail(name + ": mvbw and mvfw have different block counts.");
    // Chroma is built from both planes or from neither.
    if ((d->superProps.modeYUV & 6) != 0 && (d->superProps.modeYUV & 6) != 6)
        return fail(name + ": " + kWrongFrameSizeText);

    // Bits 2 and 4 of modeYUV stand for U and V; after the test above they are either both set or
    // both clear.
    d->chroma = (d->superProps.modeYUV & 6) != 0;
    d->clipPlanes = clipVi->format->numPlanes;
    // Without chroma in the super clip only plane 0 is built from blocks, and the clip's other
    // planes are blended at the end of blockFpsFrame.
    d->planes = d->chroma ? std::min(3, d->clipPlanes) : 1;
    // Vectors of no blocks are never usable: every frame is a source frame or
    // a time blend, so none of the block rendering is set up.
    d->noBlocks = recordHasNoBlocks(ad);
    if (d->noBlocks)
        return registerBlockFps(std::move(d), in, out, core, vsapi);

    VectorPlaneGeometry g;
    if (!paddedVectorPlaneGeometry(g, ad))
        return fail(name + ": " + kWrongFrameSizeText);
    d->paddedBlocksX = g.paddedBlocksX;
    d->paddedBlocksY = g.paddedBlocksY;
    d->paddedWidth = g.paddedWidth;
    d->paddedHeight = g.paddedHeight;
    d->paddedWidthUV = g.paddedWidth / ad.chromaRatioX;
    d->paddedHeightUV = g.paddedHeight / ad.chromaRatioY;
    d->widthUV = ad.width / ad.chromaRatioX;
    d->heightUV = ad.height / ad.chromaRatioY;
    // Rounds up to a multiple of 16: a width of 100 gives a pitch of 112.
    d->maskPitch = (d->paddedWidth + 15) & ~15;
    d->maskPitchUV = (d->paddedWidthUV + 15) & ~15;
    if (!vectorPlaneResizersInit(g, ad.pel, d->opt, d->chroma, &d->resizer, &d->resizerUV))
        return fail(name + ": " + kWrongFrameSizeText);

    // Overlap in one direction is enough to need the windows and the accumulator.
    d->overlap = ad.overlapX != 0 || ad.overlapY != 0;
    for (int p = 0; p < 3; p++) {
        const int32_t xr = p ? ad.chromaRatioX : 1, yr = p ? ad.chromaRatioY : 1;
        d->xr[p] = xr;
        d->yr[p] = yr;
        d->planeWidth[p] = ad.width / xr;
        d->planeHeight[p] = ad.height / yr;
        d->bw[p] = ad.blockWidth / xr;
        d->bh[p] = ad.blockHeight / yr;
        d->ox[p] = ad.overlapX / xr;
        d->oy[p] = ad.overlapY / yr;
        // The last block adds its full width, the others only their step. Ten blocks of 16 with
        // overlap 8 cover 8 + 8 * 10 = 88 luma samples, or 44 in a plane with ratio 2.
        d->cw[p] = (ad.overlapX + (ad.blockWidth - ad.overlapX) * ad.blocksX) / xr;
        d->ch[p] = (ad.overlapY + (ad.blockHeight - ad.overlapY) * ad.blocksY) / yr;
    }
    if (d->overlap) {
        // The index doubles as a plane number: 0 takes the luma sizes, 1 those of U, which V
        // shares.
        for (int w = 0; w < (d->chroma ? 2 : 1); w++) {
            auto &windows = w ? d->windowsUV : d->windows;
            windows = std::make_unique<BlendWindows>();
            if (!blendWindowsInit(windows.get(), d->bw[w], d->bh[w], d->ox[w], d->oy[w])) {
                char msg[kErrorTextSize];
                std::snprintf(msg, sizeof msg, "%s: overlap %dx%d is more than half the block size %dx%d.", kName,
                              d->ox[w], d->oy[w], d->bw[w], d->bh[w]);
                return fail(msg);
            }
        }
    }

    const VSFormat *fmt = clipVi->format;
    const int bps = fmt->bytesPerSample;
    // Rounds the width up to 16 entries of 2 * bps bytes each: 100 samples of 8 bits take 2 * 16 *
    // 7 = 224 bytes per row.
    d->accumulatorPitch = 2 * bps * 16 * ((ad.width + 15) / 16);
    d->accumulatorPitchUV = 2 * bps * 16 * ((ad.width / ad.chromaRatioX + 15) / 16);
    // Rounded up to 16 samples before conversion to bytes, so an 8-wide block of two-byte samples
    // has a pitch of 32.
    d->blockPitch = ((ad.blockWidth + 15) & ~15) * bps;
    d->toPixelsKernel = selectAccumulatorToPixelsKernel(fmt->bitsPerSample);
    d->resultKernel = selectBlockFpsResultKernel(fmt->bitsPerSample, d->opt);
    const uint32_t keyBits = kernelBitsForBytes(bps);
    d->overlapAddKernel[0] = selectOverlapAddKernel(uint32_t(ad.blockWidth), uint32_t(ad.blockHeight), keyBits,
                                                    uint32_t(d->opt));
    d->overlapAddKernel[1] = d->overlapAddKernel[2] =
        selectOverlapAddKernel(uint32_t(d->bw[1]), uint32_t(d->bh[1]), keyBits, uint32_t(d->opt));
    // A block size without a kernel is refused only if the kernel would be called: with overlap,
    // and for the planes built from blocks.
    if (d->overlap)
        for (int p = 0; p < d->planes; p++)
            if (!d->overlapAddKernel[p]) {
                char msg[kErrorTextSize];
                std::snprintf(msg, sizeof msg, "%s: no kernel for %dx%d blocks.", kName, d->bw[p], d->bh[p]);
                return fail(msg);
            }

    registerBlockFps(std::move(d), in, out, core, vsapi);
}

} // namespace

void VS_CC blockFpsCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, kName, [&] { createBlockFps(in, out, core, vsapi); });
}

} // namespace qn
