// The half-weight SAD and SATD blend block search (dct 9) for pel 1, 2 and 4.
#include "search/cost_half_blend.h"

#include "search/block_search.h"
#include "search/level_recalculate.h"
#include "search/level_search.h"

namespace qn {

QN_INSTANTIATE_LEVEL_DRIVERS(HalfBlendCost)

} // namespace qn
