// Dispatch of the level search and re-search by dct mode and pel; the fourth
// column of every row is empty.
#include "search/level_search.h"

namespace qn {

#define QN_LEVEL_ROW(Cost, fn) fn<Cost, 1>, fn<Cost, 2>, fn<Cost, 4>, nullptr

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

#undef QN_LEVEL_ROW

bool levelSearchAvailable(int32_t dctMode) {
    if (dctMode < 0 || dctMode >= kLevelTableRows)
        return false;
    const size_t row = size_t(dctMode) * 4;
    return levelSearchTable[row] && levelSearchTable[row + 1] && levelSearchTable[row + 2] &&
           levelRecalculateTable[row] && levelRecalculateTable[row + 1] && levelRecalculateTable[row + 2];
}

} // namespace qn
