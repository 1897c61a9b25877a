// The two stored formats of a vectors frame: the fixed analysis record
// ("Quarnel_MVAnalysisData") and the variable-size vectors blob
// ("Quarnel_vectors"). Both are little-endian; every offset is binding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qn {

inline constexpr const char *kMVAnalysisDataKey = "Quarnel_MVAnalysisData";
inline constexpr const char *kVectorsKey = "Quarnel_vectors";

// analysisFlags bits. ANALYSIS_COARSEST is never stored in a record: only
// the search pyramid adds it to its coarsest plane.
inline constexpr int32_t ANALYSIS_OPT = 1;
inline constexpr int32_t ANALYSIS_ISB = 2;
inline constexpr int32_t ANALYSIS_COARSEST = 4;
inline constexpr int32_t ANALYSIS_CHROMA = 8;

struct MVAnalysisData {
    int32_t reserved0;
    int32_t reserved1;
    int32_t blockWidth;
    int32_t blockHeight;
    int32_t pel;
    int32_t levelCount;
    int32_t delta;
    int32_t isb;
    int32_t cpuFeatures;
    int32_t analysisFlags;
    int32_t width;
    int32_t height;
    int32_t overlapX;
    int32_t overlapY;
    int32_t blocksX;
    int32_t blocksY;
    int32_t bitsPerSample;
    int32_t chromaRatioY; // stored before the horizontal ratio
    int32_t chromaRatioX;
    int32_t hpad;
    int32_t vpad;
};
static_assert(sizeof(MVAnalysisData) == 84, "the analysis record is 84 bytes");
static_assert(offsetof(MVAnalysisData, chromaRatioY) == 68 && offsetof(MVAnalysisData, vpad) == 80);

struct BlockVector {
    int32_t x;   // 1/pel samples on level 0, whole samples on coarser levels
    int32_t y;
    int64_t sad; // the block's cost at this vector
};
static_assert(sizeof(BlockVector) == 16, "a stored block vector is 16 bytes");
static_assert(offsetof(BlockVector, sad) == 8);

// Blob layout: int32 totalSize, int32 valid, then one level record per
// level from the coarsest to level 0 (int32 size word including itself,
// then the vectors in row order), then the divided record when divide is set.
inline constexpr int32_t kBlobHeaderSize = 8;
inline constexpr int32_t kBlobTotalSizeOffset = 0;
inline constexpr int32_t kBlobValidOffset = 4;

constexpr int32_t levelRecordSize(int32_t blockCount) { return 16 * blockCount + 4; }
constexpr int32_t dividedRecordSize(int32_t blockCount0) { return 64 * blockCount0 + 4; }

// The record as it describes the 2x2 sub-blocks of a divided search.
MVAnalysisData dividedAnalysisData(const MVAnalysisData &plain);

// Block counts of level `level` by the level-size rule. Returns false when
// the rule cannot be applied (block size not above the overlap).
bool levelBlockCounts(const MVAnalysisData &record, int32_t level, int32_t &blocksX, int32_t &blocksY);

// Size in bytes of the blob that a record describes (the record handed to
// the readers, so a divided record counts its sub-block level as a level).
// Returns -1 when the record is impossible or the size overflows.
int64_t vectorsBlobSizeFromRecord(const MVAnalysisData &record);

// Checks that a record read from a frame describes a possible analysis:
// block size among the 27, overlap below the block size, pel 1, 2 or 4, at
// least one level, block counts of 0 or more. No blocks at all is possible
// (a block larger than the picture): such vectors compensate nothing. On
// failure `error` says why (no prefix).
bool analysisDataPlausible(const MVAnalysisData &record, std::string &error);

// True for a record of no blocks at all: its vectors move nothing.
inline bool recordHasNoBlocks(const MVAnalysisData &record) { return record.blocksX <= 0 || record.blocksY <= 0; }

// The picture area the level-0 blocks cover, in luma samples; 0 x 0 when
// the record has no blocks.
void recordCoveredSize(const MVAnalysisData &record, int64_t &width, int64_t &height);

// The cost written into default vectors: (1 << bitsPerSample) * blockWidth
// * blockHeight with the clip's true depth, computed in 32 bits and widened.
int64_t blockSadCeiling(int32_t bitsPerSample, int32_t blockWidth, int32_t blockHeight);

// Writes one default level record (size word, then blockCount zero vectors
// costing sadCeiling) and returns its byte size.
int32_t writeDefaultLevelRecord(uint8_t *record, int32_t blockCount, int64_t sadCeiling);

// Little-endian accessors of blob words (the host is little-endian, but the
// blob's bytes need not be aligned).
inline int32_t readBlobInt32(const uint8_t *p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void writeBlobInt32(uint8_t *p, int32_t v) { std::memcpy(p, &v, sizeof v); }
inline BlockVector readBlockVector(const uint8_t *p) {
    BlockVector v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void writeBlockVector(uint8_t *p, const BlockVector &v) { std::memcpy(p, &v, sizeof v); }

} // namespace qn
