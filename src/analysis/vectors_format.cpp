/*
 * Derives sizes from an analysis record and refuses records that cannot be true. levelBlockCounts
 * gives the block counts of one level, vectorsBlobSizeFromRecord adds the levels up to a byte
 * size, and analysisDataPlausible ends with that sum after testing the fields one by one. No state
 * is kept between calls. Records are treated as raw input, so the size sums run in 64 bits and are
 * checked before they are narrowed.
 */
#include "analysis/vectors_format.h"

#include <cstdint>
#include <cstdio>

namespace qn {

namespace {

// Every block size a record can describe: the luma sizes and their chroma
// halves (which is also where the divided records land).
constexpr int32_t kRecordBlockSizes[][2] = {
    {2, 2},   {2, 4},   {4, 2},    {4, 4},    {4, 8},    {8, 1},    {8, 2},   {8, 4},   {8, 8},
    {8, 16},  {16, 1},  {16, 2},   {16, 4},   {16, 8},   {16, 16},  {16, 32}, {32, 8},  {32, 16},
    {32, 32}, {32, 64}, {64, 16},  {64, 32},  {64, 64},  {64, 128}, {128, 32}, {128, 64}, {128, 128},
};

// Levels beyond this cannot hold a block of the largest picture the host
// allows; a record claiming more is not one we wrote.
constexpr int32_t kMaxRecordLevels = 32;

} // namespace

// Splits each block into four and adds one level for them. 10x6 blocks of 16x16 without overlap
// become 20x12 blocks of 8x8, whose level 0 takes 16 * 240 + 4 = 3844 bytes, the same as
// dividedRecordSize(60).
MVAnalysisData dividedAnalysisData(const MVAnalysisData &plain) {
    MVAnalysisData d = plain;
    d.blockWidth = plain.blockWidth / 2;
    d.blockHeight = plain.blockHeight / 2;
    d.levelCount = plain.levelCount + 1;
    d.overlapX = plain.overlapX / 2;
    d.overlapY = plain.overlapY / 2;
    d.blocksX = plain.blocksX * 2;
    d.blocksY = plain.blocksY * 2;
    return d;
}

// Level 0 comes straight from the record; a coarser level shrinks the covered size and counts the
// blocks that still fit. With 19 blocks of width 8 and overlap 4 the width is 4 + 4 * 19 = 80, so
// level 1 has (40 - 4) / 4 = 9. Deep levels can come out negative, which the caller must test. The
// outputs stay unwritten on failure.
bool levelBlockCounts(const MVAnalysisData &record, int32_t level, int32_t &blocksX, int32_t &blocksY) {
    // 64-bit steps: a record read from a frame may hold any words.
    const int64_t stepX = int64_t(record.blockWidth) - record.overlapX;
    const int64_t stepY = int64_t(record.blockHeight) - record.overlapY;
    // A step of 0 would divide by zero below.
    if (stepX <= 0 || stepY <= 0 || level < 0 || level >= 32)
        return false;
    if (level == 0) {
        blocksX = record.blocksX;
        blocksY = record.blocksY;
        return true;
    }
    const int64_t w = int64_t(record.overlapX) + stepX * record.blocksX;
    const int64_t h = int64_t(record.overlapY) + stepY * record.blocksY;
    if (w > INT32_MAX || h > INT32_MAX || w < INT32_MIN || h < INT32_MIN)
        return false;
    const int64_t bx = ((int64_t(int32_t(w) >> level)) - record.overlapX) / stepX;
    const int64_t by = ((int64_t(int32_t(h) >> level)) - record.overlapY) / stepY;
    if (bx > INT32_MAX || by > INT32_MAX || bx < INT32_MIN || by < INT32_MIN)
        return false;
    blocksX = int32_t(bx);
    blocksY = int32_t(by);
    return true;
}

// For 10x6 blocks of 8x8 without overlap and two levels, the header's 8 bytes, 16 * 60 + 4 for
// level 0 and 16 * 15 + 4 for level 1 make 1216.
int64_t vectorsBlobSizeFromRecord(const MVAnalysisData &record) {
    if (record.levelCount < 1 || record.levelCount > kMaxRecordLevels)
        return -1;
    int64_t size = kBlobHeaderSize;
    for (int32_t level = 0; level < record.levelCount; level++) {
        int32_t bx = 0, by = 0;
        if (!levelBlockCounts(record, level, bx, by) || bx < 0 || by < 0)
            return -1;
        const int64_t blocks = int64_t(bx) * by;
        // Tested before the multiplication by 16, and the running total after it, because the blob
        // stores its sizes as int32 words.
        if (blocks > INT32_MAX / 16)
            return -1;
        size += 16 * blocks + 4;
        if (size > INT32_MAX)
            return -1;
    }
    return size;
}

bool analysisDataPlausible(const MVAnalysisData &record, std::string &error) {
    char buf[160];
    bool sizeKnown = false;
    for (const auto &s : kRecordBlockSizes)
        if (s[0] == record.blockWidth && s[1] == record.blockHeight)
            sizeKnown = true;
    if (!sizeKnown) {
        std::snprintf(buf, sizeof buf, "block size %dx%d is not one that vectors are made with", record.blockWidth,
                      record.blockHeight);
        error = buf;
        return false;
    }
    if (record.overlapX < 0 || record.overlapX >= record.blockWidth || record.overlapY < 0 ||
        record.overlapY >= record.blockHeight) {
        std::snprintf(buf, sizeof buf, "overlap %dx%d does not fit block size %dx%d", record.overlapX,
                      record.overlapY, record.blockWidth, record.blockHeight);
        error = buf;
        return false;
    }
    if (record.pel != 1 && record.pel != 2 && record.pel != 4) {
        std::snprintf(buf, sizeof buf, "pel %d is not 1, 2 or 4", record.pel);
        error = buf;
        return false;
    }
    // No blocks at all is possible (a block larger than the picture); fewer is not.
    if (record.blocksX < 0 || record.blocksY < 0) {
        std::snprintf(buf, sizeof buf, "%dx%d blocks is a negative block count", record.blocksX, record.blocksY);
        error = buf;
        return false;
    }
    // With no blocks the blob's size no longer bounds the other count: bound
    // each by the vectors one level record can hold.
    constexpr int32_t kMaxLevelVectors = INT32_MAX / 16;
    if (record.blocksX > kMaxLevelVectors || record.blocksY > kMaxLevelVectors) {
        std::snprintf(buf, sizeof buf, "%dx%d blocks is more than a vectors blob can hold", record.blocksX,
                      record.blocksY);
        error = buf;
        return false;
    }
    if (record.levelCount < 1 || record.levelCount > kMaxRecordLevels) {
        std::snprintf(buf, sizeof buf, "level count %d is impossible", record.levelCount);
        error = buf;
        return false;
    }
    if (record.bitsPerSample < 8 || record.bitsPerSample > 16) {
        std::snprintf(buf, sizeof buf, "bits per sample %d is not between 8 and 16", record.bitsPerSample);
        error = buf;
        return false;
    }
    if ((record.chromaRatioX != 1 && record.chromaRatioX != 2) ||
        (record.chromaRatioY != 1 && record.chromaRatioY != 2)) {
        std::snprintf(buf, sizeof buf, "chroma ratios %dx%d are not 1 or 2", record.chromaRatioX,
                      record.chromaRatioY);
        error = buf;
        return false;
    }
    // Catches what single fields cannot show: 19 blocks of width 8 with overlap 4 cover 80
    // samples, so with 8 levels the coarsest gets (0 - 4) / 4 = -1 blocks.
    if (vectorsBlobSizeFromRecord(record) < 0) {
        error = "its levels describe no possible vectors blob";
        return false;
    }
    return true;
}

// 10 blocks of width 16 with overlap 8 cover 8 + 8 * 10 = 88 samples. If either count is 0, both
// sizes are 0.
void recordCoveredSize(const MVAnalysisData &record, int64_t &width, int64_t &height) {
    if (record.blocksX <= 0 || record.blocksY <= 0) {
        width = height = 0;
        return;
    }
    width = record.overlapX + (int64_t(record.blockWidth) - record.overlapX) * record.blocksX;
    height = record.overlapY + (int64_t(record.blockHeight) - record.overlapY) * record.blocksY;
}

int64_t blockSadCeiling(int32_t bitsPerSample, int32_t blockWidth, int32_t blockHeight) {
    // At most 2^16 * 128 * 128 = 2^30: fits the 32-bit product.
    return int64_t(int32_t((1u << bitsPerSample) * uint32_t(blockWidth) * uint32_t(blockHeight)));
}

// The buffer needs levelRecordSize(blockCount) bytes: 244 for 15 blocks, and just the 4-byte size
// word for none.
int32_t writeDefaultLevelRecord(uint8_t *record, int32_t blockCount, int64_t sadCeiling) {
    const int32_t size = levelRecordSize(blockCount);
    writeBlobInt32(record, size);
    const BlockVector v{0, 0, sadCeiling};
    for (int32_t i = 0; i < blockCount; i++)
        writeBlockVector(record + 4 + 16 * size_t(i), v);
    return size;
}

} // namespace qn
