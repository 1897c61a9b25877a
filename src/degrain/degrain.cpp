// Degrain1, Degrain2, Degrain3: creation, frame computation and free.
#include "degrain/degrain.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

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

// The vectors clip names in these strings must match kVectorsNames, because degrainCreate looks
// the clips up by that table.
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
// Even entries are backward clips and odd entries forward clips, nearest distance first. The
// direction checks in degrainCreate and the frame requests in degrainGetFrame rely on this order.
constexpr const char *kVectorsNames[kMaxVectors] = {"mvbw", "mvfw", "mvbw2", "mvfw2", "mvbw3", "mvfw3"};
// Scaled thresholds must stay below this value; degrainCreate refuses larger ones.
constexpr int64_t kSadThresholdLimit = std::numeric_limits<int32_t>::max();

// Owns one block of memory aligned to 64 bytes. It must be freed with the same alignment it was
// allocated with, and copying is disabled because two owners would free it twice.
struct AlignedBuffer {
    uint8_t *data = nullptr;
    std::size_t size = 0;
    AlignedBuffer() = default;
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    ~AlignedBuffer() { release(); }
    void release() noexcept {
        if (data)
            ::operator delete(data, std::align_val_t(64));
        data = nullptr;
        size = 0;
    }
    // Keeps what it holds when that is large enough.
    void reserve(std::size_t bytes) {
        if (bytes <= size && data)
            return;
        // Freeing first leaves the buffer empty rather than dangling if the allocation throws. Old
        // contents are lost when the buffer grows, so callers must fill it again after each
        // reserve.
        release();
        // A request for 0 bytes still allocates one, so data is not null afterwards.
        data = static_cast<uint8_t *>(::operator new(bytes ? bytes : 1, std::align_val_t(64)));
        size = bytes;
    }
};

// Buffers of one frame call, kept between calls: fresh plane-sized
// allocations each frame cost more in page faults than the work on them.
struct FrameScratch {
    AlignedBuffer accumulator[3];
    std::vector<int32_t> weights; // one block row of weights, per threshold
};

// Settings of one filter instance. degrainCreate fills it and frame calls read it through a const
// pointer; the scratch pool is the one part they change, under its lock. Arrays of three are
// indexed by plane, arrays of kMaxVectors by the position in kVectorsNames.
struct DegrainData {
    FilterHeadVi head{}; // the clip and its video info
    VSNodeRef *super = nullptr;
    VSNodeRef *vectors[kMaxVectors] = {};
    const VSAPI *vsapi = nullptr;
    int radius = 1;
    char name[16] = {};

    // Already scaled to block size and bit depth. U and V hold the same value, which lets
    // degrainPlanes use one set of weights for both.
    int64_t thSAD[3] = {};
    int32_t planeMask = 0;
    int32_t limit[3] = {};
    int64_t thscd1 = 0;
    int32_t thscd2 = 0;
    int32_t opt = 0;
    MVAnalysisData analysisData[kMaxVectors] = {};
    int32_t superHpad = 0, superVpad = 0, superPel = 0, superModeYUV = 0, superLevels = 0;
    // In bytes, and the same for all planes, so it is sized for the luma width.
    int32_t accumulatorPitch = 0;

    DegrainKernel degrainKernel[3] = {};
    DegrainOverlapKernel degrainOverlapKernel[3] = {}; // with overlap only
    LimitKernel limitKernel = nullptr;
    AccumulatorToPixelsKernel toPixelsKernel = nullptr;

    int32_t processPlane[3] = {};
    int32_t xSubsampling = 0, ySubsampling = 0;
    int32_t planeWidth[3] = {}, planeHeight[3] = {};
    int32_t overlapX[3] = {}, overlapY[3] = {};
    int32_t blockWidth[3] = {}, blockHeight[3] = {};
    // The part of each plane that blocks reach, starting at the top left. What lies to the right
    // of it or below it is copied from the source.
    int32_t coveredWidth[3] = {}, coveredHeight[3] = {};
    bool overlap = false;
    // Luma windows and one set shared by U and V; built only with overlap.
    std::unique_ptr<BlendWindows> windows[2];

    // Frame buffers free for the next frame call, at most one per thread
    // that has run one.
    mutable std::mutex scratchLock;
    mutable std::vector<std::unique_ptr<FrameScratch>> scratchPool;

