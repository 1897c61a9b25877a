// The adaptive even SAD and SATD mix block search (dct 7) for pel 1, 2 and 4.
#include "search/cost_even_mix.h"

#include "search/block_search.h"
#include "search/level_recalculate.h"
#include "search/level_search.h"

namespace qn {

QN_INSTANTIATE_LEVEL_DRIVERS(EvenMixCost)

} // namespace qn
