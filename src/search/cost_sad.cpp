// The plain SAD block search (dct 0) for pel 1, 2 and 4.
#include "search/cost_sad.h"

#include "search/block_search.h"
#include "search/level_recalculate.h"
#include "search/level_search.h"

namespace qn {

template void searchLevelT<SadCost, 1>(BlockSearchPlane &, const SuperFrame &, const SuperFrame &, int32_t, int32_t,
                                       int32_t, int32_t, int32_t, int32_t, uint8_t *, const BlockVector &, int32_t,
                                       const BlockDct *, int32_t, int32_t *, int32_t, int32_t, int64_t, int32_t,
                                       int32_t, int32_t);
template void searchLevelT<SadCost, 2>(BlockSearchPlane &, const SuperFrame &, const SuperFrame &, int32_t, int32_t,
                                       int32_t, int32_t, int32_t, int32_t, uint8_t *, const BlockVector &, int32_t,
                                       const BlockDct *, int32_t, int32_t *, int32_t, int32_t, int64_t, int32_t,
                                       int32_t, int32_t);
template void searchLevelT<SadCost, 4>(BlockSearchPlane &, const SuperFrame &, const SuperFrame &, int32_t, int32_t,
                                       int32_t, int32_t, int32_t, int32_t, uint8_t *, const BlockVector &, int32_t,
                                       const BlockDct *, int32_t, int32_t *, int32_t, int32_t, int64_t, int32_t,
                                       int32_t, int32_t);

template void recalculateLevelT<SadCost, 1>(BlockSearchPlane &, const VectorFieldPyramid &, const SuperFrame &,
                                            const SuperFrame &, int32_t, int32_t, int32_t, int32_t, uint8_t *, int32_t,
                                            int64_t, const BlockDct *, int32_t, int32_t, int32_t);
template void recalculateLevelT<SadCost, 2>(BlockSearchPlane &, const VectorFieldPyramid &, const SuperFrame &,
                                            const SuperFrame &, int32_t, int32_t, int32_t, int32_t, uint8_t *, int32_t,
                                            int64_t, const BlockDct *, int32_t, int32_t, int32_t);
template void recalculateLevelT<SadCost, 4>(BlockSearchPlane &, const VectorFieldPyramid &, const SuperFrame &,
                                            const SuperFrame &, int32_t, int32_t, int32_t, int32_t, uint8_t *, int32_t,
                                            int64_t, const BlockDct *, int32_t, int32_t, int32_t);

} // namespace qn
