// GlomoEstimate: global pan and zoom between consecutive frames from the FFT
// cross-correlation of a window of plane 0, built as three chained stage
// filters with std.Cache between them.
#pragma once

#include "vsapi3.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <fftw3.h>

#include "glomo/glomo_motion.h"

namespace qn {

extern const char *const kGlomoEstimateArgs;

void VS_CC glomoEstimateCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

// The correlation window as the arguments and the frame size settle it.
struct GlomoEstimateWindow {
    int32_t winx = 0, winy = 0;   // winx already halved when zoom is measured
    int32_t wleft = 0, wtop = 0;
    int32_t dxmax = 0, dymax = 0;
    int32_t zoomLeft = 0;         // left column of the second window (zoom only)
    int64_t spectrumBytes = 0;    // winy * (winx / 2 + 1) complex floats
};

// Resolves the automatic sizes and positions and checks them, in the order
// the filter reports them. Returns "" or the filter's message.
std::string glomoEstimateWindow(int32_t width, int32_t height, int32_t winx, int32_t winy, int32_t wleft,
                                int32_t wtop, int32_t dxmax, int32_t dymax, bool zoom, GlomoEstimateWindow &out);

// Floats of one buffer row: the in-place real-to-complex layout.
constexpr int32_t fftRowPitch(int32_t winx) { return 2 * (winx / 2 + 1); }

// Converts the winx x winy window at (wleft, wtop) of a plane (1-byte,
// 2-byte or float samples) into buffer rows, zeroes each row's padding, and
// transforms the buffer in place with forwardPlan.
void loadFftWindow(const uint8_t *plane, ptrdiff_t stride, float *buffer, int32_t winx, int32_t winy, int32_t wleft,
                   int32_t wtop, fftwf_plan forwardPlan, int32_t bytesPerSample);

struct CorrelationPeak {
    float x = 0, y = 0, trust = 0;
};

// Peak of a correlation surface (winy rows of fftRowPitch(winx) floats, the
// first winx of each used), with its trust and sub-sample refinement. x and y
// are 0 when the peak is not trusted; a peak that is not finite gives 0, 0
// and trust 0.
CorrelationPeak findCorrelationPeak(const float *surface, int32_t winx, int32_t winy, float trust, int32_t dxmax,
                                    int32_t dymax, float stab, bool fields, int parity, float pixaspect,
                                    FrameSignGenerator &sign);

} // namespace qn
