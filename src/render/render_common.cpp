#include "render/render_common.h"

#include <cstring>

namespace qn {

void copyRows(uint8_t *dst, ptrdiff_t dstPitch, const uint8_t *src, ptrdiff_t srcPitch, size_t rowBytes,
              int rows) noexcept {
    if (rowBytes == 0)
        return;
    for (int y = 0; y < rows; y++)
        std::memcpy(dst + y * dstPitch, src + y * srcPitch, rowBytes);
}

void fillSamples(uint8_t *dst, ptrdiff_t dstPitch, int width, int height, int bytesPerSample,
                 uint32_t value) noexcept {
    for (int y = 0; y < height; y++) {
        uint8_t *row = dst + y * dstPitch;
        if (bytesPerSample == 1) {
            std::memset(row, int(value & 0xff), size_t(width > 0 ? width : 0));
        } else {
            const uint16_t v = uint16_t(value);
            for (int x = 0; x < width; x++)
                std::memcpy(row + 2 * x, &v, 2);
        }
    }
}

bool readVectorsFrame(VectorFieldPyramid &field, const MVAnalysisData &record, const VSFrameRef *frame,
                      const VSAPI *vsapi, std::string &why) {
    vectorFieldPyramidDeinit(field);
    if (!frame) {
        why = "frame is missing";
        return false;
    }
    if (!vectorFieldPyramidInit(field, record)) {
        why = "record describes no vectors";
        return false;
    }
    const VSMap *props = vsapi->getFramePropsRO(frame);
    int err = 0;
    const char *blob = vsapi->propGetData(props, kVectorsKey, 0, &err);
    int size = 0;
    if (!err && blob)
        size = vsapi->propGetDataSize(props, kVectorsKey, 0, &err);
    if (err || !blob) {
        field.valid = 0;
        why = std::string("property '") + kVectorsKey + "' not found";
        return false;
    }
    return updateFromBlob(field, reinterpret_cast<const uint8_t *>(blob), size, why);
}

std::string vectorsFrameError(const char *prefix, int n, const char *clipName, const std::string &why) {
    return std::string(prefix) + ": frame " + std::to_string(n) + " of " + clipName + ": " + why + ".";
}

} // namespace qn
