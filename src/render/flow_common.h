// Create-time steps shared by the filters that render per sample from the
// finest (full-resolution sub-sample) frames of a super clip: Flow, FlowBlur,
// FlowInter and FlowFPS.
#pragma once

#include <cstdint>
#include <string>

#include "analysis/vectors_clip.h"
#include "analysis/vectors_format.h"
#include "vsapi3.h"

namespace qn {

// Frame 0 of the super clip. These filters need only "Super_height" and
// "Super_hpad" to be present: the others read as 0 when missing, which the
// later size and consistency checks refuse. On failure returns false with
// "<prefix>: ..." in error.
bool readFlowSuperProperties(VSNodeRef *superNode, const char *prefix, const VSAPI *vsapi,
                             SuperClipProperties &props, std::string &error);

// The checks that make the finest frames safe to address, run after
// checkFrameSizes and isAcceptedClipFormat: the record's hpad and vpad, by
// which every finest frame is entered, must be the super clip's ("<prefix>:
// wrong source or super clip frame size."); then checkVectorsConsistency for
// the vectors clip named clipName; then a clip with chroma needs a super clip
// with chroma ("<prefix>: clip has chroma but super clip does not.").
bool checkFlowInputs(const char *prefix, const char *clipName, const MVAnalysisData &record,
                     const VSVideoInfo *clipVi, const VSVideoInfo *superVi, const VSVideoInfo *vectorsVi,
                     const SuperClipProperties &props, std::string &error);

// The clip the finest frames come from: a new reference to the super clip at
// pel 1, otherwise "Finest" of this plugin (super, opt) behind std.Cache.
// On failure returns null with "<prefix>: <host's message>" in error.
VSNodeRef *makeFinestClip(VSNodeRef *superNode, int32_t pel, int32_t opt, const char *prefix, VSCore *core,
                          const VSAPI *vsapi, std::string &error);

} // namespace qn
