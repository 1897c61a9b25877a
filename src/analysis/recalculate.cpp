#include "analysis/recalculate.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "CPU/cpu.h"
#include "analysis/analyse.h"
#include "analysis/analysis_common.h"
#include "analysis/block_search_pyramid.h"
#include "analysis/vector_field.h"
#include "kernels/block_dct.h"

namespace qn {

int64_t rescaleRecalculateThsad(int64_t thsad, int32_t bitsPerSample, int32_t blockWidth, int32_t blockHeight,
                                bool chroma, int32_t chromaRatioX, int32_t chromaRatioY) {
    const double m = double((int64_t(1) << bitsPerSample) - 1);
    const int64_t area = int64_t(blockWidth) * blockHeight;
    // Room for the area and the chroma growth (at most three times).
    const double limit = double(std::numeric_limits<int64_t>::max() / (area > 0 ? area : 1) / 4);
    double t = double(thsad) * m / 255.0 + 0.5;
    if (t > limit)
        t = limit;
    if (t < -limit)
        t = -limit;
    int64_t v = int64_t(t) * blockWidth * blockHeight / 64;
    if (chroma) {
        const int64_t ratios = int64_t(chromaRatioY) * chromaRatioX;
        if (ratios > 0)
            v = v + 2 * (v / ratios);
    }
    return v;
}

namespace {

constexpr const char *kName = "Recalculate";

void createRecalculate(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    auto fail = [&](const char *msg) { vsapi->setError(out, msg); };

    int err = 0;
    int64_t thsad = vsapi->propGetInt(in, "thsad", 0, &err);
    if (err)
        thsad = 200;
    const int32_t smooth = argInt(vsapi, in, "smooth", 1);
    const int32_t blksize = argInt(vsapi, in, "blksize", 8);
    const int32_t blksizev = argInt(vsapi, in, "blksizev", blksize);
    const int32_t search = argInt(vsapi, in, "search", 4);
    int32_t searchparam = argInt(vsapi, in, "searchparam", 2);
    const bool truemotion = argBool(vsapi, in, "truemotion", true);
    int32_t lambda = argInt(vsapi, in, "lambda", truemotion ? defaultLambda(blksize, blksizev) : 0);
    bool chroma = argBool(vsapi, in, "chroma", true);
    const int32_t pnew = argInt(vsapi, in, "pnew", truemotion ? 50 : 0);
    const int32_t overlap = argInt(vsapi, in, "overlap", 0);
    const int32_t overlapv = argInt(vsapi, in, "overlapv", overlap);
    const int32_t divide = argInt(vsapi, in, "divide", 0);
    const bool opt = argBool(vsapi, in, "opt", true);
    const bool meander = argBool(vsapi, in, "meander", true);
    const bool fields = argBool(vsapi, in, "fields", false);
    bool tffPresent = false;
    const bool tff = argBool(vsapi, in, "tff", false, &tffPresent);
    const int32_t dct = argInt(vsapi, in, "dct", 0);

    if (uint32_t(search) > 7)
        return fail("Recalculate: search must be between 0 and 7 (inclusive).");
    if (uint32_t(dct) > 10)
        return fail("Recalculate: dct must be between 0 and 10 (inclusive).");
    if (dct >= 5 && blksize == 16 && blksizev == 2)
        return fail("Recalculate: dct 5..10 cannot work with 16x2 blocks.");
    if (uint32_t(divide) > 2)
        return fail("Recalculate: divide must be between 0 and 2 (inclusive).");
    if (!isLumaBlockSize(blksize, blksizev))
        return fail("Recalculate: the block size must be 4x4, 8x4, 8x8, 16x2, 16x8, 16x16, 32x16, 32x32, 64x32, "
                    "64x64, 128x64, or 128x128.");
    if (uint32_t(pnew) > 256)
        return fail("Recalculate: pnew must be between 0 and 256 (inclusive).");
    if (overlap < 0 || overlap > blksize / 2 || overlapv < 0 || overlapv > blksizev / 2)
        return fail("Recalculate: overlap must be at most half of blksize, overlapv must be at most half of blksizev, "
                    "and they both need to be at least 0.");
    if (divide && (blksize < 8 || blksizev < 8))
        return fail("Recalculate: blksize and blksizev must be at least 8 when divide=True.");
    if (!levelSearchAvailable(dct)) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "Recalculate: dct %d is not available in this build; use dct=0.", dct);
        return fail(msg);
    }

