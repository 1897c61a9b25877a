// Pieces that Analyse and Recalculate share: reading the super clip's
// layout properties, rescaling thresholds to the clip, frame parity and the
// super-frame pyramids laid over a fetched frame.
#pragma once

#include "vsapi3.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "analysis/block_search_pyramid.h"
#include "analysis/vectors_format.h"
#include "kernels/block_dct.h"
#include "super/super_frame.h"

namespace qn {

struct SuperClipLayout {
    int32_t height = 0;
    int32_t hpad = 0;
    int32_t vpad = 0;
    int32_t pel = 0;
    int32_t modeyuv = 0;
    int32_t levels = 0;
};

// Reads the six "Super_*" integers (saturated to 32 bits). False when any is
// missing.
bool readSuperClipLayout(const VSAPI *vsapi, const VSMap *props, SuperClipLayout &out);

// True when frames of the given video info hold `levelCount` levels of the
// layout the properties describe (luma, and chroma when it is read), so no
// plane laid over a frame can reach past it.
bool superLayoutFits(const VSVideoInfo &vi, const SuperClipLayout &props, int32_t levelCount, bool chroma);

// value * (2^bits - 1) / 255 with +0.5 rounding, truncated and saturated to
// 32 bits (a huge argument must not wrap into a small or negative one).
int32_t rescaleToDepth(int64_t value, int32_t bitsPerSample);

// Parity of frame n: from tff when it was given (alternating with n), else
// from "_Field". `missing` tells that neither was available.
int32_t frameParity(const VSAPI *vsapi, const VSFrameRef *frame, int32_t n, bool tffPresent, int32_t tff,
                    bool &missing);

// A super-frame pyramid laid over a fetched super frame (read pointers).
struct SuperPyramidOverFrame {
    SuperFramePyramid pyramid;
    bool built = false;
    ~SuperPyramidOverFrame() {
        if (built)
            superFramePyramidDeinit(&pyramid);
    }
};
void layPyramidOverFrame(SuperPyramidOverFrame &out, const VSAPI *vsapi, const VSFrameRef *frame,
                         int32_t levelCount, int32_t width, int32_t height, int32_t pel, int32_t hpad, int32_t vpad,
                         int32_t modeyuv, int32_t opt, int32_t chromaRatioX, int32_t chromaRatioY,
                         int32_t bitsPerSample);

// The same pair of pyramids over a frame and its reference, as both
// searching filters lay them (levelCount levels of the record's picture).
void layPyramidsOverFrames(SuperPyramidOverFrame &src, SuperPyramidOverFrame &ref, const VSAPI *vsapi,
                           const VSFrameRef *srcFrame, const VSFrameRef *refFrame, int32_t levelCount,
                           const MVAnalysisData &rec, const SuperClipLayout &sp, int32_t opt);

// Owns a node reference until released or handed on.
struct NodeHolder {
    const VSAPI *vsapi = nullptr;
    VSNodeRef *node = nullptr;
    NodeHolder(const VSAPI *api, VSNodeRef *n) : vsapi(api), node(n) {}
    NodeHolder(const NodeHolder &) = delete;
    NodeHolder &operator=(const NodeHolder &) = delete;
    ~NodeHolder() {
        if (node)
            vsapi->freeNode(node);
    }
    VSNodeRef *release() {
        VSNodeRef *n = node;
        node = nullptr;
        return n;
    }
};

// Owns a frame reference.
struct FrameHolder {
    const VSAPI *vsapi = nullptr;
    const VSFrameRef *frame = nullptr;
    FrameHolder(const VSAPI *api, const VSFrameRef *f) : vsapi(api), frame(f) {}
    FrameHolder(const FrameHolder &) = delete;
    FrameHolder &operator=(const FrameHolder &) = delete;
    ~FrameHolder() {
        if (frame)
            vsapi->freeFrame(frame);
    }
    void reset() {
        if (frame)
            vsapi->freeFrame(frame);
        frame = nullptr;
    }
};

// The truemotion default of lambda, 1000 * blockWidth * blockHeight / 64. A
// block size that creation will refuse anyway gives 0 instead of overflowing.
int32_t defaultLambda(int32_t blockWidth, int32_t blockHeight);

// True when the value is one of the 12 luma block sizes the searches accept.
bool isLumaBlockSize(int32_t width, int32_t height);

// The arguments both searching filters take, with the defaults that depend
// on others.
struct SearchArgs {
    int32_t blksize, blksizev, search, searchparam;
    bool truemotion;
    int32_t lambda;
    bool chroma;
    int32_t pnew, overlap, overlapv, divide;
    bool opt, meander, fields;
    bool tffPresent, tff;
    int32_t dct;
};
SearchArgs readSearchArgs(const VSAPI *vsapi, const VSMap *in);

// Creation checks that the searching filters share. Each returns the whole
// message ("<name>: ...") of the first failing check, or an empty string.

// "<name>: <arg> must be between 0 and <hi> (inclusive)." for a value outside.
std::string rangeError(const char *name, const char *arg, int32_t value, int32_t hi);
// An argument that must lie between 0 and hi.
struct RangeArg {
    const char *arg;
    int32_t value, hi;
};
// The checks of the shared arguments, in this order: search's range, then
// afterSearch, dct's range, dct 5 and up with 16x2 blocks, divide's range, the
// block size, then afterBlock, the overlaps against the block size, divide
// with small blocks, and whether the dct mode's search is built.
std::string checkSearchArgs(const char *name, const SearchArgs &a, std::initializer_list<RangeArg> afterSearch,
                            std::initializer_list<RangeArg> afterBlock);
// The super clip's format: integer GRAY or YUV of 8 to 16 bits, no
// subsampling beyond 2.
std::string checkSuperFormat(const char *name, const VSVideoInfo &vi);
// The overlaps against the chroma subsampling, also when divided.
std::string checkOverlapSubsampling(const char *name, int32_t overlap, int32_t overlapv, int32_t divide,
                                    int32_t ratioX, int32_t ratioY);
// Reads the layout of the super clip's frame 0 and checks it is sound and
// holds the planes the search reads (chroma false for gray clips).
std::string readSuperClipFirstFrame(const char *name, const VSAPI *vsapi, VSNodeRef *node, const VSVideoInfo &vi,
                                    bool chroma, SuperClipLayout &sp);

// A searchparam below what the search type can use is raised to it.
int32_t clampSearchparam(int32_t search, int32_t searchparam);

// The output record of a search at the given block size and overlap over a
// width x height picture of the super clip; levelCount is left 0.
MVAnalysisData searchRecordFor(int32_t blksize, int32_t blksizev, int32_t overlap, int32_t overlapv, int32_t width,
                               int32_t height, int32_t delta, int32_t isb, const SuperClipLayout &sp,
                               int32_t bitsPerSample, int32_t ratioX, int32_t ratioY, bool chroma, bool opt);

// A block search pyramid that is torn down with its holder.
struct BlockSearchPyramidHolder {
    BlockSearchPyramid pyramid;
    BlockSearchPyramidHolder() = default;
    BlockSearchPyramidHolder(const BlockSearchPyramidHolder &) = delete;
    BlockSearchPyramidHolder &operator=(const BlockSearchPyramidHolder &) = delete;
    ~BlockSearchPyramidHolder() { blockSearchPyramidDeinit(pyramid); }
};
// Sets the pyramid up for levelCount levels of the record. False when there
// are no block kernels for its block size.
bool searchPyramidForRecord(BlockSearchPyramid &search, const MVAnalysisData &rec, int32_t levelCount,
                            int32_t divide);

// The block transform of dct 1 to 4, absent for the other modes.
struct OptionalBlockDct {
    BlockDct dct;
    BlockDct *active = nullptr; // &dct once set up
    OptionalBlockDct() = default;
    OptionalBlockDct(const OptionalBlockDct &) = delete;
    OptionalBlockDct &operator=(const OptionalBlockDct &) = delete;
    ~OptionalBlockDct() {
        if (active)
            blockDctDeinit(active);
    }
};
// False when the mode needs the transform and it could not be set up.
bool optionalBlockDctInit(OptionalBlockDct &out, int32_t dctMode, const MVAnalysisData &rec, int32_t opt);

// Parity of frame n as frameParity gives it; false, with the error set on the
// frame context, when fields are analysed and neither tff nor "_Field" says.
bool frameParityOrFail(const char *name, const VSAPI *vsapi, VSFrameContext *frameCtx, const VSFrameRef *frame,
                       int32_t n, int32_t fields, int32_t tffPresent, int32_t tff, int32_t &parity);

// Requests frame n and its reference (in frame order) of the super clip.
void requestSearchFrames(int n, const MVAnalysisData &rec, VSNodeRef *node, int32_t frameCount,
                         VSFrameContext *frameCtx, const VSAPI *vsapi);

// A copy of src carrying the record and the vectors blob.
VSFrameRef *frameWithVectors(const VSAPI *vsapi, VSCore *core, const VSFrameRef *src, const MVAnalysisData &record,
                             const std::vector<uint8_t> &blob);

} // namespace qn
