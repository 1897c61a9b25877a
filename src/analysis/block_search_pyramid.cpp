/*
 * Sets up a pyramid of search planes, drives the motion search through them and lays the results
 * out as one vectors blob. Set-up chooses kernels and allocates scratch buffers per level; the
 * planes then stay alive across searches until tear-down. A search walks from the coarsest plane
 * to level 0, and what passes between levels is the plane's vectors array: a finished level's
 * vectors become the global vector and the starting predictors of the next one. Blob records
 * follow the same coarsest-first order, so level 0 comes last and its divided record can sit
 * behind it. Splitting the finest level reads that record back from the blob, so it has to run
 * after the search.
 */
#include "analysis/block_search_pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "super/super_frame.h"

namespace qn {

// Memory from the aligned form of operator new[] has to go back through the aligned form of
// delete[] with the same alignment, so the 64 here and in allocateAligned must change together.
void AlignedFree::operator()(uint8_t *p) const noexcept { ::operator delete[](p, std::align_val_t(64)); }

namespace {

// The buffer starts zeroed. A failed allocation throws std::bad_alloc, so callers get no null to
// test for.
AlignedBuffer allocateAligned(size_t bytes) {
    auto *p = static_cast<uint8_t *>(::operator new[](bytes, std::align_val_t(64)));
    std::memset(p, 0, bytes);
    return AlignedBuffer(p);
}

// Values of 1 or less give 0, and a value that is not a power of two rounds down: 4 gives 2, and 6
// gives 2 as well.
int32_t log2OfPowerOfTwo(int32_t v) {
    int32_t s = 0;
    while (v > 1) {
        v >>= 1;
        ++s;
    }
    return s;
}

// Block counts of one level by the level-size rule.
void levelCounts(int32_t level, int32_t blockWidth, int32_t blockHeight, int32_t overlapX, int32_t overlapY,
                 int32_t blocksX, int32_t blocksY, int32_t &outX, int32_t &outY) {
    if (blockWidth - overlapX <= 0 || blockHeight - overlapY <= 0) {
        outX = outY = 0; // no block step: callers refuse such grids before this
        return;
    }
    // Neighbouring blocks share the overlap, so n blocks cover n steps plus one overlap. With
    // 8-wide blocks, overlap 4 and 10 blocks, w is 44; level 1 has 22 samples and (22 - 4) / 4 = 4
    // blocks, level 2 has 11 and 1 block. A level narrower than the overlap can come out negative,
    // which blockSearchPlaneInit clamps to 0.
    const int32_t w = (blockWidth - overlapX) * blocksX + overlapX;
    const int32_t h = (blockHeight - overlapY) * blocksY + overlapY;
    outX = ((w >> level) - overlapX) / (blockWidth - overlapX);
    outY = ((h >> level) - overlapY) / (blockHeight - overlapY);
}

// Only level 0 carries a divided record, so the extra size is added there alone. This has to agree
// with what blockSearchPlaneWriteDefaults writes, because the blob's total size is the sum of
// these.
int32_t levelRecordBytes(const BlockSearchPlane &plane, int32_t divide) {
    int32_t bytes = levelRecordSize(plane.blockCount);
    if (plane.level == 0 && divide != 0)
        bytes += dividedRecordSize(plane.blockCount);
    return bytes;
}

} // namespace

namespace {

// What a selected SAD kernel asks of its source block; packed and aligned
// when the kernel is not in the tables.
uint32_t sadKernelNeeds(SadKernel kernel) {
    // The lookup compares function pointers, and the first matching row decides.
    for (const auto rows : {sadKernelRows(), sadKernelRowsAvx2()})
        for (const SadKernelRow &row : rows)
            if (row.kernel == kernel)
                return row.needs;
    return KERNEL_PACKED_SRC | KERNEL_ALIGNED_SRC;
}

} // namespace

// A missing kernel does not stop the set-up: every buffer is still allocated and the failure shows
// only in the return value, so tear-down is the same in both cases.
bool blockSearchPlaneInit(BlockSearchPlane &plane, int32_t blocksX, int32_t blocksY, int32_t blockWidth,
                          int32_t blockHeight, int32_t pel, int32_t level, int32_t analysisFlags, uint32_t cpuFeatures,
                          int32_t overlapX, int32_t overlapY, int32_t chromaRatioX, int32_t chromaRatioY,
                          int32_t bitsPerSample) {
    plane.pel = pel;
    plane.pelShift = log2OfPowerOfTwo(pel);
    plane.level = level;
    plane.levelScale = 1 << level;
    plane.blockWidth = blockWidth;
    plane.blockHeight = blockHeight;
    plane.overlapX = overlapX;
    plane.overlapY = overlapY;
    // Small levels can produce negative counts; clamping keeps blockCount, and the vector array
    // sized from it, at zero or above.
    plane.blocksX = std::max(blocksX, 0);
    plane.blocksY = std::max(blocksY, 0);
    plane.blockCount = plane.blocksX * plane.blocksY;
    plane.chromaRatioX = chromaRatioX;
    plane.chromaRatioY = chromaRatioY;
    plane.chromaShiftX = log2OfPowerOfTwo(chromaRatioX);
    plane.chromaShiftY = log2OfPowerOfTwo(chromaRatioY);
    // Rounds up to whole bytes: 8 bits give 1, while 10 bits give 17 / 8 = 2, the same as 16 bits.
    plane.bytesPerSample = (bitsPerSample + 7) / 8;

    plane.isCoarsest = (analysisFlags & ANALYSIS_COARSEST) ? 1 : 0;
    plane.chroma = (analysisFlags & ANALYSIS_CHROMA) ? 1 : 0;
    plane.globalPredictor = BlockVector{0, 0, -1};

    plane.vectors.assign(size_t(plane.blockCount), BlockVector{0, 0, 0});

    // Kernels exist per storage width, not per bit depth, so 10-bit samples select the 16-bit
    // forms.
    const uint32_t bits = plane.bytesPerSample == 1 ? 8u : 16u;
    const int opt = (analysisFlags & ANALYSIS_OPT) ? 1 : 0;
    const uint32_t cw = uint32_t(blockWidth / chromaRatioX), ch = uint32_t(blockHeight / chromaRatioY);
    plane.sadKernel = selectSadKernel(uint32_t(blockWidth), uint32_t(blockHeight), bits, opt, cpuFeatures);
    // The luma source block is always a packed copy.
    plane.sadKernelX3 = selectSadMultiKernel(3, uint32_t(blockWidth), uint32_t(blockHeight), bits, opt, cpuFeatures,
                                             KERNEL_PACKED_SRC);
    plane.sadKernelX4 = selectSadMultiKernel(4, uint32_t(blockWidth), uint32_t(blockHeight), bits, opt, cpuFeatures,
                                             KERNEL_PACKED_SRC);
    plane.lumaSumKernel = selectLumaSumKernel(uint32_t(blockWidth), uint32_t(blockHeight), bits, opt);
    plane.copyKernel = selectCopyKernel(uint32_t(blockWidth), uint32_t(blockHeight), bits);
    plane.sadKernelChroma = selectSadKernel(cw, ch, bits, opt, cpuFeatures);
    plane.copyKernelChroma = selectCopyKernel(cw, ch, bits);
    // A 16x2 block has no SATD kernel by design, so null here is no failure; the satdNeeded test
    // at the end must keep the same condition.
    plane.satdKernel = (blockWidth == 16 && blockHeight == 2)
                           ? nullptr
                           : selectSatdKernel(uint32_t(blockWidth), uint32_t(blockHeight), bits, opt, cpuFeatures);
    // Dropping the kernel after selection makes null mean that chroma is not priced. It must
    // happen before chromaInPlace is derived, which then becomes 0 without chroma.
    if (!plane.chroma)
        plane.sadKernelChroma = nullptr;
    plane.chromaInPlace = plane.sadKernelChroma && sadKernelNeeds(plane.sadKernelChroma) == KERNEL_NEEDS_NOTHING;

    plane.dctBlockPitch = blockWidth * int32_t(plane.bytesPerSample);
    plane.srcDctBlock = allocateAligned(size_t(plane.dctBlockPitch) * size_t(blockHeight));
    plane.refDctBlock = allocateAligned(size_t(plane.dctBlockPitch) * size_t(blockHeight));

    plane.srcCopyPitch[0] = blockWidth * int32_t(plane.bytesPerSample);
    plane.srcCopyPitch[1] = int32_t(cw) * int32_t(plane.bytesPerSample);
    plane.srcCopyPitch[2] = plane.srcCopyPitch[1];
    plane.srcCopy[0] = allocateAligned(size_t(plane.srcCopyPitch[0]) * size_t(blockHeight) + 4);
    plane.srcCopy[1] = allocateAligned(size_t(ch) * size_t(plane.srcCopyPitch[1]) + 4);
    plane.srcCopy[2] = allocateAligned(size_t(ch) * size_t(plane.srcCopyPitch[2]) + 4);

    // One bin per vector component value, centred on zero: pel 1 covers -8192 to 8191, and pel 2
    // doubles that because its vectors count half samples. The array is left uninitialised, as
    // estimateGlobalVector clears it before each count.
    plane.histogramSize = pel * 16384;
    plane.vectorHistogram.reset(new int32_t[size_t(plane.histogramSize)]);

    plane.sadCeiling = blockSadCeiling(bitsPerSample, blockWidth, blockHeight);

    const bool satdNeeded = !(blockWidth == 16 && blockHeight == 2);
    // The chroma copy kernel is required even when chroma is off, whereas the chroma SAD kernel
    // counts only when chroma is on.
    return plane.sadKernel && plane.sadKernelX3 && plane.sadKernelX4 && plane.lumaSumKernel && plane.copyKernel && plane.copyKernelChroma &&
           (!plane.chroma || plane.sadKernelChroma) && (!satdNeeded || plane.satdKernel);
}

// Releases the buffers but leaves geometry and kernel pointers as they were, so the plane needs a
// new init before it is searched again. A repeated call finds nothing left to release.
void blockSearchPlaneDeinit(BlockSearchPlane &plane) {
    plane.vectors.clear();
    plane.vectors.shrink_to_fit();
    plane.vectorHistogram.reset();
    plane.srcDctBlock.reset();
    plane.refDctBlock.reset();
    for (auto &c : plane.srcCopy)
        c.reset();
}

bool blockSearchPyramidInit(BlockSearchPyramid &pyramid, int32_t blockWidth, int32_t blockHeight, int32_t levelCount,
                            int32_t pel, int32_t analysisFlags, uint32_t cpuFeatures, int32_t overlapX,
                            int32_t overlapY, int32_t blocksX, int32_t blocksY, int32_t chromaRatioX,
                            int32_t chromaRatioY, int32_t divide, int32_t bitsPerSample) {
    pyramid.blockWidth = blockWidth;
    pyramid.blockHeight = blockHeight;
    pyramid.levelCount = levelCount;
    pyramid.overlapX = overlapX;
    pyramid.overlapY = overlapY;
    pyramid.chromaRatioX = chromaRatioX;
    pyramid.chromaRatioY = chromaRatioY;
    pyramid.divide = divide;
    // Planes of an earlier set-up are destroyed here. The push order below makes the index in
    // planes equal to the level number.
    pyramid.planes.clear();
    pyramid.planes.reserve(size_t(std::max(levelCount, 0)));
    bool kernelsFound = true;
    for (int32_t i = 0; i < levelCount; ++i) {
        int32_t bx, by;
        levelCounts(i, blockWidth, blockHeight, overlapX, overlapY, blocksX, blocksY, bx, by);
        // With a single level, level 0 is both the finest and the coarsest.
        const int32_t flags = analysisFlags | (i == levelCount - 1 ? ANALYSIS_COARSEST : 0);
        auto plane = std::make_unique<BlockSearchPlane>();
        // The call stands on the right of &=, which does not short-circuit, so later levels are
        // still set up after one has failed. Only level 0 gets the sub-sample pel; coarser levels
        // search in whole samples.
        kernelsFound &= blockSearchPlaneInit(*plane, bx, by, blockWidth, blockHeight, i == 0 ? pel : 1, i, flags,
                                             cpuFeatures, overlapX, overlapY, chromaRatioX, chromaRatioY,
                                             bitsPerSample);
        pyramid.planes.push_back(std::move(plane));
    }
    return kernelsFound;
}

// levelCount keeps its value although planes becomes empty, so the pyramid has to be initialised
// again before anything indexes its planes.
void blockSearchPyramidDeinit(BlockSearchPyramid &pyramid) {
    for (auto &plane : pyramid.planes)
        if (plane)
            blockSearchPlaneDeinit(*plane);
    pyramid.planes.clear();
}

int32_t vectorsBlobSize(const BlockSearchPyramid &pyramid) {
    int32_t size = kBlobHeaderSize;
    for (const auto &plane : pyramid.planes)
        size += levelRecordBytes(*plane, pyramid.divide);
    return size;
}

// Returns the bytes written so that the caller can step to the next record. The divided record has
// four sub-blocks per block and starts directly behind level 0's own record.
int32_t blockSearchPlaneWriteDefaults(const BlockSearchPlane &plane, uint8_t *levelRecord, int32_t divide) {
    int32_t written = writeDefaultLevelRecord(levelRecord, plane.blockCount, plane.sadCeiling);
    if (plane.level == 0 && divide != 0)
        written += writeDefaultLevelRecord(levelRecord + written, 4 * plane.blockCount, plane.sadCeiling);
    return written;
}

void blockSearchPyramidWriteDefaults(const BlockSearchPyramid &pyramid, uint8_t *blob) {
    writeBlobInt32(blob + kBlobTotalSizeOffset, vectorsBlobSize(pyramid));
    writeBlobInt32(blob + kBlobValidOffset, 0);
    uint8_t *position = blob + kBlobHeaderSize;
    // Coarsest first, matching the order in which searchAllLevels fills the records.
    for (int32_t i = pyramid.levelCount - 1; i >= 0; --i)
        position += blockSearchPlaneWriteDefaults(*pyramid.planes[size_t(i)], position, pyramid.divide);
}

// ------------------------------------------------------ multi-level search

void estimateGlobalVector(BlockSearchPlane &coarser, int32_t &x, int32_t &y) {
    // One histogram serves both axes in turn: modeOf clears it, counts one component and returns
    // the most frequent value.
    const int32_t size = coarser.histogramSize;
    const int32_t offset = size >> 1;
    int32_t *counts = coarser.vectorHistogram.get();
    auto modeOf = [&](bool vertical) {
        std::fill(counts, counts + size, 0);
        int32_t lo = size - 1, hi = 0;
        for (const BlockVector &v : coarser.vectors) {
            // The sum is 64-bit so that an extreme component cannot wrap into range; components
            // outside the histogram are not counted.
            const int64_t index = int64_t(offset) + (vertical ? v.y : v.x);
            if (index >= 0 && index < size) {
                ++counts[index];
                hi = std::max(hi, int32_t(index));
                lo = std::min(lo, int32_t(index));
            }
        }
        // Only the occupied range between lo and hi is scanned. The strict comparison lets the
        // smallest value win a tie.
        int32_t mode = lo;
        for (int32_t i = lo + 1; i <= hi; ++i)
            if (counts[i] > counts[mode])
                mode = i;
        return mode - offset;
    };
    const int32_t modeX = modeOf(false);
    const int32_t modeY = modeOf(true);
    int32_t sumX = 0, sumY = 0, n = 0;
    for (const BlockVector &v : coarser.vectors) {
        // The two modes are found independently, so the pair may belong to no actual vector.
        // Averaging the vectors within 5 of it on both axes refines the estimate and leaves
        // outliers out.
        if (std::abs(int64_t(v.x) - modeX) < 6 && std::abs(int64_t(v.y) - modeY) < 6) {
            sumX += v.x;
            sumY += v.y;
            ++n;
        }
    }
    if (n > 0) {
        // The next level has twice the resolution, so the mean is doubled. Doubling before the
        // division keeps the half: components 3 and 4 give 14 / 2 = 7, where doubling the
        // truncated mean would give 6.
        x = (2 * sumX) / n;
        y = (2 * sumY) / n;
    } else {
        x = 2 * modeX;
        y = 2 * modeY;
    }
}

void interpolatePredictors(BlockSearchPlane &finer, const BlockSearchPlane &coarser) {
    const int32_t bw = finer.blockWidth, bh = finer.blockHeight;
    const int32_t ox = finer.overlapX, oy = finer.overlapY;
    // The weighted sums below carry a total weight of 16, a shift of 4. One bit less doubles the
    // vector for the finer level, and the pel difference scales it further: four neighbours of 5
    // sum to 80, giving 10 at pel 1 (shift 3) and 20 at pel 2 (shift 2).
    const int32_t shift = coarser.pelShift - finer.pelShift + 3;
    const double r = 1.0 / double((bw - ox) * (bh - oy));
    const int32_t cbx = coarser.blocksX, cby = coarser.blocksY;
    // Without coarser blocks there is nothing to interpolate, and the finer plane's vectors stay
    // as they are.
    if (cbx <= 0 || cby <= 0)
        return;
    const BlockVector *cv = coarser.vectors.data();

    for (int32_t j = 0; j < finer.blocksY; ++j) {
        for (int32_t k = 0; k < finer.blocksX; ++k) {
            // The finer grid can have more than twice as many blocks as the coarser one. With 4
            // coarse columns, fine columns from 8 on reuse the predictor position of column 7.
            const int32_t kc = std::min(k, 2 * cbx - 1);
            const int32_t jc = std::min(j, 2 * cby - 1);
            const int32_t ownX = kc / 2, ownY = jc / 2;
            // Each coarse block covers two fine ones per axis, and the neighbour is taken on the
            // side the fine block lies on: column 4 has own column 2 and neighbour 1, column 5 has
            // own column 2 and neighbour 3.
            const int32_t dx = (kc & 1) ? 1 : -1;
            const int32_t dy = (jc & 1) ? 1 : -1;
            // The outermost fine positions have no coarse neighbour on their side; these tests
            // keep the indices below inside the array.
            const bool hasH = kc > 0 && kc < 2 * cbx - 1;
            const bool hasV = jc > 0 && jc < 2 * cby - 1;
            const BlockVector &own = cv[ownX + cbx * ownY];
            // Neighbours default to the own block, so the weights still add up at corners, where
            // the result is simply the own vector scaled.
            const BlockVector *o = &own, *h = &own, *v = &own, *d = &own;
            if (hasH && hasV) {
                h = &cv[ownX + dx + cbx * ownY];
                v = &cv[ownX + cbx * (ownY + dy)];
                d = &cv[ownX + dx + cbx * (ownY + dy)];
            } else if (hasH) {
                // With neighbours on one axis only, o and h stay the own block while v and d take
                // the neighbour. Without overlap that weighs them 9 + 3 against 3 + 1, or three
                // quarters to one quarter.
                v = &cv[ownX + dx + cbx * ownY];
                d = v;
            } else if (hasV) {
                v = &cv[ownX + cbx * (ownY + dy)];
                d = v;
            }

            int32_t sx, sy;
            int64_t sad;
            if (ox == 0 && oy == 0) {
                // Bilinear weights: a fine block's centre lies a quarter of a coarse block away
                // from its own block's centre on each axis, so each axis weighs 3 to 1.
                sx = 9 * o->x + 3 * h->x + 3 * v->x + d->x;
                sy = 9 * o->y + 3 * h->y + 3 * v->y + d->y;
                sad = (9 * o->sad + 3 * h->sad + 3 * v->sad + d->sad + 8) >> 4;
            } else if (ox > (bw >> 1) || oy > (bh >> 1)) {
                // When the overlap exceeds half a block on either axis, the four vectors count
                // equally, still with a total weight of 16.
                sx = 4 * (o->x + h->x + v->x + d->x);
                sy = 4 * (o->y + h->y + v->y + d->y);
                sad = (4 * (o->sad + h->sad + v->sad + d->sad) + 8) >> 4;
            } else {
                // Own and neighbour weights always add up to four block steps per axis. For width
                // 16 and overlap 4 that is 48: an odd column splits it 40 to 8, an even one 32 to
                // 16. With overlap 0 the split becomes 3 to 1, as in the branch without overlap.
                const int64_t wsx = (kc & 1) ? 3 * bw - 2 * ox : 3 * bw - 4 * ox;
                const int64_t wnx = 4 * (bw - ox) - wsx;
                const int64_t wsy = (jc & 1) ? 3 * bh - 2 * oy : 3 * bh - 4 * oy;
                const int64_t wny = 4 * (bh - oy) - wsy;
                const int64_t wo = wsx * wsy, wh = wnx * wsy, wv = wsx * wny, wd = wnx * wny;
                const int64_t tx = wo * o->x + wh * h->x + wv * v->x + wd * d->x;
                const int64_t ty = wo * o->y + wh * h->y + wv * v->y + wd * d->y;
                const int64_t ts = wo * o->sad + wh * h->sad + wv * v->sad + wd * d->sad;
                // The four weights total 16 times the step area, so multiplying by r brings the
                // sum back to the common weight of 16 that the final shift expects.
                sx = int32_t(double(tx) * r);
                sy = int32_t(double(ty) * r);
                sad = int64_t(double(ts) * r) >> 4;
            }
            finer.vectors[size_t(k + finer.blocksX * j)] = BlockVector{sx >> shift, sy >> shift, sad};
        }
    }
}

void searchAllLevels(BlockSearchPyramid &pyramid, const SuperFramePyramid &srcPyramid,
                     const SuperFramePyramid &refPyramid, int32_t search, int32_t searchparam, int32_t pelsearch,
                     int32_t lambda, int32_t lsad, int32_t pnew, int32_t plevel, int32_t global, uint8_t *blob,
                     int32_t fieldShift, const BlockDct *dct, int32_t dctMode, int32_t pzero, int32_t pglobal,
                     int64_t badsad, int32_t badrange, int32_t meander, int32_t trymany, int32_t searchCoarse) {
    const int32_t levels = pyramid.levelCount;
    writeBlobInt32(blob + kBlobTotalSizeOffset, vectorsBlobSize(pyramid));
    writeBlobInt32(blob + kBlobValidOffset, 1);
    if (levels <= 0)
        return;

    BlockVector globalVector{0, 0, -1};
    // Lives for this call only and is shared by the levels through the settings pointer, so the
    // coarsest level's value reaches the finer ones.
    int32_t meanLumaDelta = 0;
    // Without global motion the zero vector stands in for the global one.
    const int32_t levelPglobal = global ? pglobal : pzero;
    // Search types 6 and 7 apply to all levels; with any other type the coarser levels use
    // searchCoarse instead.
    const int32_t coarseType = (search == 6 || search == 7) ? search : searchCoarse;
    // The range test comes first, so that an out-of-range mode never reaches the table lookups.
    if (dctMode < 0 || dctMode >= kLevelTableRows || !levelSearchAvailable(dctMode)) {
        // No search of this mode: the frame carries the default vectors.
        blockSearchPyramidWriteDefaults(pyramid, blob);
        return;
    }

    // These fields are the same for all levels; the loop overwrites the ones that differ per
    // level.
    LevelSearchSettings settings;
    settings.lambda = lambda;
    settings.lsad = lsad;
    settings.pnew = pnew;
    settings.plevel = plevel;
    settings.dct = dct;
    settings.meanLumaDelta = &meanLumaDelta;
    settings.pzero = pzero;
    settings.pglobal = levelPglobal;
    settings.badsad = badsad;
    settings.badrange = badrange;
    settings.meander = meander;
    uint8_t *record = blob + kBlobHeaderSize;
    for (int32_t i = levels - 1; i >= 0; --i) {
        BlockSearchPlane &plane = *pyramid.planes[size_t(i)];
        if (i < levels - 1) {
            // Both calls read the coarser plane's finished vectors, which is why levels cannot be
            // searched in another order. The coarsest level starts from what its plane already
            // holds and a zero global vector.
            if (global)
                estimateGlobalVector(*pyramid.planes[size_t(i) + 1], globalVector.x, globalVector.y);
            interpolatePredictors(plane, *pyramid.planes[size_t(i) + 1]);
        }
        const bool finest = i == 0;
        settings.srcFrame = srcPyramid.frames[size_t(i)].get();
        settings.refFrame = refPyramid.frames[size_t(i)].get();
        settings.levelRecord = record;
        settings.searchType = finest ? search : coarseType;
        settings.searchParam = finest ? pelsearch : searchparam;
        settings.globalVector = globalVector;
        settings.fieldShift = finest ? fieldShift : 0;
        settings.tryMany = finest ? 0 : trymany;
        // The returned pointer is called unchecked. It relies on the mode test above and on a pel
        // of 1, 2 or 4, since column 3 of the table is empty.
        levelSearchFor(plane, dctMode)(plane, settings);
        // The divided record is not written here, although the total size in the header already
        // includes it when divide is set.
        record += levelRecordSize(plane.blockCount);
    }
}

void divideFinestLevel(const BlockSearchPyramid &pyramid, uint8_t *blob) {
    if (pyramid.levelCount <= 0)
        return;
    // Skips the coarser records by their computed sizes to reach level 0, which lies last among
    // the levels.
    uint8_t *level0 = blob + kBlobHeaderSize;
    for (int32_t i = pyramid.levelCount - 1; i >= 1; --i)
        level0 += levelRecordSize(pyramid.planes[size_t(i)]->blockCount);
    const BlockSearchPlane &plane = *pyramid.planes[0];
    const int32_t bx = plane.blocksX, by = plane.blocksY;
    // The record's size word counts itself too, so adding it lands right behind the record. The
    // blob has room there only when divide is nonzero, which the caller must ensure.
    uint8_t *divided = level0 + readBlobInt32(level0);
    writeBlobInt32(divided, dividedRecordSize(plane.blockCount));
    const uint8_t *vectors = level0 + 4;
    uint8_t *out = divided + 4;
    auto at = [&](int32_t c, int32_t r) { return readBlockVector(vectors + 16 * size_t(c + bx * r)); };
    auto median = [](int32_t a, int32_t b, int32_t c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); };
    // The median pair stands only when it is one of the three vectors.
    auto pick = [&](const BlockVector &own, const BlockVector &a, const BlockVector &b) {
        // The median is taken per axis and can mix vectors: (0,5), (1,0) and (2,9) give (1,5),
        // which is none of them, so the own vector is kept. A sub-block has a quarter of the area,
        // hence the SAD divided by 4.
        const int32_t mx = median(own.x, a.x, b.x), my = median(own.y, a.y, b.y);
        const bool found = (mx == own.x && my == own.y) || (mx == a.x && my == a.y) || (mx == b.x && my == b.y);
        return found ? BlockVector{mx, my, own.sad >> 2} : BlockVector{own.x, own.y, own.sad >> 2};
    };
    const int32_t subX = 2 * bx;
    for (int32_t r = 0; r < by; ++r) {
        for (int32_t c = 0; c < bx; ++c) {
            const BlockVector own = at(c, r);
            BlockVector q[4];
            // Smoothing needs all four neighbours and divide equal to 2. Border blocks, and all
            // blocks for other divide values, pass their own vector to the four sub-blocks.
            const bool interior = pyramid.divide == 2 && c > 0 && c < bx - 1 && r > 0 && r < by - 1;
            if (interior) {
                const BlockVector left = at(c - 1, r), right = at(c + 1, r);
                const BlockVector above = at(c, r - 1), below = at(c, r + 1);
                // Each quadrant is compared with the two neighbours it touches, in the order top
                // left, top right, bottom left, bottom right.
                q[0] = pick(own, left, above);
                q[1] = pick(own, right, above);
                q[2] = pick(own, left, below);
                q[3] = pick(own, right, below);
            } else {
                q[0] = q[1] = q[2] = q[3] = BlockVector{own.x, own.y, own.sad >> 2};
            }
            // The divided grid is twice as wide, so block (c, r) fills columns 2c and 2c + 1 of
            // rows 2r and 2r + 1. With bx 5, block (1, 1) goes to indices 22, 23, 32 and 33.
            writeBlockVector(out + 16 * size_t(2 * c + subX * (2 * r)), q[0]);
            writeBlockVector(out + 16 * size_t(2 * c + 1 + subX * (2 * r)), q[1]);
            writeBlockVector(out + 16 * size_t(2 * c + subX * (2 * r + 1)), q[2]);
            writeBlockVector(out + 16 * size_t(2 * c + 1 + subX * (2 * r + 1)), q[3]);
        }
    }
}

} // namespace qn