    if (search == 1)
        searchparam = searchparam < 0 ? 0 : searchparam;
    else
        searchparam = searchparam < 1 ? 1 : searchparam;

    NodeHolder superNode(vsapi, argNode(vsapi, in, "super"));
    const VSVideoInfo *vi = vsapi->getVideoInfo(superNode.node);
    const VSFormat *fmt = vi->format;
    // The search reads the super frames as Analyse does, so their format is
    // checked as Analyse checks it.
    if (!fmt || vi->width <= 0 || vi->height <= 0 || fmt->sampleType != stInteger || fmt->bitsPerSample > 16 ||
        fmt->bitsPerSample < 8 || fmt->subSamplingW > 1 || fmt->subSamplingH > 1 ||
        (fmt->colorFamily != cmGray && fmt->colorFamily != cmYUV))
        return fail("Recalculate: Input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant format "
                    "and dimensions.");
    const int32_t ratioX = 1 << fmt->subSamplingW;
    const int32_t ratioY = 1 << fmt->subSamplingH;
    if (overlap % ratioX || overlapv % ratioY)
        return fail("Recalculate: The requested overlap is incompatible with the super clip's subsampling.");
    if (divide && (overlap % (2 * ratioX) || overlapv % (2 * ratioY)))
        return fail("Recalculate: overlap and overlapv must be multiples of 2 or 4 when divide=True, depending on the "
                    "super clip's subsampling.");

    char errorMsg[1024];
    std::snprintf(errorMsg, sizeof errorMsg,
                  "Recalculate: failed to retrieve first frame from super clip. Error message: ");
    size_t prefix = std::strlen(errorMsg);
    SuperClipLayout sp;
    {
        FrameHolder frame(vsapi, vsapi->getFrame(0, superNode.node, errorMsg + prefix, int(sizeof errorMsg - prefix)));
        if (!frame.frame)
            return fail(errorMsg);
        const bool found = readSuperClipLayout(vsapi, vsapi->getFramePropsRO(frame.frame), sp);
        frame.reset();
        if (!found)
            return fail("Recalculate: required properties not found in first frame of super clip. Maybe clip didn't "
                        "come from qn.Super? Was the first frame trimmed away?");
    }
    if (sp.height <= 0 || sp.hpad < 0 || sp.hpad >= vi->width / 2 || sp.vpad < 0 ||
        (sp.pel != 1 && sp.pel != 2 && sp.pel != 4) || sp.modeyuv < 0 || sp.modeyuv > 7 || sp.levels <= 0)
        return fail("Recalculate: parameters from super clip appear to be wrong.");
    if (fmt->colorFamily == cmGray)
        chroma = false;
    const int32_t neededPlanes = chroma ? 7 : 1;
    if ((sp.modeyuv & neededPlanes) != neededPlanes)
        return fail("Recalculate: super clip does not contain needed colour data.");

