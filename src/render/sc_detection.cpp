// SCDetection: creation, frame computation and free.
#include "render/sc_detection.h"

#include <memory>
#include <string>

#include "analysis/vector_field.h"
#include "analysis/vectors_clip.h"
#include "plugin/filter_common.h"
#include "render/render_common.h"

namespace qn {

namespace {

// State of one filter instance. It owns both node references, so returning early from creation
// releases whatever had been fetched by then.
struct ScDetectionData {
    FilterHeadVi head{}; // the clip and its video info (the output's)
    VSNodeRef *vectors = nullptr;
    int64_t thscd1 = 0;
    int32_t thscd2 = 0;
    MVAnalysisData record{};
    const VSAPI *vsapi = nullptr;

    ScDetectionData() = default;
    // A copy would free the same two nodes a second time.
    ScDetectionData(const ScDetectionData &) = delete;
    ScDetectionData &operator=(const ScDetectionData &) = delete;
    ~ScDetectionData() {
        // Creation sets vsapi before it fetches the first node, so a null here means there is
        // nothing to free.
        if (!vsapi)
            return;
        vsapi->freeNode(vectors);
        vsapi->freeNode(head.node);
    }
};

const VSFrameRef *scDetectionFrame(int n, const ScDetectionData *d, VSFrameContext *ctx, VSCore *core,
                                   const VSAPI *vsapi) {
    // The flag goes on a copy because frames fetched from the host are shared and read-only. The
    // source reference is needed only until the copy exists, hence the inner scope.
    VSFrameRef *copy = nullptr;
    {
        HeldFrame src(vsapi, vsapi->getFrameFilter(n, d->head.node, ctx));
        if (!src.frame) {
            vsapi->setFilterError(("SCDetection: could not fetch frame " + std::to_string(n) + " of clip.").c_str(), ctx);
            return nullptr;
        }
        copy = vsapi->copyFrame(src.frame, core);
    }
    OutputFrame dst(vsapi, copy);

    VectorFieldPyramid field;
    // Declared before the blob is read, so the pyramid is released after a failed read, on an
    // exception and on the normal return alike.
    struct FieldGuard {
        VectorFieldPyramid *f;
        ~FieldGuard() { vectorFieldPyramidDeinit(*f); }
    } fieldGuard{&field};
    {
        HeldFrame vf(vsapi, vsapi->getFrameFilter(n, d->vectors, ctx));
        std::string why;
        if (!readVectorsFrame(field, d->record, vf.frame, vsapi, why)) {
            vsapi->setFilterError(vectorsFrameError("SCDetection", n, "vectors", why).c_str(), ctx);
            return nullptr;
        }
    }
    // The vectors frame's scope has ended by now; the test needs only the pyramid and the
    // thresholds scaled at creation.
    const bool change = !vectorsUsable(field, d->thscd1, d->thscd2);
    // The copy carries the source's properties, so paReplace is needed to drop an older flag under
    // this key. The other direction's flag stays, which lets a forward and a backward instance be
    // chained.
    vsapi->propSetInt(vsapi->getFramePropsRW(dst.frame), d->record.isb ? "_SceneChangeNext" : "_SceneChangePrev",
                      change ? 1 : 0, paReplace);
    return dst.release();
}

const VSFrameRef *VS_CC scDetectionGetFrame(int n, int activationReason, void **instanceData, void **,
                                            VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    const ScDetectionData *d = static_cast<const ScDetectionData *>(*instanceData);
    // Frame n of both clips is requested here, because scDetectionFrame may fetch them only once
    // the host reports that all requested frames are ready.
    if (activationReason == arInitial) {
        vsapi->requestFrameFilter(n, d->vectors, ctx);
        vsapi->requestFrameFilter(n, d->head.node, ctx);
        return nullptr;
    }
    if (activationReason != arAllFramesReady)
        return nullptr;
    return guardedGetFrame(ctx, vsapi, "SCDetection", [&] { return scDetectionFrame(n, d, ctx, core, vsapi); });
}

void scDetectionCreateBody(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    auto d = std::make_unique<ScDetectionData>();
    d->vsapi = vsapi;
    int64_t thscd1 = argHostInt(vsapi, in, "thscd1", 400);
    int32_t thscd2 = argInt(vsapi, in, "thscd2", 130);

    char errorText[kErrorTextSize] = {};
    d->vectors = argNode(vsapi, in, "vectors");
    // This call and the threshold scaling both report into errorText, which is tested once after
    // them, before the thresholds are stored.
    readAnalysisData(d->record, d->vectors, "SCDetection", "vectors", vsapi, errorText);
    scaleSceneChangeThresholds(thscd1, thscd2, d->record, "SCDetection", errorText);
    if (errorText[0]) {
        vsapi->setError(out, errorText);
        return;
    }
    // The frame callback lays the record's blocks out to read each blob.
    std::string why;
    if (!analysisDataPlausible(d->record, why)) {
        vsapi->setError(out, ("SCDetection: vectors holds impossible vectors: " + why + ".").c_str());
        return;
    }
    d->thscd1 = thscd1;
    d->thscd2 = thscd2;
    d->head.node = argNode(vsapi, in, "clip");
    d->head.vi = vsapi->getVideoInfo(d->head.node);

    // The record is handed over with filterDeleteRecord as the free callback, since the frame
    // callback keeps reading it through instanceData.
    createOwnedFilter(in, out, "SCDetection", filterInitVi, scDetectionGetFrame, filterDeleteRecord<ScDetectionData>,
                      d, core, vsapi);
}

} // namespace

void VS_CC scDetectionCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, "SCDetection", [&] { scDetectionCreateBody(in, out, core, vsapi); });
}

} // namespace qn
