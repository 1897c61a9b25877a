/*
 * Rebuilds a vector field from the analysis record, fills it from the blob stored on one frame,
 * and words the message for a frame that cannot be read.
 */
#include "analysis/vectors_frame.h"

namespace qn {

bool readVectorsFrame(VectorFieldPyramid &field, const MVAnalysisData &record, const VSFrameRef *frame,
                      const VSAPI *vsapi, std::string &why) {
    // The field is torn down even when the frame is missing, so it keeps nothing of an earlier
    // call.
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
    // Covers a failure of either lookup, as both report through err.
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
