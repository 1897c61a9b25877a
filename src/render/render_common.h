// Pieces the rendering filters share inside their frame callbacks: frame
// references and row copies (plugin/frame_refs.h), fills, and the reading
// of one vectors frame (analysis/vectors_frame.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "analysis/vector_field.h"
#include "analysis/vectors_format.h"
#include "analysis/vectors_frame.h"
#include "plugin/frame_refs.h"
#include "vsapi3.h"

namespace qn {

// Sets width x height samples of 1 or 2 bytes to value.
void fillSamples(uint8_t *dst, ptrdiff_t dstPitch, int width, int height, int bytesPerSample,
                 uint32_t value) noexcept;

} // namespace qn
