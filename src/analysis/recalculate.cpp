/*
 * Searches the motion of each frame again on a single level, with its own block size, overlap and
 * search settings, starting from the vectors of an existing clip. Creation checks the arguments,
 * the super clip and the input's analysis record once, scales the thresholds and stores it all in
 * a RecalculateData that frame calls only read. Each frame call first requests its frames; once
 * they are ready, produceFrame reads the old vectors into a pyramid, lets the level search fill a
 * new blob and attaches it to the output. A frame with unsearched input vectors or no reference
 * gets a default blob, not an error.
 */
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
#include "analysis/vectors_clip.h"
#include "kernels/block_dct.h"

namespace qn {

// A thsad of 200 at 8 bits with 16x16 blocks becomes 200 * 256 / 64 = 800. With chroma at ratios 2
// and 2 it grows by 2 * (800 / 4) to 1200. At 16 bits the depth step alone turns 200 into 51400.
int64_t rescaleRecalculateThsad(int64_t thsad, int32_t bitsPerSample, int32_t blockWidth, int32_t blockHeight,
                                bool chroma, int32_t chromaRatioX, int32_t chromaRatioY) {
    const double m = double((int64_t(1) << bitsPerSample) - 1);
    const int64_t area = int64_t(blockWidth) * blockHeight;
    // Room for the area and the chroma growth (at most three times).
    const double limit = double(std::numeric_limits<int64_t>::max() / (area > 0 ? area : 1) / 4);
    // Computed in double so that a huge thsad cannot wrap; the clamps must come before the cast,
    // which is undefined for a double outside the int64 range.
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
    // An absent thsad sets err and selects the default, while an explicit 0 is kept.
    int64_t thsad = vsapi->propGetInt(in, "thsad", 0, &err);
    if (err)
        thsad = 200;
    const int32_t smooth = argInt(vsapi, in, "smooth", 1);
    SearchArgs a = readSearchArgs(vsapi, in);

    if (std::string e = checkSearchArgs(kName, a, {}, {{"pnew", a.pnew, 256}}); !e.empty())
        return fail(e.c_str());

    a.searchparam = clampSearchparam(a.search, a.searchparam);

    NodeHolder superNode(vsapi, argNode(vsapi, in, "super"));
    const VSVideoInfo *vi = vsapi->getVideoInfo(superNode.node);
    // The search reads the super frames as Analyse does, so their format is
    // checked as Analyse checks it.
    if (std::string e = checkSuperFormat(kName, *vi); !e.empty())
        return fail(e.c_str());
    const VSFormat *fmt = vi->format;
    const int32_t ratioX = 1 << fmt->subSamplingW;
    const int32_t ratioY = 1 << fmt->subSamplingH;
    if (std::string e = checkOverlapSubsampling(kName, a.overlap, a.overlapv, a.divide, ratioX, ratioY); !e.empty())
        return fail(e.c_str());

    // Gray has no chroma planes. The flag must be cleared before the layout is read, thsad is
    // scaled and the record is built, because all three take it.
    if (fmt->colorFamily == cmGray)
        a.chroma = false;
    SuperClipLayout sp;
    if (std::string e = readSuperClipFirstFrame(kName, vsapi, superNode.node, *vi, a.chroma, sp); !e.empty())
        return fail(e.c_str());

    NodeHolder vectorsNode(vsapi, argNode(vsapi, in, "vectors"));
    MVAnalysisData input{};
    {
        // Must start empty: readAnalysisData returns at once when the buffer already holds a
        // message.
        char errorText[kErrorTextSize] = {};
        readAnalysisData(input, vectorsNode.node, kName, "vectors", vsapi, errorText);
        if (errorText[0])
            return fail(errorText);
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
    // The new record and the thsad scaling combine values from the super format with values from
    // the input record, so both must describe the same kind of picture.
    if (input.chromaRatioX != ratioX || input.chromaRatioY != ratioY)
        return fail("Recalculate: super and vectors have different subsampling.");
    if (input.bitsPerSample != fmt->bitsPerSample)
        return fail("Recalculate: super and vectors have different bit depths.");

    const int32_t bits = fmt->bitsPerSample;
    // Scaled for the block size of the new search, which may differ from the one behind the input
    // vectors. Frame calls use the stored result without further scaling.
    const int64_t scaledThsad =
        rescaleRecalculateThsad(thsad, bits, a.blksize, a.blksizev, a.chroma, input.chromaRatioX, input.chromaRatioY);
    a.lambda = rescaleToDepth(a.lambda, bits);

    // Picture size, delta and direction come from the input record, since the same frame pairs are
    // searched; block size and overlap come from the arguments.
    MVAnalysisData record = searchRecordFor(a.blksize, a.blksizev, a.overlap, a.overlapv, input.width, input.height,
                                            input.delta, input.isb, sp, bits, input.chromaRatioX,
                                            input.chromaRatioY, a.chroma, a.opt);
    record.levelCount = 1;
    // The super frame is padded on both sides: with a padding of 16, a super width of 1952 belongs
    // to vectors made for a width of 1920.
    if (sp.height != input.height || vi->width - 2 * sp.hpad != input.width)
        return fail("Recalculate: wrong frame size.");
    // Only level 0 is searched; the frames must hold it.
    if (!superLayoutFits(*vi, sp, 1, a.chroma))
        return fail("Recalculate: super clip frames are too small for the layout its properties describe.");

    auto d = std::make_unique<RecalculateData>();
    // Overwrites the whole object after its construction, so RecalculateData must stay a plain
    // struct: a member such as a std::vector would be corrupted here.
    std::memset(static_cast<void *>(d.get()), 0, sizeof(RecalculateData));
    // The video info belongs to the super node and stays valid only while head.node is held.
    d->head.vi = vi;
    d->inputAnalysisData = input;
    d->analysisData = record;
    // Without divide this is a plain copy.
    d->analysisDataDivided = a.divide ? dividedAnalysisData(record) : record;
    d->opt = a.opt;
    d->lambda = a.lambda;
    d->search = a.search;
    d->searchparam = a.searchparam;
    d->pnew = a.pnew;
    d->divide = a.divide;
    d->meander = a.meander;
    d->dct = a.dct;
    d->super = sp;
    d->smooth = smooth;
    d->thsad = scaledThsad;
    d->fields = a.fields;
    d->tff = a.tff;
    d->tffPresent = a.tffPresent;
    // The node references leave their holders only here, after the last check that can return
    // early. From now on recalculateFree gives them back.
    d->head.node = superNode.release();
    d->vectors = vectorsNode.release();

    RecalculateData *data = d.release();
    // fmParallel lets the host produce several frames at once, so nothing in data may change after
    // this call.
    vsapi->createFilter(in, out, kName, filterInitVi, recalculateGetFrame, recalculateFree, fmParallel, 0, data,
                        core);
    if (vsapi->getError(out))
        recalculateFree(data, core, vsapi); // creation failed: the host will not call it
}

const VSFrameRef *produceFrame(int n, const RecalculateData *d, VSFrameContext *frameCtx, VSCore *core,
                               const VSAPI *vsapi) {
    const MVAnalysisData &rec = d->analysisData;
    const int32_t ref = analysisReferenceFrame(n, rec.delta, rec.isb, d->head.vi->numFrames);

    // The search state is built for each call, because frames produced at the same time cannot
    // share it.
    BlockSearchPyramidHolder searchHolder;
    BlockSearchPyramid &search = searchHolder.pyramid;
    if (!searchPyramidForRecord(search, rec, 1, d->divide)) {
        vsapi->setFilterError("Recalculate: no block kernels for the block size of the analysis.", frameCtx);
        return nullptr;
    }

    FrameHolder src(vsapi, vsapi->getFrameFilter(n, d->head.node, frameCtx));
    int32_t parity = 0;
    if (!frameParityOrFail(kName, vsapi, frameCtx, src.frame, n, d->fields, d->tffPresent, d->tff, parity))
        return nullptr;

    VectorFieldPyramid input;
    // Releases the field on every way out of the function, including the error returns below.
    struct FieldGuard {
        VectorFieldPyramid &p;
        ~FieldGuard() { vectorFieldPyramidDeinit(p); }
    } fieldGuard{input};
    // If nothing were built, updateFromBlob would refuse the pyramid for having no levels.
    vectorFieldPyramidInit(input, d->inputAnalysisData); // checked at creation
    {
        // The blob pointer belongs to this frame, so the frame must be held until updateFromBlob
        // has copied the vectors out.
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
    // input.valid is 1 only when the blob's valid word was 1; a negative ref means there is no
    // frame to search in.
    if (input.valid && ref >= 0) {
        FrameHolder refFrame(vsapi, vsapi->getFrameFilter(ref, d->head.node, frameCtx));
        int32_t refParity = 0;
        if (!frameParityOrFail(kName, vsapi, frameCtx, refFrame.frame, ref, d->fields, d->tffPresent, d->tff,
                               refParity))
            return nullptr;
        SuperPyramidOverFrame srcPyramid, refPyramid;
        layPyramidsOverFrames(srcPyramid, refPyramid, vsapi, src.frame, refFrame.frame, 1, rec, d->super, d->opt);

        OptionalBlockDct blockDct;
        if (!optionalBlockDctInit(blockDct, d->dct, rec, d->opt)) {
            vsapi->setFilterError("Recalculate: the block transform could not be set up.", frameCtx);
            return nullptr;
        }

        BlockSearchPlane &plane = *search.planes[0];
        const LevelRecalculateFn level = levelRecalculateFor(plane, d->dct);
        if (!level) {
            vsapi->setFilterError("Recalculate: the re-search of this dct mode and pel is not available in this build.",
                                  frameCtx);
            return nullptr;
        }
        // Readers such as updateFromBlob refuse a blob whose total size word differs from its real
        // size.
        writeBlobInt32(blob.data() + kBlobTotalSizeOffset, int32_t(blob.size()));
        writeBlobInt32(blob.data() + kBlobValidOffset, 1);
        LevelRecalculateSettings settings;
        settings.inputVectors = &input;
        settings.srcFrame = srcPyramid.pyramid.frames[0].get();
        settings.refFrame = refPyramid.pyramid.frames[0].get();
        // With a single searched level, its record starts directly behind the blob header.
        settings.levelRecord = blob.data() + kBlobHeaderSize;
        settings.searchType = d->search;
        settings.searchParam = d->searchparam;
        settings.lambda = d->lambda;
        settings.pnew = d->pnew;
        settings.thsad = d->thsad;
        settings.dct = blockDct.active;
        settings.smooth = d->smooth;
        settings.meander = d->meander;
        level(plane, settings);
        // Works on the vectors the level search has just written, so it must come after that call.
        if (d->divide)
            divideFinestLevel(search, blob.data());
    } else {
        blockSearchPyramidWriteDefaults(search, blob.data());
    }
    // MMX registers overlap the x87 ones; their state is cleared so that later x87 arithmetic on
    // this thread is not disturbed.
    clearMmxState();

    // The attached record must describe the blob's final block layout, hence the divided one after
    // a division.
    return frameWithVectors(vsapi, core, src.frame, d->divide ? d->analysisDataDivided : d->analysisData, blob);
}

} // namespace

void VS_CC recalculateCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, kName, [&] { createRecalculate(in, out, core, vsapi); });
}

// Runs when the host drops the filter and also from createRecalculate when createFilter reports an
// error.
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
        // Every frame that produceFrame fetches must be requested in this first pass; the second
        // pass starts when all of them are ready.
        if (activationReason == arInitial) {
            vsapi->requestFrameFilter(n, d->vectors, frameCtx);
            requestSearchFrames(n, d->analysisData, d->head.node, d->head.vi->numFrames, frameCtx, vsapi);
            return nullptr;
        }
        if (activationReason != arAllFramesReady)
            return nullptr;
        return produceFrame(n, d, frameCtx, core, vsapi);
    });
}

} // namespace qn
