// The SATD-cost block search (dct 5) for pel 1, 2 and 4.
#include "search/cost_satd.h"

#include "search/block_search.h"
#include "search/level_recalculate.h"
#include "search/level_search.h"

namespace qn {

QN_INSTANTIATE_LEVEL_DRIVERS(SatdCost)

} // namespace qn
