// The adaptive DCT mix cost block search (dct 4) for pel 1, 2 and 4.
#include "search/cost_adaptive_mix.h"

#include "search/block_search.h"
#include "search/level_recalculate.h"
#include "search/level_search.h"

namespace qn {

QN_INSTANTIATE_LEVEL_DRIVERS(AdaptiveDctMixCost)

} // namespace qn
