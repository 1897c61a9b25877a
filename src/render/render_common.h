// Pieces the rendering filters share inside their frame callbacks: frame
// references released on every path, row copies and fills, and the reading
// of one vectors frame into a vector field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "analysis/vector_field.h"
#include "analysis/vectors_format.h"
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

void copyRows(uint8_t *dst, ptrdiff_t dstPitch, const uint8_t *src, ptrdiff_t srcPitch, size_t rowBytes,
              int rows) noexcept;

// Sets width x height samples of 1 or 2 bytes to value.
void fillSamples(uint8_t *dst, ptrdiff_t dstPitch, int width, int height, int bytesPerSample,
                 uint32_t value) noexcept;

// Reads the "Quarnel_vectors" blob of vectors frame `frame` into `field`,
// which is (re)built from `record` first. On failure returns false with what
// is wrong in `why` (no prefix, no final full stop): a record that describes
// no vectors, a missing blob, or one the reader refuses.
bool readVectorsFrame(VectorFieldPyramid &field, const MVAnalysisData &record, const VSFrameRef *frame,
                      const VSAPI *vsapi, std::string &why);

// "<prefix>: frame <n> of <clipName>: <why>."
std::string vectorsFrameError(const char *prefix, int n, const char *clipName, const std::string &why);

} // namespace qn
