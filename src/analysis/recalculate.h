// The Recalculate filter: searches one level again, at a block size of its
// own, starting from the vectors of an existing vectors clip.
#pragma once

#include "vsapi3.h"

#include <cstdint>

#include "analysis/analysis_common.h"
#include "analysis/vectors_format.h"
#include "plugin/filter_common.h"

namespace qn {

inline constexpr const char *kRecalculateArgs =
    "super:clip;vectors:clip;thsad:int:opt;smooth:int:opt;blksize:int:opt;blksizev:int:opt;search:int:opt;"
    "searchparam:int:opt;lambda:int:opt;chroma:int:opt;truemotion:int:opt;pnew:int:opt;overlap:int:opt;"
    "overlapv:int:opt;divide:int:opt;opt:int:opt;meander:int:opt;fields:int:opt;tff:int:opt;dct:int:opt;";

struct RecalculateData {
    FilterHeadVi head; // super clip node and its video info (the output's)
    MVAnalysisData inputAnalysisData;
    MVAnalysisData analysisData;
    MVAnalysisData analysisDataDivided;
    int32_t opt;
    int32_t lambda;
    int32_t search;
    int32_t searchparam;
    int32_t pnew;
    int32_t divide;
    int32_t meander;
    int32_t dct;
    SuperClipLayout super; // the super clip's frame 0 properties
    int32_t smooth;
    int64_t thsad;
    VSNodeRef *vectors;
    int32_t fields;
    int32_t tff;
    int32_t tffPresent;
};

void VS_CC recalculateCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);
const VSFrameRef *VS_CC recalculateGetFrame(int n, int activationReason, void **instanceData, void **frameData,
                                            VSFrameContext *frameCtx, VSCore *core, const VSAPI *vsapi);
void VS_CC recalculateFree(void *instanceData, VSCore *core, const VSAPI *vsapi);

// thsad on the clip's scale: rescaled to the depth, times the block area / 64,
// then grown for chroma as thscd1 is. Saturates instead of wrapping.
int64_t rescaleRecalculateThsad(int64_t thsad, int32_t bitsPerSample, int32_t blockWidth, int32_t blockHeight,
                                bool chroma, int32_t chromaRatioX, int32_t chromaRatioY);

} // namespace qn
