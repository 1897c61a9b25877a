/*
 * Computes where each level, plane and phase of a super frame lies, and keeps a tree of
 * descriptors that point there. The init functions fix sizes and phase counts; updatePyramid then
 * turns plane starts and strides into phase pointers, and can run again for each new frame. Sizes
 * and offsets must agree on the height of the coarser levels, so both go through levelPlaneSize.
 * Padding follows once the pointers are set and fills the border that sub-sample interpolation
 * reads.
 */
#include "super/super_frame.h"

#include <algorithm>
#include <cstring>

namespace qn {

// Leaves pel * pel null phase pointers, so no sample may be reached through the plane until
// updatePlane has run.
void superPlaneInit(SuperPlane *plane, int width, int height, int pel, int hpad, int vpad, int opt,
                    int bitsPerSample) {
    plane->width = width;
    plane->height = height;
    plane->hpad = hpad;
    plane->vpad = vpad;
    plane->paddedWidth = width + 2 * hpad;
    plane->paddedHeight = height + 2 * vpad;
    plane->hpadPel = pel * hpad;
    plane->vpadPel = pel * vpad;
    plane->pel = pel;
    plane->opt = opt;
    plane->bitsPerSample = bitsPerSample;
    // Rounds up to whole bytes: 8 bits give 15 / 8 = 1, 10 bits give 17 / 8 = 2.
    plane->bytesPerSample = (bitsPerSample + 7) / 8;
    plane->pitch = 0;
    plane->paddingOffset = 0;
    plane->subPlanes.assign(static_cast<size_t>(pel) * pel, nullptr);
    plane->bordersPadded = plane->subpelReady = plane->samplesReady = 0;
}

void superPlaneDeinit(SuperPlane *plane) {
    plane->subPlanes.clear();
    plane->subPlanes.shrink_to_fit();
}

void superFrameInit(SuperFrame *frame, int width, int height, int pel, int hpad, int vpad, int modeyuv,
                    int opt, int chromaRatioX, int chromaRatioY, int bitsPerSample) {
    for (auto &p : frame->planes)
        p.reset();
    frame->modeyuv = modeyuv;
    for (int p = 0; p < 3; p++) {
        if (!(modeyuv & (1 << p)))
            continue;
        auto plane = std::make_unique<SuperPlane>();
        if (p == 0)
            superPlaneInit(plane.get(), width, height, pel, hpad, vpad, opt, bitsPerSample);
        else
            superPlaneInit(plane.get(), width / chromaRatioX, height / chromaRatioY, pel, hpad / chromaRatioX,
                           vpad / chromaRatioY, opt, bitsPerSample);
        frame->planes[p] = std::move(plane);
    }
}

void superFrameDeinit(SuperFrame *frame) {
    for (auto &p : frame->planes) {
        if (p)
            superPlaneDeinit(p.get());
        p.reset();
    }
}

// Each coarser level is sized from the level-0 size and its own index, not from the frame built
// before it. Level 0 alone gets the caller's pel; the rest have a single phase. The padding stays
// the same on all levels.
void superFramePyramidInit(SuperFramePyramid *pyramid, int levelCount, int width, int height, int pel,
                           int hpad, int vpad, int modeyuv, int opt, int chromaRatioX, int chromaRatioY,
                           int bitsPerSample) {
    pyramid->levelCount = levelCount;
    pyramid->pel = pel;
    pyramid->chromaRatioX = chromaRatioX;
    pyramid->chromaRatioY = chromaRatioY;
    pyramid->width[0] = width;
    pyramid->height[0] = height;
    pyramid->hpad[0] = hpad;
    pyramid->vpad[0] = vpad;
    for (int p = 1; p < 3; p++) {
        pyramid->width[p] = width / chromaRatioX;
        pyramid->height[p] = height / chromaRatioY;
        pyramid->hpad[p] = hpad / chromaRatioX;
        pyramid->vpad[p] = vpad / chromaRatioY;
    }
    pyramid->frames.clear();
    pyramid->frames.reserve(levelCount > 0 ? levelCount : 0);
    for (int i = 0; i < levelCount; i++) {
        auto frame = std::make_unique<SuperFrame>();
        if (i == 0)
            superFrameInit(frame.get(), width, height, pel, hpad, vpad, modeyuv, opt, chromaRatioX, chromaRatioY,
                           bitsPerSample);
        else
            superFrameInit(frame.get(), levelPlaneSize(width, i, chromaRatioX, hpad),
                           levelPlaneSize(height, i, chromaRatioY, vpad), 1, hpad, vpad, modeyuv, opt,
                           chromaRatioX, chromaRatioY, bitsPerSample);
        pyramid->frames.push_back(std::move(frame));
    }
}

void superFramePyramidDeinit(SuperFramePyramid *pyramid) {
    for (auto &f : pyramid->frames)
        if (f)
            superFrameDeinit(f.get());
    pyramid->frames.clear();
    pyramid->frames.shrink_to_fit();
    pyramid->levelCount = 0;
}

int32_t levelPlaneSize(int32_t size, int n, int ratio, int pad) {
    for (int i = 0; i < n; i++) {
        // Halves whole chroma units, so the result stays a multiple of ratio. With size 90 and
        // ratio 2, q is 45: pad 8 gives 2 * 23 = 46, pad 0 gives 2 * 22 = 44.
        int32_t q = size / ratio;
        size = pad < ratio ? ratio * (q / 2) : ratio * ((q + 1) / 2);
    }
    return size;
}

// Height of one plane at `level` (>= 1) from its level-0 height.
static int64_t planeLevelHeight(bool isChroma, int height, int level, int vpad, int chromaRatioY) {
    if (!isChroma)
        return levelPlaneSize(height, level, chromaRatioY, vpad);
    // Chroma is scaled up to luma units, halved there and scaled back, to match the height
    // superFrameInit gets by dividing the luma level. Height 45 with vpad 4 and ratio 2: 90
    // becomes 46, then 23.
    return levelPlaneSize(height * chromaRatioY, level, chromaRatioY, vpad * chromaRatioY) / chromaRatioY;
}

int64_t superFrameLevelOffset(bool isChroma, int height, int level, int pel, int vpad, int pitch,
                              int chromaRatioY) {
    if (level <= 0)
        return 0;
    // Level 0 takes pel * pel padded phases, each later level one. For luma height 90, vpad 8, pel
    // 2 and ratio 2, level 1 starts at row 4 * 106 = 424 and level 2 at 424 + 46 + 16 = 486.
    int64_t rows = int64_t(pel) * pel * (int64_t(height) + 2 * int64_t(vpad));
    for (int j = 1; j < level; j++)
        rows += planeLevelHeight(isChroma, height, j, vpad, chromaRatioY) + 2 * int64_t(vpad);
    return rows * pitch;
}

int64_t superFrameRows(int height, int levelCount, int pel, int vpad, int chromaRatioY) {
    if (levelCount <= 0)
        return 0;
    // The offset of the level just past the last one, at pitch 1, is the total number of rows.
    return superFrameLevelOffset(false, height, levelCount, pel, vpad, 1, chromaRatioY);
}

// Phase pointers lead to the first byte of the padding, not of the picture; paddingOffset bridges
// the two. The phases follow each other paddedHeight rows apart. The flags are cleared because
// they described the memory used before.
void updatePlane(SuperPlane *plane, uint8_t *base, int pitch) {
    plane->pitch = pitch;
    plane->paddingOffset = plane->hpad * plane->bytesPerSample + plane->vpad * pitch;
    const ptrdiff_t phaseBytes = ptrdiff_t(pitch) * plane->paddedHeight;
    for (size_t k = 0; k < plane->subPlanes.size(); k++)
        plane->subPlanes[k] = base + ptrdiff_t(k) * phaseBytes;
    plane->bordersPadded = plane->subpelReady = plane->samplesReady = 0;
}

void updateFrame(SuperFrame *frame, uint8_t *const bases[3], const int pitches[3]) {
    for (int p = 0; p < 3; p++)
        if (bases[p] && frame->planes[p])
            updatePlane(frame->planes[p].get(), bases[p], pitches[p]);
}

void updatePyramid(SuperFramePyramid *pyramid, uint8_t *const planeStarts[3], const int strides[3]) {
    for (int i = 0; i < pyramid->levelCount; i++) {
        uint8_t *bases[3] = {nullptr, nullptr, nullptr};
        for (int p = 0; p < 3; p++)
            if (planeStarts[p])
                bases[p] = planeStarts[p] + superFrameLevelOffset(p != 0, pyramid->height[p], i, pyramid->pel,
                                                                  pyramid->vpad[p], strides[p],
                                                                  pyramid->chromaRatioY);
        updateFrame(pyramid->frames[i].get(), bases, strides);
    }
}

void updatePyramid(SuperFramePyramid *pyramid, const uint8_t *const planeStarts[3], const int strides[3]) {
    uint8_t *starts[3];
    for (int p = 0; p < 3; p++)
        starts[p] = const_cast<uint8_t *>(planeStarts[p]);
    updatePyramid(pyramid, starts, strides);
}

// Most gaps are the few bytes between a phase row and the next row: stores
// of a fixed size, which the compiler makes inline, cost far less than a call.
static void zeroBytes(uint8_t *p, size_t n) {
    // A gap of 40 bytes takes two 16-byte stores and 8 single ones; long runs, such as wide rows
    // of an absent plane, are worth the call.
    if (n >= 256) {
        std::memset(p, 0, n);
        return;
    }
    for (; n >= 16; n -= 16, p += 16)
        std::memset(p, 0, 16);
    for (; n > 0; n--)
        *p++ = 0;
}

// Needs the starts and strides that updatePyramid was given, because row numbers are recovered
// from the phase pointers. It first notes how far each row is covered, then zeroes the rest: 116
// covered bytes in a stride of 128 leave 12 to clear.
void clearUncovered(const SuperFramePyramid *pyramid, uint8_t *const planeStarts[3], const int strides[3],
                    const int planeHeights[3]) {
    std::vector<int32_t> covered; // bytes covered at the start of each row
    for (int p = 0; p < 3; p++) {
        uint8_t *start = planeStarts[p];
        if (!start || planeHeights[p] <= 0 || strides[p] <= 0)
            continue;
        const int rows = planeHeights[p], stride = strides[p];
        covered.assign(size_t(rows), 0);
        for (const auto &frame : pyramid->frames) {
            const SuperPlane *plane = frame ? frame->planes[p].get() : nullptr;
            if (!plane)
                continue;
            const int32_t bytes = std::min(plane->paddedWidth * plane->bytesPerSample, stride);
            for (const uint8_t *phase : plane->subPlanes) {
                // A phase starts on a row boundary, so the division is exact. The range is then
                // cut to existing rows to keep the index inside covered.
                const ptrdiff_t first = (phase - start) / stride;
                const ptrdiff_t end = std::min<ptrdiff_t>(first + plane->paddedHeight, rows);
                for (ptrdiff_t r = std::max<ptrdiff_t>(first, 0); r < end; r++)
                    covered[size_t(r)] = std::max(covered[size_t(r)], bytes);
            }
        }
        for (int r = 0; r < rows; r++)
            if (covered[size_t(r)] < stride)
                zeroBytes(start + ptrdiff_t(stride) * r + covered[size_t(r)], size_t(stride - covered[size_t(r)]));
    }
}

// The pitch is in bytes, the other sizes in samples. The side bands must come first, since the top
// and bottom bands copy finished rows to fill the corners. An empty picture has no sample to
// repeat and is left alone.
template <typename Sample>
static void padPlane(uint8_t *base, int pitch, int hpad, int vpad, int width, int height) {
    if (width <= 0 || height <= 0)
        return;
    auto row = [&](int r) { return reinterpret_cast<Sample *>(base + ptrdiff_t(r) * pitch); };
    // Left and right bands of every picture row.
    for (int y = vpad; y < vpad + height; y++) {
        Sample *p = row(y);
        // With hpad 2, the picture row a b c becomes a a a b c c c.
        const Sample left = p[hpad], right = p[hpad + width - 1];
        for (int x = 0; x < hpad; x++) {
            p[x] = left;
            p[hpad + width + x] = right;
        }
    }
    // Top and bottom bands: whole padded rows, corners included.
    const size_t rowBytes = size_t(width + 2 * hpad) * sizeof(Sample);
    for (int y = 0; y < vpad; y++) {
        std::memcpy(row(y), row(vpad), rowBytes);
        std::memcpy(row(vpad + height + y), row(vpad + height - 1), rowBytes);
    }
}

void padPlane8(uint8_t *base, int pitch, int hpad, int vpad, int width, int height) {
    padPlane<uint8_t>(base, pitch, hpad, vpad, width, height);
}

void padPlane16(uint8_t *base, int pitch, int hpad, int vpad, int width, int height) {
    padPlane<uint16_t>(base, pitch, hpad, vpad, width, height);
}

// Must run before refineFrame, which reads phase 0 over its whole padded area. The other phases
// get no padding here; interpolation writes theirs.
void padFrame(SuperFrame *frame, int planeMask) {
    for (int p = 0; p < 3; p++) {
        SuperPlane *plane = frame->planes[p].get();
        if (!plane || !(planeMask & (1 << p)))
            continue;
        if (!plane->bordersPadded) {
            if (plane->bytesPerSample == 1)
                padPlane8(plane->subPlanes[0], plane->pitch, plane->hpad, plane->vpad, plane->width, plane->height);
            else
                padPlane16(plane->subPlanes[0], plane->pitch, plane->hpad, plane->vpad, plane->width,
                           plane->height);
        }
        plane->bordersPadded = 1;
    }
}

// For new samples at the same address: sizes and pointers stay, but padFrame and refineFrame do
// their work again instead of skipping it.
void resetFrameState(SuperFrame *frame) {
    for (auto &p : frame->planes)
        if (p)
            p->bordersPadded = p->subpelReady = p->samplesReady = 0;
}

void resetPyramidState(SuperFramePyramid *pyramid) {
    for (auto &f : pyramid->frames)
        if (f)
            resetFrameState(f.get());
}

} // namespace qn
