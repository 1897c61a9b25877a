// One frame pair's block search: the pyramid of search planes, the
// multi-level search that fills a vectors blob, and the level-search tables
// through which every cost mode and pel is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/vectors_format.h"
#include "kernels/luma_sum.h"
#include "kernels/sad.h"
#include "kernels/sad_multi.h"
#include "kernels/satd.h"
#include "plugin/copy_kernels.h"

namespace qn {

struct SuperFrame;
struct SuperFramePyramid;
struct BlockDct;
struct VectorFieldPyramid;

// 64-byte aligned buffers of the planes (packed copies, DCT blocks).
struct AlignedFree {
    void operator()(uint8_t *p) const noexcept;
};
using AlignedBuffer = std::unique_ptr<uint8_t, AlignedFree>;

struct BlockSearchPlane {
    // Geometry, constant after set-up.
    int32_t blocksX = 0, blocksY = 0;
    int32_t blockWidth = 0, blockHeight = 0;
    int32_t blockCount = 0;
    int32_t pel = 1, pelShift = 0;
    int32_t levelScale = 1, level = 0;
    int32_t overlapX = 0, overlapY = 0;
    int32_t chromaRatioX = 1, chromaRatioY = 1;
    int32_t chromaShiftX = 0, chromaShiftY = 0;
    intptr_t bytesPerSample = 1; // wide, like refPitch: both scale every candidate's address

    // Kernels, chosen once per plane.
    SadKernel sadKernel = nullptr;
    SadMultiKernel sadKernelX3 = nullptr; // the luma SAD of three and four blocks at once
    SadMultiKernel sadKernelX4 = nullptr;
    LumaSumKernel lumaSumKernel = nullptr;
    CopyKernel copyKernel = nullptr;
    CopyKernel copyKernelChroma = nullptr;
    SadKernel sadKernelChroma = nullptr; // null without chroma
    SatdKernel satdKernel = nullptr;     // null for 16x2 blocks

    // Vectors and flags.
    std::vector<BlockVector> vectors;
    int32_t isCoarsest = 0;
    int32_t chroma = 0;
    // The chroma kernel reads any source rows: chroma blocks are priced in
    // place instead of from packed copies.
    int32_t chromaInPlace = 0;

    // Per-level and per-block search state.
    const SuperFrame *srcFrame = nullptr;
    const SuperFrame *refFrame = nullptr;
    int32_t srcPitch[3] = {0, 0, 0};
    const uint8_t *srcBlock[3] = {nullptr, nullptr, nullptr};
    intptr_t refPitch[3] = {0, 0, 0};
    BlockVector best{};
    int64_t bestCost = 0;
    BlockVector predictor{};
    BlockVector predictors[4]{};
    int32_t minVx = 0, minVy = 0, maxVx = 0, maxVy = 0;
    int32_t posX[3] = {0, 0, 0}, posY[3] = {0, 0, 0};
    int32_t column = 0, row = 0, blockIndex = 0, scanDir = 1;
    int32_t searchType = 0, searchParam = 0;
    int64_t lambda = 0;
    int64_t lsad = 0;
    int32_t pnew = 0, pzero = 0, pglobal = 0;
    int64_t badSadLimit = 0;
    int32_t badrange = 0;
    int32_t badSadCount = 0;
    int32_t tryMany = 0;
    BlockVector globalPredictor{0, 0, -1};
    BlockVector zeroVector{};
    const BlockDct *dct = nullptr;
    AlignedBuffer srcDctBlock, refDctBlock;
    int32_t dctBlockPitch = 0;
    int32_t dctMode = 0;
    int32_t srcLumaSum = 0, refLumaSum = 0;
    int64_t lumaDeltaSum = 0; // wide: a 16-bit frame's sum overflows 32 bits
    int32_t dctBlendWeight = 0;

    // Global vector estimate, default cost and packed source copies.
    std::unique_ptr<int32_t[]> vectorHistogram;
    int32_t histogramSize = 0;
    int64_t sadCeiling = 0;
    int32_t srcCopyPitch[3] = {0, 0, 0};
    AlignedBuffer srcCopy[3];

    // Reference planes of the frame pair, resolved once per level.
    const uint8_t *const *refSubPlanes[3] = {nullptr, nullptr, nullptr};
    // The block under search in each phase plane of each reference plane
    // (phase k at index k), set once per block, so that a candidate's
    // address is one of them plus the vector's whole-sample offset.
    const uint8_t *refBlockBase[3][16]{};

