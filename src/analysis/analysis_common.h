// Pieces that Analyse and Recalculate share: reading the super clip's
// layout properties, rescaling thresholds to the clip, frame parity and the
// super-frame pyramids laid over a fetched frame.
#pragma once

#include "vsapi3.h"

#include <cstdint>
#include <memory>

#include "super/super_frame.h"

namespace qn {

struct SuperClipLayout {
    int32_t height = 0;
    int32_t hpad = 0;
    int32_t vpad = 0;
    int32_t pel = 0;
    int32_t modeyuv = 0;
    int32_t levels = 0;
};

// Reads the six "Super_*" integers (saturated to 32 bits). False when any is
// missing.
bool readSuperClipLayout(const VSAPI *vsapi, const VSMap *props, SuperClipLayout &out);

// True when frames of the given video info hold `levelCount` levels of the
// layout the properties describe (luma, and chroma when it is read), so no
// plane laid over a frame can reach past it.
bool superLayoutFits(const VSVideoInfo &vi, const SuperClipLayout &props, int32_t levelCount, bool chroma);

// value * (2^bits - 1) / 255 with +0.5 rounding, truncated and saturated to
// 32 bits (a huge argument must not wrap into a small or negative one).
int32_t rescaleToDepth(int64_t value, int32_t bitsPerSample);

// Parity of frame n: from tff when it was given (alternating with n), else
// from "_Field". `missing` tells that neither was available.
int32_t frameParity(const VSAPI *vsapi, const VSFrameRef *frame, int32_t n, bool tffPresent, int32_t tff,
                    bool &missing);

// A super-frame pyramid laid over a fetched super frame (read pointers).
struct SuperPyramidOverFrame {
    SuperFramePyramid pyramid;
    bool built = false;
    ~SuperPyramidOverFrame() {
        if (built)
            superFramePyramidDeinit(&pyramid);
    }
};
void layPyramidOverFrame(SuperPyramidOverFrame &out, const VSAPI *vsapi, const VSFrameRef *frame,
                         int32_t levelCount, int32_t width, int32_t height, int32_t pel, int32_t hpad, int32_t vpad,
                         int32_t modeyuv, int32_t opt, int32_t chromaRatioX, int32_t chromaRatioY,
                         int32_t bitsPerSample);

// Owns a node reference until released or handed on.
struct NodeHolder {
    const VSAPI *vsapi = nullptr;
    VSNodeRef *node = nullptr;
    NodeHolder(const VSAPI *api, VSNodeRef *n) : vsapi(api), node(n) {}
    NodeHolder(const NodeHolder &) = delete;
    NodeHolder &operator=(const NodeHolder &) = delete;
    ~NodeHolder() {
        if (node)
            vsapi->freeNode(node);
    }
    VSNodeRef *release() {
        VSNodeRef *n = node;
        node = nullptr;
        return n;
    }
};

// Owns a frame reference.
struct FrameHolder {
    const VSAPI *vsapi = nullptr;
    const VSFrameRef *frame = nullptr;
    FrameHolder(const VSAPI *api, const VSFrameRef *f) : vsapi(api), frame(f) {}
    FrameHolder(const FrameHolder &) = delete;
    FrameHolder &operator=(const FrameHolder &) = delete;
    ~FrameHolder() {
        if (frame)
            vsapi->freeFrame(frame);
    }
    void reset() {
        if (frame)
            vsapi->freeFrame(frame);
        frame = nullptr;
    }
};

// The truemotion default of lambda, 1000 * blockWidth * blockHeight / 64. A
// block size that creation will refuse anyway gives 0 instead of overflowing.
int32_t defaultLambda(int32_t blockWidth, int32_t blockHeight);

// True when the value is one of the 12 luma block sizes the searches accept.
bool isLumaBlockSize(int32_t width, int32_t height);

} // namespace qn