    DegrainData() = default;
    DegrainData(const DegrainData &) = delete;
    DegrainData &operator=(const DegrainData &) = delete;
    // Also runs when creation fails part-way, so some nodes can still be null and a window set can
    // be one whose blendWindowsInit returned false.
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
    // Also keeps a threshold of 0 away from the division: a cost of 0 is not below it, so 0 / 0 is
    // not reached.
    if (!(sad < thSAD))
        return 0;
    // A damaged blob can carry any cost; the weight falls to 0 for these
    // (the quotient below is negative) and their products would overflow.
    if (sad < -thSAD)
        return 0;
    // The weight is 256 * (T^2 - s^2) / (T^2 + s^2), cut to a whole number. With a threshold of
    // 400, a cost of 0 gives 256, and a cost of 200 gives 30720000 / 200000 = 153.6, so 153.
    if (sad >= 0 && thSAD < (int64_t(1) << 27)) { // 256 * thSAD^2 fits in 63 bits
        const int64_t num = ((thSAD - sad) << 8) * (thSAD + sad);
        const int64_t den = thSAD * thSAD + sad * sad;
        return static_cast<int>(static_cast<double>(num) / static_cast<double>(den));
    }
    // The same formula for thresholds of 2^27 and more and for costs from -thSAD up to -1, where
    // 64 bits could overflow or the fast path's assumption of a cost of 0 or more fails.
    const __int128 num = (static_cast<__int128>(thSAD) - sad) * 256 * (static_cast<__int128>(thSAD) + sad);
    const __int128 den = static_cast<__int128>(thSAD) * thSAD + static_cast<__int128>(sad) * sad;
    const double q = static_cast<double>(num) / static_cast<double>(den);
    // Costs from a well-formed blob are never negative, which keeps q in 0..256.
    return q <= 0.0 ? 0 : q >= 256.0 ? 256 : static_cast<int>(q);
}

// A frame call's buffers, taken from the pool and given back at the end.
struct ScratchLease {
    const DegrainData *d;
    std::unique_ptr<FrameScratch> scratch;
    explicit ScratchLease(const DegrainData *data) : d(data) {
        {
            // The lock covers just the exchange with the pool; a new FrameScratch is allocated
            // after it is released, so other frame calls do not wait for that.
            std::lock_guard<std::mutex> lock(d->scratchLock);
            if (!d->scratchPool.empty()) {
                scratch = std::move(d->scratchPool.back());
                d->scratchPool.pop_back();
            }
        }
        if (!scratch)
            scratch = std::make_unique<FrameScratch>();
    }
    ScratchLease(const ScratchLease &) = delete;
    ScratchLease &operator=(const ScratchLease &) = delete;
    ~ScratchLease() {
        std::lock_guard<std::mutex> lock(d->scratchLock);
        // An exception leaving a destructor would end the process, and push_back may have to
        // allocate.
        try {
            d->scratchPool.push_back(std::move(scratch));
        } catch (...) {
            // Short of memory: the buffers go, the next call makes new ones.
        }
    }
};

// Everything one frame call needs about one vectors clip.
struct ReferenceState {
    // A reference stays in its slot even when it cannot be used: usable is then false and its
    // weight is 0, so the kernels still get the fixed number of references they were chosen for.
    VectorFieldPyramid field;
    bool usable = false;
    SuperFramePyramid pyramid;
    bool pyramidBuilt = false;
    ~ReferenceState() {
        vectorFieldPyramidDeinit(field);
        // The pyramid is set up only for references that pass the scene-change and range tests, so
        // its teardown depends on this flag.
        if (pyramidBuilt)
            superFramePyramidDeinit(&pyramid);
    }
};

// One plane of a reference's level-0 super frame, as the block loop reads it.
struct ReferencePlane {
    // Indexed by (vertical phase << PelShift) | horizontal phase, so pel 4 uses all 16 entries and
    // pel 1 just the first.
    const uint8_t *phases[16] = {}; // pel x pel phase planes
    const VectorFieldBlock *blocks = nullptr;
    // In whole samples of the padded plane. The default of -1 admits no block at all.
    int64_t lastCol = -1, lastRow = -1; // largest top-left corner a block may take
    int32_t hpadPel = 0, vpadPel = 0;
    int32_t pitch = 0;
};

// Null when the reference or its plane is missing.
bool referencePlane(const DegrainData *d, const ReferenceState &ref, int p, ReferencePlane &out) {
    // When the plane is missing, out keeps its defaults. Its null blocks pointer then makes
    // degrainRow treat each block of this reference as absent.
    const SuperFrame *level0 = ref.pyramid.frames.empty() ? nullptr : ref.pyramid.frames[0].get();
    const SuperPlane *plane = level0 ? level0->planes[p].get() : nullptr;
    if (!plane)
        return false;
    for (std::size_t k = 0; k < plane->subPlanes.size() && k < 16; k++)
        out.phases[k] = plane->subPlanes[k];
    out.blocks = ref.field.levels[0].blocks.data();
    // A block of width 8 in a padded plane 100 samples wide may start at column 92 at the latest.
    out.lastCol = int64_t(plane->paddedWidth) - d->blockWidth[p];
    out.lastRow = int64_t(plane->paddedHeight) - d->blockHeight[p];
    out.hpadPel = plane->hpadPel;
    out.vpadPel = plane->vpadPel;
    out.pitch = plane->pitch;
    return true;
}

