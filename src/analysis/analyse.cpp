#include "analysis/analyse.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "CPU/cpu.h"
#include "analysis/analysis_common.h"
#include "analysis/block_search_pyramid.h"
#include "kernels/block_dct.h"

namespace qn {

int32_t analysisReferenceFrame(int32_t n, int32_t delta, int32_t isb, int32_t frameCount) {
    int64_t ref;
    if (delta > 0)
        ref = isb ? int64_t(n) + delta : int64_t(n) - delta;
    else
        ref = -int64_t(delta);
    return ref >= 0 && ref < frameCount ? int32_t(ref) : -1;
}

int32_t fieldShiftFor(int32_t fields, int32_t pel, int32_t delta, int32_t parity, int32_t refParity) {
    if (!fields || pel < 2 || delta % 2 == 0)
        return 0;
    if (parity == 1 && refParity == 0)
        return pel / 2;
    if (parity == 0 && refParity == 1)
        return -(pel / 2);
    return 0;
}

namespace {

constexpr const char *kName = "Analyse";

void createAnalyse(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    auto fail = [&](const char *msg) { vsapi->setError(out, msg); };

    // Arguments, with the defaults that depend on others.
    const int32_t blksize = argInt(vsapi, in, "blksize", 8);
    const int32_t blksizev = argInt(vsapi, in, "blksizev", blksize);
    const int32_t levels = argInt(vsapi, in, "levels", 0);
    const int32_t search = argInt(vsapi, in, "search", 4);
    int32_t searchparam = argInt(vsapi, in, "searchparam", 2);
    int32_t pelsearch = argInt(vsapi, in, "pelsearch", 0);
    const bool isb = argBool(vsapi, in, "isb", false);
    const bool truemotion = argBool(vsapi, in, "truemotion", true);
    int32_t lambda = argInt(vsapi, in, "lambda", truemotion ? defaultLambda(blksize, blksizev) : 0);
    bool chroma = argBool(vsapi, in, "chroma", true);
    const int32_t delta = argInt(vsapi, in, "delta", 1);
    int32_t lsad = argInt(vsapi, in, "lsad", truemotion ? 1200 : 400);
    const int32_t plevel = argInt(vsapi, in, "plevel", truemotion ? 1 : 0);
    const bool global = argBool(vsapi, in, "global", truemotion);
    const int32_t pnew = argInt(vsapi, in, "pnew", truemotion ? 50 : 0);
    const int32_t pzero = argInt(vsapi, in, "pzero", pnew);
    const int32_t pglobal = argInt(vsapi, in, "pglobal", 0);
    const int32_t overlap = argInt(vsapi, in, "overlap", 0);
    const int32_t overlapv = argInt(vsapi, in, "overlapv", overlap);
    const int32_t divide = argInt(vsapi, in, "divide", 0);
    const int32_t badsadArg = argInt(vsapi, in, "badsad", 10000);
    const int32_t badrange = argInt(vsapi, in, "badrange", 24);
    const bool opt = argBool(vsapi, in, "opt", true);
    const bool meander = argBool(vsapi, in, "meander", true);
    const bool trymany = argBool(vsapi, in, "trymany", false);
    const bool fields = argBool(vsapi, in, "fields", false);
    bool tffPresent = false;
    const bool tff = argBool(vsapi, in, "tff", false, &tffPresent);
    const int32_t searchCoarse = argInt(vsapi, in, "search_coarse", 3);
    const int32_t dct = argInt(vsapi, in, "dct", 0);

    if (uint32_t(search) > 7)
        return fail("Analyse: search must be between 0 and 7 (inclusive).");
    if (uint32_t(searchCoarse) > 7)
        return fail("Analyse: search_coarse must be between 0 and 7 (inclusive).");
    if (uint32_t(dct) > 10)
        return fail("Analyse: dct must be between 0 and 10 (inclusive).");
    if (dct >= 5 && blksize == 16 && blksizev == 2)
        return fail("Analyse: dct 5..10 cannot work with 16x2 blocks.");
    if (uint32_t(divide) > 2)
        return fail("Analyse: divide must be between 0 and 2 (inclusive).");
    if (!isLumaBlockSize(blksize, blksizev))
        return fail("Analyse: the block size must be 4x4, 8x4, 8x8, 16x2, 16x8, 16x16, 32x16, 32x32, 64x32, 64x64, "
                    "128x64, or 128x128.");
    if (uint32_t(plevel) > 2)
        return fail("Analyse: plevel must be between 0 and 2 (inclusive).");
    if (uint32_t(pnew) > 256)
        return fail("Analyse: pnew must be between 0 and 256 (inclusive).");
    if (uint32_t(pzero) > 256)
        return fail("Analyse: pzero must be between 0 and 256 (inclusive).");
    if (uint32_t(pglobal) > 256)
        return fail("Analyse: pglobal must be between 0 and 256 (inclusive).");
    if (overlap < 0 || overlap > blksize / 2 || overlapv < 0 || overlapv > blksizev / 2)
        return fail("Analyse: overlap must be at most half of blksize, overlapv must be at most half of blksizev, and "
                    "they both need to be at least 0.");
    if (divide && (blksize < 8 || blksizev < 8))
        return fail("Analyse: blksize and blksizev must be at least 8 when divide=True.");
    if (!levelSearchAvailable(dct)) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "Analyse: dct %d is not available in this build; use dct=0.", dct);
        return fail(msg);
    }

