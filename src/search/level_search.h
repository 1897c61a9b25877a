// The level drivers as the dispatch tables see them: one instance per cost
// mode and pel, each defined (explicitly instantiated) in its mode's file.
#pragma once

#include "analysis/block_search_pyramid.h"

namespace qn {

template <class Cost, int Pel>
void searchLevelT(BlockSearchPlane &plane, const LevelSearchSettings &settings);

template <class Cost, int Pel>
void recalculateLevelT(BlockSearchPlane &plane, const LevelRecalculateSettings &settings);

// The six drivers of one cost mode, for a mode's file to instantiate.
#define QN_INSTANTIATE_LEVEL_DRIVERS(Cost)                                                                    \
    template void searchLevelT<Cost, 1>(BlockSearchPlane &, const LevelSearchSettings &);                    \
    template void searchLevelT<Cost, 2>(BlockSearchPlane &, const LevelSearchSettings &);                    \
    template void searchLevelT<Cost, 4>(BlockSearchPlane &, const LevelSearchSettings &);                    \
    template void recalculateLevelT<Cost, 1>(BlockSearchPlane &, const LevelRecalculateSettings &);          \
    template void recalculateLevelT<Cost, 2>(BlockSearchPlane &, const LevelRecalculateSettings &);          \
    template void recalculateLevelT<Cost, 4>(BlockSearchPlane &, const LevelRecalculateSettings &);

struct SadCost;
template <class Kernels>
struct SadCostFixed;
struct SadKernels8x8Sse2;
struct SadKernels16x16Avx2;
struct DctCost;
struct BlendCost;
struct AdaptiveDctCost;
struct AdaptiveDctMixCost;
struct SatdCost;
struct SatdBlendCost;
struct EvenMixCost;
struct SatdWeightedCost;
struct HalfBlendCost;
struct SadWeightedCost;

} // namespace qn