// The reference block for block b: a pointer into the reference's super
// frame at sub-sample precision, or null when the vector leads outside the
// padded plane (which no search produces).
template <int PelShift, typename Pixel>
inline const uint8_t *referenceBlock(const ReferencePlane &rp, int b, int xSub, int ySub) noexcept {
    // Example for one axis with pel 2 and halved chroma: block x 16 and vector 7 give 16 * 2 + 7 =
    // 39, halved to 19. A padding of 16 in sub-sample units makes 35, which is column 17 of phase
    // plane 1.
    const VectorFieldBlock &B = rp.blocks[b];
    int64_t x = (static_cast<int64_t>(B.x) << PelShift) + B.vector.x;
    int64_t y = (static_cast<int64_t>(B.y) << PelShift) + B.vector.y;
    x >>= xSub;
    y >>= ySub;
    x += rp.hpadPel;
    y += rp.vpadPel;
    // The range test is done on 64-bit values, so a wild vector is refused before the narrowing to
    // int below could wrap it into range.
    const int64_t col = x >> PelShift, row = y >> PelShift;
    if (col < 0 || row < 0 || col > rp.lastCol || row > rp.lastRow)
        return nullptr;
    constexpr int mask = (1 << PelShift) - 1;
    const int xi = static_cast<int>(x), yi = static_cast<int>(y);
    return rp.phases[((yi & mask) << PelShift) | (xi & mask)] + static_cast<intptr_t>(xi >> PelShift) * sizeof(Pixel) +
           static_cast<intptr_t>(yi >> PelShift) * rp.pitch;
}

// Scales raw weights so that they and the source's weight add up to 256;
// returns the source's weight.
template <int NV>
inline int normaliseWeights(int *weight) noexcept {
    // The source enters the divisor as 257. Two raw weights of 256 give k = 256 / 769, so each
    // becomes 85 and the source gets the remaining 86. Rounding losses go to the source, which
    // keeps the total at exactly 256. If all weights are 0 the source gets 256.
    int sum = 0;
    for (int i = 0; i < NV; i++)
        sum += weight[i];
    const double k = 256.0 / static_cast<double>(sum + 257);
    int scaledSum = 0;
    for (int i = 0; i < NV; i++) {
        weight[i] = static_cast<int>(static_cast<double>(weight[i]) * k);
        scaledSum += weight[i];
    }
    return 256 - scaledSum;
}

// Per block of one row: NV normalised weights then the source's weight.
template <int NV>
void rowWeights(int32_t *out, const ReferenceState *refs, int64_t thSAD, int firstBlock, int blocks) noexcept {
    // Each block takes NV + 1 entries: with NV = 2, block 3 starts at entry 9 with its two
    // reference weights, and entry 11 holds the source's weight. The costs come from level 0 of
    // each reference's field.
    for (int bx = 0; bx < blocks; bx++) {
        int w[NV];
        for (int i = 0; i < NV; i++)
            w[i] = refs[i].usable ? referenceWeight(thSAD, refs[i].field.levels[0].blocks[static_cast<std::size_t>(
                                                                firstBlock + bx)].vector.sad)
                                  : 0;
        const int srcWeight = normaliseWeights<NV>(w);
        int32_t *o = out + bx * (NV + 1);
        for (int i = 0; i < NV; i++)
            o[i] = w[i];
        o[NV] = srcWeight;
    }
}

// Everything the block loop of one plane reads.
struct PlaneJob {
    // The pointers describe whole planes; degrainRow works out the offset of its block row. A null
    // dst marks a plane that the clip's format does not have.
    uint8_t *dst = nullptr;
    int dstStride = 0;
    const uint8_t *src = nullptr;
    int srcStride = 0;
    // Null without overlap, in which case blocks are written straight to dst.
    uint8_t *acc = nullptr;
    const BlendWindows *windows = nullptr;
    int64_t thSAD = 0;
    const int32_t *weights = nullptr; // this plane's row of weights
    int xSub = 0, ySub = 0;
};

