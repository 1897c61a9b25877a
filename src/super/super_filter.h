// The Super filter: turns a clip into a super clip (see super_frame.h for the
// layout of its frames).
#pragma once

#include "super/super_frame.h"
#include "vsapi3.h"

#include <cstdint>

namespace qn {

inline constexpr const char *kSuperArgs =
    "clip:clip;hpad:int:opt;vpad:int:opt;pel:int:opt;levels:int:opt;chroma:int:opt;sharp:int:opt;rfilter:int:opt;"
    "pelclip:clip:opt;opt:int:opt;";

void VS_CC superCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

// The largest level count for a clip: levels 0, 1, ... while the luma level
// is at least 2 x ratio in both directions (0 for a clip too small for one).
int superMaxLevels(int width, int height, int hpad, int vpad, int chromaRatioX, int chromaRatioY);

// Copies a source plane into phase 0 of a level-0 plane (skipped when its
// samples are in place) and sets samplesReady.
void copyIntoPlane(SuperPlane *plane, const uint8_t *src, int srcPitch);

// Fills the sub-sample phases of a level-0 plane from the matching plane of a
// pel-times-larger clip, padded (the full padded area) or not (picture only,
// then edge-replicated).
void refineFromPelClip(SuperPlane *plane, const uint8_t *pelSrc, int pelPitch, bool padded);

} // namespace qn
