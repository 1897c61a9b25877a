// Vectors of one vectors frame read back for use: per level, every block's
// position and vector, plus the usability test and the scene-change
// threshold scaling that every vectors consumer shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/vectors_format.h"

namespace qn {

struct VectorFieldBlock {
    int32_t x = 0; // left edge in samples of its level
    int32_t y = 0; // top edge
    BlockVector vector{};
};

struct VectorFieldLevel {
    int32_t blocksX = 0, blocksY = 0;
    int32_t blockWidth = 0, blockHeight = 0;
    int32_t blockCount = 0;
    int32_t pel = 1;
    int32_t overlapX = 0, overlapY = 0;
    std::vector<VectorFieldBlock> blocks; // row-major
};

struct VectorFieldPyramid {
    int32_t levelCount = 0;
    int32_t valid = 0;                    // set only by the reader
    std::vector<VectorFieldLevel> levels; // [0] finest; empty when not built
};

void vectorFieldLevelInit(VectorFieldLevel &level, int32_t blockWidth, int32_t blockHeight, int32_t pel,
                          int32_t overlapX, int32_t overlapY, int32_t blocksX, int32_t blocksY);
void vectorFieldLevelDeinit(VectorFieldLevel &level);

// Builds every level from the record. Returns false (and builds nothing) for
// a record that analysisDataPlausible refuses; `valid` is left untouched.
bool vectorFieldPyramidInit(VectorFieldPyramid &pyramid, const MVAnalysisData &record);
// Safe on a pyramid that was never built.
void vectorFieldPyramidDeinit(VectorFieldPyramid &pyramid);

// Reads a "Quarnel_vectors" blob of blobSize bytes into the pyramid. The
// blob comes from outside: a missing or short blob, a totalSize that is not
// blobSize, or a level record whose size word cannot hold its level's
// vectors or runs past the end is refused. On refusal nothing is read past
// the blob, `valid` becomes 0 and `error` says what is wrong (no prefix).
bool updateFromBlob(VectorFieldPyramid &pyramid, const uint8_t *blob, int64_t blobSize, std::string &error);

// True when the frame's vectors were searched and no more than thscd2 level-0
// blocks cost more than thscd1 (both already scaled).
bool vectorsUsable(const VectorFieldPyramid &pyramid, int64_t thscd1, int32_t thscd2);

// Scales thscd1 and thscd2 to the record's block size, chroma and bit depth.
// Fails (returning false, with "<filterName>: thscd1 can be at most 16320."
// in error) when thscd1 is too large. A record that analysisDataPlausible
// refuses leaves both unscaled.
bool scaleSceneChangeThresholds(int64_t &thscd1, int32_t &thscd2, const MVAnalysisData &record,
                                const char *filterName, std::string &error);

} // namespace qn
