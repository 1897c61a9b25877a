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
#include "plugin/frame_refs.h"
#include "vsapi3.h"

namespace qn {

// An integer argument as the host's 64-bit value (def when absent), for the
// arguments that are range-checked or scaled before they are narrowed.
int64_t argHostInt(const VSAPI *vsapi, const VSMap *in, const char *key, int64_t def) noexcept;

// checkFrameSizes, then isAcceptedClipFormat, for the clip a filter renders
// over; false with "<prefix>: <what>" in error.
bool checkRenderClip(const char *prefix, const SuperClipProperties &props, const VSVideoInfo *superVi,
                     const VSVideoInfo *clipVi, const MVAnalysisData &record, std::string &error);

// Sets width x height samples of 1 or 2 bytes to value.
void fillSamples(uint8_t *dst, ptrdiff_t dstPitch, int width, int height, int bytesPerSample,
                 uint32_t value) noexcept;

} // namespace qn
