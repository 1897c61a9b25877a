// Frame-rate conversion arithmetic shared by the filters that change a
// clip's rate: the output rate and frame count, the ratio that places each
// output frame in source time, the time of an output frame between two
// source frames, and the std.AssumeFPS + std.Cache wrapping of the result.
#pragma once

#include <cstdint>
#include <string>

#include "vsapi3.h"

namespace qn {

struct FrameRateConversion {
    int64_t fpsNum = 0, fpsDen = 1; // output rate, reduced
    // Output frame n lies at source position n * positionNumerator / positionDenominator.
    int64_t positionNumerator = 1, positionDenominator = 1;
    int32_t numFrames = 0; // output frame count
};

// From the requested rate num / den (either 0: twice the clip's rate) and the
// clip's video info. Checks, in order: the clip has a frame rate; num and den
// are not negative; no product, reduced term or frame count leaves 64 bits or
// the int range. On failure returns false with "<prefix>: ..." in error.
bool frameRateConversionInit(FrameRateConversion &conv, int64_t num, int64_t den, const VSVideoInfo &clipVi,
                             const char *prefix, std::string &error);

struct SourcePosition {
    int64_t frame = 0;   // the earlier source frame
    int32_t time256 = 0; // 0 (that frame) .. 256 (frame + delta)
};

// Where output frame n lies: between source frames frame and frame + delta
// (delta >= 1), at time256 of that distance.
SourcePosition sourcePosition(const FrameRateConversion &conv, int n, int32_t delta) noexcept;

// Replaces "clip" in out, a filter the caller just created, with
// std.Cache(std.AssumeFPS(clip, fpsnum, fpsden)). On failure sets the error
// "<prefix>: Failed to invoke AssumeFPS. Error message: ..." (or Cache) on out
// and returns false; the filter stays with the host either way.
bool wrapInAssumeFpsAndCache(VSMap *out, const char *prefix, int64_t fpsNum, int64_t fpsDen, VSCore *core,
                             const VSAPI *vsapi);

} // namespace qn
