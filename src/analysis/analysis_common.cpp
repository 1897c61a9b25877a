/*
 * Holds the steps that motion searching filters go through around the search itself. At creation
 * the arguments are read with their dependent defaults, checked in a fixed order, and compared
 * with the super clip's format and the layout stored on its first frame; the outcome is an
 * analysis record. For each frame, the helpers request the inputs, work out field parity, lay
 * pyramids over the fetched planes and attach the record and vectors to a copy. The checks return
 * a message, empty on success, and later steps rely on them: the block counts, for instance,
 * divide by a step that only checked overlaps keep above zero.
 */
#include "analysis/analysis_common.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "CPU/cpu.h"
#include "analysis/analyse.h"
#include "plugin/filter_common.h"

namespace qn {

// Reading goes on after a missing property, so out is written in full either way and only the
// return value tells whether it can be used.
bool readSuperClipLayout(const VSAPI *vsapi, const VSMap *props, SuperClipLayout &out) {
    int errors = 0;
    auto get = [&](const char *key) {
        int err = 0;
        const int64_t v = vsapi->propGetInt(props, key, 0, &err);
        if (err)
            errors++;
        return saturateInt32(v);
    };
    out.height = get("Super_height");
    out.hpad = get("Super_hpad");
    out.vpad = get("Super_vpad");
    out.pel = get("Super_pel");
    out.modeyuv = get("Super_modeyuv");
    out.levels = get("Super_levels");
    return errors == 0;
}

// Compares rows and widths with the frame's real planes. Bad or absent values give false rather
// than an error, so the caller supplies the message.
bool superLayoutFits(const VSVideoInfo &vi, const SuperClipLayout &props, int32_t levelCount, bool chroma) {
    if (!vi.format || levelCount < 1 || props.pel < 1 || props.pel > 4)
        return false;
    const int32_t rX = 1 << vi.format->subSamplingW;
    const int32_t rY = 1 << vi.format->subSamplingH;
    // Bounded by the frame first, so the row sums below cannot overflow.
    if (props.height < 1 || props.height > vi.height || props.vpad < 0 || props.vpad > vi.height || props.hpad < 0 ||
        2 * int64_t(props.hpad) >= vi.width)
        return false;
    // The offset of level levelCount, taken with a stride of 1, is the number of rows used by all
    // the levels before it. That is the height the plane must have.
    const int64_t lumaRows = superFrameLevelOffset(false, props.height, levelCount, props.pel, props.vpad, 1, rY);
    if (lumaRows > vi.height)
        return false;
    // Chroma is tested separately because its heights and paddings are divided by the subsampling
    // ratio, with rounding of their own.
    if (chroma && vi.format->numPlanes > 1) {
        const int64_t chromaRows =
            superFrameLevelOffset(true, props.height / rY, levelCount, props.pel, props.vpad / rY, 1, rY);
        if (chromaRows > (vi.height >> vi.format->subSamplingH))
            return false;
        // Picture and padding are divided separately, as integers. With width 100, hpad 5 and rX 2
        // this is 90 / 2 + 2 * 2 = 49, against 50 samples in the plane.
        const int64_t chromaWidth = (vi.width - 2 * int64_t(props.hpad)) / rX + 2 * int64_t(props.hpad / rX);
        if (chromaWidth > (vi.width >> vi.format->subSamplingW))
            return false;
    }
    return true;
}

// At 8 bits the factor is 1, so non-negative values pass unchanged. At 10 bits 400 becomes 400 *
// 1023 / 255 + 0.5, about 1605.2, and is cut to 1605.
int32_t rescaleToDepth(int64_t value, int32_t bitsPerSample) {
    const double m = double((int64_t(1) << bitsPerSample) - 1);
    const double v = double(value) * m / 255.0 + 0.5;
    // Converting a double outside the int32 range is undefined behaviour, so both ends are caught
    // first. The limits are one past each end because the cast truncates towards zero: anything
    // strictly between them still lands in range.
    if (!(v < 2147483648.0))
        return std::numeric_limits<int32_t>::max();
    if (!(v > -2147483649.0))
        return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

// A given tff takes precedence over the property. With tff true, frame 4 has parity 1 and frame 5
// has parity 0; with tff false it is the reverse. n must therefore be the index of this very
// frame, also when it is a reference. When nothing is known the result is 0 and missing is set.
int32_t frameParity(const VSAPI *vsapi, const VSFrameRef *frame, int32_t n, bool tffPresent, int32_t tff,
                    bool &missing) {
    int err = 0;
    const int64_t field = vsapi->propGetInt(vsapi->getFramePropsRO(frame), "_Field", 0, &err);
    missing = err != 0 && !tffPresent;
    if (tffPresent)
        return (tff ? 1 : 0) ^ (n & 1);
    return !err && field != 0 ? 1 : 0;
}

// The pyramid refers to the frame's own memory, so the caller has to keep the frame referenced for
// as long as the pyramid is in use.
void layPyramidOverFrame(SuperPyramidOverFrame &out, const VSAPI *vsapi, const VSFrameRef *frame,
                         int32_t levelCount, int32_t width, int32_t height, int32_t pel, int32_t hpad, int32_t vpad,
                         int32_t modeyuv, int32_t opt, int32_t chromaRatioX, int32_t chromaRatioY,
                         int32_t bitsPerSample) {
    superFramePyramidInit(&out.pyramid, levelCount, width, height, pel, hpad, vpad, modeyuv, opt, chromaRatioX,
                          chromaRatioY, bitsPerSample);
    // Tells the destructor that there is something to tear down; a pyramid that was never
    // initialised is left alone.
    out.built = true;
    const VSFormat *format = vsapi->getFrameFormat(frame);
    const uint8_t *starts[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    // Gray frames have one plane, which leaves the other starts null and their strides 0.
    for (int p = 0; p < format->numPlanes && p < 3; p++) {
        starts[p] = vsapi->getReadPtr(frame, p);
        strides[p] = vsapi->getStride(frame, p);
    }
    updatePyramid(&out.pyramid, starts, strides);
}

// Both pyramids get identical geometry, so a level and position in one corresponds to the same
// place in the other. Width and height come from the record, since the frame's own size includes
// padding and all the levels.
void layPyramidsOverFrames(SuperPyramidOverFrame &src, SuperPyramidOverFrame &ref, const VSAPI *vsapi,
                           const VSFrameRef *srcFrame, const VSFrameRef *refFrame, int32_t levelCount,
                           const MVAnalysisData &rec, const SuperClipLayout &sp, int32_t opt) {
    layPyramidOverFrame(src, vsapi, srcFrame, levelCount, rec.width, rec.height, sp.pel, sp.hpad, sp.vpad,
                        sp.modeyuv, opt, rec.chromaRatioX, rec.chromaRatioY, rec.bitsPerSample);
    layPyramidOverFrame(ref, vsapi, refFrame, levelCount, rec.width, rec.height, sp.pel, sp.hpad, sp.vpad,
                        sp.modeyuv, opt, rec.chromaRatioX, rec.chromaRatioY, rec.bitsPerSample);
}

// 8x8 gives 1000 and 16x16 gives 4000. It runs while arguments are still being read, before any
// size check, so it must cope with any input. At the limit of 4096 each way the result is
// 262144000, which still fits in 32 bits.
int32_t defaultLambda(int32_t blockWidth, int32_t blockHeight) {
    constexpr int32_t kLimit = 1 << 12;
    if (blockWidth < -kLimit || blockWidth > kLimit || blockHeight < -kLimit || blockHeight > kLimit)
        return 0;
    return int32_t(int64_t(1000) * blockWidth * blockHeight / 64);
}

// The pairs are width then height and are not symmetric: 8x4 is accepted, 4x8 is not.
bool isLumaBlockSize(int32_t width, int32_t height) {
    static constexpr int32_t sizes[][2] = {{4, 4},   {8, 4},   {8, 8},   {16, 2},  {16, 8},   {16, 16},
                                           {32, 16}, {32, 32}, {64, 32}, {64, 64}, {128, 64}, {128, 128}};
    for (const auto &s : sizes)
        if (s[0] == width && s[1] == height)
            return true;
    return false;
}

// The order matters. blksize comes before blksizev, overlap before overlapv, and truemotion before
// lambda and pnew, because each later default uses the earlier value. Nothing is validated here;
// checkSearchArgs does that afterwards.
SearchArgs readSearchArgs(const VSAPI *vsapi, const VSMap *in) {
    SearchArgs a{};
    a.blksize = argInt(vsapi, in, "blksize", 8);
    a.blksizev = argInt(vsapi, in, "blksizev", a.blksize);
    a.search = argInt(vsapi, in, "search", 4);
    a.searchparam = argInt(vsapi, in, "searchparam", 2);
    a.truemotion = argBool(vsapi, in, "truemotion", true);
    a.lambda = argInt(vsapi, in, "lambda", a.truemotion ? defaultLambda(a.blksize, a.blksizev) : 0);
    a.chroma = argBool(vsapi, in, "chroma", true);
    a.pnew = argInt(vsapi, in, "pnew", a.truemotion ? 50 : 0);
    a.overlap = argInt(vsapi, in, "overlap", 0);
    a.overlapv = argInt(vsapi, in, "overlapv", a.overlap);
    a.divide = argInt(vsapi, in, "divide", 0);
    a.opt = argBool(vsapi, in, "opt", true);
    a.meander = argBool(vsapi, in, "meander", true);
    a.fields = argBool(vsapi, in, "fields", false);
    a.tff = argBool(vsapi, in, "tff", false, &a.tffPresent);
    a.dct = argInt(vsapi, in, "dct", 0);
    return a;
}

// The unsigned comparison covers both ends at once: -1 turns into 4294967295 and exceeds hi. This
// needs hi itself to be non-negative.
std::string rangeError(const char *name, const char *arg, int32_t value, int32_t hi) {
    if (uint32_t(value) <= uint32_t(hi))
        return {};
    return std::string(name) + ": " + arg + " must be between 0 and " + std::to_string(hi) + " (inclusive).";
}

namespace {

std::string checkDctDivideBlockArgs(const char *name, int32_t dct, int32_t divide, int32_t blksize,
                                    int32_t blksizev) {
    const std::string prefix = std::string(name) + ": ";
    if (std::string e = rangeError(name, "dct", dct, 10); !e.empty())
        return e;
    if (dct >= 5 && blksize == 16 && blksizev == 2)
        return prefix + "dct 5..10 cannot work with 16x2 blocks.";
    if (std::string e = rangeError(name, "divide", divide, 2); !e.empty())
        return e;
    // Also rules out zero and negative sizes, on which the later overlap checks and block counts
    // depend.
    if (!isLumaBlockSize(blksize, blksizev))
        return prefix + "the block size must be 4x4, 8x4, 8x8, 16x2, 16x8, 16x16, 32x16, 32x32, 64x32, 64x64, "
                        "128x64, or 128x128.";
    return {};
}

std::string checkOverlapDivideArgs(const char *name, int32_t blksize, int32_t blksizev, int32_t overlap,
                                   int32_t overlapv, int32_t divide, int32_t dct) {
    const std::string prefix = std::string(name) + ": ";
    // Keeping overlap within half a block leaves a step of at least half a block between
    // neighbours. searchRecordFor divides by that step, so it must not reach zero. For 8x8 blocks
    // the largest overlap is 4.
    if (overlap < 0 || overlap > blksize / 2 || overlapv < 0 || overlapv > blksizev / 2)
        return prefix + "overlap must be at most half of blksize, overlapv must be at most half of blksizev, and "
                        "they both need to be at least 0.";
    // Of the accepted sizes this refuses 4x4, 8x4 and 16x2.
    if (divide && (blksize < 8 || blksizev < 8))
        return prefix + "blksize and blksizev must be at least 8 when divide=True.";
    if (!levelSearchAvailable(dct))
        return prefix + "dct " + std::to_string(dct) + " is not available in this build; use dct=0.";
    return {};
}

} // namespace

// The two lists let a filter place its own range checks among the shared ones. As the first
// failure is returned, their position decides which message a user with several bad arguments
// sees.
std::string checkSearchArgs(const char *name, const SearchArgs &a, std::initializer_list<RangeArg> afterSearch,
                            std::initializer_list<RangeArg> afterBlock) {
    if (std::string e = rangeError(name, "search", a.search, 7); !e.empty())
        return e;
    for (const RangeArg &r : afterSearch)
        if (std::string e = rangeError(name, r.arg, r.value, r.hi); !e.empty())
            return e;
    if (std::string e = checkDctDivideBlockArgs(name, a.dct, a.divide, a.blksize, a.blksizev); !e.empty())
        return e;
    for (const RangeArg &r : afterBlock)
        if (std::string e = rangeError(name, r.arg, r.value, r.hi); !e.empty())
            return e;
    return checkOverlapDivideArgs(name, a.blksize, a.blksizev, a.overlap, a.overlapv, a.divide, a.dct);
}

// VapourSynth reports a variable format as a null pointer and variable dimensions as 0, which the
// first tests catch before the format is dereferenced. Subsampling is stored as a power of two, so
// 1 means a ratio of 2.
std::string checkSuperFormat(const char *name, const VSVideoInfo &vi) {
    const VSFormat *fmt = vi.format;
    if (!fmt || vi.width <= 0 || vi.height <= 0 || fmt->sampleType != stInteger || fmt->bitsPerSample > 16 ||
        fmt->bitsPerSample < 8 || fmt->subSamplingW > 1 || fmt->subSamplingH > 1 ||
        (fmt->colorFamily != cmGray && fmt->colorFamily != cmYUV))
        return std::string(name) + ": Input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant "
                                   "format and dimensions.";
    return {};
}

// Overlaps are in luma pixels and must be whole numbers of chroma pixels too. In 4:2:0 an overlap
// of 2 passes, since it is 1 in chroma, but with divide it must be a multiple of 4 so that half of
// it still qualifies.
std::string checkOverlapSubsampling(const char *name, int32_t overlap, int32_t overlapv, int32_t divide,
                                    int32_t ratioX, int32_t ratioY) {
    const std::string prefix = std::string(name) + ": ";
    if (overlap % ratioX || overlapv % ratioY)
        return prefix + "The requested overlap is incompatible with the super clip's subsampling.";
    if (divide && (overlap % (2 * ratioX) || overlapv % (2 * ratioY)))
        return prefix + "overlap and overlapv must be multiples of 2 or 4 when divide=True, depending on the super "
                        "clip's subsampling.";
    return {};
}

// Fetches the frame synchronously, which VapourSynth allows during creation but not inside a
// filter's frame callback.
std::string readSuperClipFirstFrame(const char *name, const VSAPI *vsapi, VSNodeRef *node, const VSVideoInfo &vi,
                                    bool chroma, SuperClipLayout &sp) {
    const std::string prefix = std::string(name) + ": ";
    char errorMsg[1024];
    std::snprintf(errorMsg, sizeof errorMsg, "%sfailed to retrieve first frame from super clip. Error message: ",
                  prefix.c_str());
    // getFrame writes its message right behind the prefix, so on failure the buffer already reads
    // as one complete text.
    const size_t used = std::strlen(errorMsg);
    {
        FrameHolder frame(vsapi, vsapi->getFrame(0, node, errorMsg + used, int(sizeof errorMsg - used)));
        if (!frame.frame)
            return errorMsg;
        const bool found = readSuperClipLayout(vsapi, vsapi->getFramePropsRO(frame.frame), sp);
        frame.reset();
        if (!found)
            return prefix + "required properties not found in first frame of super clip. Maybe clip didn't come "
                            "from qn.Super? Was the first frame trimmed away?";
    }
    // Super writes pel 1, 2 or 4 only; any other value would address phases
    // the frame does not have.
    if (sp.height <= 0 || sp.hpad < 0 || sp.hpad >= vi.width / 2 || sp.vpad < 0 ||
        (sp.pel != 1 && sp.pel != 2 && sp.pel != 4) || sp.modeyuv < 0 || sp.modeyuv > 7 || sp.levels <= 0)
        return prefix + "parameters from super clip appear to be wrong.";
    // modeyuv is a bit mask of the planes present: bit 0 is luma and the next two are chroma. A
    // value of 1 is enough without chroma, but with it all three bits must be set.
    const int32_t neededPlanes = chroma ? 7 : 1;
    if ((sp.modeyuv & neededPlanes) != neededPlanes)
        return prefix + "super clip does not contain needed colour data.";
    return {};
}

// Search type 1 accepts 0, the others need at least 1: with search 4 a value of 0 becomes 1, with
// search 1 it stays 0.
int32_t clampSearchparam(int32_t search, int32_t searchparam) {
    if (search == 1)
        return searchparam < 0 ? 0 : searchparam;
    return searchparam < 1 ? 1 : searchparam;
}

// The sizes must have passed the checks above, as blksize - overlap and blksizev - overlapv are
// divisors.
MVAnalysisData searchRecordFor(int32_t blksize, int32_t blksizev, int32_t overlap, int32_t overlapv, int32_t width,
                               int32_t height, int32_t delta, int32_t isb, const SuperClipLayout &sp,
                               int32_t bitsPerSample, int32_t ratioX, int32_t ratioY, bool chroma, bool opt) {
    MVAnalysisData record{};
    record.blockWidth = blksize;
    record.blockHeight = blksizev;
    record.pel = sp.pel;
    record.delta = delta;
    record.isb = isb;
    // With opt off the record carries no CPU features, and searchPyramidForRecord passes that 0 on
    // to the pyramid.
    record.cpuFeatures = opt ? int32_t(g_cpuFeatures) : 0;
    record.analysisFlags = (chroma ? ANALYSIS_CHROMA : 0) | (isb ? ANALYSIS_ISB : 0) | (opt ? ANALYSIS_OPT : 0);
    record.width = width;
    record.height = height;
    record.overlapX = overlap;
    record.overlapY = overlapv;
    // The first block takes a full block width and each further one adds a step. For width 640,
    // block 16 and overlap 8 that is (640 - 8) / 8 = 79 blocks. A remainder smaller than a step
    // stays uncovered at the right or bottom, and a picture smaller than a block gives no positive
    // count, which the caller has to test.
    record.blocksX = (record.width - overlap) / (blksize - overlap);
    record.blocksY = (record.height - overlapv) / (blksizev - overlapv);
    record.bitsPerSample = bitsPerSample;
    record.chromaRatioY = ratioY;
    record.chromaRatioX = ratioX;
    record.hpad = sp.hpad;
    record.vpad = sp.vpad;
    return record;
}

// The number of levels is taken from the argument and not from the record, whose levelCount may
// still be 0.
bool searchPyramidForRecord(BlockSearchPyramid &search, const MVAnalysisData &rec, int32_t levelCount,
                            int32_t divide) {
    return blockSearchPyramidInit(search, rec.blockWidth, rec.blockHeight, levelCount, rec.pel, rec.analysisFlags,
                                  uint32_t(rec.cpuFeatures), rec.overlapX, rec.overlapY, rec.blocksX, rec.blocksY,
                                  rec.chromaRatioX, rec.chromaRatioY, divide, rec.bitsPerSample);
}

bool optionalBlockDctInit(OptionalBlockDct &out, int32_t dctMode, const MVAnalysisData &rec, int32_t opt) {
    if (dctMode < 1 || dctMode > 4)
        return true;
    // Set before the set-up is tried, so the holder's destructor calls blockDctDeinit even when
    // blockDctInit fails.
    out.active = &out.dct;
    return blockDctInit(&out.dct, rec.blockWidth, rec.blockHeight, rec.bitsPerSample, opt);
}

bool frameParityOrFail(const char *name, const VSAPI *vsapi, VSFrameContext *frameCtx, const VSFrameRef *frame,
                       int32_t n, int32_t fields, int32_t tffPresent, int32_t tff, int32_t &parity) {
    bool missing = false;
    parity = frameParity(vsapi, frame, n, tffPresent, tff, missing);
    // Without fields a missing parity is no error: it stays 0, and fieldShiftFor ignores it in
    // that case.
    if (missing && fields) {
        const std::string msg =
            std::string(name) + ": _Field property not found in input frame. Therefore, you must pass tff argument.";
        vsapi->setFilterError(msg.c_str(), frameCtx);
        return false;
    }
    return true;
}

// Finds the reference with the same function and inputs as the production step, so every frame
// fetched later has been requested; getFrameFilter requires that. For n = 10 and reference 8 the
// order is 8, 10. Without a reference only n is needed.
void requestSearchFrames(int n, const MVAnalysisData &rec, VSNodeRef *node, int32_t frameCount,
                         VSFrameContext *frameCtx, const VSAPI *vsapi) {
    const int32_t ref = analysisReferenceFrame(n, rec.delta, rec.isb, frameCount);
    if (ref < 0) {
        vsapi->requestFrameFilter(n, node, frameCtx);
    } else {
        vsapi->requestFrameFilter(ref < n ? ref : n, node, frameCtx);
        vsapi->requestFrameFilter(ref < n ? n : ref, node, frameCtx);
    }
}

// The copy shares its pixels with src until one is written to, so only the properties cost
// anything. The new reference belongs to the caller, and src remains the caller's to free.
VSFrameRef *frameWithVectors(const VSAPI *vsapi, VSCore *core, const VSFrameRef *src, const MVAnalysisData &record,
                             const std::vector<uint8_t> &blob) {
    VSFrameRef *dst = vsapi->copyFrame(src, core);
    VSMap *props = vsapi->getFramePropsRW(dst);
    // The record is stored as its raw bytes, so its memory layout is part of what readers of the
    // clip depend on. paReplace drops any value src already carried under this key instead of
    // appending to it.
    vsapi->propSetData(props, kMVAnalysisDataKey, reinterpret_cast<const char *>(&record), int(sizeof record),
                       paReplace);
    // propSetData copies the bytes, so the blob may be destroyed once this returns.
    vsapi->propSetData(props, kVectorsKey, reinterpret_cast<const char *>(blob.data()), int(blob.size()), paReplace);
    return dst;
}

} // namespace qn
