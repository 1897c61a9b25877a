// The adaptive SAD-weighted cost block search (dct 10) for pel 1, 2 and 4.
#include "search/cost_sad_weighted.h"

#include "search/block_search.h"
#include "search/level_recalculate.h"
#include "search/level_search.h"

namespace qn {

QN_INSTANTIATE_LEVEL_DRIVERS(SadWeightedCost)

} // namespace qn
