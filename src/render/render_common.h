// Pieces the rendering filters share: at creation a 64-bit argument reader
// and the check of the clip against the super clip; inside their frame callbacks frame references and
// row copies (plugin/frame_refs.h), fills, and the reading of one vectors
// frame (analysis/vectors_frame.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "analysis/vector_field.h"
#include "analysis/vectors_clip.h"
#include "analysis/vectors_format.h"
#include "analysis/vectors_frame.h"
#include "plugin/filter_common.h"
#include "plugin/frame_refs.h"
#include "vsapi3.h"

namespace qn {

// An integer argument as the host's 64-bit value (def when absent), for the
// arguments that are range-checked or scaled before they are narrowed.
int64_t argHostInt(const VSAPI *vsapi, const VSMap *in, const char *key, int64_t def) noexcept;

// The tff argument as the records keep it: tff (default false) and whether it
// was given, each 0 or 1.
inline void argTff(const VSAPI *vsapi, const VSMap *in, int32_t &tff, int32_t &tffGiven) noexcept {
    bool given = false;
    tff = argBool(vsapi, in, "tff", false, &given) ? 1 : 0;
    tffGiven = given ? 1 : 0;
}

// checkFrameSizes, then isAcceptedClipFormat, for the clip a filter renders
// over; false with "<prefix>: <what>" in error.
bool checkRenderClip(const char *prefix, const SuperClipProperties &props, const VSVideoInfo *superVi,
                     const VSVideoInfo *clipVi, const MVAnalysisData &record, std::string &error);

// The frame vectors frame n was searched against; a delta of 0 or less names
// the absolute frame -delta.
inline int64_t vectorsReference(const MVAnalysisData &r, int n) noexcept {
    if (r.delta <= 0)
        return -int64_t(r.delta);
    return r.isb ? int64_t(n) + r.delta : int64_t(n) - r.delta;
}

// The field parity of frame n: with tff given, tff for even frames and the
// other parity for odd ones; otherwise the frame's "_Field" (non-zero is 1).
// -1 when tff was not given and the frame has no integer "_Field".
int fieldParity(int n, bool tffGiven, int tff, const VSMap *frameProps, const VSAPI *vsapi) noexcept;

// The shift, in sub-sample units at pel, that brings field-based vectors from
// frame n's field to its reference's: half a line down when only frame n is
// of parity 1, up when only the reference is.
inline int32_t halfLineShift(int parityN, int parityRef, int32_t pel) noexcept {
    return parityN == parityRef ? 0 : parityN ? pel / 2 : -(pel / 2);
}

// Sets width x height samples of 1 or 2 bytes to value.
void fillSamples(uint8_t *dst, ptrdiff_t dstPitch, int width, int height, int bytesPerSample,
                 uint32_t value) noexcept;

} // namespace qn
