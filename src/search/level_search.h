// The level drivers as the dispatch tables see them: one instance per cost
// mode and pel, each defined (explicitly instantiated) in its mode's file.
#pragma once

#include "analysis/block_search_pyramid.h"

namespace qn {

template <class Cost, int Pel>
void searchLevelT(BlockSearchPlane &plane, const SuperFrame &srcFrame, const SuperFrame &refFrame, int32_t searchType,
                  int32_t searchParam, int32_t lambda, int32_t lsad, int32_t pnew, int32_t plevel,
                  uint8_t *levelRecord, const BlockVector &globalVector, int32_t fieldShift, const BlockDct *dct,
                  int32_t dctMode, int32_t *meanLumaDelta, int32_t pzero, int32_t pglobal, int64_t badsad,
                  int32_t badrange, int32_t meander, int32_t tryMany);

template <class Cost, int Pel>
void recalculateLevelT(BlockSearchPlane &plane, const VectorFieldPyramid &inputVectors, const SuperFrame &srcFrame,
                       const SuperFrame &refFrame, int32_t searchType, int32_t searchParam, int32_t lambda,
                       int32_t pnew, uint8_t *levelRecord, int32_t fieldShift, int64_t thsad, const BlockDct *dct,
                       int32_t dctMode, int32_t smooth, int32_t meander);

struct SadCost;

} // namespace qn
