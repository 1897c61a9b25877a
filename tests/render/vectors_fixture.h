// Hand-made vectors for the rendering filters: a one-level blob with a vector
// per block, and records for clips with chroma; the check that a filter's
// frames stay the same under opt and thread count, and the one that each
// refusal releases everything.
#pragma once

#include <functional>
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

// The same with the vector of each block from vectorAt(column, row).
inline std::string blockBlobFrom(const MVAnalysisData &r, bool valid,
                                 const std::function<BlockVector(int column, int row)> &vectorAt) {
    std::vector<BlockVector> vectors;
    for (int32_t i = 0; i < r.blocksX * r.blocksY; i++)
        vectors.push_back(vectorAt(i % r.blocksX, i / r.blocksX));
    return blockBlob(r, valid, vectors);
}

// oneLevelRecord with the chroma ratios of a format's subsampling.
inline MVAnalysisData recordFor(const VSFormat *f, int width, int height, int block, bool isb, int delta, int pel,
                                int hpad, int vpad) {
    MVAnalysisData r = oneLevelRecord(width, height, block, f->bitsPerSample, isb, delta, pel, hpad, vpad);
    r.chromaRatioX = 1 << f->subSamplingW;
    r.chromaRatioY = 1 << f->subSamplingH;
    return r;
}

// build(core, opt) invokes the chain under test on a fresh core of one thread
// and of every hardware thread, with opt 0 and 1; frames frames - 1 .. 0 of
// each result, requested at once, must hash the same in all four.
using OptChain = std::function<test::Result(Core &core, int opt)>;
inline void expectSameFramesWithOptAndThreads(int frames, const OptChain &build) {
    std::vector<int> ns;
    for (int n = frames - 1; n >= 0; n--)
        ns.push_back(n);
    std::vector<uint64_t> hashes[2][2];
    for (int threads : {1, 0})
        for (int opt : {0, 1}) {
            Core c(threads);
            ASSERT_EQ(c.loadPlugin(QN_PLUGIN_PATH), "");
            const test::Result r = build(c, opt);
            ASSERT_TRUE(r.ok()) << r.error;
            for (const Frame &f : c.getFramesAtOnce(r.clip, ns)) {
                ASSERT_TRUE(f);
                hashes[threads ? 0 : 1][opt].push_back(test::frameHash(f));
            }
        }
    EXPECT_EQ(hashes[0][0], hashes[0][1]) << "opt, one thread";
    EXPECT_EQ(hashes[0][0], hashes[1][0]) << "threads, opt 0";
    EXPECT_EQ(hashes[0][0], hashes[1][1]) << "threads, opt 1";
}

// Each case of casesOf(core) (members what and error) on a core of its own,
// so that the host's frame caches go with it: invoke(core, case) must fail
// with the case's error, and what the refused create fetched and took must
// all be released.
template <typename CasesOf, typename Invoke>
void expectEachRefusalReleasesEverything(const CasesOf &casesOf, const Invoke &invoke) {
    size_t count = 1;
    for (size_t i = 0; i < count; i++) {
        const test::Live before = test::liveObjects();
        std::string what;
        {
            Core core;
            ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
            const auto cases = casesOf(core);
            count = cases.size();
            what = cases[i].what;
            EXPECT_EQ(invoke(core, cases[i]).error, cases[i].error) << what;
        }
        EXPECT_EQ(test::liveObjects(), before) << what;
    }
}

} // namespace qn::degraintest
