// Reading one vectors frame inside a frame callback: its "Quarnel_vectors"
// blob into a vector field laid out by the clip's analysis record, and the
// message a filter gives when the frame cannot be read.
#pragma once

#include <string>

#include "analysis/vector_field.h"
#include "analysis/vectors_format.h"
#include "vsapi3.h"

namespace qn {

// Reads the blob of vectors frame `frame` into `field`, which is (re)built
// from `record` first. On failure returns false with what is wrong in `why`
// (no prefix, no final full stop): a missing frame, a record that describes
// no vectors, a missing blob, or one the reader refuses.
bool readVectorsFrame(VectorFieldPyramid &field, const MVAnalysisData &record, const VSFrameRef *frame,
                      const VSAPI *vsapi, std::string &why);

// "<prefix>: frame <n> of <clipName>: <why>."
std::string vectorsFrameError(const char *prefix, int n, const char *clipName, const std::string &why);

} // namespace qn