    if (search == 1)
        searchparam = searchparam < 0 ? 0 : searchparam;
    else
        searchparam = searchparam < 1 ? 1 : searchparam;

    NodeHolder node(vsapi, argNode(vsapi, in, "super"));
    const VSVideoInfo *vi = vsapi->getVideoInfo(node.node);
    const VSFormat *fmt = vi->format;
    if (!fmt || vi->width <= 0 || vi->height <= 0 || fmt->sampleType != stInteger || fmt->bitsPerSample > 16 ||
        fmt->bitsPerSample < 8 || fmt->subSamplingW > 1 || fmt->subSamplingH > 1 ||
        (fmt->colorFamily != cmGray && fmt->colorFamily != cmYUV))
        return fail("Analyse: Input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant format and "
                    "dimensions.");
    if (fmt->colorFamily == cmGray)
        chroma = false;
    const int32_t neededPlanes = chroma ? 7 : 1;
    const int32_t bits = fmt->bitsPerSample;

    // Thresholds on the clip's scale.
    lambda = rescaleToDepth(lambda, bits);
    lsad = saturateInt32(int64_t(blksize) * rescaleToDepth(lsad, bits) * blksizev / 64);
    const int64_t badsad = int64_t(blksize) * rescaleToDepth(badsadArg, bits) * blksizev / 64;

    MVAnalysisData record{};
    record.analysisFlags = (chroma ? ANALYSIS_CHROMA : 0) | (isb ? ANALYSIS_ISB : 0) | (opt ? ANALYSIS_OPT : 0);
    record.cpuFeatures = opt ? int32_t(g_cpuFeatures) : 0;

    const int32_t ratioX = 1 << fmt->subSamplingW;
    const int32_t ratioY = 1 << fmt->subSamplingH;
    if (overlap % ratioX || overlapv % ratioY)
        return fail("Analyse: The requested overlap is incompatible with the super clip's subsampling.");
    if (divide && (overlap % (2 * ratioX) || overlapv % (2 * ratioY)))
        return fail("Analyse: overlap and overlapv must be multiples of 2 or 4 when divide=True, depending on the "
                    "super clip's subsampling.");
    if (delta <= 0 && -int64_t(delta) >= vi->numFrames)
        return fail("Analyse: delta points to frame past the input clip's end.");

