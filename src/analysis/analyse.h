// The Analyse filter: block motion search over a super clip, producing a
// vectors clip (the analysis record and the vectors blob on every frame).
#pragma once

#include "vsapi3.h"

#include <cstdint>

#include "analysis/analysis_common.h"
#include "analysis/vectors_format.h"
#include "plugin/filter_common.h"

namespace qn {

inline constexpr const char *kAnalyseArgs =
    "super:clip;blksize:int:opt;blksizev:int:opt;levels:int:opt;search:int:opt;searchparam:int:opt;"
    "pelsearch:int:opt;isb:int:opt;lambda:int:opt;chroma:int:opt;delta:int:opt;truemotion:int:opt;lsad:int:opt;"
    "plevel:int:opt;global:int:opt;pnew:int:opt;pzero:int:opt;pglobal:int:opt;overlap:int:opt;overlapv:int:opt;"
    "divide:int:opt;badsad:int:opt;badrange:int:opt;opt:int:opt;meander:int:opt;trymany:int:opt;fields:int:opt;"
    "tff:int:opt;search_coarse:int:opt;dct:int:opt;";

struct AnalyseData {
    FilterHeadVi head; // super clip node and its video info (the output's)
    MVAnalysisData analysisData;        // drives the search
    MVAnalysisData analysisDataDivided; // attached to frames when divide is set
    int32_t opt;
    int32_t lambda;
    int32_t search;
    int32_t searchCoarse;
    int32_t searchparam;
    int32_t pelsearch;
    int32_t lsad;
    int32_t pnew;
    int32_t plevel;
    int32_t global;
    int32_t pglobal;
    int32_t pzero;
    int32_t divide;
    int64_t badsad;
    int32_t badrange;
    int32_t meander;
    int32_t trymany;
    int32_t dct;
    SuperClipLayout super; // the super clip's frame 0 properties
    int32_t fields;
    int32_t tff;
    int32_t tffPresent;
};

void VS_CC analyseCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);
const VSFrameRef *VS_CC analyseGetFrame(int n, int activationReason, void **instanceData, void **frameData,
                                        VSFrameContext *frameCtx, VSCore *core, const VSAPI *vsapi);

// Reference frame of output frame n, or -1 when it lies outside the clip.
int32_t analysisReferenceFrame(int32_t n, int32_t delta, int32_t isb, int32_t frameCount);

// Vertical offset in 1/pel units between the fields of a frame pair.
int32_t fieldShiftFor(int32_t fields, int32_t pel, int32_t delta, int32_t parity, int32_t refParity);

} // namespace qn
