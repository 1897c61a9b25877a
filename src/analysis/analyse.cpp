/*
 * Searches block motion between a super clip's frames and their reference frames, and attaches the
 * result to a copy of the source frame as properties. Creation reads and checks the arguments,
 * scales the thresholds to block size and bit depth, settles the number of levels and keeps the
 * outcome in an AnalyseData. A frame is then made in two steps: the first requests the frame and
 * its reference, the second builds the search structures locally, fills one blob and returns. The
 * stored data is only read after creation, as fmParallel lets several frames be produced at once.
 */
#include "analysis/analyse.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CPU/cpu.h"
#include "analysis/analysis_common.h"
#include "analysis/block_search_pyramid.h"
#include "kernels/block_dct.h"

namespace qn {

// A positive delta is a distance, a zero or negative one names a fixed frame. With n = 10, delta 2
// gives frame 12 when isb is set and 8 otherwise, while delta -5 gives frame 5 for every n. The
// sum is taken in 64 bits so that neither n + delta nor the negation of the smallest int32 can
// overflow.
int32_t analysisReferenceFrame(int32_t n, int32_t delta, int32_t isb, int32_t frameCount) {
    int64_t ref;
    if (delta > 0)
        ref = isb ? int64_t(n) + delta : int64_t(n) - delta;
    else
        ref = -int64_t(delta);
    return ref >= 0 && ref < frameCount ? int32_t(ref) : -1;
}

// Frames an even distance apart are taken to have the same parity, so they need no shift. For odd
// deltas the result is half a pixel in pel units, positive from parity 1 to 0 and negative the
// other way: 1 at pel 2, 2 at pel 4. At pel 1 half a pixel cannot be expressed, hence 0.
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
    SearchArgs a = readSearchArgs(vsapi, in);
    const int32_t levels = argInt(vsapi, in, "levels", 0);
    int32_t pelsearch = argInt(vsapi, in, "pelsearch", 0);
    const bool isb = argBool(vsapi, in, "isb", false);
    const int32_t delta = argInt(vsapi, in, "delta", 1);
    int32_t lsad = argInt(vsapi, in, "lsad", a.truemotion ? 1200 : 400);
    const int32_t plevel = argInt(vsapi, in, "plevel", a.truemotion ? 1 : 0);
    const bool global = argBool(vsapi, in, "global", a.truemotion);
    // Falls back to pnew, which itself depends on truemotion, so it has to be read after the
    // shared arguments.
    const int32_t pzero = argInt(vsapi, in, "pzero", a.pnew);
    const int32_t pglobal = argInt(vsapi, in, "pglobal", 0);
    const int32_t badsadArg = argInt(vsapi, in, "badsad", 10000);
    const int32_t badrange = argInt(vsapi, in, "badrange", 24);
    const bool trymany = argBool(vsapi, in, "trymany", false);
    const int32_t searchCoarse = argInt(vsapi, in, "search_coarse", 3);

    if (std::string e = checkSearchArgs(kName, a, {{"search_coarse", searchCoarse, 7}},
                                        {{"plevel", plevel, 2}, {"pnew", a.pnew, 256}, {"pzero", pzero, 256},
                                         {"pglobal", pglobal, 256}});
        !e.empty())
        return fail(e.c_str());

    // Done before the value is stored, so the search sees the raised value and a low searchparam
    // is not an error.
    a.searchparam = clampSearchparam(a.search, a.searchparam);

    // The holder frees the node on every early return below, until release() hands it to the
    // filter data.
    NodeHolder node(vsapi, argNode(vsapi, in, "super"));
    const VSVideoInfo *vi = vsapi->getVideoInfo(node.node);
    if (std::string e = checkSuperFormat(kName, *vi); !e.empty())
        return fail(e.c_str());
    const VSFormat *fmt = vi->format;
    // Must come before the layout check and the record, which would otherwise demand chroma planes
    // that a gray clip lacks.
    if (fmt->colorFamily == cmGray)
        a.chroma = false;
    const int32_t bits = fmt->bitsPerSample;

    // Thresholds on the clip's scale.
    a.lambda = rescaleToDepth(a.lambda, bits);
    // The argument is meant for 64 pixels, an 8x8 block, and grows with the block area: 1200 at 8
    // bits becomes 16 * 1200 * 16 / 64 = 4800 for 16x16. The product is formed in 64 bits and
    // saturated, whereas badsad stays 64-bit.
    lsad = saturateInt32(int64_t(a.blksize) * rescaleToDepth(lsad, bits) * a.blksizev / 64);
    const int64_t badsad = int64_t(a.blksize) * rescaleToDepth(badsadArg, bits) * a.blksizev / 64;

