/*
 * Turns each input frame into one tall super frame that holds the picture at several sizes, the
 * largest one also in its sub-sample phases. superCreate checks the arguments, settles the layout
 * and hands a SuperData record to the host, which passes it to superGetFrame for each frame and to
 * superFree at the end. For a frame, superFrame lays a pyramid over the output, copies the source
 * into level 0, derives the smaller levels, pads level 0 and then fills its phases, either by
 * interpolation or from the optional pelclip. After creation the record is only read.
 */
#include "super/super_filter.h"

#include "plugin/filter_common.h"
#include "super/super_interp.h"
#include "super/super_reduce.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qn {
namespace {

struct SuperData {
    FilterHeadEmbeddedVi head; // node, then the output's video info inline
    // Null if none was given. It may be held while usePelClip is 0, which happens at pel 1.
    VSNodeRef *pelclip = nullptr;
    int32_t hpad = 0, vpad = 0, pel = 2, levels = 0, sharp = 2, rfilter = 2, opt = 1;
    int32_t width = 0, height = 0;
    int32_t chromaRatioY = 1, chromaRatioX = 1;
    // Forced to 0 for gray clips; modeyuv is derived from it.
    int32_t chroma = 1;
    int32_t usePelClip = 0;
    int32_t superWidth = 0, superHeight = 0;
    int32_t modeyuv = kModeAll;
    // 1 if the pelclip's picture already includes the enlarged padding, 0 if it covers the bare
    // picture.
    int32_t pelclipPadded = 0;
};

// Releases the nodes of a record that never reached the host.
struct SuperDataDeleter {
    // Serves both superFree and the early returns of superCreate, so either node may still be
    // null; the host's freeNode accepts that.
    const VSAPI *vsapi;
    void operator()(SuperData *d) const {
        vsapi->freeNode(d->head.node);
        vsapi->freeNode(d->pelclip);
        delete d;
    }
};

void VS_CC superFree(void *instanceData, VSCore *, const VSAPI *vsapi) {
    SuperDataDeleter{vsapi}(static_cast<SuperData *>(instanceData));
}

// Produces one output frame. On failure it sets a filter error and returns null; an exception from
// the pyramid work passes on to the guard in superGetFrame.
const VSFrameRef *superFrame(int n, const SuperData *d, VSFrameContext *frameCtx, VSCore *core, const VSAPI *vsapi) {
    // Releases the input frames on every way out, the early returns and exceptions included.
    struct FrameHolder {
        const VSAPI *vsapi;
        const VSFrameRef *f = nullptr;
        ~FrameHolder() { vsapi->freeFrame(f); }
    };
    FrameHolder src{vsapi}, pel{vsapi};
    src.f = vsapi->getFrameFilter(n, d->head.node, frameCtx);
    if (d->usePelClip)
        pel.f = vsapi->getFrameFilter(n, d->pelclip, frameCtx);
    if (!src.f || (d->usePelClip && !pel.f)) {
        vsapi->setFilterError("Super: failed to get an input frame.", frameCtx);
        return nullptr;
    }

    const VSFormat *format = d->head.vi.format;
    // Capped at 3, the size of the pointer and pitch arrays below.
    const int planeCount = format->numPlanes < 3 ? format->numPlanes : 3;
    // The record was checked against the clip's video info; frames must agree.
    for (int p = 0; p < planeCount; p++) {
        // Only planes 1 and 2 are subsampled, so plane 0 always has a ratio of 1.
        const int ratioX = p ? d->chromaRatioX : 1, ratioY = p ? d->chromaRatioY : 1;
        if (vsapi->getFrameWidth(src.f, p) != d->width / ratioX ||
            vsapi->getFrameHeight(src.f, p) != d->height / ratioY) {
            vsapi->setFilterError("Super: input frame has unexpected dimensions.", frameCtx);
            return nullptr;
        }
        if (pel.f) {
            // The smallest pelclip plane that copyPelPhases can read. With pel 2, width 640, hpad
            // 16 and ratioX 2, a padded chroma plane needs 2 * 672 / 2 = 672 samples per row.
            // Larger planes pass.
            const int64_t needW = int64_t(d->pel) * (d->pelclipPadded ? d->width + 2 * d->hpad : d->width) / ratioX;
            const int64_t needH = int64_t(d->pel) * (d->pelclipPadded ? d->height + 2 * d->vpad : d->height) / ratioY;
            if (vsapi->getFrameWidth(pel.f, p) < needW || vsapi->getFrameHeight(pel.f, p) < needH) {
                vsapi->setFilterError("Super: pelclip frame has unexpected dimensions.", frameCtx);
                return nullptr;
            }
        }
    }

    // Passing the source frame makes the output inherit its frame properties.
    VSFrameRef *dst = vsapi->newVideoFrame(format, d->superWidth, d->superHeight, src.f, core);
    if (!dst) {
        vsapi->setFilterError("Super: could not allocate the output frame.", frameCtx);
        return nullptr;
    }

    const uint8_t *srcPtr[3] = {};
    int srcPitch[3] = {};
    uint8_t *dstPtr[3] = {};
    int dstPitch[3] = {};
    int dstHeight[3] = {};
    for (int p = 0; p < planeCount; p++) {
        srcPtr[p] = vsapi->getReadPtr(src.f, p);
        srcPitch[p] = vsapi->getStride(src.f, p);
        dstPtr[p] = vsapi->getWritePtr(dst, p);
        dstPitch[p] = vsapi->getStride(dst, p);
        dstHeight[p] = vsapi->getFrameHeight(dst, p);
    }

    // The output frame has no holder, so it must be released by hand if anything in here throws.
    try {
        SuperFramePyramid pyramid;
        superFramePyramidInit(&pyramid, d->levels, d->width, d->height, d->pel, d->hpad, d->vpad, d->modeyuv, d->opt,
                              d->chromaRatioX, d->chromaRatioY, format->bitsPerSample);
        // Ties the planes to the output frame's memory, so the steps after it write straight into
        // dst; it has to come before any of them.
        updatePyramid(&pyramid, dstPtr, dstPitch);
        // Only what no phase plane covers: the rest is written below.
        clearUncovered(&pyramid, dstPtr, dstPitch, dstHeight);
        SuperFrame *level0 = pyramid.frames[0].get();
        for (int p = 0; p < planeCount; p++)
            if (level0->planes[p])
                copyIntoPlane(level0->planes[p].get(), srcPtr[p], srcPitch[p]);
        // Needs the samples copied just above, since the smaller levels are made from level 0.
        reduceAllLevels(&pyramid, d->modeyuv, d->rfilter);
        padFrame(level0, d->modeyuv);
        for (int p = 0; p < planeCount; p++) {
            // Bit p of modeyuv enables plane p. Only level 0 gets phases here; the smaller levels
            // stay as reduceAllLevels left them.
            SuperPlane *plane = level0->planes[p].get();
            if (!plane || !(d->modeyuv & (1 << p)))
                continue;
            // refineFromPelClip tests subpelReady itself, whereas refinePlane is guarded here.
            if (d->usePelClip)
                refineFromPelClip(plane, vsapi->getReadPtr(pel.f, p), vsapi->getStride(pel.f, p), d->pelclipPadded);
            else if (!plane->subpelReady)
                refinePlane(plane, d->sharp);
        }
        superFramePyramidDeinit(&pyramid);
    } catch (...) {
        vsapi->freeFrame(dst);
        throw;
    }

    // Only frame 0 carries the layout, so a reader has to fetch that frame to learn it.
    // Super_height is the height of the input picture, not of the super frame.
    if (n == 0) {
        VSMap *props = vsapi->getFramePropsRW(dst);
        vsapi->propSetInt(props, "Super_height", d->height, paReplace);
        vsapi->propSetInt(props, "Super_hpad", d->hpad, paReplace);
        vsapi->propSetInt(props, "Super_vpad", d->vpad, paReplace);
        vsapi->propSetInt(props, "Super_pel", d->pel, paReplace);
        vsapi->propSetInt(props, "Super_modeyuv", d->modeyuv, paReplace);
        vsapi->propSetInt(props, "Super_levels", d->levels, paReplace);
    }
    return dst;
}

// Called first to request the inputs and again once they are ready. The pelclip is requested under
// the same condition under which superFrame fetches it, and the two must stay in step, because
// only requested frames can be fetched.
const VSFrameRef *VS_CC superGetFrame(int n, int activationReason, void **instanceData, void **, VSFrameContext *frameCtx,
                                      VSCore *core, const VSAPI *vsapi) {
    const SuperData *d = static_cast<const SuperData *>(*instanceData);
    return guardedGetFrame(frameCtx, vsapi, "Super", [&]() -> const VSFrameRef * {
        if (activationReason == arInitial) {
            vsapi->requestFrameFilter(n, d->head.node, frameCtx);
            if (d->usePelClip)
                vsapi->requestFrameFilter(n, d->pelclip, frameCtx);
            return nullptr;
        }
        // Any other reason, such as a failed input, yields no frame.
        if (activationReason != arAllFramesReady)
            return nullptr;
        return superFrame(n, d, frameCtx, core, vsapi);
    });
}

// Splits the enlarged picture into its phases: phase k = dy * pel + dx takes every pel-th sample,
// starting at column dx and row dy. With pel 2 and k = 3, output sample (5, 2) comes from pelclip
// column 11, row 5.
template <typename Sample>
void copyPelPhases(SuperPlane *plane, const uint8_t *pelSrc, int pelPitch, bool padded) {
    const int pel = plane->pel;
    const int w = padded ? plane->paddedWidth : plane->width;
    const int h = padded ? plane->paddedHeight : plane->height;
    // A padded pelclip fills the plane from its very first sample; a bare one starts inside the
    // borders.
    const int offset = padded ? 0 : plane->paddingOffset;
    for (int dy = 0; dy < pel; dy++)
        for (int dx = 0; dx < pel; dx++) {
            const int k = dy * pel + dx;
            // Phase 0 is the whole-sample picture, which copyIntoPlane has already written.
            if (k == 0)
                continue;
            uint8_t *base = plane->subPlanes[k] + offset;
            for (int y = 0; y < h; y++) {
                // The pitch counts bytes, so the row is found before the cast; dx is added after
                // it and counts samples.
                const Sample *s = reinterpret_cast<const Sample *>(pelSrc + ptrdiff_t(pelPitch) * (pel * y + dy)) + dx;
                Sample *o = reinterpret_cast<Sample *>(base + ptrdiff_t(plane->pitch) * y);
                for (int x = 0; x < w; x++)
                    o[x] = s[pel * x];
            }
            // A bare pelclip has no data for the borders, so they are made from the phase's own
            // edges; a padded one has just supplied them.
            if (!padded) {
                if constexpr (sizeof(Sample) == 1)
                    padPlane8(plane->subPlanes[k], plane->pitch, plane->hpad, plane->vpad, plane->width, plane->height);
                else
                    padPlane16(plane->subPlanes[k], plane->pitch, plane->hpad, plane->vpad, plane->width,
                               plane->height);
            }
        }
}

} // namespace

