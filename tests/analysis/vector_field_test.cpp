// The vectors formats read back: level sizes, blob reading (including the
// refusal of malformed blobs), the usability test and the threshold scaling.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "analysis/vector_field.h"
#include "analysis/vectors_format.h"

namespace qn {
namespace {

// Checks how motion vector fields are laid out and read back from byte blobs, and how they are
// judged usable. A hand-built record fixes the block grid, vectorFieldPyramidInit sizes a pyramid
// from it, and updateFromBlob fills that pyramid, so the record and the blob must describe the
// same levels. The blob helper packs vectors whose values give away their position, and the
// refusal tests damage one field at a time to isolate the check that must catch it. Later tests
// skip the blob and set costs directly, or check threshold scaling and default records by
// arithmetic.
MVAnalysisData makeRecord(int32_t bw, int32_t bh, int32_t ox, int32_t oy, int32_t bx, int32_t by, int32_t levels,
                          int32_t pel = 2) {
    MVAnalysisData r{};
    r.blockWidth = bw;
    r.blockHeight = bh;
    r.overlapX = ox;
    r.overlapY = oy;
    r.blocksX = bx;
    r.blocksY = by;
    r.levelCount = levels;
    r.pel = pel;
    r.bitsPerSample = 8;
    r.chromaRatioX = 2;
    r.chromaRatioY = 2;
    r.width = ox + (bw - ox) * bx;
    r.height = oy + (bh - oy) * by;
    return r;
}

// A blob whose vectors encode their level and index, so a misplaced read
// shows up as a wrong value.
std::vector<uint8_t> makeBlob(const MVAnalysisData &r, int32_t valid) {
    // Block counts are gathered from the coarsest level down to level 0, which is the order the
    // records take in the blob. With three levels, counts[0] belongs to level 2, so the write loop
    // below turns the index back into a level with levelCount - 1 - i.
    std::vector<int32_t> counts;
    int64_t size = kBlobHeaderSize;
    for (int32_t L = r.levelCount - 1; L >= 0; L--) {
        int32_t bx, by;
        EXPECT_TRUE(levelBlockCounts(r, L, bx, by));
        counts.push_back(bx * by);
        size += levelRecordSize(bx * by);
    }
    std::vector<uint8_t> blob(static_cast<size_t>(size));
    // The header is two 32-bit words, the total byte size and then the validity word. The total
    // includes the header itself.
    writeBlobInt32(blob.data(), int32_t(size));
    writeBlobInt32(blob.data() + 4, valid);
    size_t p = kBlobHeaderSize;
    for (size_t i = 0; i < counts.size(); i++) {
        const int32_t L = r.levelCount - 1 - int32_t(i);
        // A record is its own size word followed by 16 bytes per vector, so b vectors in, the data
        // starts at p + 4 + 16 * b. The size word counts itself: 3 blocks give 4 + 48 = 52. The
        // cost b << 33 does not fit in 32 bits, so a reader that narrowed it would fail the
        // comparison.
        writeBlobInt32(blob.data() + p, levelRecordSize(counts[i]));
        for (int32_t b = 0; b < counts[i]; b++)
            writeBlockVector(blob.data() + p + 4 + 16 * size_t(b), BlockVector{L * 1000 + b, -b, int64_t(b) << 33});
        p += size_t(levelRecordSize(counts[i]));
    }
    return blob;
}

TEST(VectorFieldLevels, LevelSizeRuleWithOverlap) {
    // 16-wide blocks overlapping by 4, 10 per row: covers 124 samples.
    const MVAnalysisData r = makeRecord(16, 16, 4, 4, 10, 10, 3);
    // Halving the covered 124 samples gives 62 at level 1 and 31 at level 2. The block count is
    // (size - overlap) / (block - overlap), rounded down: (62 - 4) / 12 = 4 and (31 - 4) / 12 = 2.
    VectorFieldPyramid p;
    ASSERT_TRUE(vectorFieldPyramidInit(p, r));
    ASSERT_EQ(p.levels.size(), 3u);
    EXPECT_EQ(p.levels[0].blocksX, 10);
    EXPECT_EQ(p.levels[1].blocksX, 4);
    EXPECT_EQ(p.levels[2].blocksX, 2);
    EXPECT_EQ(p.levels[0].pel, 2);
    EXPECT_EQ(p.levels[1].pel, 1);
    // Positions step by block size minus overlap, row-major.
    EXPECT_EQ(p.levels[1].blocks[5].x, 12);
    // Level 1 has 4 blocks per row, so index 5 is row 1, column 1, at 1 * (16 - 4) = 12 both ways.
    EXPECT_EQ(p.levels[1].blocks[5].y, 12);
    vectorFieldPyramidDeinit(p);
    EXPECT_TRUE(p.levels.empty());
}

// Teardown has to cope with a pyramid that never went through vectorFieldPyramidInit.
TEST(VectorFieldLevels, NeverBuiltPyramidTearsDown) {
    VectorFieldPyramid p{};
    vectorFieldPyramidDeinit(p);
    EXPECT_TRUE(p.levels.empty());
}

TEST(VectorFieldBlob, ReadsBackEveryLevel) {
    for (int32_t levels : {1, 3}) {
        const MVAnalysisData r = makeRecord(8, 8, 0, 0, 12, 9, levels);
        const std::vector<uint8_t> blob = makeBlob(r, 1);
        if (levels == 1) {
            // 8 header bytes, one 4-byte size word and 108 vectors of 16 bytes make 1740.
            EXPECT_EQ(blob.size(), size_t(8 + 16 * 12 * 9 + 4));
        }
        VectorFieldPyramid p;
        ASSERT_TRUE(vectorFieldPyramidInit(p, r));
        std::string error;
        ASSERT_TRUE(updateFromBlob(p, blob.data(), int64_t(blob.size()), error)) << error;
        EXPECT_EQ(p.valid, 1);
        for (int32_t L = 0; L < levels; L++)
            for (int32_t b = 0; b < p.levels[size_t(L)].blockCount; b++) {
                // Level 2, block 3 must read x = 2003, so both a swapped level order and a shifted
                // offset show up here.
                const BlockVector &v = p.levels[size_t(L)].blocks[size_t(b)].vector;
                ASSERT_EQ(v.x, L * 1000 + b);
                ASSERT_EQ(v.y, -b);
                ASSERT_EQ(v.sad, int64_t(b) << 33);
            }
    }
}

TEST(VectorFieldBlob, ValidOnlyWhenWordIsOne) {
    const MVAnalysisData r = makeRecord(8, 8, 0, 0, 4, 4, 1);
    // A validity word other than 1 does not make the blob malformed: reading still succeeds and
    // only p.valid ends up 0. The values 2 and -1 rule out a plain nonzero test.
    for (int32_t word : {0, 1, 2, -1}) {
        const std::vector<uint8_t> blob = makeBlob(r, word);
        VectorFieldPyramid p;
        ASSERT_TRUE(vectorFieldPyramidInit(p, r));
        std::string error;
        ASSERT_TRUE(updateFromBlob(p, blob.data(), int64_t(blob.size()), error));
        EXPECT_EQ(p.valid, word == 1 ? 1 : 0) << word;
    }
}

TEST(VectorFieldBlob, DividedRecordFeedsLevelZeroFromLastRecord) {
    // Searched: 16x16 blocks, overlap 8, two levels; the divided record adds
    // the sub-block layer of 8x8 blocks overlapping by 4.
    const MVAnalysisData searched = makeRecord(16, 16, 8, 8, 7, 5, 2);
    // Dividing halves the block size and overlap, doubles the counts both ways and adds one level:
    // 7x5 blocks of 16 become 14x10 blocks of 8.
    const MVAnalysisData divided = dividedAnalysisData(searched);
    EXPECT_EQ(divided.blockWidth, 8);
    EXPECT_EQ(divided.overlapX, 4);
    EXPECT_EQ(divided.blocksX, 14);
    EXPECT_EQ(divided.blocksY, 10);
    EXPECT_EQ(divided.levelCount, 3);

    // The searched blob, then the divided record of 4 * blockCount0 vectors.
    std::vector<uint8_t> blob = makeBlob(searched, 1);
    const int32_t count0 = searched.blocksX * searched.blocksY;
    const size_t dividedAt = blob.size();
    blob.resize(blob.size() + size_t(dividedRecordSize(count0)));
    // makeBlob stored the size of the searched part alone, so the total must be rewritten once the
    // divided record is appended, or the blob would be refused.
    writeBlobInt32(blob.data(), int32_t(blob.size()));
    writeBlobInt32(blob.data() + dividedAt, dividedRecordSize(count0));
    for (int32_t b = 0; b < 4 * count0; b++)
        writeBlockVector(blob.data() + dividedAt + 4 + 16 * size_t(b), BlockVector{7000 + b, b, 3});

    VectorFieldPyramid p;
    ASSERT_TRUE(vectorFieldPyramidInit(p, divided));
    std::string error;
    ASSERT_TRUE(updateFromBlob(p, blob.data(), int64_t(blob.size()), error)) << error;
    EXPECT_EQ(p.levels[0].blockCount, 4 * count0);
    // The 35 searched blocks give 140 divided ones, so the last must carry 7000 + 139 = 7139.
    // Values from 7000 up cannot be confused with the searched levels, which hold level * 1000 +
    // index.
    EXPECT_EQ(p.levels[0].blocks[size_t(4 * count0 - 1)].vector.x, 7000 + 4 * count0 - 1);
    // Level 1 of the divided view is searched level 0, level 2 searched level 1
    // (which has fewer blocks here than the searched level had: the first ones).
    EXPECT_EQ(p.levels[1].blocks[3].vector.x, 3);
    // 1001 is level 1, block 1 of the searched blob. The searched picture is 64x48, so that level
    // is 32x24 and holds (32 - 8) / 8 = 3 by (24 - 8) / 8 = 2 blocks.
    EXPECT_EQ(p.levels[2].blocks[1].vector.x, 1001);
    EXPECT_LE(p.levels[2].blockCount, 3 * 2);
}

TEST(VectorFieldBlob, EveryTruncationIsRefusedWithinBounds) {
    // Each prefix of a good divided blob, in a buffer of exactly that size:
    // only the whole blob is read, no prefix is read past its end.
    const MVAnalysisData searched = makeRecord(16, 16, 0, 0, 5, 3, 2);
    const MVAnalysisData divided = dividedAnalysisData(searched);
    std::vector<uint8_t> blob = makeBlob(searched, 1);
    const int32_t count0 = searched.blocksX * searched.blocksY;
    const size_t dividedAt = blob.size();
    blob.resize(blob.size() + size_t(dividedRecordSize(count0)));
    writeBlobInt32(blob.data() + dividedAt, dividedRecordSize(count0));
    for (size_t len = 0; len <= blob.size(); len++) {
        // With false, the size word still names the whole blob and disagrees with the prefix
        // length. With true, it names the prefix, so the total agrees and the refusal has to come
        // from the records. Prefixes under 4 bytes have no room for the word.
        for (bool sizeAgrees : {false, true}) {
            std::unique_ptr<uint8_t[]> exact(new uint8_t[len ? len : 1]);
            std::memcpy(exact.get(), blob.data(), len);
            if (sizeAgrees && len >= 4)
                writeBlobInt32(exact.get(), int32_t(len));
            else if (len >= 4)
                writeBlobInt32(exact.get(), int32_t(blob.size()));
            VectorFieldPyramid p;
            ASSERT_TRUE(vectorFieldPyramidInit(p, divided));
            std::string error;
            const bool ok = updateFromBlob(p, exact.get(), int64_t(len), error);
            EXPECT_EQ(ok, len == blob.size()) << len << (sizeAgrees ? " with its own size" : "");
        }
    }
}

// The damage is a plain function pointer, so the lambdas in the table cannot capture anything and
// must work from the blob alone.
struct MalformedBlob {
    const char *what;
    void (*damage)(std::vector<uint8_t> &blob);
};

TEST(VectorFieldBlob, RefusesMalformedBlobs) {
    const MVAnalysisData r = makeRecord(8, 8, 0, 0, 6, 4, 2);
    // Offset 8 is the size word of the first record, level 1 here. Its 3x2 blocks need 4 + 96 =
    // 100 bytes, so adding 8 gives 108, which leaves half a vector over.
    const MalformedBlob cases[] = {
        {"shorter than the header", [](std::vector<uint8_t> &b) { b.resize(6); }},
        {"total size says more", [](std::vector<uint8_t> &b) { writeBlobInt32(b.data(), int32_t(b.size()) + 16); }},
        {"total size says less", [](std::vector<uint8_t> &b) { writeBlobInt32(b.data(), int32_t(b.size()) - 16); }},
        {"cut inside the last record",
         [](std::vector<uint8_t> &b) {
             b.resize(b.size() - 16);
             // The total is corrected after the cut so that it matches the buffer. What remains
             // wrong is the last record, which claims 388 bytes where 372 are left.
             writeBlobInt32(b.data(), int32_t(b.size()));
         }},
        {"first record too small for its level", [](std::vector<uint8_t> &b) { writeBlobInt32(b.data() + 8, 4); }},
        {"first record size negative", [](std::vector<uint8_t> &b) { writeBlobInt32(b.data() + 8, -16); }},
        {"first record size runs past the end",
         [](std::vector<uint8_t> &b) { writeBlobInt32(b.data() + 8, 0x7ffffff4); }},
        {"first record size not whole vectors",
         [](std::vector<uint8_t> &b) { writeBlobInt32(b.data() + 8, readBlobInt32(b.data() + 8) + 8); }},
        {"header only",
         [](std::vector<uint8_t> &b) {
             b.resize(8);
             writeBlobInt32(b.data(), 8);
         }},
    };
    for (const MalformedBlob &c : cases) {
        std::vector<uint8_t> blob = makeBlob(r, 1);
        c.damage(blob);
        // A copy of exactly the damaged size, so a read past it is a read
        // past the allocation.
        std::vector<uint8_t> exact(blob);
        VectorFieldPyramid p;
        ASSERT_TRUE(vectorFieldPyramidInit(p, r));
        // Set beforehand so the check below proves that a refused blob clears the flag, rather
        // than finding it already 0.
        p.valid = 1;
        std::string error;
        EXPECT_FALSE(updateFromBlob(p, exact.data(), int64_t(exact.size()), error)) << c.what;
        EXPECT_EQ(p.valid, 0) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    VectorFieldPyramid p;
    ASSERT_TRUE(vectorFieldPyramidInit(p, r));
    std::string error;
    EXPECT_FALSE(updateFromBlob(p, nullptr, 0, error));
}

TEST(VectorFieldRecord, RefusesImpossibleRecords) {
    struct Case {
        const char *what;
        void (*damage)(MVAnalysisData &r);
    };
    // Each entry breaks one property of a record that is otherwise accepted. In the last, 40000 x
    // 40000 blocks at 16 bytes each come to 25.6 billion bytes, far past what the blob's 32-bit
    // size word can hold.
    const Case cases[] = {
        {"block size 7x7", [](MVAnalysisData &r) { r.blockWidth = r.blockHeight = 7; }},
        {"block size 0x0", [](MVAnalysisData &r) { r.blockWidth = r.blockHeight = 0; }},
        {"overlap equal to block width", [](MVAnalysisData &r) { r.overlapX = r.blockWidth; }},
        {"negative overlap", [](MVAnalysisData &r) { r.overlapY = -2; }},
        {"pel 3", [](MVAnalysisData &r) { r.pel = 3; }},
        {"pel 0", [](MVAnalysisData &r) { r.pel = 0; }},
        {"negative block rows", [](MVAnalysisData &r) { r.blocksY = -3; }},
        {"no levels", [](MVAnalysisData &r) { r.levelCount = 0; }},
        {"absurd level count", [](MVAnalysisData &r) { r.levelCount = 1 << 30; }},
        {"bits per sample 40", [](MVAnalysisData &r) { r.bitsPerSample = 40; }},
        {"blob larger than 2 GiB", [](MVAnalysisData &r) { r.blocksX = r.blocksY = 40000; }},
    };
    for (const Case &c : cases) {
        MVAnalysisData r = makeRecord(8, 8, 0, 0, 6, 4, 2);
        c.damage(r);
        std::string error;
        EXPECT_FALSE(analysisDataPlausible(r, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        VectorFieldPyramid p;
        EXPECT_FALSE(vectorFieldPyramidInit(p, r)) << c.what;
        // A refused record must leave no levels behind, not a half-built pyramid.
        EXPECT_TRUE(p.levels.empty()) << c.what;
    }
    // No blocks at all (a block larger than the picture) is possible: the
    // field has levels and no blocks.
    for (auto counts : {std::pair{0, 4}, {6, 0}, {0, 0}}) {
        MVAnalysisData r = makeRecord(8, 8, 0, 0, 6, 4, 1);
        r.blocksX = counts.first;
        r.blocksY = counts.second;
        std::string error;
        EXPECT_TRUE(analysisDataPlausible(r, error)) << counts.first << "x" << counts.second << ": " << error;
        VectorFieldPyramid p;
        ASSERT_TRUE(vectorFieldPyramidInit(p, r));
        EXPECT_EQ(p.levels[0].blockCount, 0);
        vectorFieldPyramidDeinit(p);
    }
    // Every size a divided record can describe is accepted.
    for (auto s : {std::pair{4, 4}, {8, 4}, {4, 2}, {64, 64}, {8, 1}, {2, 2}}) {
        MVAnalysisData r = makeRecord(s.first, s.second, 0, 0, 6, 4, 1);
        std::string error;
        EXPECT_TRUE(analysisDataPlausible(r, error)) << s.first << "x" << s.second << ": " << error;
    }
}

TEST(VectorsUsable, CountsBlocksStrictlyAboveThreshold) {
    const MVAnalysisData r = makeRecord(8, 8, 0, 0, 4, 1, 1);
    struct Case {
        int64_t sads[4];
        int32_t valid;
        int64_t thscd1;
        int32_t thscd2;
        bool usable;
    };
    // In the last case only 1 << 40 exceeds 1 << 39, and one block is already over a limit of 0.
    // Cut to 32 bits, both would be 0, nothing would count and the field would wrongly pass.
    const Case cases[] = {
        {{400, 400, 400, 400}, 1, 400, 0, true},   // equal to thscd1 does not count
        {{401, 401, 0, 0}, 1, 400, 2, true},       // exactly thscd2 counted
        {{401, 401, 401, 0}, 1, 400, 2, false},    // one more is too many
        {{0, 0, 0, 0}, 0, 400, 4, false},          // default blob never usable
        {{-5, 1LL << 40, 0, 0}, 1, 1LL << 39, 0, false}, // 64-bit comparison
    };
    for (const Case &c : cases) {
        VectorFieldPyramid p;
        ASSERT_TRUE(vectorFieldPyramidInit(p, r));
        for (int i = 0; i < 4; i++)
            p.levels[0].blocks[size_t(i)].vector.sad = c.sads[i];
        p.valid = c.valid;
        EXPECT_EQ(vectorsUsable(p, c.thscd1, c.thscd2), c.usable) << c.thscd1 << " " << c.thscd2;
    }
}

TEST(SceneChangeThresholds, ScaledToBlockChromaAndDepth) {
    struct Case {
        int32_t bits, bw, bh, ratioX, ratioY;
        bool chroma;
        int32_t bx, by;
        int64_t thscd1In;
        int32_t thscd2In;
        int64_t thscd1;
        int32_t thscd2;
    };
    // thscd1 is given for an 8x8 block of 8-bit luma and grows with area, peak value and chroma
    // samples: 16 bits give 400 * 65535 / 255 = 102800, 10 bits 1604.7 rounded to 1605, and 4:2:0
    // chroma adds half, 600. thscd2 is a share of the blocks in 256ths, rounded down: 100 * 130 /
    // 256 = 50.
    const Case cases[] = {
        {8, 8, 8, 2, 2, false, 240, 135, 400, 130, 400, 16453},
        {16, 8, 8, 2, 2, false, 10, 10, 400, 130, 102800, 50},
        {10, 8, 8, 2, 2, false, 10, 10, 400, 130, 1605, 50},
        {8, 8, 8, 2, 2, true, 10, 10, 400, 130, 600, 50},
        {8, 8, 8, 1, 1, true, 10, 10, 400, 130, 1200, 50},
        {8, 16, 16, 2, 2, false, 10, 10, 400, 256, 1600, 100},
        {8, 8, 8, 1, 1, false, 10, 10, 16320, 0, 16320, 0},
    };
    for (const Case &c : cases) {
        MVAnalysisData r = makeRecord(c.bw, c.bh, 0, 0, c.bx, c.by, 1);
        r.bitsPerSample = c.bits;
        r.chromaRatioX = c.ratioX;
        r.chromaRatioY = c.ratioY;
        r.analysisFlags = c.chroma ? ANALYSIS_CHROMA : 0;
        // Both thresholds are passed by reference and overwritten with their scaled values, so
        // fresh copies are needed per case.
        int64_t t1 = c.thscd1In;
        int32_t t2 = c.thscd2In;
        std::string error;
        ASSERT_TRUE(scaleSceneChangeThresholds(t1, t2, r, "Degrain1", error)) << error;
        EXPECT_EQ(t1, c.thscd1) << c.bits << " bits";
        EXPECT_EQ(t2, c.thscd2);
    }
    MVAnalysisData r = makeRecord(8, 8, 0, 0, 10, 10, 1);
    // One more than 16320 = 64 * 255, the largest cost an 8x8 block of 8-bit luma can have. The
    // limit applies to the unscaled input.
    int64_t t1 = 16321;
    int32_t t2 = 130;
    std::string error;
    EXPECT_FALSE(scaleSceneChangeThresholds(t1, t2, r, "Degrain1", error));
    EXPECT_EQ(error, "Degrain1: thscd1 can be at most 16320.");
}

TEST(DefaultVectors, CeilingUsesTheTrueDepth) {
    // The ceiling is two to the bit depth times the block area, so 10 bits count 1024 per sample.
    // At 16 bits, 65536 * 16384 is exactly 1 << 30.
    EXPECT_EQ(blockSadCeiling(10, 8, 8), 1024 * 64);
    EXPECT_EQ(blockSadCeiling(16, 128, 128), int64_t(1) << 30);
    std::vector<uint8_t> rec(size_t(levelRecordSize(3)));
    EXPECT_EQ(writeDefaultLevelRecord(rec.data(), 3, 16384), 52);
    EXPECT_EQ(readBlobInt32(rec.data()), 52);
    // Skipping the size word and two 16-byte vectors lands on the third and last block, which
    // shows the fill reaches the end of the record.
    const BlockVector v = readBlockVector(rec.data() + 4 + 32);
    EXPECT_EQ(v.x, 0);
    EXPECT_EQ(v.y, 0);
    EXPECT_EQ(v.sad, 16384);
}

} // namespace
} // namespace qn
