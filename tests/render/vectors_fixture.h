// Hand-made vectors for the rendering filters: a one-level blob with a vector
// per block, and records for clips with chroma.
#pragma once

#include <string>
#include <vector>

#include "degrain_fixture.h"

namespace qn::degraintest {

// A one-level blob holding `vectors` in row order (missing blocks zero).
inline std::string blockBlob(const MVAnalysisData &r, bool valid, const std::vector<BlockVector> &vectors) {
    const int32_t count = r.blocksX * r.blocksY;
    std::string b(size_t(8 + levelRecordSize(count)), '\0');
    uint8_t *p = reinterpret_cast<uint8_t *>(b.data());
    writeBlobInt32(p, int32_t(b.size()));
    writeBlobInt32(p + 4, valid ? 1 : 0);
    writeBlobInt32(p + 8, levelRecordSize(count));
    for (int32_t i = 0; i < count && size_t(i) < vectors.size(); i++)
        writeBlockVector(p + 12 + 16 * i, vectors[size_t(i)]);
    return b;
}

// oneLevelRecord with the chroma ratios of a format's subsampling.
inline MVAnalysisData recordFor(const VSFormat *f, int width, int height, int block, bool isb, int delta, int pel,
                                int hpad, int vpad) {
    MVAnalysisData r = oneLevelRecord(width, height, block, f->bitsPerSample, isb, delta, pel, hpad, vpad);
    r.chromaRatioX = 1 << f->subSamplingW;
    r.chromaRatioY = 1 << f->subSamplingH;
    return r;
}

} // namespace qn::degraintest
