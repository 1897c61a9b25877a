/*
 * Turns the blob of one vectors frame into per-level arrays of blocks and scales the limits used
 * to judge them. A pyramid is first built from an analysis record, which fixes the block counts
 * and positions; updateFromBlob then fills in only the vectors and the valid flag, so one pyramid
 * can serve many frames of the same clip. vectorsUsable reads level 0 of the result and expects
 * thresholds that scaleSceneChangeThresholds has already converted.
 */
#include "analysis/vector_field.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace qn {

// Positions advance by block size minus overlap: blocks 16 wide with an overlap of 4 step by 12,
// so column 3 starts at x = 36. A block count of zero or less in either direction gives an empty
// level.
void vectorFieldLevelInit(VectorFieldLevel &level, int32_t blockWidth, int32_t blockHeight, int32_t pel,
                          int32_t overlapX, int32_t overlapY, int32_t blocksX, int32_t blocksY) {
    level.blocksX = blocksX;
    level.blocksY = blocksY;
    level.blockWidth = blockWidth;
    level.blockHeight = blockHeight;
    level.blockCount = blocksX > 0 && blocksY > 0 ? blocksX * blocksY : 0;
    level.pel = pel;
    level.overlapX = overlapX;
    level.overlapY = overlapY;
    level.blocks.assign(size_t(level.blockCount), VectorFieldBlock{});
    const int32_t stepX = blockWidth - overlapX;
    const int32_t stepY = blockHeight - overlapY;
    for (int32_t row = 0; row < (level.blockCount ? blocksY : 0); row++)
        for (int32_t column = 0; column < blocksX; column++) {
            VectorFieldBlock &b = level.blocks[size_t(column) + size_t(blocksX) * size_t(row)];
            b.x = column * stepX;
            b.y = row * stepY;
        }
}

// Resets blockCount together with the array, because readers loop up to blockCount.
void vectorFieldLevelDeinit(VectorFieldLevel &level) {
    level.blocks.clear();
    level.blocks.shrink_to_fit();
    level.blockCount = 0;
}

bool vectorFieldPyramidInit(VectorFieldPyramid &pyramid, const MVAnalysisData &record) {
    std::string ignored;
    if (!analysisDataPlausible(record, ignored))
        return false;
    // Filled apart from the pyramid and moved in at the end, so an exception while allocating
    // leaves the old levels in place.
    std::vector<VectorFieldLevel> levels(size_t(record.levelCount));
    for (int32_t i = 0; i < record.levelCount; i++) {
        int32_t bx = 0, by = 0;
        levelBlockCounts(record, i, bx, by); // plausible records always have counts
        // Only the finest level keeps the record's pel; coarser ones work in whole samples. Block
        // size and overlap are the same on each level.
        vectorFieldLevelInit(levels[size_t(i)], record.blockWidth, record.blockHeight, i == 0 ? record.pel : 1,
                             record.overlapX, record.overlapY, bx, by);
    }
    pyramid.levelCount = record.levelCount;
    pyramid.levels = std::move(levels);
    return true;
}

// levelCount is kept, so it no longer matches the empty array and updateFromBlob refuses the
// pyramid until it is built again.
void vectorFieldPyramidDeinit(VectorFieldPyramid &pyramid) {
    if (pyramid.levels.empty())
        return;
    for (VectorFieldLevel &level : pyramid.levels)
        vectorFieldLevelDeinit(level);
    pyramid.levels.clear();
    pyramid.levels.shrink_to_fit();
}