// Counts the levels until one gets too small in either direction. The result is 0 if even the full
// size is too small, which superCreate reports as an error.
int superMaxLevels(int width, int height, int hpad, int vpad, int chromaRatioX, int chromaRatioY) {
    int count = 0;
    // Sizes shrink by half each step, so 32 steps exhaust any int.
    while (count < 32) {
        const int w = levelPlaneSize(width, count, chromaRatioX, hpad);
        const int h = levelPlaneSize(height, count, chromaRatioY, vpad);
        // Each level must keep at least two chroma samples each way: with a ratio of 2 that is 4
        // luma pixels.
        if (w < 2 * chromaRatioX || h < 2 * chromaRatioY)
            break;
        count++;
    }
    return count;
}

// Fills the picture area of phase 0 once; a plane already marked ready keeps its samples.
void copyIntoPlane(SuperPlane *plane, const uint8_t *src, int srcPitch) {
    if (!plane->samplesReady) {
        uint8_t *dst = plane->subPlanes[0] + plane->paddingOffset;
        const size_t rowBytes = size_t(plane->width) * plane->bytesPerSample;
        // One block copy is possible only if both pitches equal the row's bytes. With any gap
        // between rows it would also overwrite the borders, so the rows are then copied one by
        // one.
        if (srcPitch == plane->pitch && size_t(plane->pitch) == rowBytes) {
            std::memcpy(dst, src, rowBytes * size_t(plane->height));
        } else {
            for (int y = 0; y < plane->height; y++)
                std::memcpy(dst + ptrdiff_t(plane->pitch) * y, src + ptrdiff_t(srcPitch) * y, rowBytes);
        }
    }
    plane->samplesReady = 1;
}

