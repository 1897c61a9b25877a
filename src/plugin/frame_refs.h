// Frame references a frame callback holds: released on every path, the
// output unless it is handed to the host; and plain row copies between
// planes of any pitch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vsapi3.h"

namespace qn {

// One frame reference held for the length of a frame call.
struct HeldFrame {
    const VSAPI *vsapi;
    const VSFrameRef *frame = nullptr;
    explicit HeldFrame(const VSAPI *api, const VSFrameRef *f = nullptr) : vsapi(api), frame(f) {}
    HeldFrame(const HeldFrame &) = delete;
    HeldFrame &operator=(const HeldFrame &) = delete;
    ~HeldFrame() { reset(); }
    void reset(const VSFrameRef *f = nullptr) {
        if (frame)
            vsapi->freeFrame(frame);
        frame = f;
    }
};

// The output frame under construction: freed unless handed to the host.
struct OutputFrame {
    const VSAPI *vsapi;
    VSFrameRef *frame = nullptr;
    OutputFrame(const VSAPI *api, VSFrameRef *f) : vsapi(api), frame(f) {}
    OutputFrame(const OutputFrame &) = delete;
    OutputFrame &operator=(const OutputFrame &) = delete;
    ~OutputFrame() {
        if (frame)
            vsapi->freeFrame(frame);
    }
    VSFrameRef *release() {
        VSFrameRef *f = frame;
        frame = nullptr;
        return f;
    }
};

inline void copyRows(uint8_t *dst, ptrdiff_t dstPitch, const uint8_t *src, ptrdiff_t srcPitch, size_t rowBytes,
                     int rows) noexcept {
    if (rowBytes == 0)
        return;
    for (int y = 0; y < rows; y++)
        std::memcpy(dst + y * dstPitch, src + y * srcPitch, rowBytes);
}

} // namespace qn