    NodeHolder vectorsNode(vsapi, argNode(vsapi, in, "vectors"));
    MVAnalysisData input{};
    {
        char hostError[1024] = {0};
        FrameHolder frame(vsapi, vsapi->getFrame(0, vectorsNode.node, hostError, int(sizeof hostError)));
        char msg[512];
        if (!frame.frame) {
            // The host's text is cut to fit, as the message buffer is fixed.
            if (std::snprintf(msg, sizeof msg, "%s: Failed to retrieve first frame from %s. Error message: %s", kName,
                              "vectors", hostError) < 0)
                msg[0] = 0;
            return fail(msg);
        }
        const VSMap *props = vsapi->getFramePropsRO(frame.frame);
        int perr = 0;
        const char *data = vsapi->propGetData(props, kMVAnalysisDataKey, 0, &perr);
        if (perr) {
            std::snprintf(msg, sizeof msg, "%s: Property '%s' not found in first frame of %s.", kName,
                          kMVAnalysisDataKey, "vectors");
            return fail(msg);
        }
        const int size = vsapi->propGetDataSize(props, kMVAnalysisDataKey, 0, &perr);
        if (size != int(sizeof(MVAnalysisData))) {
            std::snprintf(msg, sizeof msg, "%s: Property '%s' in first frame of %s has wrong size (%d instead of %d).",
                          kName, kMVAnalysisDataKey, "vectors", size, int(sizeof(MVAnalysisData)));
            return fail(msg);
        }
        std::memcpy(&input, data, sizeof input);
    }
    // The record comes from outside: every frame's blob is read by its layout.
    {
        std::string why;
        if (!analysisDataPlausible(input, why)) {
            const std::string msg =
                std::string("Recalculate: the analysis record in first frame of vectors is impossible: ") + why + ".";
            return fail(msg.c_str());
        }
    }
    if (input.chromaRatioX != ratioX || input.chromaRatioY != ratioY)
        return fail("Recalculate: super and vectors have different subsampling.");
    if (input.bitsPerSample != fmt->bitsPerSample)
        return fail("Recalculate: super and vectors have different bit depths.");

    const int32_t bits = fmt->bitsPerSample;
    const int64_t scaledThsad =
        rescaleRecalculateThsad(thsad, bits, blksize, blksizev, chroma, input.chromaRatioX, input.chromaRatioY);
    lambda = rescaleToDepth(lambda, bits);

    MVAnalysisData record{};
    record.blockWidth = blksize;
    record.blockHeight = blksizev;
    record.pel = sp.pel;
    record.levelCount = 1;
    record.delta = input.delta;
    record.isb = input.isb;
    record.cpuFeatures = opt ? int32_t(g_cpuFeatures) : 0;
    record.analysisFlags =
        (chroma ? ANALYSIS_CHROMA : 0) | (input.isb ? ANALYSIS_ISB : 0) | (opt ? ANALYSIS_OPT : 0);
    record.width = input.width;
    record.height = input.height;
    record.overlapX = overlap;
    record.overlapY = overlapv;
    record.blocksX = (record.width - overlap) / (blksize - overlap);
    record.blocksY = (record.height - overlapv) / (blksizev - overlapv);
    record.bitsPerSample = bits;
    record.chromaRatioY = input.chromaRatioY;
    record.chromaRatioX = input.chromaRatioX;
    record.hpad = sp.hpad;
    record.vpad = sp.vpad;
    if (sp.height != input.height || vi->width - 2 * sp.hpad != input.width)
        return fail("Recalculate: wrong frame size.");
    // Only level 0 is searched; the frames must hold it.
    if (!superLayoutFits(*vi, sp, 1, chroma))
        return fail("Recalculate: super clip frames are too small for the layout its properties describe.");

    auto d = std::make_unique<RecalculateData>();
    std::memset(d.get(), 0, sizeof(RecalculateData));
    d->head.vi = vi;
    d->inputAnalysisData = input;
    d->analysisData = record;
    d->analysisDataDivided = divide ? dividedAnalysisData(record) : record;
    d->opt = opt;
    d->lambda = lambda;
    d->search = search;
    d->searchparam = searchparam;
    d->pnew = pnew;
    d->divide = divide;
    d->meander = meander;
    d->dct = dct;
    d->superLevels = sp.levels;
    d->superHpad = sp.hpad;
    d->superVpad = sp.vpad;
    d->superPel = sp.pel;
    d->superModeyuv = sp.modeyuv;
    d->smooth = smooth;
    d->thsad = scaledThsad;
    d->fields = fields;
    d->tff = tff;
    d->tffPresent = tffPresent;
    d->head.node = superNode.release();
    d->vectors = vectorsNode.release();

