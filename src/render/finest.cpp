// Finest: creation, the phase interleave and the frame callback.
#include "render/finest.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "analysis/vectors_clip.h"
#include "plugin/filter_common.h"
#include "render/render_common.h"
#include "super/super_frame.h"

namespace qn {

namespace {

// Turns each super frame into one enlarged frame by interleaving the sub-sample phases of its
// finest level. finestCreateBody validates the super clip's properties, has layoutFits check them
// against the real frame size, and stores the layout here for the callback. finestGetFrame
// requests super frame n and hands it to finestFrame, which lays a pyramid over it, interleaves
// each plane through interleavePhases and fills leftover edges with extendEdges. With pel 1 there
// is a single phase, so the top of the frame is copied instead.
struct FinestData {
    FilterHeadEmbeddedVi head{}; // the super clip's node; the output's video info
    int32_t opt = 1;
    int32_t frameWidth = 0; // the source clip's width: super width - 2 x hpad
    int32_t superHeight = 0, superHpad = 0, superVpad = 0, superPel = 1, superModeYUV = 0, superLevels = 0;
    int32_t chromaRatioX = 1, chromaRatioY = 1;
};

// Walks the output row by row, gathering the Pel phases that share a vertical offset. Having Pel
// as a template argument fixes the inner loop bound at compile time. Both pitches are in bytes, so
// row addresses are formed before the cast to T.
template <typename T, int Pel>
void interleave(uint8_t *dst, ptrdiff_t dstPitch, const uint8_t *const *phases, ptrdiff_t phasePitch, int width,
                int height) noexcept {
    for (int y = 0; y < height; y++)
        for (int dy = 0; dy < Pel; dy++) {
            // For Pel 2, source row 5 feeds output rows 10 and 11; sample x = 3 of phase 3 (dy 1,
            // dx 1) lands in row 11, column 7.
            T *out = reinterpret_cast<T *>(dst + (ptrdiff_t(Pel) * y + dy) * dstPitch);
            const T *src[Pel];
            for (int dx = 0; dx < Pel; dx++)
                src[dx] = reinterpret_cast<const T *>(phases[dy * Pel + dx] + y * phasePitch);
            for (int x = 0; x < width; x++)
                for (int dx = 0; dx < Pel; dx++)
                    out[Pel * x + dx] = src[dx][x];
        }
}

// Columns from `written` to `width` - 1 of the first `rows` rows repeat the
// last written column; rows from `rows` on repeat the last written row. Keeps
// the samples the interleave cannot reach (an odd chroma width) defined.
void extendEdges(uint8_t *p, ptrdiff_t pitch, int written, int rows, int width, int height, int bps) noexcept {
    // With nothing written there is no sample to repeat, and written - 1 or rows - 1 would point
    // before the plane.
    if (written <= 0 || rows <= 0)
        return;
    // Columns are completed before rows, because the row copy below takes the full width and so
    // fills the corner too. With pel 2, 31 padded chroma columns give 62 written ones; in a plane
    // 64 wide, columns 62 and 63 repeat column 61.
    if (written < width)
        for (int y = 0; y < rows; y++) {
            uint8_t *row = p + y * pitch;
            for (int x = written; x < width; x++)
                std::memcpy(row + ptrdiff_t(x) * bps, row + ptrdiff_t(written - 1) * bps, size_t(bps));
        }
    for (int y = rows; y < height; y++)
        std::memcpy(p + y * pitch, p + (rows - 1) * pitch, size_t(width) * size_t(bps));
}

// Returns the finished frame, or null with a filter error set if the super frame cannot be
// fetched. The output takes its frame properties from the super frame.
const VSFrameRef *finestFrame(int n, const FinestData *d, VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    HeldFrame src(vsapi, vsapi->getFrameFilter(n, d->head.node, ctx));
    if (!src.frame) {
        vsapi->setFilterError(("Finest: could not fetch frame " + std::to_string(n) + " of super.").c_str(), ctx);
        return nullptr;
    }
    const VSVideoInfo &vi = d->head.vi;
    const VSFormat *fmt = vi.format;
    const int bps = fmt->bytesPerSample;
    OutputFrame dst(vsapi, vsapi->newVideoFrame(fmt, vi.width, vi.height, src.frame, core));
    const int pel = d->superPel;

    // The output is as wide as the super frame but just one padded level high, so copying by the
    // output's own size leaves out the rows below level 0.
    if (pel == 1) {
        for (int p = 0; p < fmt->numPlanes; p++)
            copyRows(vsapi->getWritePtr(dst.frame, p), vsapi->getStride(dst.frame, p),
                     vsapi->getReadPtr(src.frame, p), vsapi->getStride(src.frame, p),
                     size_t(vsapi->getFrameWidth(dst.frame, p)) * size_t(bps), vsapi->getFrameHeight(dst.frame, p));
        return dst.release();
    }

    // Only level 0 is read, so only level 0 is laid over the frame.
    SuperFramePyramid pyramid;
    // Takes the picture size without pads and the pads separately. These values passed layoutFits
    // at creation, which is what keeps the phase pointers inside the source frame.
    superFramePyramidInit(&pyramid, 1, d->frameWidth, d->superHeight, pel, d->superHpad, d->superVpad,
                          d->superModeYUV, d->opt, d->chromaRatioX, d->chromaRatioY, fmt->bitsPerSample);
    struct PyramidGuard {
        SuperFramePyramid *p;
        ~PyramidGuard() { superFramePyramidDeinit(p); }
    } guard{&pyramid};
    // Entries beyond the format's plane count stay null with stride 0, as for a grey clip.
    const uint8_t *starts[3] = {};
    int strides[3] = {};
    for (int p = 0; p < fmt->numPlanes; p++) {
        starts[p] = vsapi->getReadPtr(src.frame, p);
        strides[p] = vsapi->getStride(src.frame, p);
    }
    updatePyramid(&pyramid, starts, strides);

    for (int p = 0; p < fmt->numPlanes; p++) {
        uint8_t *out = vsapi->getWritePtr(dst.frame, p);
        const int outPitch = vsapi->getStride(dst.frame, p);
        const int outWidth = vsapi->getFrameWidth(dst.frame, p), outHeight = vsapi->getFrameHeight(dst.frame, p);
        const SuperPlane *plane = pyramid.frames[0]->planes[p].get();
        if (!plane) {
            // A plane the super clip does not carry: mid grey.
            fillSamples(out, outPitch, outWidth, outHeight, bps, 1u << (fmt->bitsPerSample - 1));
            continue;
        }
        // Pads are interleaved along with the picture, so the picture's first sample lies pel
        // times the pad into the output in each direction.
        interleavePhases(out, outPitch, plane->subPlanes.data(), plane->pitch, plane->paddedWidth,
                         plane->paddedHeight, pel, bps);
        extendEdges(out, outPitch, pel * plane->paddedWidth, pel * plane->paddedHeight, outWidth, outHeight, bps);
    }
    return dst.release();
}

// One output frame needs exactly the super frame of the same number; it is requested first and
// rendered when ready.
const VSFrameRef *VS_CC finestGetFrame(int n, int activationReason, void **instanceData, void **,
                                       VSFrameContext *ctx, VSCore *core, const VSAPI *vsapi) {
    const FinestData *d = static_cast<const FinestData *>(*instanceData);
    if (activationReason == arInitial) {
        vsapi->requestFrameFilter(n, d->head.node, ctx);
        return nullptr;
    }
    if (activationReason != arAllFramesReady)
        return nullptr;
    return guardedGetFrame(ctx, vsapi, "Finest", [&] { return finestFrame(n, d, ctx, core, vsapi); });
}

// Level 0 of every plane the frame callback reads lies inside the super
// frame, and the output's size fits the host's ints. Sizes in 64 bits: the
// properties come from outside.
bool layoutFits(const SuperClipProperties &props, const VSVideoInfo *vi, int64_t &outWidth, int64_t &outHeight) {
    // outWidth and outHeight are set once the first size test has passed; on an earlier failure
    // they keep the caller's values. Working in 64 bits keeps pel times a large size from
    // overflowing before the caller compares it with INT_MAX.
    const int64_t pel = props.pel;
    const int64_t frameWidth = int64_t(vi->width) - 2 * int64_t(props.hpad);
    const int64_t paddedHeight = props.height + 2 * int64_t(props.vpad);
    if (frameWidth < 1 || props.height < 1 || paddedHeight > vi->height)
        return false;
    outWidth = pel * vi->width;
    outHeight = pel * paddedHeight;
    // The single phase of pel 1 is copied, and the padded height has already been compared with
    // the frame.
    if (pel == 1)
        return true;
    const VSFormat *f = vi->format;
    const int planes = f->numPlanes < 3 ? 1 : 3;
    for (int p = 0; p < planes; p++) {
        if (!(props.modeYUV & (1 << p)))
            continue;
        const int sw = p ? f->subSamplingW : 0, sh = p ? f->subSamplingH : 0;
        // Picture and pad are shifted separately, which can lose a column: width 50 with hpad 7
        // makes a super width of 64, but chroma holds 25 + 2 x 3 = 31 columns, not 32.
        const int64_t pw = (frameWidth >> sw) + 2 * int64_t(props.hpad >> sw);
        const int64_t ph = (props.height >> sh) + 2 * int64_t(props.vpad >> sh);
        // The pel x pel phases are stacked vertically. Height 480 with vpad 16 and pel 2 needs 4 x
        // 512 = 2048 luma rows, while the output has 1024.
        if (pw > (vi->width >> sw) || pel * pel * ph > (vi->height >> sh))
            return false;
    }
    return true;
}

void finestCreateBody(const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi) {
    auto d = std::make_unique<FinestData>();
    d->opt = argBool(vsapi, in, "opt", true) ? 1 : 0;
    VSNodeRef *node = argNode(vsapi, in, "super");
    // Owns the node through the checks, so each early return frees it. Ownership passes to the
    // record further down.
    struct NodeGuard {
        const VSAPI *vsapi;
        VSNodeRef *node;
        ~NodeGuard() {
            if (node)
                vsapi->freeNode(node);
        }
    } held{vsapi, node};
    auto fail = [&](const std::string &message) { vsapi->setError(out, message.c_str()); };

    const VSVideoInfo *vi = vsapi->getVideoInfo(node);
    if (!isAcceptedClipFormat(vi))
        return fail(std::string("Finest: ") + kAcceptedClipFormatText);
    SuperClipProperties props;
    std::string error;
    if (!readSuperClipProperties(node, "Finest", vsapi, props, error))
        return fail(error);
    // interleavePhases writes nothing for another pel, which would leave the output samples
    // undefined.
    if (props.pel != 1 && props.pel != 2 && props.pel != 4)
        return fail("Finest: Super_pel must be 1, 2 or 4, not " + std::to_string(props.pel) + ".");
    // Must precede layoutFits: a negative hpad would make the derived picture wider than the super
    // frame, for example 656 from width 640 and hpad -8.
    if (props.hpad < 0 || props.vpad < 0)
        return fail("Finest: Super_hpad and Super_vpad must not be negative.");
    int64_t outWidth = 0, outHeight = 0;
    if (!layoutFits(props, vi, outWidth, outHeight))
        return fail("Finest: super clip frames are too small for the layout its properties describe.");
    if (outWidth > INT_MAX || outHeight > INT_MAX)
        return fail("Finest: output frames of " + std::to_string(outWidth) + " x " + std::to_string(outHeight) +
                    " samples are too large.");

    // Copied, not referenced, because the output's width and height differ from those of the super
    // clip.
    d->head.vi = *vi;
    d->head.vi.width = int(outWidth);
    d->head.vi.height = int(outHeight);
    d->frameWidth = int32_t(vi->width - 2 * props.hpad);
    d->superHeight = int32_t(props.height);
    d->superHpad = props.hpad;
    d->superVpad = props.vpad;
    d->superPel = props.pel;
    // Clips with fewer than three planes keep just the luma bit, so chroma bits in the property
    // cannot ask for planes the format lacks.
    d->superModeYUV = props.modeYUV & (vi->format->numPlanes < 3 ? kPlaneY : kModeAll);
    d->superLevels = props.levels;
    d->chromaRatioX = 1 << vi->format->subSamplingW;
    d->chromaRatioY = 1 << vi->format->subSamplingH;
    d->head.node = node;
    // The guard lets go here; from now on either the filter's free callback or the error branch
    // below frees the node, not both.
    held.node = nullptr;

    vsapi->createFilter(in, out, "Finest", filterInitEmbeddedVi, finestGetFrame, filterFreeNode<FinestData>,
                        fmParallel, 0, d.get(), core);
    // When the host refuses the filter it does not call free: keep ownership.
    if (!vsapi->getError(out))
        d.release();
    else
        vsapi->freeNode(d->head.node);
}

} // namespace

// Picks the instantiation for the run-time pel and sample size. A bytesPerSample other than 2 is
// handled as single bytes.
void interleavePhases(uint8_t *dst, ptrdiff_t dstPitch, const uint8_t *const *phases, ptrdiff_t phasePitch,
                      int width, int height, int pel, int bytesPerSample) noexcept {
    const bool wide = bytesPerSample == 2;
    if (pel == 1)
        wide ? interleave<uint16_t, 1>(dst, dstPitch, phases, phasePitch, width, height)
             : interleave<uint8_t, 1>(dst, dstPitch, phases, phasePitch, width, height);
    else if (pel == 2)
        wide ? interleave<uint16_t, 2>(dst, dstPitch, phases, phasePitch, width, height)
             : interleave<uint8_t, 2>(dst, dstPitch, phases, phasePitch, width, height);
    else if (pel == 4)
        wide ? interleave<uint16_t, 4>(dst, dstPitch, phases, phasePitch, width, height)
             : interleave<uint8_t, 4>(dst, dstPitch, phases, phasePitch, width, height);
}

void VS_CC finestCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, "Finest", [&] { finestCreateBody(in, out, core, vsapi); });
}

} // namespace qn
