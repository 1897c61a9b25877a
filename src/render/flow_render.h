// What FlowInter and FlowFPS share: the create-time set-up (super clip
// properties, the two vectors records and their checks, the finest clip, the
// padded geometry, the resizers and the kernels), and the frame-time pieces
// (occlusion masks stretched to the planes, one kernel call per plane, and
// the time blend of two source frames for unusable vectors).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/vector_field.h"
#include "analysis/vectors_clip.h"
#include "analysis/vectors_format.h"
#include "plugin/frame_refs.h"
#include "render/bilinear_resizer.h"
#include "render/flow_interpolation.h"
#include "render/vector_planes.h"
#include "vsapi3.h"

namespace qn {

// The luma resizer and, for a clip with chroma, the chroma one. Shared by
// reference count where several filters of one graph read them.
struct FlowResizers {
    BilinearResizer luma, chroma;
    bool hasChroma = false;
    FlowResizers() = default;
    FlowResizers(const FlowResizers &) = delete;
    FlowResizers &operator=(const FlowResizers &) = delete;
    ~FlowResizers();
};

// Create-time state of one FlowInter or FlowFPS instance; fixed afterwards.
struct FlowSetup {
    const char *prefix = "";
    MVAnalysisData backward{}, forward{}; // mvbw and mvfw records
    int64_t thscd1 = 0;                   // scaled
    int32_t thscd2 = 0;
    double ml = 100.0;
    SuperClipProperties superProps;
    VectorPlaneGeometry geometry; // from the mvbw record
    std::shared_ptr<const FlowResizers> resizers;
    FlowInterpolationKernels kernels;
    bool hasChroma = false; // the clip is not GRAY
    bool noBlocks = false;  // the records hold no blocks: never usable, no geometry, resizers or kernels
    int32_t bitsPerSample = 8, bytesPerSample = 1;
};

// The steps both create functions run up to the finest clip, in order, on
// nodes the caller owns: the super clip's properties ("Super_height" and
// "Super_hpad" must be present), the two records, the threshold scaling, the
// record comparison and the direction tests (absolute references, equal
// deltas, isb of each). Returns false with the message in error.
bool flowReadVectors(FlowSetup &s, VSNodeRef *superNode, VSNodeRef *mvbw, VSNodeRef *mvfw, int64_t thscd1,
                     int32_t thscd2, const VSAPI *vsapi, std::string &error);

// The input nodes of a flow filter besides its clip; the record that holds
// them releases them.
struct FlowNodes {
    VSNodeRef *super = nullptr, *mvbw = nullptr, *mvfw = nullptr;
    VSNodeRef *finest = nullptr; // the super clip again at pel 1, else std.Cache(Finest)
};

// Takes "super", "mvbw" and "mvfw", runs flowReadVectors, then makes the
// finest clip. Returns false with the message in error.
bool flowOpenInputs(FlowSetup &s, FlowNodes &nodes, const VSMap *in, int64_t thscd1, int32_t thscd2, int32_t opt,
                    VSCore *core, const VSAPI *vsapi, std::string &error);

// What the frame computation relies on beyond the size and format checks:
// the record's padding is the super clip's (the finest planes are entered
// there), both records describe vectors laid over this clip and super clip,
// the two block grids agree, and a clip with chroma has a super clip with
// chroma. False with the message in error.
bool flowCheckInputs(const FlowSetup &s, const VSVideoInfo *clipVi, const VSVideoInfo *superVi,
                     const VSVideoInfo *mvbwVi, const VSVideoInfo *mvfwVi, std::string &error);

// flowCheckInputs, then the geometry, the resizers and the kernels, unless
// the records hold no blocks.
bool flowFinishSetup(FlowSetup &s, const VSVideoInfo *clipVi, const VSVideoInfo *superVi,
                     const VSVideoInfo *mvbwVi, const VSVideoInfo *mvfwVi, int32_t opt, std::string &error);

// The per-sample vector planes of one direction: [0] luma, [1] chroma.
struct FlowFields {
    const int16_t *vx[2] = {};
    const int16_t *vy[2] = {};
};

FlowFields fieldsOf(const VectorPlanes &planes);

// The fields a FlowFPSHelper frame carries: "VXFullY" and "VYFullY" (luma)
// and, for a clip with chroma, "VXFullUV" and "VYFullUV", native int16
// entries in the rows of the geometry's vector planes.
void attachFlowFields(const FlowSetup &s, const VectorPlanes &planes, VSMap *props, const VSAPI *vsapi);

struct CarriedFlowFields {
    FlowFields fields;
    std::vector<int16_t> copies[2][2]; // for data the host did not align to two bytes
};

// Reads them back; false when one is missing or has another size than the
// geometry gives.
bool readFlowFields(const FlowSetup &s, const VSFrameRef *frame, CarriedFlowFields &out, const VSAPI *vsapi);

// One interpolated frame: occlusion masks from the first-order vectors
// (backward with time 256 - time256, forward with time256), stretched to
// each plane, then the kernel of `kind` on every plane. Kind BlendMedian
// needs the second-order fields.
struct FlowFrameInputs {
    const VectorFieldPyramid *backwardVectors = nullptr, *forwardVectors = nullptr;
    FlowFields backward, forward;
    const FlowFields *backward2 = nullptr, *forward2 = nullptr;
    const VSFrameRef *prevFinest = nullptr, *nextFinest = nullptr;
    int32_t time256 = 0;
    FlowKind kind = FlowKind::Blend;
};

// Renders into dst (the clip's format and size). Returns false with the
// frame error in error when the finest frames cannot be read as the kernels
// need them.
bool renderFlowFrame(const FlowSetup &s, const FlowFrameInputs &in, VSFrameRef *dst, const VSAPI *vsapi,
                     std::string &error);

// A new frame with the properties of `earlier`: every plane the time blend of
// the two frames.
VSFrameRef *blendSourceFrames(const FlowSetup &s, const VSVideoInfo *clipVi, const VSFrameRef *earlier,
                              const VSFrameRef *later, int32_t time256, VSCore *core, const VSAPI *vsapi);

// What unusable vectors give: frame `earlier` of clip itself, or with blend
// its time blend with frame `later` (blendSourceFrames).
const VSFrameRef *unusableVectorsFrame(const FlowSetup &s, VSNodeRef *clip, const VSVideoInfo *clipVi, int earlier,
                                       int later, bool blend, int32_t time256, VSFrameContext *ctx, VSCore *core,
                                       const VSAPI *vsapi);

// Reads vectors frame n of clipName into field and tests it with the scaled
// thresholds (vectors of no blocks are never usable). False with the frame error ("<prefix>: frame n of ...") when
// the frame's vectors cannot be read; usable tells the test's answer.
bool readFlowVectors(const FlowSetup &s, VectorFieldPyramid &field, const MVAnalysisData &record,
                     const VSFrameRef *frame, int n, const char *clipName, const VSAPI *vsapi, bool &usable,
                     std::string &error);

// Fetches frame n of node, which carries the mvbw vectors (backward) or the
// mvfw ones, into held (dropping what it held), then readFlowVectors on it.
bool fetchFlowVectors(const FlowSetup &s, bool backward, VSNodeRef *node, int n, HeldFrame &held,
                      VectorFieldPyramid &field, VSFrameContext *ctx, const VSAPI *vsapi, bool &usable,
                      std::string &error);

} // namespace qn