    RecalculateData *data = d.release();
    vsapi->createFilter(in, out, kName, filterInitVi, recalculateGetFrame, recalculateFree, fmParallel, 0, data,
                        core);
    if (vsapi->getError(out))
        recalculateFree(data, core, vsapi); // creation failed: the host will not call it
}

const char *const kFieldMessage =
    "Recalculate: _Field property not found in input frame. Therefore, you must pass tff argument.";

const VSFrameRef *produceFrame(int n, const RecalculateData *d, VSFrameContext *frameCtx, VSCore *core,
                               const VSAPI *vsapi) {
    const MVAnalysisData &rec = d->analysisData;
    const int32_t ref = analysisReferenceFrame(n, rec.delta, rec.isb, d->head.vi->numFrames);

    BlockSearchPyramid search;
    const bool kernelsFound = blockSearchPyramidInit(search, rec.blockWidth, rec.blockHeight, 1, rec.pel, rec.analysisFlags,
                                                     uint32_t(rec.cpuFeatures), rec.overlapX, rec.overlapY, rec.blocksX, rec.blocksY,
                                                     rec.chromaRatioX, rec.chromaRatioY, d->divide, rec.bitsPerSample);
    struct SearchGuard {
        BlockSearchPyramid &p;
        ~SearchGuard() { blockSearchPyramidDeinit(p); }
    } searchGuard{search};
    if (!kernelsFound) {
        vsapi->setFilterError("Recalculate: no block kernels for the block size of the analysis.", frameCtx);
        return nullptr;
    }

    FrameHolder src(vsapi, vsapi->getFrameFilter(n, d->head.node, frameCtx));
    bool missing = false;
    frameParity(vsapi, src.frame, n, d->tffPresent, d->tff, missing);
    if (missing && d->fields) {
        vsapi->setFilterError(kFieldMessage, frameCtx);
        return nullptr;
    }

    VectorFieldPyramid input;
    struct FieldGuard {
        VectorFieldPyramid &p;
        ~FieldGuard() { vectorFieldPyramidDeinit(p); }
    } fieldGuard{input};
    vectorFieldPyramidInit(input, d->inputAnalysisData); // checked at creation
    {
        FrameHolder vectors(vsapi, vsapi->getFrameFilter(n, d->vectors, frameCtx));
        const VSMap *props = vsapi->getFramePropsRO(vectors.frame);
        int err = 0;
        const char *blob = vsapi->propGetData(props, kVectorsKey, 0, &err);
        const int size = err ? 0 : vsapi->propGetDataSize(props, kVectorsKey, 0, &err);
        std::string why;
        if (err || !blob) {
            why = "property 'Quarnel_vectors' not found";
        } else if (!updateFromBlob(input, reinterpret_cast<const uint8_t *>(blob), size, why)) {
            // why says what is wrong
        } else {
            why.clear();
        }
        if (!why.empty()) {
            char msg[400];
            std::snprintf(msg, sizeof msg, "Recalculate: frame %d of vectors is unusable: %s.", n, why.c_str());
            vsapi->setFilterError(msg, frameCtx);
            return nullptr;
        }
    }

    std::vector<uint8_t> blob(size_t(vectorsBlobSize(search)));
    if (input.valid && ref >= 0) {
        FrameHolder refFrame(vsapi, vsapi->getFrameFilter(ref, d->head.node, frameCtx));
        frameParity(vsapi, refFrame.frame, ref, d->tffPresent, d->tff, missing);
        if (missing && d->fields) {
            vsapi->setFilterError(kFieldMessage, frameCtx);
            return nullptr;
        }
        SuperPyramidOverFrame srcPyramid, refPyramid;
        layPyramidOverFrame(srcPyramid, vsapi, src.frame, 1, rec.width, rec.height, d->superPel, d->superHpad,
                            d->superVpad, d->superModeyuv, d->opt, rec.chromaRatioX, rec.chromaRatioY,
                            rec.bitsPerSample);
        layPyramidOverFrame(refPyramid, vsapi, refFrame.frame, 1, rec.width, rec.height, d->superPel, d->superHpad,
                            d->superVpad, d->superModeyuv, d->opt, rec.chromaRatioX, rec.chromaRatioY,
                            rec.bitsPerSample);

        BlockDct blockDct;
        struct DctGuard {
            BlockDct *dct = nullptr;
            ~DctGuard() {
                if (dct)
                    blockDctDeinit(dct);
            }
        } dctGuard;
        if (d->dct >= 1 && d->dct <= 4) {
            dctGuard.dct = &blockDct;
            if (!blockDctInit(&blockDct, rec.blockWidth, rec.blockHeight, rec.bitsPerSample, d->opt)) {
                vsapi->setFilterError("Recalculate: the block transform could not be set up.", frameCtx);
                return nullptr;
            }
        }

        BlockSearchPlane &plane = *search.planes[0];
        const LevelRecalculateFn level = levelRecalculateTable[d->dct * 4 + plane.pelShift];
        if (!level) {
            vsapi->setFilterError("Recalculate: the re-search of this dct mode and pel is not available in this build.",
                                  frameCtx);
            return nullptr;
        }
        writeBlobInt32(blob.data() + kBlobTotalSizeOffset, int32_t(blob.size()));
        writeBlobInt32(blob.data() + kBlobValidOffset, 1);
        level(plane, input, *srcPyramid.pyramid.frames[0], *refPyramid.pyramid.frames[0], d->search, d->searchparam,
              d->lambda, d->pnew, blob.data() + kBlobHeaderSize, 0, d->thsad, dctGuard.dct, d->dct, d->smooth,
              d->meander);
        if (d->divide)
            divideFinestLevel(search, blob.data());
    } else {
        blockSearchPyramidWriteDefaults(search, blob.data());
    }
    clearMmxState();

    VSFrameRef *dst = vsapi->copyFrame(src.frame, core);
    VSMap *props = vsapi->getFramePropsRW(dst);
    const MVAnalysisData &attached = d->divide ? d->analysisDataDivided : d->analysisData;
    vsapi->propSetData(props, kMVAnalysisDataKey, reinterpret_cast<const char *>(&attached), int(sizeof attached),
                       paReplace);
    vsapi->propSetData(props, kVectorsKey, reinterpret_cast<const char *>(blob.data()), int(blob.size()), paReplace);
    return dst;
}

} // namespace

