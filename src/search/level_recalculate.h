// Level re-search: every block of one level starts from the old vectors
// interpolated at its centre and is refined only when its cost there
// exceeds thsad. Shares the block walk, the patterns and the candidate
// pricing with the level search.
#pragma once

#include <algorithm>
#include <cstdint>

#include "analysis/vector_field.h"
#include "search/block_search.h"

namespace qn {

namespace recalculate_detail {

// Needs a count of at least 1; oldVectorAt returns before it gets here with an empty level.
inline int32_t clampIndex(int32_t v, int32_t count) { return std::min(std::max(v, 0), count - 1); }

inline int32_t log2Pel(int32_t pel) { return pel >= 4 ? 2 : pel >= 2 ? 1 : 0; }

// Old vectors come from a frame property; they are carried wide so that an
// absurd value cannot wrap before it is clamped into the bounds.
struct WideVector {
    int64_t x, y;
    __int128 sad;
};

// Finds where the new block's centre falls on the grid of old block centres. With 8 wide new
// blocks and 16 wide old ones, neither overlapping, column 3 gives cx = 4 + 24 - 8 = 20, so c0 = 1
// and fx = 4: a quarter of the way from old column 1 to 2. A level with too few blocks yields the
// zero vector.
inline WideVector oldVectorAt(const BlockSearchPlane &plane, const VectorFieldLevel &in, int32_t smooth) {
    const int32_t bx = in.blocksX, by = in.blocksY;
    if (bx <= 0 || by <= 0 || in.blocks.size() < size_t(bx) * size_t(by))
        return WideVector{0, 0, 0};
    const int32_t sx = in.blockWidth - in.overlapX, sy = in.blockHeight - in.overlapY;
    const int32_t cx = plane.blockWidth / 2 + plane.column * (plane.blockWidth - plane.overlapX) - in.blockWidth / 2;
    const int32_t cy = plane.blockHeight / 2 + plane.row * (plane.blockHeight - plane.overlapY) - in.blockHeight / 2;
    const int32_t c0 = cx / sx, r0 = cy / sy;
    int32_t fx = cx - c0 * sx, fy = cy - r0 * sy;
    // A centre before the first old one gives a negative remainder (column 0 above: cx = -4, c0 =
    // 0, fx = -4); zero makes it take the first old block unmixed.
    if (fx <= 0)
        fx = 0;
    if (fy <= 0)
        fy = 0;
    // Past the last old block both indices clamp to the same one, so mixing them returns that
    // block's value.
    const int32_t c0c = clampIndex(c0, bx), c1c = clampIndex(c0 + 1, bx);
    const int32_t r0c = clampIndex(r0, by), r1c = clampIndex(r0 + 1, by);
    auto block = [&](int32_t r, int32_t c) -> const BlockVector & { return in.blocks[size_t(c + bx * r)].vector; };

    if (smooth == 1) {
        const BlockVector &tl = block(r0c, c0c), &tr = block(r0c, c1c);
        const BlockVector &bl = block(r1c, c0c), &br = block(r1c, c1c);
        // Bilinear mix that stays scaled by sx until the last division. With sx = 16, fx = 4 and 4
        // and 8 as the left and right values of both rows, top and bottom are 64 + 16 = 80, and 80
        // / 16 = 5.
        auto mix = [&](auto a, auto b, auto c, auto d) {
            using T = decltype(a);
            const T top = T(sx) * a + (b - a) * T(fx);
            const T bottom = T(sx) * c + (d - c) * T(fx);
            return ((bottom - top) * T(fy) / T(sy) + top) / T(sx);
        };
        return WideVector{mix(int64_t(tl.x), int64_t(tr.x), int64_t(bl.x), int64_t(br.x)),
                          mix(int64_t(tl.y), int64_t(tr.y), int64_t(bl.y), int64_t(br.y)),
                          mix(__int128(tl.sad), __int128(tr.sad), __int128(bl.sad), __int128(br.sad))};
    }
    // Without smoothing the nearest old block is taken; a centre exactly halfway goes to the later
    // one.
    const BlockVector &v = block(fy * 2 < sy ? r0c : r1c, fx * 2 < sx ? c0c : c1c);
    return WideVector{v.x, v.y, v.sad};
}

inline int32_t clampWide(int64_t v, int32_t lo, int32_t hiExclusive) {
    return int32_t(std::min<int64_t>(std::max<int64_t>(v, lo), int64_t(hiExclusive) - 1));
}

inline int64_t saturate64(__int128 v) {
    if (v > __int128(INT64_MAX))
        return INT64_MAX;
    if (v < __int128(INT64_MIN))
        return INT64_MIN;
    return int64_t(v);
}

} // namespace recalculate_detail

// Re-prices each block at its interpolated old vector and searches on from there only if that is
// too costly. The result goes both into plane.vectors and into the level record.
template <class Cost, int Pel>
void recalculateLevelT(BlockSearchPlane &plane, const LevelRecalculateSettings &s) {
    using namespace recalculate_detail;
    const SuperFrame &srcFrame = *s.srcFrame, &refFrame = *s.refFrame;
    plane.dct = s.dct;
    plane.dctMode = Cost::dctMode;
    plane.dctBlendWeight = 8;
    // Written ahead of the early return below, so the record has its size even when there are no
    // old vectors to start from.
    writeBlobInt32(s.levelRecord, levelRecordSize(plane.blockCount));
    levelAttachFrames(plane, srcFrame, refFrame);
    plane.searchType = s.searchType;
    plane.searchParam = s.searchParam;

    if (!s.inputVectors || s.inputVectors->levels.empty())
        return;
    const VectorFieldLevel &in = s.inputVectors->levels[0];
    const int32_t inShift = log2Pel(in.pel);
    const int64_t area = int64_t(plane.blockWidth) * plane.blockHeight;
    const int64_t inArea = int64_t(in.blockWidth) * in.blockHeight;

    const SuperPlane &srcLuma = *srcFrame.planes[0];
    uint8_t *results = s.levelRecord + 4;

    for (plane.row = 0; plane.row < plane.blocksY; ++plane.row) {
        levelStartRow(plane, s.meander);
        const int32_t start = plane.scanDir > 0 ? 0 : plane.blocksX - 1;
        for (int32_t i = 0; i < plane.blocksX; ++i) {
            plane.column = start + i * plane.scanDir;
            plane.blockIndex = plane.column + plane.blocksX * plane.row;
            levelCopySourceBlock(plane, packsChroma<Cost>());

            // The first row runs without the lambda penalty; the others scale it down by the
            // square of pel.
            plane.lambda = plane.row == 0 ? 0 : s.lambda / (Pel * Pel);
            plane.pnew = s.pnew;

            // The lower bounds are inclusive and the upper ones exclusive, in units of 1/Pel
            // sample. With pel 2, posX 16, a padded width of 96 and 8 wide blocks, x runs from -32
            // to 143.
            plane.minVx = -Pel * plane.posX[0];
            plane.minVy = -Pel * plane.posY[0];
            plane.maxVx = Pel * (srcLuma.paddedWidth - plane.posX[0] - plane.blockWidth);
            plane.maxVy = Pel * (srcLuma.paddedHeight - plane.posY[0] - plane.blockHeight);

            const WideVector old = oldVectorAt(plane, in, s.smooth);
            // Arithmetic shifts: pel 2 vectors at pel 1 round toward minus
            // infinity. Bounds that hold no vector (a plane as wide or as tall
            // as the block, without padding) leave the block the zero vector.
            int32_t x = 0, y = 0;
            if (boundsHoldVectors(plane)) {
                x = clampWide((old.x * Pel) >> inShift, plane.minVx, plane.maxVx);
                y = clampWide((old.y * Pel) >> inShift, plane.minVy, plane.maxVy);
            }
            // The old SAD is scaled by block area: 1024 on a 16x16 block becomes 1024 * 64 / 256 =
            // 256 on an 8x8 one.
            const int64_t sad = inArea > 0 ? saturate64(old.sad * area / inArea) : 0;
            plane.predictor = BlockVector{x, y, sad};
            plane.best = plane.predictor;

            setReferenceOffsets<Pel>(plane);
            // Has to follow levelCopySourceBlock, because a luma-gated cost sums the source block
            // through srcBlock and srcPitch here.
            Cost::prepareBlock(plane);

            const int64_t cost = lumaCostAt<Cost, Pel>(plane, x, y) + chromaCostAt<Cost, Pel>(plane, x, y);
            plane.best.sad = cost;
            plane.bestCost = cost;
            // Strict: a block whose cost equals thsad keeps its interpolated vector.
            if (cost > s.thsad)
                refineVector<Cost, Pel>(plane);

            plane.vectors[size_t(plane.blockIndex)] = plane.best;
            // Indexed by column rather than by visiting order, so meandered rows are stored left
            // to right as well.
            writeBlockVector(results + 16 * size_t(plane.column), plane.best);

            if (i + 1 < plane.blocksX)
                levelAdvanceColumn(plane);
        }
        levelAdvanceRow(plane);
        results += 16 * size_t(plane.blocksX);
    }
}

} // namespace qn