// Reference blocks are scattered over the phase planes of several frames, too many
// streams for the processor's own prefetching: the rows of the block this
// many places ahead are requested early.
constexpr int kPrefetchAhead = 4;

// One block row of one plane.
template <int NV, int PelShift, typename Pixel>
void degrainRow(const DegrainData *d, const ReferenceState *refs, const ReferencePlane *views, const PlaneJob &job,
                int p, int by, int blocksX, int blocksY) noexcept {
    // Walks the blocks of one row from left to right. For each it finds a pointer per reference,
    // takes the weights from the row that rowWeights prepared, and hands both to the kernel.
    // Reference pointers are worked out kPrefetchAhead blocks early and kept in a small ring until
    // their block's turn comes.
    const int bw = d->blockWidth[p], bh = d->blockHeight[p];
    const int stepX = bw - d->overlapX[p], stepY = bh - d->overlapY[p];
    const DegrainKernel kernel = d->degrainKernel[p];
    const DegrainOverlapKernel overlapKernel = d->degrainOverlapKernel[p];
    constexpr int bps = sizeof(Pixel);
    // An accumulator entry is twice as wide as a sample.
    constexpr int accBytes = 2 * bps;
    const int y0 = by * stepY;
    const uint8_t *srcRow = job.src + static_cast<intptr_t>(y0) * job.srcStride;
    // Reference blocks of the next kPrefetchAhead blocks (null: none).
    constexpr int ring = 8;
    // The ring has to hold the current block and the ones ahead without two sharing a slot, and
    // its size must be a power of two because slots are picked with a mask.
    static_assert(kPrefetchAhead < ring && (ring & (ring - 1)) == 0);
    const uint8_t *ahead[ring][NV];
    uintptr_t lastLine[NV];
    const int rowBytes = bw * bps;
    auto locate = [&](int bx) {
        const uint8_t **slot = ahead[bx & (ring - 1)];
        for (int i = 0; i < NV; i++)
            slot[i] = refs[i].usable && views[i].blocks
                          ? referenceBlock<PelShift, Pixel>(views[i], by * blocksX + bx, job.xSub, job.ySub)
                          : nullptr;
    };
    // All bits set equals no line number that the shift by 6 can produce, so the first requests of
    // the row are not skipped.
    for (int i = 0; i < NV; i++)
        lastLine[i] = ~uintptr_t(0);
    // The main loop locates just the block four places ahead, so the first four have to be located
    // here.
    for (int bx = 0; bx < kPrefetchAhead && bx < blocksX; bx++)
        locate(bx);
    // The window is the same for every block between the first and the last.
    const int16_t *windowFirst = nullptr, *windowMiddle = nullptr, *windowLast = nullptr;
    // With one or two blocks in the row there is no middle block; windowMiddle then points at the
    // first window and is not used.
    if (job.acc) {
        windowFirst = blendWindow(*job.windows, 0, blocksX, by, blocksY);
        windowMiddle = blendWindow(*job.windows, blocksX > 2 ? 1 : 0, blocksX, by, blocksY);
        windowLast = blendWindow(*job.windows, blocksX - 1, blocksX, by, blocksY);
    }
    for (int bx = 0; bx < blocksX; bx++) {
        const int b = by * blocksX + bx;
        const int x0 = bx * stepX;
        if (bx + kPrefetchAhead < blocksX) {
            locate(bx + kPrefetchAhead);
            // Rows sharing their cache lines with the block before need no
            // request; pitches are whole lines, so the first row tells.
            const uint8_t *const *next = ahead[(bx + kPrefetchAhead) & (ring - 1)];
            for (int i = 0; i < NV; i++) {
                if (!next[i])
                    continue;
                const uintptr_t first = reinterpret_cast<uintptr_t>(next[i]) >> 6;
                const uintptr_t last = (reinterpret_cast<uintptr_t>(next[i]) + rowBytes - 1) >> 6;
                if (last == lastLine[i])
                    continue;
                const intptr_t pitch = views[i].pitch;
                for (int r = 0; r < bh; r++)
                    __builtin_prefetch(next[i] + rowBytes - 1 + r * pitch);
                if (first != last && first != lastLine[i])
                    for (int r = 0; r < bh; r++)
                        __builtin_prefetch(next[i] + r * pitch);
                lastLine[i] = last;
            }
        }
        const uint8_t *srcBlock = srcRow + static_cast<intptr_t>(x0) * bps;
        const uint8_t *refPtr[NV];
        int refPitch[NV];
        const int32_t *w = job.weights + bx * (NV + 1);
        bool missing = false;
        bool present[NV];
        const uint8_t *const *located = ahead[bx & (ring - 1)];
        for (int i = 0; i < NV; i++) {
            refPtr[i] = located[i];
            refPitch[i] = views[i].pitch;
            present[i] = refPtr[i] != nullptr;
            // The kernel takes a pointer for all NV references, so an absent one is pointed at the
            // source block with weight 0. Its weight needs working out anew only if the reference
            // was usable, since rowWeights gave unusable ones 0 already.
            if (!present[i]) {
                missing |= refs[i].usable;
                refPtr[i] = srcBlock;
                refPitch[i] = job.srcStride;
            }
        }
        int weight[NV];
        int srcWeight;
        if (!missing) {
            for (int i = 0; i < NV; i++)
                weight[i] = w[i];
            srcWeight = w[NV];
        } else {
            // A reference block outside its plane takes no weight; the others
            // share out the rest again.
            for (int i = 0; i < NV; i++)
                weight[i] = present[i] ? referenceWeight(job.thSAD, views[i].blocks[b].vector.sad) : 0;
            srcWeight = normaliseWeights<NV>(weight);
        }
        // Without overlap the steps equal the block size, so blocks do not touch and can go
        // straight to the output. With overlap they share samples and go to the accumulator,
        // weighted by the window for their position.
        if (!job.acc) {
            uint8_t *dstBlock = job.dst + static_cast<intptr_t>(y0) * job.dstStride + static_cast<intptr_t>(x0) * bps;
            kernel(dstBlock, job.dstStride, srcBlock, job.srcStride, refPtr, refPitch, srcWeight, weight);
        } else {
            uint8_t *acc = job.acc + static_cast<intptr_t>(y0) * d->accumulatorPitch + static_cast<intptr_t>(x0) * accBytes;
            const int16_t *window = bx == 0 ? windowFirst : bx == blocksX - 1 ? windowLast : windowMiddle;
            overlapKernel(acc, d->accumulatorPitch, srcBlock, job.srcStride, refPtr, refPitch, srcWeight, weight, window,
                          bw);
        }
    }
}

