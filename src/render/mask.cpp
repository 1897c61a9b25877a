// Mask: creation, the block masks of each kind and the frame callback.
#include "render/mask.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "analysis/vector_field.h"
#include "analysis/vectors_clip.h"
#include "plugin/filter_common.h"
#include "render/bilinear_resizer.h"
#include "render/occlusion_mask.h"
#include "render/render_common.h"

namespace qn {

namespace {

// Draws one picture per frame that shows a property of the motion vectors: length, SAD, occlusion
// or the components, chosen by kind. Creation checks the arguments and the vectors record against
// the clip, precomputes factors and sets up two resizers in MaskData, which the frame callback
// then only reads. For each frame blockMasks makes one byte per block, the resizers stretch that
// small grid over the area the blocks cover, and extendCovered fills the rest of the plane.
// Unusable vectors give a flat picture of value ysc instead, though kind 5 keeps the source luma.
constexpr int kPresetYUV444P8 = 3000012;

// Owned by a unique_ptr during creation, so every early return there runs the destructor; the
// finished filter keeps it until the host frees it.
struct MaskData {
    FilterHeadEmbeddedVi head{}; // the clip; the output's video info
    VSNodeRef *vectors = nullptr;
    const VSAPI *vsapi = nullptr;
    float ml = 100.0f, gamma = 1.0f;
    int32_t kind = 0, time256 = 0, ysc = 0;
    int64_t thscd1 = 0;
    int32_t thscd2 = 0, opt = 1;
    // Derived from ml and gamma at creation so that the block loops need no division by ml.
    float invMl = 0, invMlSquared = 0, halfGamma = 0;
    int32_t widthC = 0, heightC = 0;
    // The part of each plane that the blocks reach. It can be smaller than the plane when the size
    // is no multiple of the block step.
    int32_t coveredWidth = 0, coveredHeight = 0, coveredWidthC = 0, coveredHeightC = 0;
    bool noBlocks = false; // vectors of a block larger than the picture: nothing to draw
    MVAnalysisData record{};
    BilinearResizer luma, chroma;

