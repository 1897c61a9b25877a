// Set-ups shared by the tests that drive one level's search or re-search
// directly: a moving, brightening texture, the busy settings of a level
// searched from scattered predictions, and the analysis record of an input
// vector field over the same frames.
#pragma once

#include <cstdint>

#include "analysis/block_search_pyramid.h"
#include "analysis/vector_field.h"
#include "textured_super.h"

namespace qn::test {

// Two levels of 12 x 8 blocks of 8 x 8; the second frame moved by the shift
// and lumaStep brighter.
inline TexturedSuper movingTexture(int pel, double shiftX, double shiftY, double lumaStep) {
    TexturedSuper s;
    s.width = 96;
    s.height = 64;
    s.pel = pel;
    s.levels = 2;
    s.shiftX = shiftX;
    s.shiftY = shiftY;
    s.lumaStep = lumaStep;
    return s;
}

struct LevelSetting {
    int pel, searchType, searchParam, tryMany, badrange;
};

// Predictions scattered around a shift of about (3, -2) samples.
inline void scatterPredictions(BlockSearchPlane &plane, int pel) {
    for (size_t i = 0; i < plane.vectors.size(); ++i)
        plane.vectors[i] = BlockVector{int32_t(i % 5) - 2 + 3 * pel, int32_t(i % 3) - 1 - 2 * pel, 300};
}

// A level search with motion weights, every penalty, a global vector and
// the bad-block re-search in play.
inline LevelSearchSettings busyLevelSettings(const MemorySuper &src, const MemorySuper &ref, const LevelSetting &g,
                                             uint8_t *record, const BlockDct *dct, int32_t *meanLumaDelta) {
    LevelSearchSettings settings;
    settings.srcFrame = src.pyr.frames[0].get();
    settings.refFrame = ref.pyr.frames[0].get();
    settings.levelRecord = record;
    settings.searchType = g.searchType;
    settings.searchParam = g.searchParam;
    settings.lambda = 800;
    settings.lsad = 1200;
    settings.pnew = 50;
    settings.globalVector = BlockVector{1, -1, 0};
    settings.dct = dct;
    settings.meanLumaDelta = meanLumaDelta;
    settings.pzero = 30;
    settings.pglobal = 10;
    settings.badsad = 200;
    settings.badrange = g.badrange;
    settings.meander = 1;
    settings.tryMany = g.tryMany;
    return settings;
}

// The record of one level of bx x by blocks of bw x bh over the frames of s.
inline MVAnalysisData oneLevelRecord(const TexturedSuper &s, int bw, int bh, int bx, int by, int bits, int ratioX,
                                     int ratioY) {
    MVAnalysisData r{};
    r.blockWidth = bw;
    r.blockHeight = bh;
    r.pel = s.pel;
    r.levelCount = 1;
    r.width = s.width;
    r.height = s.height;
    r.blocksX = bx;
    r.blocksY = by;
    r.bitsPerSample = bits;
    r.chromaRatioX = ratioX;
    r.chromaRatioY = ratioY;
    r.hpad = s.hpad;
    r.vpad = s.vpad;
    return r;
}

} // namespace qn::test