    const int32_t ratioX = 1 << fmt->subSamplingW;
    const int32_t ratioY = 1 << fmt->subSamplingH;
    if (std::string e = checkOverlapSubsampling(kName, a.overlap, a.overlapv, a.divide, ratioX, ratioY); !e.empty())
        return fail(e.c_str());
    // Only a fixed reference can be refused here. A positive delta runs out of the clip just for
    // some frames, and those get default vectors.
    if (delta <= 0 && -int64_t(delta) >= vi->numFrames)
        return fail("Analyse: delta points to frame past the input clip's end.");

    SuperClipLayout sp;
    if (std::string e = readSuperClipFirstFrame(kName, vsapi, node.node, *vi, a.chroma, sp); !e.empty())
        return fail(e.c_str());

    // The picture's height comes from the properties, because the super frame's own height covers
    // all the levels stacked in it. Its width is the frame width without the padding on both
    // sides.
    MVAnalysisData record = searchRecordFor(a.blksize, a.blksizev, a.overlap, a.overlapv, vi->width - 2 * sp.hpad,
                                            sp.height, delta, isb ? 1 : 0, sp, bits, ratioX, ratioY, a.chroma, a.opt);

    // Counts the levels on which at least one block fits both ways, halving the area the blocks
    // cover. An 8x8 search without overlap over 640x480 gives 6: 480 >> 5 is 15 and still holds a
    // block, 480 >> 6 is 7 and does not. A picture too small for one block leaves 0, which fails
    // below. The bound of 31 keeps the shift valid for an int32.
    int32_t largest = 0;
    if (record.blocksX > 0 && record.blocksY > 0) {
        const int32_t w = a.overlap + record.blocksX * (a.blksize - a.overlap);
        const int32_t h = a.overlapv + record.blocksY * (a.blksizev - a.overlapv);
        while (largest < 31 && ((w >> largest) - a.overlap) / (a.blksize - a.overlap) > 0 &&
               ((h >> largest) - a.overlapv) / (a.blksizev - a.overlapv) > 0)
            largest++;
    }
    // Zero means every possible level, and a negative value leaves that many out: with 6 possible,
    // -2 searches 4.
    const int32_t levelCount = levels > 0 ? levels : levels + largest;
    if (levelCount <= 0 || levelCount > largest)
        return fail("Analyse: invalid number of levels.");
    if (levelCount > sp.levels) {
        char msg[512];
        std::snprintf(msg, sizeof msg, "Analyse: super clip has %d levels. Analyse needs %d levels.", sp.levels,
                      levelCount);
        return fail(msg);
    }
    // Has to be set before the record is copied and divided below.
    record.levelCount = levelCount;
    // The frames must hold every level searched, or the planes laid over them
    // would reach past their end.
    if (!superLayoutFits(*vi, sp, levelCount, a.chroma))
        return fail("Analyse: super clip frames are too small for the layout its properties describe.");

    if (pelsearch <= 0)
        pelsearch = sp.pel;

