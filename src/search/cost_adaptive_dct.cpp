// The adaptive DCT cost block search (dct 3) for pel 1, 2 and 4.
#include "search/cost_adaptive_dct.h"

#include "search/block_search.h"
#include "search/level_recalculate.h"
#include "search/level_search.h"

namespace qn {

QN_INSTANTIATE_LEVEL_DRIVERS(AdaptiveDctCost)

} // namespace qn
