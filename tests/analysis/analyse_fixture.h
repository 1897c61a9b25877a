// Shared fixture of the Analyse and Recalculate tests: a core with the
// plugin, super clips built by hand (so their properties can be anything),
// and readers of the two vectors properties.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "analysis/vector_field.h"
#include "analysis/vectors_format.h"
#include "qn_test.h"
#include "super/super_frame.h"

namespace qn::analysistest {

struct FakeSuper {
    int formatId = pfYUV420P8;
    int width = 64; // picture size the properties describe
    int height = 48;
    int hpad = 16;
    int vpad = 16;
    int pel = 2;
    int levels = 3;
    int modeyuv = 7;
    int frames = 6;
    int extraRows = 0; // added to (or, negative, taken from) the frame height
    bool props = true; // write the "Super_*" properties on frame 0
    qn::test::PropFill extraProps = {};
};

// A clip with the frame size of a super clip of that layout, noise samples,
// and (when asked) the six "Super_*" properties on frame 0.
inline VSNodeRef *makeFakeSuper(qn::test::Core &core, const FakeSuper &s) {
    const VSFormat *f = core.format(s.formatId);
    const int rX = 1 << f->subSamplingW, rY = 1 << f->subSamplingH;
    int w = s.width + 2 * s.hpad;
    if (rX == 2 && (w & 1))
        w++;
    int h = int(superFrameRows(s.height, s.levels, s.pel, s.vpad, rY));
    if (rY == 2 && (h & 1))
        h++;
    h += s.extraRows;
    FakeSuper copy = s;
    return core.makeClip(s.formatId, w, h, s.frames, qn::test::noiseFill(f->bitsPerSample, 7),
                         [copy](int n, VSMap *props, const VSAPI *api) {
                             if (n == 0 && copy.props) {
                                 api->propSetInt(props, "Super_height", copy.height, paReplace);
                                 api->propSetInt(props, "Super_hpad", copy.hpad, paReplace);
                                 api->propSetInt(props, "Super_vpad", copy.vpad, paReplace);
                                 api->propSetInt(props, "Super_pel", copy.pel, paReplace);
                                 api->propSetInt(props, "Super_modeyuv", copy.modeyuv, paReplace);
                                 api->propSetInt(props, "Super_levels", copy.levels, paReplace);
                             }
                             if (copy.extraProps)
                                 copy.extraProps(n, props, api);
                         });
}

inline std::optional<MVAnalysisData> recordOf(const qn::test::Frame &f) {
    const auto data = f.propData(kMVAnalysisDataKey);
    if (!data || data->size() != sizeof(MVAnalysisData))
        return std::nullopt;
    MVAnalysisData r;
    std::memcpy(&r, data->data(), sizeof r);
    return r;
}

inline std::vector<uint8_t> blobOf(const qn::test::Frame &f) {
    const auto data = f.propData(kVectorsKey);
    if (!data)
        return {};
    return std::vector<uint8_t>(data->begin(), data->end());
}

// The vectors of a frame read back through the reader every consumer uses.
inline bool readBack(const qn::test::Frame &f, VectorFieldPyramid &field, std::string &error) {
    const auto rec = recordOf(f);
    if (!rec) {
        error = "no record";
        return false;
    }
    if (!vectorFieldPyramidInit(field, *rec)) {
        error = "record refused";
        return false;
    }
    const std::vector<uint8_t> blob = blobOf(f);
    return updateFromBlob(field, blob.data(), int64_t(blob.size()), error);
}

class AnalyseTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }
    qn::test::Core core;
};

} // namespace qn::analysistest