    auto d = std::make_unique<AnalyseData>();
    std::memset(static_cast<void *>(d.get()), 0, sizeof(AnalyseData));
    d->head.vi = vi;
    d->analysisData = record;
    // The search always runs on the undivided record; this second one describes the blob after its
    // finest level has been split.
    d->analysisDataDivided = a.divide ? dividedAnalysisData(record) : record;
    d->opt = a.opt;
    d->lambda = a.lambda;
    d->search = a.search;
    d->searchCoarse = searchCoarse;
    d->searchparam = a.searchparam;
    d->pelsearch = pelsearch;
    d->lsad = lsad;
    d->pnew = a.pnew;
    d->plevel = plevel;
    d->global = global;
    d->pglobal = pglobal;
    d->pzero = pzero;
    d->divide = a.divide;
    d->badsad = badsad;
    d->badrange = badrange;
    d->meander = a.meander;
    d->trymany = trymany;
    d->dct = a.dct;
    d->super = sp;
    d->fields = a.fields;
    d->tff = a.tff;
    d->tffPresent = a.tffPresent;
    // Ownership moves to the data here. head.vi points at video info that belongs to this node, so
    // the node must stay referenced as long as the data is used.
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

// Runs once the requested frames are ready. A null return always follows an error set on the frame
// context.
const VSFrameRef *produceFrame(int n, const AnalyseData *d, VSFrameContext *frameCtx, VSCore *core,
                               const VSAPI *vsapi) {
    const MVAnalysisData &rec = d->analysisData;
    const int32_t frameCount = d->head.vi->numFrames;
    const int32_t ref = analysisReferenceFrame(n, rec.delta, rec.isb, frameCount);

    BlockSearchPyramidHolder searchHolder;
    BlockSearchPyramid &search = searchHolder.pyramid;
    // Needed even without a reference, since the blob's size and its default contents are both
    // derived from this pyramid.
    if (!searchPyramidForRecord(search, rec, rec.levelCount, d->divide)) {
        vsapi->setFilterError("Analyse: no block kernels for the block size of the analysis.", frameCtx);
        return nullptr;
    }

    FrameHolder src(vsapi, vsapi->getFrameFilter(n, d->head.node, frameCtx));
    int32_t parity = 0;
    // Checked before the reference is looked at, so a missing parity also fails frames that would
    // only get defaults.
    if (!frameParityOrFail(kName, vsapi, frameCtx, src.frame, n, d->fields, d->tffPresent, d->tff, parity))
        return nullptr;

    std::vector<uint8_t> blob(size_t(vectorsBlobSize(search)));
    if (ref < 0) {
        blockSearchPyramidWriteDefaults(search, blob.data());
    } else {
        // Declared ahead of the pyramids so that it is destroyed after them, as they hold pointers
        // into its planes.
        FrameHolder refFrame(vsapi, vsapi->getFrameFilter(ref, d->head.node, frameCtx));
        int32_t refParity = 0;
        if (!frameParityOrFail(kName, vsapi, frameCtx, refFrame.frame, ref, d->fields, d->tffPresent, d->tff,
                               refParity))
            return nullptr;
        const int32_t fieldShift = fieldShiftFor(d->fields, rec.pel, rec.delta, parity, refParity);

        // Only the levels searched are laid over the frames: the rest would
        // never be read.
        SuperPyramidOverFrame srcPyramid, refPyramid;
        layPyramidsOverFrames(srcPyramid, refPyramid, vsapi, src.frame, refFrame.frame, rec.levelCount, rec,
                              d->super, d->opt);

        OptionalBlockDct blockDct;
        // For modes outside 1 to 4 this succeeds and leaves active null, which is what the search
        // is then given.
        if (!optionalBlockDctInit(blockDct, d->dct, rec, d->opt)) {
            vsapi->setFilterError("Analyse: the block transform could not be set up.", frameCtx);
            return nullptr;
        }

        searchAllLevels(search, srcPyramid.pyramid, refPyramid.pyramid, d->search, d->searchparam, d->pelsearch,
                        d->lambda, d->lsad, d->pnew, d->plevel, d->global, blob.data(), fieldShift,
                        blockDct.active, d->dct, d->pzero, d->pglobal, d->badsad, d->badrange, d->meander,
                        d->trymany, d->searchCoarse);
        // Works on the vectors the search has just written, so it cannot be moved ahead of it.
        if (d->divide)
            divideFinestLevel(search, blob.data());
    }
    // MMX registers share storage with the x87 floating-point stack, so state left behind could
    // upset later floating-point code on this thread.
    clearMmxState();

    // The record must match the blob's form, divided or not, or readers would misinterpret the
    // vectors.
    return frameWithVectors(vsapi, core, src.frame, d->divide ? d->analysisDataDivided : d->analysisData, blob);
}

} // namespace

void VS_CC analyseCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, kName, [&] { createAnalyse(in, out, core, vsapi); });
}

// Called at least twice for a frame: arInitial only requests input and returns null,
// arAllFramesReady produces the output. Other reasons, such as an input error, return null without
// doing anything.
const VSFrameRef *VS_CC analyseGetFrame(int n, int activationReason, void **instanceData, void **,
                                        VSFrameContext *frameCtx, VSCore *core, const VSAPI *vsapi) {
    const AnalyseData *d = static_cast<const AnalyseData *>(*instanceData);
    return guardedGetFrame(frameCtx, vsapi, kName, [&]() -> const VSFrameRef * {
        if (activationReason == arInitial) {
            requestSearchFrames(n, d->analysisData, d->head.node, d->head.vi->numFrames, frameCtx, vsapi);
            return nullptr;
        }
        if (activationReason != arAllFramesReady)
            return nullptr;
        return produceFrame(n, d, frameCtx, core, vsapi);
    });
}

} // namespace qn
