// Dispatch of the level search and re-search by dct mode and pel; the fourth
// column of every row is empty.
#include "search/level_search.h"

namespace qn {

// The four columns are indexed by pelShift: 0, 1 and 2 select pel 1, 2 and 4, and 3 finds the null
// entry.
#define QN_LEVEL_ROW(Cost, fn) fn<Cost, 1>, fn<Cost, 2>, fn<Cost, 4>, nullptr

// A row's position is its dct mode; nothing else ties the two together, so rows must not be
// reordered.
const LevelSearchFn levelSearchTable[kLevelTableRows * 4] = {
    QN_LEVEL_ROW(SadCost, searchLevelT),   // dct 0
    QN_LEVEL_ROW(DctCost, searchLevelT),   // dct 1
    QN_LEVEL_ROW(BlendCost, searchLevelT), // dct 2
    QN_LEVEL_ROW(AdaptiveDctCost, searchLevelT),    // dct 3
    QN_LEVEL_ROW(AdaptiveDctMixCost, searchLevelT), // dct 4
    QN_LEVEL_ROW(SatdCost, searchLevelT),           // dct 5
    QN_LEVEL_ROW(SatdBlendCost, searchLevelT),      // dct 6
    QN_LEVEL_ROW(EvenMixCost, searchLevelT),        // dct 7
    QN_LEVEL_ROW(SatdWeightedCost, searchLevelT), // dct 8
    QN_LEVEL_ROW(HalfBlendCost, searchLevelT),    // dct 9
    QN_LEVEL_ROW(SadWeightedCost, searchLevelT),  // dct 10
};

// Must keep the row order of levelSearchTable, since both are indexed by the same dct mode.
const LevelRecalculateFn levelRecalculateTable[kLevelTableRows * 4] = {
    QN_LEVEL_ROW(SadCost, recalculateLevelT),   // dct 0
    QN_LEVEL_ROW(DctCost, recalculateLevelT),   // dct 1
    QN_LEVEL_ROW(BlendCost, recalculateLevelT), // dct 2
    QN_LEVEL_ROW(AdaptiveDctCost, recalculateLevelT),    // dct 3
    QN_LEVEL_ROW(AdaptiveDctMixCost, recalculateLevelT), // dct 4
    QN_LEVEL_ROW(SatdCost, recalculateLevelT),           // dct 5
    QN_LEVEL_ROW(SatdBlendCost, recalculateLevelT),      // dct 6
    QN_LEVEL_ROW(EvenMixCost, recalculateLevelT),        // dct 7
    QN_LEVEL_ROW(SatdWeightedCost, recalculateLevelT), // dct 8
    QN_LEVEL_ROW(HalfBlendCost, recalculateLevelT),    // dct 9
    QN_LEVEL_ROW(SadWeightedCost, recalculateLevelT),  // dct 10
};

// Drivers of dct 0 with the plane's kernels called directly, by the
// kernels they stand for (each also serves planes without chroma, whose
// chroma kernel is null).
struct FixedKernelRow {
    // The pair of kernels is the key that fixedKernelRowFor compares.
    SadKernel luma, chroma;
    LevelSearchFn search[4];
    LevelRecalculateFn recalculate[4];
};

#define QN_FIXED_ROWS(luma, chroma, Cost)                                                                    \
    {luma, chroma, {QN_LEVEL_ROW(Cost, searchLevelT)}, {QN_LEVEL_ROW(Cost, recalculateLevelT)}},              \
        {luma, nullptr, {QN_LEVEL_ROW(Cost, searchLevelT)}, {QN_LEVEL_ROW(Cost, recalculateLevelT)}}

using SadFixed8x8 = SadCostFixed<SadKernels8x8Sse2>;
using SadFixed16x16 = SadCostFixed<SadKernels16x16Avx2>;
// A plane is matched against both kernels at once, so an 8x8 luma kernel paired with some other
// chroma kernel finds no row here and falls back to the general tables.
const FixedKernelRow fixedKernelRows[] = {
    QN_FIXED_ROWS(sad8x8u8Sse2, sad4x4Mmx2, SadFixed8x8),
    QN_FIXED_ROWS(sad16x16Avx2, sad8x8u8Sse2, SadFixed16x16),
};

#undef QN_FIXED_ROWS

#undef QN_LEVEL_ROW

namespace {

// Matches by kernel pointer rather than block size, so a row is chosen only if the plane already
// uses exactly the kernels that the row stands for. Other dct modes and a pelShift above 2 get
// null.
const FixedKernelRow *fixedKernelRowFor(const BlockSearchPlane &plane, int32_t dctMode) {
    if (dctMode != 0 || plane.pelShift < 0 || plane.pelShift > 2)
        return nullptr;
    // Without chroma the plane's chroma kernel is ignored, whatever it holds, so that the rows
    // with a null chroma kernel can match.
    const SadKernel chroma = plane.chroma ? plane.sadKernelChroma : nullptr;
    for (const FixedKernelRow &row : fixedKernelRows)
        if (row.luma == plane.sadKernel && row.chroma == chroma)
            return &row;
    return nullptr;
}

} // namespace

// Prefers a driver with fixed kernels and otherwise indexes the table: dct 8 with pelShift 1 reads
// entry 8 * 4 + 1 = 33, SatdWeightedCost at pel 2. The result is null for values out of range and
// also for pelShift 3, which passes the check but lands in the empty column.
LevelSearchFn levelSearchFor(const BlockSearchPlane &plane, int32_t dctMode) {
    if (dctMode < 0 || dctMode >= kLevelTableRows || plane.pelShift < 0 || plane.pelShift > 3)
        return nullptr;
    if (const FixedKernelRow *row = fixedKernelRowFor(plane, dctMode))
        return row->search[plane.pelShift];
    return levelSearchTable[size_t(dctMode) * 4 + size_t(plane.pelShift)];
}

// Chooses by the same steps as levelSearchFor, so a plane that searches with fixed kernels is
// re-searched with them too.
LevelRecalculateFn levelRecalculateFor(const BlockSearchPlane &plane, int32_t dctMode) {
    if (dctMode < 0 || dctMode >= kLevelTableRows || plane.pelShift < 0 || plane.pelShift > 3)
        return nullptr;
    if (const FixedKernelRow *row = fixedKernelRowFor(plane, dctMode))
        return row->recalculate[plane.pelShift];
    return levelRecalculateTable[size_t(dctMode) * 4 + size_t(plane.pelShift)];
}

// A mode counts as available only if both tables hold a driver for pel 1, 2 and 4; the fourth
// column is null in every row and is not tested.
bool levelSearchAvailable(int32_t dctMode) {
    if (dctMode < 0 || dctMode >= kLevelTableRows)
        return false;
    const size_t row = size_t(dctMode) * 4;
    return levelSearchTable[row] && levelSearchTable[row + 1] && levelSearchTable[row + 2] &&
           levelRecalculateTable[row] && levelRecalculateTable[row + 1] && levelRecalculateTable[row + 2];
}

} // namespace qn