bool updateFromBlob(VectorFieldPyramid &pyramid, const uint8_t *blob, int64_t blobSize, std::string &error) {
    char buf[200];
    // Cleared before any check, so a failed read cannot leave the flag of an earlier frame
    // standing.
    pyramid.valid = 0;
    if (pyramid.levels.size() != size_t(pyramid.levelCount) || pyramid.levelCount < 1) {
        error = "vectors are read into a field that was not built";
        return false;
    }
    if (!blob || blobSize < kBlobHeaderSize) {
        std::snprintf(buf, sizeof buf, "vectors blob is %lld bytes, shorter than its %d-byte header",
                      blob ? (long long)blobSize : 0LL, kBlobHeaderSize);
        error = buf;
        return false;
    }
    const int32_t totalSize = readBlobInt32(blob + kBlobTotalSizeOffset);
    if (int64_t(totalSize) != blobSize) {
        std::snprintf(buf, sizeof buf, "vectors blob says it holds %d bytes but holds %lld", totalSize,
                      (long long)blobSize);
        error = buf;
        return false;
    }
    // Check the whole walk before copying anything, so a refused blob leaves
    // no half-read vectors behind.
    int64_t p = kBlobHeaderSize;
    // Records lie in the blob from the coarsest level to the finest, each led by a size word that
    // counts its own 4 bytes.
    for (int32_t L = pyramid.levelCount - 1; L >= 0; L--) {
        const int64_t needed = levelRecordSize(pyramid.levels[size_t(L)].blockCount);
        if (p + 4 > blobSize) {
            std::snprintf(buf, sizeof buf, "vectors blob ends before the record of level %d", L);
            error = buf;
            return false;
        }
        const int32_t recordSize = readBlobInt32(blob + p);
        // A size of 180 is 4 + 11 * 16 and passes for a level of 10 blocks, whose first 10 vectors
        // are used; 170 fails because 166 is not a multiple of 16. A negative size fails the first
        // test, so p only moves forward.
        if (recordSize < needed || (recordSize - 4) % 16 != 0 || p + recordSize > blobSize) {
            std::snprintf(buf, sizeof buf,
                          "vectors blob's record of level %d has size %d where %lld bytes are needed and %lld remain",
                          L, recordSize, (long long)needed, (long long)(blobSize - p));
            error = buf;
            return false;
        }
        p += recordSize;
    }
    // The second walk repeats the steps of the first and relies on its checks.
    p = kBlobHeaderSize;
    for (int32_t L = pyramid.levelCount - 1; L >= 0; L--) {
        VectorFieldLevel &level = pyramid.levels[size_t(L)];
        const uint8_t *v = blob + p + 4;
        for (int32_t i = 0; i < level.blockCount; i++)
            level.blocks[size_t(i)].vector = readBlockVector(v + 16 * size_t(i));
        p += readBlobInt32(blob + p);
    }
    // A blob that is well formed but not searched still returns true; callers must look at valid
    // to tell the two apart.
    pyramid.valid = readBlobInt32(blob + kBlobValidOffset) == 1 ? 1 : 0;
    return true;
}

bool vectorsUsable(const VectorFieldPyramid &pyramid, int64_t thscd1, int32_t thscd2) {
    if (!pyramid.valid || pyramid.levels.empty())
        return false;
    int64_t count = 0;
    // A block whose sad equals thscd1 is not counted, and a count equal to thscd2 still passes.
    for (const VectorFieldBlock &b : pyramid.levels[0].blocks)
        if (b.vector.sad > thscd1)
            count++;
    return count <= thscd2;
}

// Changes both thresholds in place, so it must run once per pair of user values. For 16x16 blocks
// with chroma ratios 2 and 2, a thscd1 of 400 becomes 1600, then 1600 + 2 * 400 = 2400, and at 10
// bits 9628.
bool scaleSceneChangeThresholds(int64_t &thscd1, int32_t &thscd2, const MVAnalysisData &record,
                                const char *filterName, std::string &error) {
    constexpr int64_t kMaxThscd1 = 16320;
    if (thscd1 > kMaxThscd1) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s: thscd1 can be at most %d.", filterName, int(kMaxThscd1));
        error = buf;
        return false;
    }
    // A record no analysis could write is refused by the consumer's own
    // checks; its words would only overflow the scaling below.
    std::string implausible;
    if (!analysisDataPlausible(record, implausible))
        return true;
    const int32_t area = record.blockWidth * record.blockHeight;
    int64_t t = thscd1 * area / 64;
    if (record.analysisFlags & ANALYSIS_CHROMA) {
        const int64_t ratios = int64_t(record.chromaRatioX) * record.chromaRatioY;
        if (ratios != 0)
            t = t + 2 * (t / ratios);
    }
    // Bounds the shift below, which must stay inside an int.
    const int32_t bits = record.bitsPerSample >= 1 && record.bitsPerSample <= 30 ? record.bitsPerSample : 8;
    thscd1 = int64_t(double(t) * double((1 << bits) - 1) / 255.0 + 0.5);
    // In 64 bits and kept to 32: a thscd2 above the block count allows every block.
    const int64_t t2 = int64_t(record.blocksX) * record.blocksY * thscd2 / 256;
    thscd2 = int32_t(std::clamp<int64_t>(t2, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    return true;
}

} // namespace qn
