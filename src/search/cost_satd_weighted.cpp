// The adaptive SATD-weighted cost block search (dct 8) for pel 1, 2 and 4.
#include "search/cost_satd_weighted.h"

#include "search/block_search.h"
#include "search/level_recalculate.h"
#include "search/level_search.h"

namespace qn {

QN_INSTANTIATE_LEVEL_DRIVERS(SatdWeightedCost)

} // namespace qn