    char errorMsg[1024];
    std::snprintf(errorMsg, sizeof errorMsg, "Analyse: failed to retrieve first frame from super clip. Error message: ");
    const size_t prefix = std::strlen(errorMsg);
    SuperClipLayout sp;
    {
        FrameHolder frame(vsapi, vsapi->getFrame(0, node.node, errorMsg + prefix, int(sizeof errorMsg - prefix)));
        if (!frame.frame)
            return fail(errorMsg);
        const bool found = readSuperClipLayout(vsapi, vsapi->getFramePropsRO(frame.frame), sp);
        frame.reset();
        if (!found)
            return fail("Analyse: required properties not found in first frame of super clip. Maybe clip didn't come "
                        "from qn.Super? Was the first frame trimmed away?");
    }
    // Super writes pel 1, 2 or 4 only; any other value would address phases
    // the frame does not have.
    if (sp.height <= 0 || sp.hpad < 0 || sp.hpad >= vi->width / 2 || sp.vpad < 0 ||
        (sp.pel != 1 && sp.pel != 2 && sp.pel != 4) || sp.modeyuv < 0 || sp.modeyuv > 7 || sp.levels <= 0)
        return fail("Analyse: parameters from super clip appear to be wrong.");
    if ((sp.modeyuv & neededPlanes) != neededPlanes)
        return fail("Analyse: super clip does not contain needed colour data.");

    record.blockWidth = blksize;
    record.blockHeight = blksizev;
    record.pel = sp.pel;
    record.delta = delta;
    record.isb = isb ? 1 : 0;
    record.width = vi->width - 2 * sp.hpad;
    record.height = sp.height;
    record.overlapX = overlap;
    record.overlapY = overlapv;
    record.blocksX = (record.width - overlap) / (blksize - overlap);
    record.blocksY = (record.height - overlapv) / (blksizev - overlapv);
    record.bitsPerSample = bits;
    record.chromaRatioY = ratioY;
    record.chromaRatioX = ratioX;
    record.hpad = sp.hpad;
    record.vpad = sp.vpad;

    int32_t largest = 0;
    if (record.blocksX > 0 && record.blocksY > 0) {
        const int32_t w = overlap + record.blocksX * (blksize - overlap);
        const int32_t h = overlapv + record.blocksY * (blksizev - overlapv);
        while (largest < 31 && ((w >> largest) - overlap) / (blksize - overlap) > 0 &&
               ((h >> largest) - overlapv) / (blksizev - overlapv) > 0)
            largest++;
    }
    const int32_t levelCount = levels > 0 ? levels : levels + largest;
    if (levelCount <= 0 || levelCount > largest)
        return fail("Analyse: invalid number of levels.");
    if (levelCount > sp.levels) {
        char msg[512];
        std::snprintf(msg, sizeof msg, "Analyse: super clip has %d levels. Analyse needs %d levels.", sp.levels,
                      levelCount);
        return fail(msg);
    }
    record.levelCount = levelCount;
    // The frames must hold every level searched, or the planes laid over them
    // would reach past their end.
    if (!superLayoutFits(*vi, sp, levelCount, chroma))
        return fail("Analyse: super clip frames are too small for the layout its properties describe.");

    if (pelsearch <= 0)
        pelsearch = sp.pel;

    auto d = std::make_unique<AnalyseData>();
    std::memset(d.get(), 0, sizeof(AnalyseData));
    d->head.vi = vi;
    d->analysisData = record;
    d->analysisDataDivided = divide ? dividedAnalysisData(record) : record;
    d->opt = opt;
    d->lambda = lambda;
    d->search = search;
    d->searchCoarse = searchCoarse;
    d->searchparam = searchparam;
    d->pelsearch = pelsearch;
    d->lsad = lsad;
    d->pnew = pnew;
    d->plevel = plevel;
    d->global = global;
    d->pglobal = pglobal;
    d->pzero = pzero;
    d->divide = divide;
    d->badsad = badsad;
    d->badrange = badrange;
    d->meander = meander;
    d->trymany = trymany;
    d->dct = dct;
    d->superLevels = sp.levels;
    d->superHpad = sp.hpad;
    d->superVpad = sp.vpad;
    d->superPel = sp.pel;
    d->superModeyuv = sp.modeyuv;
    d->fields = fields;
    d->tff = tff;
    d->tffPresent = tffPresent;
    d->head.node = node.release();

    AnalyseData *data = d.release();
    vsapi->createFilter(in, out, kName, filterInitVi, analyseGetFrame, filterFreeNode<AnalyseData>, fmParallel, 0,
                        data, core);
    if (vsapi->getError(out)) {
        // Creation failed: the free callback is not called.
        vsapi->freeNode(data->head.node);
        delete data;
    }
}

