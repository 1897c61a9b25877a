// The plain SAD block search (dct 0) for pel 1, 2 and 4.
#include "search/cost_sad.h"

#include "search/block_search.h"
#include "search/level_recalculate.h"
#include "search/level_search.h"

namespace qn {

QN_INSTANTIATE_LEVEL_DRIVERS(SadCost)

} // namespace qn
