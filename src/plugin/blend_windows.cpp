/*
 * Builds the weight tables with which overlapped blocks are blended, and maps a block's grid
 * position to its table. Init makes three float profiles per axis, multiplies them into sixteen
 * int16 windows and hands both allocations to the record, which Deinit later frees. Init and the
 * lookup share windowOf, so the stored order and the computed index agree.
 */
#include "plugin/blend_windows.h"

#include <cmath>
#include <memory>

namespace qn {

namespace {

constexpr float kPi = 3.14159274f;

// Squared cosine across an overlap of o entries: the leading ramp rises from
// near 0, the trailing one falls to near 0; at the same sample of an overlap
// the trailing entry of one block and the leading entry of the next add to 1.
float risingRamp(int i, int o) {
    // The half-sample offset keeps the ramp symmetric. With o = 4 the entries run from 0.038 to
    // 0.962, and the falling ramp starts at 0.962, so the first shared sample adds to 1.
    const float a = kPi * (float(i - o) + 0.5f) / float(2 * o);
    const float c = std::cos(a);
    return c * c;
}

float fallingRamp(int i, int o, int n) {
    const float a = kPi * (float(i + o - n) + 0.5f) / float(2 * o);
    const float c = std::cos(a);
    return c * c;
}

// Needs 2 * o <= n so that the ramps don't overlap. With o = 0 neither ramp loop runs, which also
// avoids a division by zero.
void buildProfiles(float *middle, float *first, float *last, int n, int o) {
    for (int i = 0; i < o; i++) {
        middle[i] = last[i] = risingRamp(i, o);
        first[i] = 1.0f;
    }
    for (int i = o; i < n - o; i++)
        middle[i] = first[i] = last[i] = 1.0f;
    for (int i = n - o; i < n; i++) {
        middle[i] = first[i] = fallingRamp(i, o, n);
        last[i] = 1.0f;
    }
}

// The values double as indices into the profile arrays and as digits in windowOf, so their order
// matters. kSingle has no profile.
enum { kFirst = 0, kMiddle = 1, kLast = 2, kSingle = 3 };

// The count is tested first, since a lone block would otherwise pass as kLast.
int placeClass(int i, int count) {
    if (count <= 1)
        return kSingle;
    return i == count - 1 ? kLast : i > 0 ? kMiddle : kFirst;
}

int windowOf(int r, int c) {
    if (r < kSingle && c < kSingle)
        return 3 * r + c;
    if (r < kSingle)
        return 9 + r; // single column
    if (c < kSingle)
        return 12 + c; // single row
    return 15;
}

} // namespace

// The record is overwritten before anything else, so one that still owns windows must go through
// Deinit first.
bool blendWindowsInit(BlendWindows *bw, int32_t blockWidth, int32_t blockHeight, int32_t overlapX,
                      int32_t overlapY) {
    *bw = BlendWindows();
    if (blockWidth < 1 || blockHeight < 1 || overlapX < 0 || overlapY < 0 || overlapX > blockWidth / 2 ||
        overlapY > blockHeight / 2)
        return false;
    const int w = blockWidth, h = blockHeight;
    // One allocation for the six profiles, one for the windows.
    std::unique_ptr<float[]> profiles(new float[3 * size_t(w) + 3 * size_t(h)]);
    // Until the release calls below, both buffers belong to unique_ptrs: if this allocation
    // throws, the profiles are freed and the record stays empty.
    std::unique_ptr<int16_t[]> windows(new int16_t[size_t(kBlendWindowCount) * w * h]);

    float *p = profiles.get();
    float *xMiddle = p, *xFirst = p + w, *xLast = p + 2 * w;
    float *yMiddle = p + 3 * w, *yFirst = yMiddle + h, *yLast = yMiddle + 2 * h;
    buildProfiles(xMiddle, xFirst, xLast, w, overlapX);
    buildProfiles(yMiddle, yFirst, yLast, h, overlapY);

    const float *xProfile[3] = {xFirst, xMiddle, xLast};
    const float *yProfile[3] = {yFirst, yMiddle, yLast};
    const size_t size = size_t(w) * h;
    for (int r = 0; r <= kSingle; r++) {
        for (int c = 0; c <= kSingle; c++) {
            int16_t *win = windows.get() + windowOf(r, c) * size;
            for (int y = 0; y < h; y++) {
                const float vy = r == kSingle ? 1.0f : yProfile[r][y];
                for (int x = 0; x < w; x++) {
                    const float vx = c == kSingle ? 1.0f : xProfile[c][x];
                    const float prod = vy * vx;
                    // Adding 0.5 before truncation rounds to nearest, as the product is not
                    // negative: 0.038 becomes 78 and 0.962 becomes 1970, together 2048.
                    win[y * w + x] = int16_t(int(std::fma(prod, 2048.0f, 0.5f)));
                }
            }
        }
    }

    bw->blockWidth = w;
    bw->blockHeight = h;
    bw->overlapX = overlapX;
    bw->overlapY = overlapY;
    bw->windowSize = int32_t(size);
    bw->windows = windows.release();
    bw->profileXMiddle = profiles.release();
    bw->profileXFirst = xFirst;
    bw->profileXLast = xLast;
    bw->profileYMiddle = yMiddle;
    bw->profileYFirst = yFirst;
    bw->profileYLast = yLast;
    return true;
}

void blendWindowsDeinit(BlendWindows *bw) noexcept {
    delete[] bw->windows;
    delete[] bw->profileXMiddle; // the start of the one profile allocation
    *bw = BlendWindows();
}

// The arguments arrive column first, but windowOf takes the row class first.
int blendWindowIndex(int col, int blocksX, int row, int blocksY) noexcept {
    return windowOf(placeClass(row, blocksY), placeClass(col, blocksX));
}

} // namespace qn
