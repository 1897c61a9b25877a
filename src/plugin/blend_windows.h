// Blending windows for overlapped blocks: int16 weights (2048 = one) for each
// kind of place a block can take in its grid, each the outer product of a
// vertical and a horizontal squared-cosine profile.
//
// Windows 0..8 are 3 x r + c for the classes First (0), Middle (1) and Last (2)
// of the block's row r and column c. A grid only one block wide or high has
// no neighbour on either side, so its blocks take the Single class (weight 1
// across the whole block) in that direction: windows 9..15. Ask blendWindow()
// for a block's window rather than computing the index.
#pragma once

#include <cstdint>

namespace qn {

struct BlendWindows {
    int32_t blockWidth = 0;
    int32_t blockHeight = 0;
    int32_t overlapX = 0;
    int32_t overlapY = 0;
    int32_t windowSize = 0; // entries of one window (blockWidth x blockHeight); row pitch blockWidth
    int16_t *windows = nullptr; // all windows, window k at entry k x windowSize
    float *profileXMiddle = nullptr;
    float *profileXFirst = nullptr;
    float *profileXLast = nullptr;
    float *profileYMiddle = nullptr;
    float *profileYFirst = nullptr;
    float *profileYLast = nullptr;
};

inline constexpr int kBlendWindowCount = 16;

// Fills the record. Needs blockWidth, blockHeight >= 1, 0 <= overlapX <=
// blockWidth / 2 and 0 <= overlapY <= blockHeight / 2; otherwise returns false
// and leaves the record empty. Throws std::bad_alloc when memory is short
// (create callbacks run under a guard that reports it).
bool blendWindowsInit(BlendWindows *bw, int32_t blockWidth, int32_t blockHeight, int32_t overlapX,
                      int32_t overlapY);
// Frees what Init allocated; safe on an empty record and when called twice.
void blendWindowsDeinit(BlendWindows *bw) noexcept;

// Window index of the block in column col of blocksX and row row of blocksY.
int blendWindowIndex(int col, int blocksX, int row, int blocksY) noexcept;
// That window's first entry.
inline const int16_t *blendWindow(const BlendWindows &bw, int col, int blocksX, int row, int blocksY) noexcept {
    return bw.windows + blendWindowIndex(col, blocksX, row, blocksY) * bw.windowSize;
}

} // namespace qn