// Goes through the picture by block rows and handles all planes of a row before the next one. The
// weights buffer therefore needs to hold just the current row, and luma, U and V can use the same
// costs while they are at hand.
template <int NV, int PelShift, typename Pixel>
void degrainPlanes(const DegrainData *d, const ReferenceState *refs, const ReferencePlane (*views)[kMaxVectors],
                   PlaneJob *jobs, FrameScratch &scratch) noexcept {
    const MVAnalysisData &first = d->analysisData[0];
    const int blocksX = first.blocksX, blocksY = first.blocksY;
    const int bps = sizeof(Pixel);
    // Luma and chroma share the weights when their thresholds agree.
    const bool chroma = d->processPlane[1] || d->processPlane[2];
    const bool ownChroma = chroma && d->thSAD[1] != d->thSAD[0];
    const std::size_t rowSize = static_cast<std::size_t>(blocksX) * (NV + 1);
    int32_t *lumaWeights = scratch.weights.data();
    // The chroma row lies directly behind the luma row; degrainFrame sizes the buffer for both.
    int32_t *chromaWeights = ownChroma ? lumaWeights + rowSize : lumaWeights;
    for (int p = 0; p < 3; p++)
        jobs[p].weights = p == 0 ? lumaWeights : chromaWeights;
    const bool coverShort = d->coveredWidth[0] < d->planeWidth[0];
    for (int by = 0; by < blocksY; by++) {
        const int firstBlock = by * blocksX;
        // The luma row is also needed when luma itself is not processed but chroma shares its
        // threshold.
        if (d->processPlane[0] || (chroma && !ownChroma))
            rowWeights<NV>(lumaWeights, refs, d->thSAD[0], firstBlock, blocksX);
        if (ownChroma)
            rowWeights<NV>(chromaWeights, refs, d->thSAD[1], firstBlock, blocksX);
        for (int p = 0; p < 3; p++) {
            // A plane can be switched on and yet be absent from the clip's format; its dst is
            // still null then.
            if (!d->processPlane[p] || !jobs[p].dst)
                continue;
            degrainRow<NV, PelShift, Pixel>(d, refs, views[p], jobs[p], p, by, blocksX, blocksY);
            // Fills the strip to the right of the last block: 12 blocks of width 8 leave 4 columns
            // of a plane 100 wide. With overlap degrainFrame does this instead, after the
            // accumulator has been converted.
            if (!d->overlap && coverShort) {
                const PlaneJob &j = jobs[p];
                const intptr_t off = static_cast<intptr_t>(d->coveredWidth[p]) * bps;
                const intptr_t row = static_cast<intptr_t>(by) * d->blockHeight[p];
                copyRows(j.dst + row * j.dstStride + off, j.dstStride, j.src + row * j.srcStride + off, j.srcStride,
                         static_cast<std::size_t>(d->planeWidth[p] - d->coveredWidth[p]) * bps, d->blockHeight[p]);
            }
        }
    }
}

