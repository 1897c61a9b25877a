/*
 * Builds the coarser levels of a frame pyramid by halving each plane in both directions, with one
 * of five low-pass filters in 8-bit or 16-bit form. The walk goes from fine to coarse, since each
 * level is the input of the next. A kernel lets the vector row routines, where the form offers
 * them, make a leading run of a row and finishes it with scalar code from the index they return.
 * The plane flags samplesReady and bordersPadded record finished work, so a repeated call skips
 * it.
 */
#include "super/super_reduce.h"

#include "CPU/cpu.h"

namespace qn {
namespace {

// One output of the one-dimensional rule: k is the output index, n the output
// count, v(j) the j-th input. Every rule stays inside v(0) .. v(2n - 1).
template <int RFilter, typename Get>
inline int reduceRule(int k, int n, Get v) {
    // The longer filters would reach v(-1) or v(-2) here, so the first output averages two inputs;
    // this also serves n = 1.
    if (k == 0)
        return (v(0) + v(1) + 1) >> 1;
    // Three taps end at v(2k + 1), which is v(2n - 1) for the last output, so the right end needs
    // no rule of its own.
    if constexpr (RFilter == 1) {
        return (v(2 * k - 1) + 2 * v(2 * k) + v(2 * k + 1) + 2) >> 2;
    } else {
        if (k == n - 1)
            return (v(2 * k) + v(2 * k + 1) + 1) >> 1;
        // The weights are positive and sum to 8, 64 or 32, matching the shift, so no result
        // exceeds its largest input and no clamp is needed. With RFilter 2 and inputs 10, 20, 30,
        // 40 the sum is 10 + 60 + 90 + 40 + 4 = 204, and 204 >> 3 gives 25.
        if constexpr (RFilter == 2)
            return (v(2 * k - 1) + 3 * v(2 * k) + 3 * v(2 * k + 1) + v(2 * k + 2) + 4) >> 3;
        else if constexpr (RFilter == 3)
            return (v(2 * k - 2) + 9 * v(2 * k - 1) + 22 * v(2 * k) + 22 * v(2 * k + 1) + 9 * v(2 * k + 2) +
                    v(2 * k + 3) + 32) >> 6;
        else
            return (v(2 * k - 2) + 5 * v(2 * k - 1) + 10 * v(2 * k) + 10 * v(2 * k + 1) + 5 * v(2 * k + 2) +
                    v(2 * k + 3) + 16) >> 5;
    }
}

template <typename Sample>
inline Sample *rowAt(uint8_t *base, int pitch, int y) {
    // The pitch counts bytes, so the cast to Sample comes last; widening before the product keeps
    // large offsets from overflowing int.
    return reinterpret_cast<Sample *>(base + ptrdiff_t(pitch) * y);
}
template <typename Sample>
inline const Sample *rowAt(const uint8_t *base, int pitch, int y) {
    return reinterpret_cast<const Sample *>(base + ptrdiff_t(pitch) * y);
}

// The row table of a vector form (1 SSE2, 2 AVX2), or null for 0.
const ReduceRowTable *rowTable(int form) {
    return form == 2 ? &detail::reduceRowTableAvx2 : form == 1 ? &detail::reduceRowTableSse2 : nullptr;
}

template <typename Sample>
void reduceAverage(uint8_t *dst, const uint8_t *src, int dstPitch, int srcPitch, int width, int height, int form) {
    const ReduceRowTable *table = rowTable(form);
    const ReduceBoxRowKernel vector = table ? table->box[sizeof(Sample) == 2] : nullptr;
    for (int y = 0; y < height; y++) {
        const Sample *a = rowAt<Sample>(src, srcPitch, 2 * y);
        const Sample *b = rowAt<Sample>(src, srcPitch, 2 * y + 1);
        Sample *d = rowAt<Sample>(dst, dstPitch, y);
        int x = 0;
        if (vector)
            x = vector(reinterpret_cast<uint8_t *>(d), reinterpret_cast<const uint8_t *>(a),
                       reinterpret_cast<const uint8_t *>(b), width);
        // One rounding for all four samples: 0, 1, 0, 0 gives 3 >> 2 = 0, where rounding each pair
        // first would give 1.
        for (; x < width; x++)
            d[x] = Sample((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
}

template <typename Sample, int RFilter>
void reduceSeparable(uint8_t *dst, const uint8_t *src, int dstPitch, int srcPitch, int width, int height,
                     int form) {
    // Each destination row must have room for 2W samples before the next row starts, as the
    // vertical pass fills that many.
    const int count = 2 * width;
    const ReduceRowTable *table = rowTable(form);
    const ReduceRowKernels *vector = table ? &table->rows[RFilter - 1][sizeof(Sample) == 2] : nullptr;

    // Vertical pass: destination row y receives the 2W values t(., y).
    for (int y = 0; y < height; y++) {
        Sample *t = rowAt<Sample>(dst, dstPitch, y);
        int i = 0;
        // The vector routine knows only the inner rule, which may read source rows 2y - 2 to 2y +
        // 3; the first and last rows stay scalar.
        if (vector && y > 0 && y < height - 1)
            i = vector->vertical(reinterpret_cast<uint8_t *>(t), src, srcPitch, y, count);
        for (; i < count; i++) {
            auto v = [&](int j) -> int { return rowAt<Sample>(src, srcPitch, j)[i]; };
            t[i] = Sample(reduceRule<RFilter>(y, height, v));
        }
    }

    // Horizontal pass, in place: inner outputs in increasing x only read
    // values at 2x - 2 and beyond, so they never read what they overwrote.
    for (int y = 0; y < height; y++) {
        Sample *t = rowAt<Sample>(dst, dstPitch, y);
        // Output 1 overwrites t[1], which output 0 still needs, while output 1 may itself read
        // t[0]. Both are therefore saved here and t[0] is written last.
        const int t0 = t[0], t1 = t[1];
        const int innerEnd = RFilter == 1 ? width : width - 1;
        int x = 1;
        if (vector)
            x = vector->horizontal(reinterpret_cast<uint8_t *>(t), width);
        auto v = [&](int j) -> int { return t[j]; };
        for (; x < innerEnd; x++)
            t[x] = Sample(reduceRule<RFilter>(x, width, v));
        if constexpr (RFilter != 1) {
            if (width >= 2) {
                // The inner outputs end at t[width - 2], so these two inputs still hold
                // vertical-pass values. A width of 1 skips this and keeps just the first-output
                // rule.
                const int last = (t[2 * width - 2] + t[2 * width - 1] + 1) >> 1;
                t[0] = Sample((t0 + t1 + 1) >> 1);
                t[width - 1] = Sample(last);
                continue;
            }
        }
        t[0] = Sample((t0 + t1 + 1) >> 1);
    }
}

} // namespace

ReducePlaneKernel reducePlaneKernel(int rfilter, int bytesPerSample) noexcept {
    static constexpr ReducePlaneKernel kernels8[5] = {
        reduceAverage<uint8_t>,         reduceSeparable<uint8_t, 1>, reduceSeparable<uint8_t, 2>,
        reduceSeparable<uint8_t, 3>,    reduceSeparable<uint8_t, 4>,
    };
    static constexpr ReducePlaneKernel kernels16[5] = {
        reduceAverage<uint16_t>,        reduceSeparable<uint16_t, 1>, reduceSeparable<uint16_t, 2>,
        reduceSeparable<uint16_t, 3>,   reduceSeparable<uint16_t, 4>,
    };
    if (rfilter < 0 || rfilter > 4)
        return nullptr;
    return bytesPerSample == 1 ? kernels8[rfilter] : kernels16[rfilter];
}

int reduceFormFor(int opt) noexcept {
    if (!opt)
        return 0;
    // SSE2 is assumed without a test, so a nonzero opt requires a processor that has it.
    return (g_cpuFeatures & CPU_FEATURE_AVX2) ? 2 : 1;
}

void reduceFrame(SuperFrame *source, SuperFrame *destination, int planeMask, int rfilter) {
    for (int p = 0; p < 3; p++) {
        SuperPlane *src = source->planes[p].get();
        SuperPlane *dst = destination->planes[p].get();
        if (!src || !dst || !(planeMask & (1 << p)) || dst->samplesReady)
            continue;
        ReducePlaneKernel kernel = reducePlaneKernel(rfilter, src->bytesPerSample);
        if (!kernel)
            continue;
        // The destination size sets the work, so the source must hold at least twice its width and
        // height.
        kernel(dst->subPlanes[0] + dst->paddingOffset, src->subPlanes[0] + src->paddingOffset, dst->pitch,
               src->pitch, dst->width, dst->height, reduceFormFor(src->opt));
        dst->samplesReady = 1;
    }
}

static void padPlaneOnce(SuperPlane *plane) {
    // Code that changes the samples after this flag is set must clear it, or the borders keep
    // their old values.
    if (plane->bordersPadded)
        return;
    if (plane->bytesPerSample == 1)
        padPlane8(plane->subPlanes[0], plane->pitch, plane->hpad, plane->vpad, plane->width, plane->height);
    else
        padPlane16(plane->subPlanes[0], plane->pitch, plane->hpad, plane->vpad, plane->width, plane->height);
    plane->bordersPadded = 1;
}

void reduceAllLevels(SuperFramePyramid *pyramid, int planeMask, int rfilter) {
    if (pyramid->levelCount <= 1)
        return;
    SuperFrame *level0 = pyramid->frames[0].get();
    for (int p = 0; p < 3; p++)
        if (level0->planes[p] && (planeMask & (1 << p)))
            padPlaneOnce(level0->planes[p].get());
    // Padding follows the reduction because the separable kernels leave intermediate values to the
    // right of column W - 1.
    for (int i = 0; i + 1 < pyramid->levelCount; i++) {
        SuperFrame *next = pyramid->frames[i + 1].get();
        reduceFrame(pyramid->frames[i].get(), next, planeMask, rfilter);
        for (int p = 0; p < 3; p++)
            if (next->planes[p])
                padPlaneOnce(next->planes[p].get());
    }
}

} // namespace qn