// Takes the phases from the pelclip instead of interpolating them. At pel 1 there are none, so the
// plane is just marked ready, and a plane that is ready already is left alone.
void refineFromPelClip(SuperPlane *plane, const uint8_t *pelSrc, int pelPitch, bool padded) {
    if (plane->pel != 2 && plane->pel != 4) {
        plane->subpelReady = 1;
        return;
    }
    if (plane->subpelReady)
        return;
    // Anything above 8 bits is stored as two bytes per sample.
    if (plane->bytesPerSample == 1)
        copyPelPhases<uint8_t>(plane, pelSrc, pelPitch, padded);
    else
        copyPelPhases<uint16_t>(plane, pelSrc, pelPitch, padded);
    // Holds for both kinds of pelclip, since copyPelPhases either copies the borders or pads them.
    plane->bordersPadded = 1;
    plane->subpelReady = 1;
}

// Validates the arguments in order and stops at the first error. Each early return only sets the
// error; the unique_ptr frees the record and the nodes taken so far.
void VS_CC superCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi) {
    guardedCreate(out, vsapi, "Super", [&] {
        std::unique_ptr<SuperData, SuperDataDeleter> d(new SuperData{}, SuperDataDeleter{vsapi});
        d->head.node = nullptr;

        d->hpad = argInt(vsapi, in, "hpad", 16);
        d->vpad = argInt(vsapi, in, "vpad", 16);
        d->pel = argInt(vsapi, in, "pel", 2);
        d->levels = argInt(vsapi, in, "levels", 0);
        d->chroma = argBool(vsapi, in, "chroma", true) ? 1 : 0;
        d->sharp = argInt(vsapi, in, "sharp", 2);
        d->rfilter = argInt(vsapi, in, "rfilter", 2);
        d->opt = argBool(vsapi, in, "opt", true) ? 1 : 0;

        if (d->pel != 1 && d->pel != 2 && d->pel != 4) {
            vsapi->setError(out, "Super: pel must be 1, 2, or 4.");
            return;
        }
        if (d->sharp < 0 || d->sharp > 2) {
            vsapi->setError(out, "Super: sharp must be between 0 and 2 (inclusive).");
            return;
        }
        if (d->rfilter < 0 || d->rfilter > 4) {
            vsapi->setError(out, "Super: rfilter must be between 0 and 4 (inclusive).");
            return;
        }
        // A negative padding has no layout.
        if (d->hpad < 0 || d->vpad < 0) {
            vsapi->setError(out, "Super: hpad and vpad must not be negative.");
            return;
        }

        d->head.node = argNode(vsapi, in, "clip");
        if (!d->head.node) {
            vsapi->setError(out, "Super: input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant "
                                 "dimensions.");
            return;
        }
        const VSVideoInfo *vi = vsapi->getVideoInfo(d->head.node);
        const VSFormat *format = vi->format;
        // The null test on format has to precede the reads of its fields: a clip of variable
        // format has none, and one of variable size reports zero dimensions. The subsampling limit
        // refuses chroma reduced by more than 2.
        if (vi->height <= 0 || vi->width <= 0 || !format || format->bitsPerSample > 16 ||
            format->sampleType != stInteger || format->subSamplingW > 1 || format->subSamplingH > 1 ||
            (format->colorFamily != cmYUV && format->colorFamily != cmGray)) {
            vsapi->setError(out, "Super: input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant "
                                 "dimensions.");
            return;
        }
        if (format->colorFamily == cmGray)
            d->chroma = 0;
        d->modeyuv = d->chroma ? kModeAll : kModeLumaOnly;
        // A subsampling shift of 0 or 1 becomes a ratio of 1 or 2.
        d->chromaRatioX = 1 << format->subSamplingW;
        d->chromaRatioY = 1 << format->subSamplingH;
        d->width = vi->width;
        d->height = vi->height;

        const int maxLevels = superMaxLevels(d->width, d->height, d->hpad, d->vpad, d->chromaRatioX, d->chromaRatioY);
        if (maxLevels == 0) {
            char msg[160];
            std::snprintf(msg, sizeof msg, "Super: input clip must be at least %d x %d pixels.", 2 * d->chromaRatioX,
                          2 * d->chromaRatioY);
            vsapi->setError(out, msg);
            return;
        }
        // Zero, a negative count or one beyond the limit all mean as many levels as fit.
        if (d->levels <= 0 || d->levels > maxLevels)
            d->levels = maxLevels;

        d->pelclip = argNode(vsapi, in, "pelclip");
        if (d->pelclip) {
            const VSVideoInfo *pvi = vsapi->getVideoInfo(d->pelclip);
            if (pvi->height <= 0 || pvi->width <= 0 || pvi->format != format) {
                vsapi->setError(out, "Super: pelclip must have the same format as the input clip, and it must have "
                                     "constant dimensions.");
                return;
            }
            // At pel 1 a pelclip is checked for format but then ignored, whatever its size.
            if (d->pel >= 2) {
                const int64_t pel = d->pel;
                // The size alone tells the two layouts apart. For 640x480 with pel 2 and padding
                // 16, 1280x960 is bare and 1344x1024 is padded. If both paddings are 0 the sizes
                // coincide and the clip counts as bare.
                if (pvi->width == pel * d->width && pvi->height == pel * d->height) {
                    d->pelclipPadded = 0;
                } else if (pvi->width == pel * (int64_t(d->width) + 2 * int64_t(d->hpad)) &&
                           pvi->height == pel * (int64_t(d->height) + 2 * int64_t(d->vpad))) {
                    d->pelclipPadded = 1;
                } else {
                    vsapi->setError(out, "Super: pelclip's dimensions must be multiples of the input clip's "
                                         "dimensions.");
                    return;
                }
                d->usePelClip = 1;
            }
        }

        // Sizes in 64 bits: every row, plane and level offset must fit the
        // host's int sizes (strides and products of them are ints).
        int64_t superWidth = int64_t(d->width) + 2 * int64_t(d->hpad);
        // Halved chroma needs an even luma size, so an odd one is rounded up; the same goes for
        // the height below.
        if (d->chromaRatioX == 2 && (superWidth & 1))
            superWidth++;
        int64_t superHeight = superFrameRows(d->height, d->levels, d->pel, d->vpad, d->chromaRatioY);
        if (d->chromaRatioY == 2 && (superHeight & 1))
            superHeight++;
        // Rows are counted as rounded up to 64 bytes: 672 bytes become 735 / 64 * 64 = 704. The
        // product with the height must still fit an int.
        const int64_t rowBytes = (superWidth * format->bytesPerSample + 63) / 64 * 64;
        if (superWidth > INT_MAX || superHeight > INT_MAX || rowBytes * superHeight > INT_MAX) {
            char msg[200];
            std::snprintf(msg, sizeof msg, "Super: the super clip's frames would be too large (%lld x %lld).",
                          (long long)superWidth, (long long)superHeight);
            vsapi->setError(out, msg);
            return;
        }
        d->superWidth = int32_t(superWidth);
        d->superHeight = int32_t(superHeight);
        // Length, frame rate and format stay those of the input; only the dimensions change.
        d->head.vi = *vi;
        d->head.vi.width = d->superWidth;
        d->head.vi.height = d->superHeight;

        // fmParallel lets the host run superGetFrame on several threads at once. That works
        // because the record is read as const and each call builds its own pyramid, so per-frame
        // state must not be moved into SuperData.
        vsapi->createFilter(in, out, "Super", filterInitEmbeddedVi, superGetFrame, superFree, fmParallel, 0,
                            d.get(), core);
        // On success the host owns the record and calls superFree; when it
        // refuses, it never calls it, and the record is released here.
        if (!vsapi->getError(out))
            d.release();
    });
}

} // namespace qn