using DegrainPlanesFn = void (*)(const DegrainData *, const ReferenceState *, const ReferencePlane (*)[kMaxVectors],
                                 PlaneJob *, FrameScratch &) noexcept;

// Turns the run-time precision and sample size into one of six instantiations, so the block loops
// carry no tests for them. Callers must pass a pelShift of 0, 1 or 2.
template <int NV>
DegrainPlanesFn degrainPlanesFor(int pelShift, int bytesPerSample) noexcept {
    if (bytesPerSample == 1)
        return pelShift == 0 ? degrainPlanes<NV, 0, uint8_t>
               : pelShift == 1 ? degrainPlanes<NV, 1, uint8_t>
                               : degrainPlanes<NV, 2, uint8_t>;
    return pelShift == 0 ? degrainPlanes<NV, 0, uint16_t>
           : pelShift == 1 ? degrainPlanes<NV, 1, uint16_t>
                           : degrainPlanes<NV, 2, uint16_t>;
}

// Builds one output frame in four steps: read the vectors and lay pyramids over the usable
// reference frames, set up a job per plane, run the block rows, then finish the planes. Unreadable
// vectors or a missing source frame fail the whole frame, whereas a reference that is merely
// unusable drops out with weight 0.
template <int R>
const VSFrameRef *degrainFrame(int n, const DegrainData *d, VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    constexpr int nv = 2 * R;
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

    // Base-2 logarithm of pel: 4 gives 2, 2 gives 1, 1 gives 0. Record 0 speaks for all vectors
    // clips, which were compared with it at creation.
    const int pelShift = first.pel == 4 ? 2 : first.pel == 2 ? 1 : 0;
    ReferenceState refs[nv];
    // Holds the reference frames until the function returns, because the pyramids point into their
    // samples.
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
        // With n = 10 and a delta of 2, a backward clip refers to frame 12 and a forward clip to
        // frame 8. The range test must agree with the one in degrainGetFrame, since a frame has to
        // be requested before it can be fetched here.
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
            // Planes that the super clip does not carry keep a null start.
            if (!(d->superModeYUV & (1 << p)))
                continue;
            starts[p] = vsapi->getReadPtr(refFrames[i].frame, p);
            strides[p] = vsapi->getStride(refFrames[i].frame, p);
        }
        updatePyramid(&refs[i].pyramid, starts, strides);
    }

    // Passing the source frame makes the new frame take over its properties.
    OutputFrame output(vsapi, vsapi->newVideoFrame(fmt, vi->width, vi->height, src.frame, core));
    VSFrameRef *dst = output.frame;

    ScratchLease lease(d);
    FrameScratch &scratch = *lease.scratch;
    // Two rows of blocksX * (nv + 1) entries, one for luma and one for chroma: 240 blocks in
    // Degrain3 need 240 * 7 * 2 = 3360. A scratch taken from the pool keeps its capacity, so this
    // seldom allocates after the first frames.
    scratch.weights.resize(static_cast<std::size_t>(first.blocksX) * (nv + 1) * 2);

    PlaneJob jobs[3];
    ReferencePlane views[3][kMaxVectors];
    for (int p = 0; p < fmt->numPlanes; p++) {
        PlaneJob &j = jobs[p];
        j.dst = vsapi->getWritePtr(dst, p);
        j.dstStride = vsapi->getStride(dst, p);
        j.src = vsapi->getReadPtr(src.frame, p);
        j.srcStride = vsapi->getStride(src.frame, p);
        // Planes that are not processed still have to be filled, because a new frame's samples are
        // undefined.
        if (!d->processPlane[p]) {
            copyRows(j.dst, j.dstStride, j.src, j.srcStride, static_cast<std::size_t>(d->planeWidth[p]) * bps,
                     d->planeHeight[p]);
            continue;
        }
        j.thSAD = d->thSAD[p];
        j.xSub = p ? d->xSubsampling : 0;
        j.ySub = p ? d->ySubsampling : 0;
        // A usable reference without this plane gives it no weight.
        for (int i = 0; i < nv; i++)
            if (refs[i].usable)
                referencePlane(d, refs[i], p, views[p][i]);
        if (d->overlap) {
            // The row where the lowest blocks end. It can exceed the covered height: with no block
            // rows at all it equals the overlap while the covered height is 0. The larger of the
            // two sizes the buffer.
            const int reach = (first.blocksY - 1) * (d->blockHeight[p] - d->overlapY[p]) + d->blockHeight[p];
            const std::size_t bytes =
                static_cast<std::size_t>(d->accumulatorPitch) * std::max(d->coveredHeight[p], reach);
            scratch.accumulator[p].reserve(bytes);
            j.acc = scratch.accumulator[p].data;
            j.windows = d->planeWindows(p);
            // The buffer comes back from the pool with an earlier frame's sums in it, and the
            // blocks of this frame are added to what it holds.
            std::memset(j.acc, 0, bytes);
        }
    }

    degrainPlanesFor<nv>(pelShift, bps)(d, refs, views, jobs, scratch);

    // The order matters: the accumulator is converted first, then the uncovered strips are copied
    // from the source, and the limit is applied last to the finished plane.
    for (int p = 0; p < fmt->numPlanes; p++) {
        if (!d->processPlane[p])
            continue;
        const PlaneJob &j = jobs[p];
        const int width = d->planeWidth[p], height = d->planeHeight[p];
        if (d->overlap) {
            d->toPixelsKernel(j.dst, j.dstStride, j.acc, d->accumulatorPitch, d->coveredWidth[p], d->coveredHeight[p],
                              bits);
            if (d->coveredWidth[0] < d->planeWidth[0]) {
                const intptr_t off = static_cast<intptr_t>(d->coveredWidth[p]) * bps;
                copyRows(j.dst + off, j.dstStride, j.src + off, j.srcStride,
                         static_cast<std::size_t>(width - d->coveredWidth[p]) * bps, d->coveredHeight[p]);
            }
        }
        // Rows below the last block row are copied across the full width, with or without overlap.
        if (d->coveredHeight[0] < d->planeHeight[0]) {
            const intptr_t row = d->coveredHeight[p];
            copyRows(j.dst + row * j.dstStride, j.dstStride, j.src + row * j.srcStride, j.srcStride,
                     static_cast<std::size_t>(width) * bps, height - d->coveredHeight[p]);
        }
        // A limit equal to the largest sample value, such as 255 for 8 bits, cannot restrict any
        // change, so the pass is skipped. That is also the default.
        if (d->limit[p] < (1 << bits) - 1)
            d->limitKernel(j.dst, j.dstStride, j.src, j.srcStride, width, height, d->limit[p]);
    }

    // Ends the local ownership, so the frame is not freed on return and passes to the host.
    return output.release();
}

