/*
 * Reads what creation must know from a super clip, checks it against a vectors record, and turns
 * the super clip into a source of finest frames. The properties read from frame 0 are what
 * checkFlowInputs later compares, so reading has to come before checking. Failure is reported by a
 * false or null result together with a message in error that starts with the caller's prefix. A
 * node returned by makeFinestClip belongs to the caller, who must free it.
 */
#include "render/flow_common.h"

#include <cstdio>

namespace qn {

namespace {

constexpr const char *kPluginId = "com.pellimor.quarnel";
constexpr const char *kStdPluginId = "com.vapoursynth.std";

} // namespace

bool readFlowSuperProperties(VSNodeRef *superNode, const char *prefix, const VSAPI *vsapi,
                             SuperClipProperties &props, std::string &error) {
    char hostError[1024] = {};
    const VSFrameRef *frame = vsapi->getFrame(0, superNode, hostError, sizeof hostError);
    if (!frame) {
        error = std::string(prefix) + ": failed to retrieve first frame from super clip. Error message: " + hostError;
        return false;
    }
    const VSMap *map = vsapi->getFramePropsRO(frame);
    // The two required properties have error flags of their own, so that a later successful read
    // cannot hide a missing one. The others share err, which is not looked at.
    int errHeight = 0, errHpad = 0, err = 0;
    props.height = vsapi->propGetInt(map, "Super_height", 0, &errHeight);
    props.hpad = clampToInt(vsapi->propGetInt(map, "Super_hpad", 0, &errHpad));
    props.vpad = clampToInt(vsapi->propGetInt(map, "Super_vpad", 0, &err));
    props.pel = clampToInt(vsapi->propGetInt(map, "Super_pel", 0, &err));
    props.modeYUV = clampToInt(vsapi->propGetInt(map, "Super_modeyuv", 0, &err));
    props.levels = clampToInt(vsapi->propGetInt(map, "Super_levels", 0, &err));
    // The values are copied by now, so the frame is freed before the check and both ways out are
    // covered.
    vsapi->freeFrame(frame);
    if (errHeight || errHpad) {
        error = std::string(prefix) +
                ": required properties not found in first frame of super clip. Maybe clip didn't come from "
                "qn.Super? Was the first frame trimmed away?";
        return false;
    }
    return true;
}

bool checkFlowInputs(const char *prefix, const char *clipName, const MVAnalysisData &record,
                     const VSVideoInfo *clipVi, const VSVideoInfo *superVi, const VSVideoInfo *vectorsVi,
                     const SuperClipProperties &props, std::string &error) {
    if (record.hpad != props.hpad || record.vpad != props.vpad) {
        error = std::string(prefix) + ": " + kWrongFrameSizeText;
        return false;
    }
    if (!checkVectorsConsistency(prefix, clipName, record, clipVi, superVi, vectorsVi, props, error))
        return false;
    // Both bits of 6 must be set: 7 & 6 is 6 and passes, while 3 & 6 is 2 and fails. Gray clips
    // skip this test.
    if (clipVi->format->colorFamily != cmGray && (props.modeYUV & 6) != 6) {
        error = std::string(prefix) + ": clip has chroma but super clip does not.";
        return false;
    }
    return true;
}

VSNodeRef *makeFinestClip(VSNodeRef *superNode, int32_t pel, int32_t opt, const char *prefix, VSCore *core,
                          const VSAPI *vsapi, std::string &error) {
    // Cloning gives the caller a reference of its own, to be freed like the cached node returned
    // for other pel values.
    if (pel == 1)
        return vsapi->cloneNodeRef(superNode);
    auto fail = [&](const char *hostError) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%s: %s", prefix, hostError ? hostError : "");
        error = buf;
        return nullptr;
    };
    VSPlugin *self = vsapi->getPluginById(kPluginId, core);
    VSPlugin *stdPlugin = vsapi->getPluginById(kStdPluginId, core);
    if (!self || !stdPlugin)
        return fail(!self ? "Finest is not available." : "std.Cache is not available.");
    VSMap *args = vsapi->createMap();
    vsapi->propSetNode(args, "super", superNode, paReplace);
    vsapi->propSetInt(args, "opt", opt, paReplace);
    VSMap *ret = vsapi->invoke(self, "Finest", args);
    vsapi->freeMap(args);
    if (const char *e = vsapi->getError(ret)) {
        // The message belongs to ret, so it is copied into error before ret is freed.
        fail(e);
        vsapi->freeMap(ret);
        return nullptr;
    }
    int err = 0;
    VSNodeRef *finest = vsapi->propGetNode(ret, "clip", 0, &err);
    vsapi->freeMap(ret);
    if (err || !finest)
        return fail("Finest returned no clip.");
    args = vsapi->createMap();
    vsapi->propSetNode(args, "clip", finest, paReplace);
    // The map holds its own reference, so this one can go before Cache is invoked and no failure
    // below leaks it.
    vsapi->freeNode(finest);
    ret = vsapi->invoke(stdPlugin, "Cache", args);
    vsapi->freeMap(args);
    if (const char *e = vsapi->getError(ret)) {
        fail(e);
        vsapi->freeMap(ret);
        return nullptr;
    }
    VSNodeRef *cached = vsapi->propGetNode(ret, "clip", 0, &err);
    vsapi->freeMap(ret);
    if (err || !cached)
        return fail("Cache returned no clip.");
    return cached;
}

} // namespace qn