void VS_CC recalculateCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, kName, [&] { createRecalculate(in, out, core, vsapi); });
}

void VS_CC recalculateFree(void *instanceData, VSCore *, const VSAPI *vsapi) {
    RecalculateData *d = static_cast<RecalculateData *>(instanceData);
    if (!d)
        return;
    vsapi->freeNode(d->head.node);
    vsapi->freeNode(d->vectors);
    delete d;
}

const VSFrameRef *VS_CC recalculateGetFrame(int n, int activationReason, void **instanceData, void **,
                                            VSFrameContext *frameCtx, VSCore *core, const VSAPI *vsapi) {
    const RecalculateData *d = static_cast<const RecalculateData *>(*instanceData);
    return guardedGetFrame(frameCtx, vsapi, kName, [&]() -> const VSFrameRef * {
        if (activationReason == arInitial) {
            vsapi->requestFrameFilter(n, d->vectors, frameCtx);
            const int32_t ref =
                analysisReferenceFrame(n, d->analysisData.delta, d->analysisData.isb, d->head.vi->numFrames);
            if (ref < 0) {
                vsapi->requestFrameFilter(n, d->head.node, frameCtx);
            } else {
                vsapi->requestFrameFilter(ref < n ? ref : n, d->head.node, frameCtx);
                vsapi->requestFrameFilter(ref < n ? n : ref, d->head.node, frameCtx);
            }
            return nullptr;
        }
        if (activationReason != arAllFramesReady)
            return nullptr;
        return produceFrame(n, d, frameCtx, core, vsapi);
    });
}

} // namespace qn