    // Costs of the vectors already priced for the block under search, so a
    // vector that several predictors or patterns reach is priced once.
    // Entries of earlier blocks carry an older stamp; chroma -1 is not priced.
    struct PricedVector {
        int32_t x = 0, y = 0;
        uint32_t stamp = 0;
        int64_t luma = 0, chroma = -1;
    };
    static constexpr int kPricedSlots = 64; // an 8x8 window of vectors
    PricedVector priced[kPricedSlots]{};
    uint32_t pricedStamp = 1;
};

struct BlockSearchPyramid {
    int32_t blockWidth = 0, blockHeight = 0;
    int32_t levelCount = 0;
    int32_t overlapX = 0, overlapY = 0;
    int32_t chromaRatioX = 1, chromaRatioY = 1;
    int32_t divide = 0;
    std::vector<std::unique_ptr<BlockSearchPlane>> planes; // [0] finest
};

// Set-up and tear-down. Values come from the undivided analysis record;
// cpuFeatures is the record's copy (0 without opt). Returns false when a
// plane finds no kernel for its block size; the pyramid must still be torn down.
bool blockSearchPyramidInit(BlockSearchPyramid &pyramid, int32_t blockWidth, int32_t blockHeight, int32_t levelCount,
                            int32_t pel, int32_t analysisFlags, uint32_t cpuFeatures, int32_t overlapX,
                            int32_t overlapY, int32_t blocksX, int32_t blocksY, int32_t chromaRatioX,
                            int32_t chromaRatioY, int32_t divide, int32_t bitsPerSample);
void blockSearchPyramidDeinit(BlockSearchPyramid &pyramid);

// Returns false when a kernel the plane needs has no form for its block size.
bool blockSearchPlaneInit(BlockSearchPlane &plane, int32_t blocksX, int32_t blocksY, int32_t blockWidth,
                          int32_t blockHeight, int32_t pel, int32_t level, int32_t analysisFlags, uint32_t cpuFeatures,
                          int32_t overlapX, int32_t overlapY, int32_t chromaRatioX, int32_t chromaRatioY,
                          int32_t bitsPerSample);
void blockSearchPlaneDeinit(BlockSearchPlane &plane);

// Byte size of the pyramid's vectors blob (header, every level, and the
// divided record when divide is set).
int32_t vectorsBlobSize(const BlockSearchPyramid &pyramid);

// Writes a complete default blob (valid 0, zero vectors at sadCeiling).
void blockSearchPyramidWriteDefaults(const BlockSearchPyramid &pyramid, uint8_t *blob);
int32_t blockSearchPlaneWriteDefaults(const BlockSearchPlane &plane, uint8_t *levelRecord, int32_t divide);

// Searches every level, coarsest first, and writes the blob's header and
// level records. blob holds vectorsBlobSize(pyramid) bytes.
void searchAllLevels(BlockSearchPyramid &pyramid, const SuperFramePyramid &srcPyramid,
                     const SuperFramePyramid &refPyramid, int32_t search, int32_t searchparam, int32_t pelsearch,
                     int32_t lambda, int32_t lsad, int32_t pnew, int32_t plevel, int32_t global, uint8_t *blob,
                     int32_t fieldShift, const BlockDct *dct, int32_t dctMode, int32_t pzero, int32_t pglobal,
                     int64_t badsad, int32_t badrange, int32_t meander, int32_t trymany, int32_t searchCoarse);

// Global vector for the next finer level from a searched plane's vectors.
void estimateGlobalVector(BlockSearchPlane &coarser, int32_t &x, int32_t &y);
// Predictors of every block of the finer plane from the coarser plane.
void interpolatePredictors(BlockSearchPlane &finer, const BlockSearchPlane &coarser);
// Appends the record of 2x2 sub-blocks behind level 0's record.
void divideFinestLevel(const BlockSearchPyramid &pyramid, uint8_t *blob);

// What one level's search is given, beside its plane: the frames, where its
// record goes and the analysis's settings as they apply to that level.
struct LevelSearchSettings {
    const SuperFrame *srcFrame = nullptr;
    const SuperFrame *refFrame = nullptr;
    uint8_t *levelRecord = nullptr; // size word, then one BlockVector per block
    int32_t searchType = 0, searchParam = 0;
    int32_t lambda = 0, lsad = 0, pnew = 0, plevel = 0;
    BlockVector globalVector{0, 0, -1}; // in whole samples of the level
    int32_t fieldShift = 0;
    const BlockDct *dct = nullptr; // the frame's transform, null in modes without one
    // Mean luma change of the frame pair: read by every level, written by
    // the coarsest one. Null reads as 0.
    int32_t *meanLumaDelta = nullptr;
    int32_t pzero = 0, pglobal = 0;
    int64_t badsad = 0;
    int32_t badrange = 0, meander = 0, tryMany = 0;
};

// What a re-search of one level from existing vectors is given.
struct LevelRecalculateSettings {
    const VectorFieldPyramid *inputVectors = nullptr; // its level 0 is read
    const SuperFrame *srcFrame = nullptr;
    const SuperFrame *refFrame = nullptr;
    uint8_t *levelRecord = nullptr;
    int32_t searchType = 0, searchParam = 0;
    int32_t lambda = 0, pnew = 0;
    int64_t thsad = 0;
    const BlockDct *dct = nullptr;
    int32_t smooth = 0, meander = 0;
};

// One level's search and re-search; every cost mode and pel has one of each.
using LevelSearchFn = void (*)(BlockSearchPlane &plane, const LevelSearchSettings &settings);
using LevelRecalculateFn = void (*)(BlockSearchPlane &plane, const LevelRecalculateSettings &settings);

// Indexed by dct mode * 4 + pelShift; null where a mode is not built yet
// (and in column 3 of every row).
constexpr int kLevelTableRows = 11;
extern const LevelSearchFn levelSearchTable[kLevelTableRows * 4];
extern const LevelRecalculateFn levelRecalculateTable[kLevelTableRows * 4];

// True when Analyse and Recalculate can search with this dct mode.
bool levelSearchAvailable(int32_t dctMode);

// The level search and re-search of a plane in a dct mode: the table's
// entry, or one built for the plane's kernels (called directly) where they
// are kernels such a driver exists for. Null where the table has none.
LevelSearchFn levelSearchFor(const BlockSearchPlane &plane, int32_t dctMode);
LevelRecalculateFn levelRecalculateFor(const BlockSearchPlane &plane, int32_t dctMode);

} // namespace qn
