// Plugin entry point: identity, the filter registrations in their fixed
// order, then the processor's features for every later kernel selection.
//
// Add a filter's row here (in its place in the order) once its create
// callback exists, declared in the filter's own header.
#include "vsapi3.h"

#include "CPU/cpu.h"
#include "analysis/analyse.h"
#include "analysis/recalculate.h"
#include "degrain/degrain.h"
#include "glomo/glomo_analyse.h"
#include "glomo/glomo_compensate.h"
#include "glomo/glomo_estimate.h"
#include "glomo/glomo_stabilise.h"
#include "render/blockfps.h"
#include "render/compensate.h"
#include "render/finest.h"
#include "render/flow.h"
#include "render/flow_blur.h"
#include "render/flow_fps.h"
#include "render/flow_inter.h"
#include "render/mask.h"
#include "render/sc_detection.h"
#include "super/super_filter.h"

namespace {

struct Registration {
    const char *name;
    const char *args;
    VSPublicFunction create;
};

// Order: Super, Analyse, Degrain1, Degrain2, Degrain3, Compensate, Recalculate,
// Mask, Finest, Flow, FlowBlur, FlowInter, FlowFPS, BlockFPS, SCDetection,
// GlomoAnalyse, GlomoEstimate, GlomoCompensate, GlomoStabilise.
const Registration kRegistrations[] = {
    {"Super",
     "clip:clip;hpad:int:opt;vpad:int:opt;pel:int:opt;levels:int:opt;chroma:int:opt;sharp:int:opt;rfilter:int:opt;"
     "pelclip:clip:opt;opt:int:opt;",
     qn::superCreate},
    {"Analyse",
     "super:clip;blksize:int:opt;blksizev:int:opt;levels:int:opt;search:int:opt;searchparam:int:opt;"
     "pelsearch:int:opt;isb:int:opt;lambda:int:opt;chroma:int:opt;delta:int:opt;truemotion:int:opt;lsad:int:opt;"
     "plevel:int:opt;global:int:opt;pnew:int:opt;pzero:int:opt;pglobal:int:opt;overlap:int:opt;overlapv:int:opt;"
     "divide:int:opt;badsad:int:opt;badrange:int:opt;opt:int:opt;meander:int:opt;trymany:int:opt;fields:int:opt;"
     "tff:int:opt;search_coarse:int:opt;dct:int:opt;",
     qn::analyseCreate},
    {"Degrain1", qn::kDegrain1Args, qn::degrain1Create},
    {"Degrain2", qn::kDegrain2Args, qn::degrain2Create},
    {"Degrain3", qn::kDegrain3Args, qn::degrain3Create},
    {"Compensate", qn::kCompensateArgs, qn::compensateCreate},
    {"Recalculate", qn::kRecalculateArgs, qn::recalculateCreate},
    {"Mask", qn::kMaskArgs, qn::maskCreate},
    {"Finest", qn::kFinestArgs, qn::finestCreate},
    {"Flow", qn::kFlowArgs, qn::flowCreate},
    {"FlowBlur", qn::kFlowBlurArgs, qn::flowBlurCreate},
    {"FlowInter", qn::kFlowInterArgs, qn::flowInterCreate},
    {"FlowFPS", qn::kFlowFpsArgs, qn::flowFpsCreate},
    {"BlockFPS", qn::kBlockFpsArgs, qn::blockFpsCreate},
    {"SCDetection", qn::kScDetectionArgs, qn::scDetectionCreate},
    {"GlomoAnalyse", qn::kGlomoAnalyseArgs, qn::glomoAnalyseCreate},
    {"GlomoEstimate", qn::kGlomoEstimateArgs, qn::glomoEstimateCreate},
    {"GlomoCompensate", qn::kGlomoCompensateArgs, qn::glomoCompensateCreate},
    {"GlomoStabilise", qn::kGlomoStabiliseArgs, qn::glomoStabiliseCreate},
};

} // namespace

VS_EXTERNAL_API(void) VapourSynthPluginInit(VSConfigPlugin configFunc, VSRegisterFunction registerFunc, VSPlugin *plugin) {
    configFunc("com.pellimor.quarnel", "qn", "Quarnel vz", VAPOURSYNTH_API_VERSION, 1, plugin);
    for (const Registration &r : kRegistrations)
        registerFunc(r.name, r.args, r.create, nullptr, plugin);
    qn::g_cpuFeatures = qn::detectCpuFeatures();
}