const VSFrameRef *produceFrame(int n, const AnalyseData *d, VSFrameContext *frameCtx, VSCore *core,
                               const VSAPI *vsapi) {
    const MVAnalysisData &rec = d->analysisData;
    const int32_t frameCount = d->head.vi->numFrames;
    const int32_t ref = analysisReferenceFrame(n, rec.delta, rec.isb, frameCount);

    BlockSearchPyramid search;
    const bool kernelsFound = blockSearchPyramidInit(search, rec.blockWidth, rec.blockHeight, rec.levelCount, rec.pel, rec.analysisFlags,
                                                     uint32_t(rec.cpuFeatures), rec.overlapX, rec.overlapY, rec.blocksX, rec.blocksY,
                                                     rec.chromaRatioX, rec.chromaRatioY, d->divide, rec.bitsPerSample);
    struct SearchGuard {
        BlockSearchPyramid &p;
        ~SearchGuard() { blockSearchPyramidDeinit(p); }
    } searchGuard{search};
    if (!kernelsFound) {
        vsapi->setFilterError("Analyse: no block kernels for the block size of the analysis.", frameCtx);
        return nullptr;
    }

    FrameHolder src(vsapi, vsapi->getFrameFilter(n, d->head.node, frameCtx));
    bool missing = false;
    const int32_t parity = frameParity(vsapi, src.frame, n, d->tffPresent, d->tff, missing);
    if (missing && d->fields) {
        vsapi->setFilterError("Analyse: _Field property not found in input frame. Therefore, you must pass tff "
                              "argument.",
                              frameCtx);
        return nullptr;
    }

    std::vector<uint8_t> blob(size_t(vectorsBlobSize(search)));
    if (ref < 0) {
        blockSearchPyramidWriteDefaults(search, blob.data());
    } else {
        FrameHolder refFrame(vsapi, vsapi->getFrameFilter(ref, d->head.node, frameCtx));
        const int32_t refParity = frameParity(vsapi, refFrame.frame, ref, d->tffPresent, d->tff, missing);
        if (missing && d->fields) {
            vsapi->setFilterError("Analyse: _Field property not found in input frame. Therefore, you must pass tff "
                                  "argument.",
                                  frameCtx);
            return nullptr;
        }
        const int32_t fieldShift = fieldShiftFor(d->fields, rec.pel, rec.delta, parity, refParity);

        // Only the levels searched are laid over the frames: the rest would
        // never be read.
        SuperPyramidOverFrame srcPyramid, refPyramid;
        layPyramidOverFrame(srcPyramid, vsapi, src.frame, rec.levelCount, rec.width, rec.height, d->superPel,
                            d->superHpad, d->superVpad, d->superModeyuv, d->opt, rec.chromaRatioX, rec.chromaRatioY,
                            rec.bitsPerSample);
        layPyramidOverFrame(refPyramid, vsapi, refFrame.frame, rec.levelCount, rec.width, rec.height, d->superPel,
                            d->superHpad, d->superVpad, d->superModeyuv, d->opt, rec.chromaRatioX, rec.chromaRatioY,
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
                vsapi->setFilterError("Analyse: the block transform could not be set up.", frameCtx);
                return nullptr;
            }
        }

        searchAllLevels(search, srcPyramid.pyramid, refPyramid.pyramid, d->search, d->searchparam, d->pelsearch,
                        d->lambda, d->lsad, d->pnew, d->plevel, d->global, blob.data(), fieldShift,
                        dctGuard.dct, d->dct, d->pzero, d->pglobal, d->badsad, d->badrange, d->meander, d->trymany,
                        d->searchCoarse);
        if (d->divide)
            divideFinestLevel(search, blob.data());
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

void VS_CC analyseCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, kName, [&] { createAnalyse(in, out, core, vsapi); });
}

const VSFrameRef *VS_CC analyseGetFrame(int n, int activationReason, void **instanceData, void **,
                                        VSFrameContext *frameCtx, VSCore *core, const VSAPI *vsapi) {
    const AnalyseData *d = static_cast<const AnalyseData *>(*instanceData);
    return guardedGetFrame(frameCtx, vsapi, kName, [&]() -> const VSFrameRef * {
        if (activationReason == arInitial) {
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