    MaskData() = default;
    MaskData(const MaskData &) = delete;
    MaskData &operator=(const MaskData &) = delete;
    ~MaskData() {
        bilinearResizerDeinit(&luma);
        bilinearResizerDeinit(&chroma);
        // Without the API pointer no node can have been taken, so there is nothing to release.
        if (!vsapi)
            return;
        vsapi->freeNode(head.node);
        vsapi->freeNode(vectors);
    }
};

// Fills A (and B for kind 5) from the level-0 blocks.
void blockMasks(const MaskData *d, const VectorFieldPyramid &field, int bitsPerSample, uint8_t *a, uint8_t *b) {
    // Both outputs are tightly packed grids, blocksX bytes to a row. b is written for kind 5 only
    // and may be null otherwise.
    const MVAnalysisData &r = d->record;
    const int32_t bx = r.blocksX, by = r.blocksY;
    const std::vector<VectorFieldBlock> &blocks = field.levels[0].blocks;
    // Does no range check: callers keep x and y inside the grid.
    const auto vectorAt = [&](int32_t x, int32_t y) -> const BlockVector & {
        return blocks[size_t(y) * size_t(bx) + size_t(x)].vector;
    };
    // Component pictures: 100 x (v / ml) + 128, the product rounded to single
    // precision and the sum fused.
    const auto component = [&](int32_t v) { return maskByte(double(std::fmaf(100.0f, float(v) * d->invMl, 128.0f))); };
    switch (d->kind) {
    case 0: {
        const double pel2 = double(r.pel) * r.pel;
        for (int32_t y = 0; y < by; y++)
            for (int32_t x = 0; x < bx; x++) {
                const BlockVector &v = vectorAt(x, y);
                // Up to 2^63: unsigned, so no components overflow it.
                const uint64_t length2 = uint64_t(int64_t(v.x) * v.x) + uint64_t(int64_t(v.y) * v.y);
                // Working on the squared length with half of gamma saves a square root. Vector
                // (60, 80) at pel 2, ml 100 and gamma 1: 10000 / 4 * 0.0001 = 0.25, whose root 0.5
                // gives 127.5 before maskByte. With gamma 0 each block gets 255, even one with a
                // zero vector, since pow(0, 0) is 1.
                a[y * bx + x] = maskByte(255.0 * std::pow(double(length2) / pel2 * double(d->invMlSquared),
                                                          double(d->halfGamma)));
            }
        break;
    }
    case 1: {
        // Makes the SAD relative to block area and ml: for 8x8 blocks and ml 100 the factor is
        // 0.000625, so a SAD of 800 gives 0.5 before gamma.
        const double factor = (double(d->invMl) * 4.0) / (double(r.blockWidth) * r.blockHeight);
        // The block the remaining part of the vector leads back to.
        const int64_t sx = (4096 - 16 * int64_t(d->time256)) / (int64_t(r.blockWidth - r.overlapX) * r.pel);
        const int64_t sy = (4096 - 16 * int64_t(d->time256)) / (int64_t(r.blockHeight - r.overlapY) * r.pel);
        const int shift = bitsPerSample - 8;
        for (int32_t y = 0; y < by; y++)
            for (int32_t x = 0; x < bx; x++) {
                const BlockVector &v = vectorAt(x, y);
                int64_t ix = x - (v.x * sx) / 4096, iy = y - (v.y * sy) / 4096;
                // A position outside the grid has no SAD to read, so the block falls back to its
                // own.
                if (ix < 0 || ix >= bx || iy < 0 || iy >= by) {
                    ix = x;
                    iy = y;
                }
                // Brings the SAD of deeper samples down to the 8-bit scale; for 8-bit clips the
                // shift is 0.
                const int64_t sad = vectorAt(int32_t(ix), int32_t(iy)).sad >> shift;
                a[y * bx + x] = maskByte(255.0 * std::pow(double(sad) * factor, double(d->gamma)));
            }
        break;
    }
    case 2:
        // The grid here has no padding, so its pitch is simply bx. The function wants ml itself,
        // hence the inverse of invMl.
        buildOcclusionMask(field, r.isb, bx, by, 1.0 / double(d->invMl), double(d->gamma), r.pel, a, bx, d->time256,
                           r.blockWidth - r.overlapX, r.blockHeight - r.overlapY);
        break;
    // Kinds 3 to 5, as creation admits nothing above 5: x goes to a for 3 and 5, y goes to a for 4
    // and to b for 5.
    default:
        for (int32_t y = 0; y < by; y++)
            for (int32_t x = 0; x < bx; x++) {
                const BlockVector &v = vectorAt(x, y);
                a[y * bx + x] = component(d->kind == 4 ? v.y : v.x);
                if (d->kind == 5)
                    b[y * bx + x] = component(v.y);
            }
        break;
    }
}

// Columns from covered to width - 1 repeat column covered - 1 in rows up to
// coveredRows; later rows copy row coveredRows - 1.
void extendCovered(uint8_t *p, ptrdiff_t pitch, int coveredWidth, int coveredHeight, int width, int height) {
    // Columns come before rows because the second loop copies full-width rows, including what this
    // one has just filled. Both covered sizes must be at least 1, or the repeated sample would lie
    // before the plane. With 96 of 100 columns covered, columns 96 to 99 repeat column 95.
    for (int y = 0; y < coveredHeight; y++)
        std::memset(p + y * pitch + coveredWidth, p[y * pitch + coveredWidth - 1], size_t(width - coveredWidth));
    for (int y = coveredHeight; y < height; y++)
        std::memcpy(p + y * pitch, p + (coveredHeight - 1) * pitch, size_t(width));
}

const VSFrameRef *maskFrame(int n, const MaskData *d, VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    HeldFrame src(vsapi, vsapi->getFrameFilter(n, d->head.node, ctx));
    HeldFrame vectorsFrame(vsapi, vsapi->getFrameFilter(n, d->vectors, ctx));
    if (!src.frame) {
        vsapi->setFilterError(("Mask: could not fetch frame " + std::to_string(n) + " of clip.").c_str(), ctx);
        return nullptr;
    }
    const VSVideoInfo &vi = d->head.vi;
    OutputFrame dst(vsapi, vsapi->newVideoFrame(vi.format, vi.width, vi.height, src.frame, core));
    VectorFieldPyramid field;
    std::string why;
    const bool read = readVectorsFrame(field, d->record, vectorsFrame.frame, vsapi, why);
    // The vectors now live in field, so the host's frame can go before the drawing starts.
    vectorsFrame.reset();
    // Set up before the result of the read is tested, so that the error return releases the field
    // too.
    struct FieldGuard {
        VectorFieldPyramid &f;
        ~FieldGuard() { vectorFieldPyramidDeinit(f); }
    } fieldGuard{field};
    if (!read) {
        vsapi->setFilterError(vectorsFrameError("Mask", n, "vectors", why).c_str(), ctx);
        return nullptr;
    }

    // Three planes always exist, because creation turns a GRAY output format into YUV444P8.
    uint8_t *planes[3];
    ptrdiff_t pitches[3];
    for (int p = 0; p < 3; p++) {
        planes[p] = vsapi->getWritePtr(dst.frame, p);
        pitches[p] = vsapi->getStride(dst.frame, p);
    }
    const int width = vi.width, height = vi.height;
    // The clip is limited to 8 bits, so the width in samples is also the row size in bytes.
    const auto copySourceLuma = [&] {
        copyRows(planes[0], pitches[0], vsapi->getReadPtr(src.frame, 0), vsapi->getStride(src.frame, 0),
                 size_t(width), height);
    };

    // noBlocks has to leave here: the resizers were never initialised in that case, and the code
    // below uses them.
    if (d->noBlocks || !vectorsUsable(field, d->thscd1, d->thscd2)) {
        if (d->kind == 5)
            copySourceLuma();
        else
            fillSamples(planes[0], pitches[0], width, height, 1, uint32_t(d->ysc));
        for (int p = 1; p < 3; p++)
            fillSamples(planes[p], pitches[p], d->widthC, d->heightC, 1, uint32_t(d->ysc));
        return dst.release();
    }

    const size_t blockCount = size_t(d->record.blocksX) * size_t(d->record.blocksY);
    std::vector<uint8_t> a(blockCount), b(d->kind == 5 ? blockCount : 0);
    blockMasks(d, field, vsapi->getFrameFormat(src.frame)->bitsPerSample, a.data(), b.data());
    const intptr_t gridPitch = d->record.blocksX;
    // All three planes show the same mask, so chroma is stretched once and its covered part is
    // copied to plane 2; the loop at the end extends both.
    if (d->kind != 5) {
        d->luma.resizePlane(&d->luma, planes[0], pitches[0], a.data(), gridPitch);
        extendCovered(planes[0], pitches[0], d->coveredWidth, d->coveredHeight, width, height);
        d->chroma.resizePlane(&d->chroma, planes[1], pitches[1], a.data(), gridPitch);
        copyRows(planes[2], pitches[2], planes[1], pitches[1], size_t(d->coveredWidthC), d->coveredHeightC);
    } else {
        // The horizontal component goes to plane 1 and the vertical one to plane 2. Luma is a
        // complete copy and needs no extension.
        copySourceLuma();
        d->chroma.resizePlane(&d->chroma, planes[1], pitches[1], a.data(), gridPitch);
        d->chroma.resizePlane(&d->chroma, planes[2], pitches[2], b.data(), gridPitch);
    }
    for (int p = 1; p < 3; p++)
        extendCovered(planes[p], pitches[p], d->coveredWidthC, d->coveredHeightC, d->widthC, d->heightC);
    return dst.release();
}

const VSFrameRef *VS_CC maskGetFrame(int n, int activationReason, void **instanceData, void **, VSFrameContext *ctx,
                                     VSCore *core, const VSAPI *vsapi) {
    const MaskData *d = static_cast<const MaskData *>(*instanceData);
    if (activationReason == arInitial) {
        // maskFrame may fetch only frames requested here, once the host reports them all ready.
        vsapi->requestFrameFilter(n, d->vectors, ctx);
        vsapi->requestFrameFilter(n, d->head.node, ctx);
        return nullptr;
    }
    if (activationReason != arAllFramesReady)
        return nullptr;
    return guardedGetFrame(ctx, vsapi, "Mask", [&] { return maskFrame(n, d, ctx, core, vsapi); });
}

// The record describes the clip this filter writes: the planes are written
// to the record's size and with its chroma ratios.
bool recordMatchesClip(const MVAnalysisData &r, const VSVideoInfo *vi, std::string &error) {
    std::string why;
    if (!analysisDataPlausible(r, why)) {
        error = "Mask: vectors holds impossible vectors: " + why + ".";
        return false;
    }
    const VSFormat *f = vi->format;
    // Names the first property that differs. A subsampling shift of 1 stands for a chroma ratio of
    // 2, and a GRAY clip, with shifts of 0, needs ratios of 1.
    const char *what = r.width != vi->width                      ? "widths"
                       : r.height != vi->height                  ? "heights"
                       : r.chromaRatioX != (1 << f->subSamplingW) ? "horizontal subsampling"
                       : r.chromaRatioY != (1 << f->subSamplingH) ? "vertical subsampling"
                       : r.bitsPerSample != f->bitsPerSample      ? "bit depths"
                                                                  : nullptr;
    if (what) {
        error = std::string("Mask: clip and vectors have different ") + what + ".";
        return false;
    }
    // One overlap plus a step per block: 53 blocks of 16 with overlap 4 cover 4 + 12 * 53 = 640
    // columns. The sum is 64-bit so that a bad record cannot wrap it; once it passes, the 32-bit
    // version in maskCreateBody fits as well.
    const int64_t coveredW = r.overlapX + int64_t(r.blockWidth - r.overlapX) * r.blocksX;
    const int64_t coveredH = r.overlapY + int64_t(r.blockHeight - r.overlapY) * r.blocksY;
    if (coveredW > r.width || coveredH > r.height) {
        error = "Mask: vectors holds impossible vectors: its blocks reach past the frame.";
        return false;
    }
    return true;
}

void maskCreateBody(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    auto d = std::make_unique<MaskData>();
    // Set before any node is taken, as the destructor needs it to release them on a failed check.
    d->vsapi = vsapi;
    auto fail = [&](const std::string &message) { vsapi->setError(out, message.c_str()); };

    d->ml = float(argFloat(vsapi, in, "ml", 100.0));
    d->gamma = float(argFloat(vsapi, in, "gamma", 1.0));
    d->kind = argInt(vsapi, in, "kind", 0);
    const double time = argFloat(vsapi, in, "time", 100.0);
    d->ysc = argInt(vsapi, in, "ysc", 0);
    int64_t thscd1 = argHostInt(vsapi, in, "thscd1", 400);
    int32_t thscd2 = argInt(vsapi, in, "thscd2", 130);
    d->opt = argBool(vsapi, in, "opt", true) ? 1 : 0;

    // Written so that NaN fails each range check.
    if (!(d->gamma >= 0.0f))
        return fail("Mask: gamma must not be negative.");
    if (d->kind < 0 || d->kind > 5)
        return fail("Mask: kind must 0, 1, 2, 3, 4, or 5.");
    if (!(time >= 0.0 && time <= 100.0))
        return fail("Mask: time must be between 0.0 and 100.0 (inclusive).");
    if (d->ysc < 0 || d->ysc > 255)
        return fail("Mask: ysc must be between 0 and 255 (inclusive).");
    // Zero has to be refused because ml becomes a divisor for invMl below.
    if (!(d->ml > 0.0f))
        return fail("Mask: ml must be greater than 0.");

    d->vectors = argNode(vsapi, in, "vectors");
    char errorText[kErrorTextSize] = {};
    readAnalysisData(d->record, d->vectors, "Mask", "vectors", vsapi, errorText);
    // Changes the two local thresholds in place, so they are stored only after the error test.
    scaleSceneChangeThresholds(thscd1, thscd2, d->record, "Mask", errorText);
    if (errorText[0])
        return fail(errorText);
    d->thscd1 = thscd1;
    d->thscd2 = thscd2;

    const MVAnalysisData &r = d->record;
    d->invMl = 1.0f / d->ml;
    d->invMlSquared = d->invMl * d->invMl;
    d->halfGamma = d->gamma * 0.5f;

    d->head.node = argNode(vsapi, in, "clip");
    const VSVideoInfo *vi = vsapi->getVideoInfo(d->head.node);
    const VSFormat *f = vi->format;
    // The constant-format test comes first because a clip of variable format has a null f, which
    // the later terms read.
    if (!isConstantVideoFormat(vi) || f->bitsPerSample > 8 || f->sampleType != stInteger || f->subSamplingW > 1 ||
        f->subSamplingH > 1 || (f->colorFamily != cmGray && f->colorFamily != cmYUV))
        return fail("Mask: input clip must be GRAY8, YUV420P8, YUV422P8, YUV440P8, or YUV444P8, with constant "
                    "dimensions.");
    std::string error;
    if (!recordMatchesClip(r, vi, error))
        return fail(error);
    d->head.vi = *vi;
    // The masks need chroma planes even for GRAY input. The record's ratios are 1 in that case, so
    // widthC and heightC equal the full size, as 4:4:4 requires.
    if (f->colorFamily == cmGray)
        d->head.vi.format = vsapi->getFormatPreset(kPresetYUV444P8, core);

    d->widthC = r.width / r.chromaRatioX;
    d->heightC = r.height / r.chromaRatioY;
    d->coveredWidth = (r.blockWidth - r.overlapX) * r.blocksX + r.overlapX;
    d->coveredHeight = (r.blockHeight - r.overlapY) * r.blocksY + r.overlapY;
    d->coveredWidthC = d->coveredWidth / r.chromaRatioX;
    d->coveredHeightC = d->coveredHeight / r.chromaRatioY;
    d->noBlocks = r.blocksX == 0 || r.blocksY == 0;
    if (!d->noBlocks &&
        (!bilinearResizerInit(&d->luma, d->coveredWidth, d->coveredHeight, r.blocksX, r.blocksY, r.width, r.height,
                              r.pel, d->opt) ||
         !bilinearResizerInit(&d->chroma, d->coveredWidthC, d->coveredHeightC, r.blocksX, r.blocksY, d->widthC,
                              d->heightC, r.pel, d->opt)))
        return fail("Mask: vectors holds impossible vectors: its blocks cannot be stretched to the frame.");
    // From percent to 0..256, truncated: 50 gives 128, 33 gives 84 and 100 gives 256.
    d->time256 = int32_t(time * 256.0 / 100.0);

    createOwnedFilter(in, out, "Mask", filterInitEmbeddedVi, maskGetFrame, filterDeleteRecord<MaskData>, d, core, vsapi);
}

} // namespace

void VS_CC maskCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, "Mask", [&] { maskCreateBody(in, out, core, vsapi); });
}

} // namespace qn