template <int R>
const VSFrameRef *VS_CC degrainGetFrame(int n, int activationReason, void **instanceData, void **, VSFrameContext *ctx,
                                        VSCore *core, const VSAPI *vsapi) {
    // Runs twice per frame: first to request input frames, then, when all are ready, to compute.
    // The first pass cannot know which vectors will be usable, so it requests the super frames of
    // all references inside the clip.
    const DegrainData *d = static_cast<const DegrainData *>(*instanceData);
    if (activationReason == arInitial) {
        for (int i = 2 * R - 1; i >= 1; i -= 2)
            vsapi->requestFrameFilter(n, d->vectors[i], ctx);
        for (int i = 0; i < 2 * R; i += 2)
            vsapi->requestFrameFilter(n, d->vectors[i], ctx);
        const int64_t frames = d->head.vi->numFrames;
        for (int i = 2 * R - 1; i >= 1; i -= 2) {
            // Deltas are at least 1, so a forward reference can only fall off the start and a
            // backward one only off the end. For n = 1 and a delta of 2 the result is -1; nothing
            // is requested, and degrainFrame marks that reference unusable.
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
    return guardedGetFrame(ctx, vsapi, d->name, [&] { return degrainFrame<R>(n, d, ctx, core, vsapi); });
}

void VS_CC degrainFree(void *instanceData, VSCore *, const VSAPI *) {
    delete static_cast<DegrainData *>(instanceData);
}

template <int R>
void degrainCreate(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    constexpr int nv = 2 * R;
    // Each failing check returns with the data still owned here, so the destructor frees the nodes
    // taken so far.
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
    // One bit per plane: 0, 1 and 2 select Y, U or V alone, 3 selects both chroma planes (2 + 4 =
    // 6) and 4 selects all three.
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
    // The value before scaling is kept because the factor by which thscd1 grows is applied to
    // thsad and thsadc further down.
    const int64_t userThscd1 = thscd1;
    scaleSceneChangeThresholds(thscd1, thscd2, ad[0], d->name, errorText);
    for (int i = 1; i < nv; i++)
        checkAnalysisDataMatch(ad[0], ad[i], d->name, kVectorsNames[0], kVectorsNames[i], errorText);
    if (errorText[0])
        return fail(errorText);
    d->thscd1 = thscd1;
    d->thscd2 = thscd2;

    // Later tests overwrite earlier ones, so with several faults the message of the last failing
    // test is shown.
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
            // Deltas must rise strictly with the distance number, so no two clips of one direction
            // can refer to the same frame.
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
    // The message names thsadc only when thsad itself is within the limit; if both are too large
    // it names thsad.
    if (scaledThsad >= kSadThresholdLimit || scaledThsadc >= kSadThresholdLimit) {
        const int64_t largest = largestUnscaledSadThreshold(userThscd1, thscd1, ad[0]);
        return fail(name + ": with this block size and video format, thsad" +
                    (scaledThsad < kSadThresholdLimit ? "c" : "") + " must not exceed " + std::to_string(largest) +
                    " or some calculations would overflow.");
    }
    d->thSAD[0] = scaledThsad;
    d->thSAD[1] = d->thSAD[2] = scaledThsadc;

    d->head.node = argNode(vsapi, in, "clip");
    // The video info belongs to the node, so the pointer stays valid for as long as the filter
    // holds the clip.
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
        // Block loops take their counts from record 0 and use one block index for all references,
        // so a clip with other counts would be read at the wrong blocks or past its end.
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
    // Rounds the width up to a multiple of 16 samples and allows two bytes per byte of sample. A
    // width of 1918 gives 120 * 32 = 3840 bytes at 8 bits and 7680 at 16.
    d->accumulatorPitch = ((clipVi->width + 15) / 16) * 32 * bps;
    d->processPlane[0] = (d->planeMask & 1) != 0;
    // Chroma needs both the user's choice and the plane in the super clip; without the latter the
    // source plane is copied.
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
    // Chroma measures follow from luma by the clip's subsampling: in 4:2:0, blocks of 16x16 with
    // overlap 8 become 8x8 with overlap 4, while 4:4:4 keeps them as they are.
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
    // Overlap in one direction is enough to send all planes through the accumulator.
    d->overlap = d->overlapX[0] != 0 || d->overlapY[0] != 0;
    const bool gray = fmt->colorFamily == cmGray;
    if (d->overlap) {
        // Index 1 takes the sizes of plane 1, which also hold for V. GRAY clips have no chroma and
        // need just the luma set.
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
    d->toPixelsKernel = selectAccumulatorToPixelsKernel(bits, static_cast<uint32_t>(d->opt));
    // The choice by opt exists for 8 bits; deeper clips use the same limit function either way.
    d->limitKernel = bits == 8 ? (d->opt ? limitDeviation8Sse2 : limitDeviation8) : limitDeviation16;
    const uint32_t bw = static_cast<uint32_t>(ad[0].blockWidth), bh = static_cast<uint32_t>(ad[0].blockHeight);
    const uint32_t cw = bw / static_cast<uint32_t>(ad[0].chromaRatioX), ch = bh / static_cast<uint32_t>(ad[0].chromaRatioY);
    d->degrainKernel[0] = findDegrainKernel(R, bw, bh, keyBits, d->opt);
    d->degrainKernel[1] = d->degrainKernel[2] = findDegrainKernel(R, cw, ch, keyBits, d->opt);
    if (d->overlap) {
        d->degrainOverlapKernel[0] = findDegrainOverlapKernel(R, bw, bh, keyBits, d->opt);
        d->degrainOverlapKernel[1] = d->degrainOverlapKernel[2] = findDegrainOverlapKernel(R, cw, ch, keyBits, d->opt);
    }
    const int planes = gray ? 1 : 3;
    // Checked at creation because the frame code calls the kernels without testing for null. With
    // overlap both kinds must exist.
    for (int p = 0; p < planes; p++)
        if (!d->degrainKernel[p] || (d->overlap && !d->degrainOverlapKernel[p])) {
            char msg[kErrorTextSize];
            std::snprintf(msg, sizeof msg, "%s: no kernel for %dx%d blocks.", d->name, d->blockWidth[p], d->blockHeight[p]);
            return fail(msg);
        }

    // Reached only after all checks have passed. From here the filter instance holds the data
    // until degrainFree deletes it.
    createOwnedFilter(in, out, d->name, filterInitVi, degrainGetFrame<R>, degrainFree, d, core, vsapi);
}

} // namespace

// Each entry point fixes the radius at compile time, so Degrain1, Degrain2 and Degrain3 run loops
// built for 2, 4 and 6 references.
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
