// SCDetection through the host: a cut found by real vectors in both
// directions, the block-count threshold on hand-made vectors, the flag
// written over the clip's own properties, clips of any kind and length, and
// the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "degrain_fixture.h"

namespace qn::degraintest {
namespace {

// Runs SCDetection inside a real host core and reads its answer back as frame properties. Each
// test builds a vectors clip, either searched by Super and Analyse or written by hand from a
// record and a blob per frame, pairs it with a picture clip and checks the 0 or 1 under the key of
// the search direction. SetUp must load the plugin before a test invokes anything. The refusal
// cases at the end do without this fixture, because they count live objects around a core of their
// own.
class ScDetectionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }
    Core core;
};

// The panning texture up to frame cut - 1, then another texture (other
// frequencies, turned) panning the same way.
test::PlaneFill cutClip(int cut, double sigma) {
    // The returned lambda captures by copy, so it holds its own copy of this fill and stays usable
    // after cutClip returns.
    const test::PlaneFill before = pannedTexture(8, Pan{1.5, 0.5}, sigma, 11, 1, 1);
    return [=](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        if (n < cut)
            return before(n, plane, p, stride, w, h);
        const int s = plane ? 1 : 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Chroma samples are placed on the luma grid, so all planes pan together: at n =
                // 5, chroma x = 10 gives 20 + 7.5 = 27.5.
                const double lx = (x << s) + n * 1.5, ly = (y << s) + n * 0.5;
                // Passing ly first turns the pattern, and the unequal scales change its
                // frequencies, so no single shift can match a block across the cut.
                double v = texture(ly * 1.7 + 300.0 + plane * 5.0, lx * 0.6 - 80.0) * 255.0;
                if (sigma > 0)
                    v += sigma * gaussian(12, n, plane, x, y);
                // Limited before the cast, since noise can push v outside 0 to 255 and a byte
                // would wrap.
                p[y * stride + x] = uint8_t(std::lround(std::fmin(std::fmax(v, 0.0), 255.0)));
            }
    };
}

// Collects the frames whose key is 1. A frame that fails to arrive is reported and skipped, so it
// is also missing from the set the caller compares.
std::set<int> flagged(Core &core, VSNodeRef *clip, const char *key, const char *absentKey) {
    std::set<int> out;
    for (int n = 0; n < core.videoInfo(clip).numFrames; n++) {
        Frame f = core.getFrame(clip, n);
        EXPECT_TRUE(f) << core.frameError(clip, n);
        if (!f)
            continue;
        // The host counts -1 for a key that is not there, as opposed to one that is there but
        // empty. A filter writing both directions fails here.
        EXPECT_EQ(f.propCount(absentKey), -1) << "frame " << n;
        const auto v = f.propInt(key);
        EXPECT_TRUE(v && (*v == 0 || *v == 1)) << "frame " << n;
        if (v && *v == 1)
            out.insert(n);
    }
    return out;
}

TEST_F(ScDetectionTest, FlagsTheCutInEachDirection) {
    constexpr int frames = 8, cut = 5;
    for (double sigma : {0.0, 2.0}) {
        SCOPED_TRACE("noise sigma " + std::to_string(sigma));
        VSNodeRef *clip = core.makeClip(pfYUV420P8, 128, 96, frames, cutClip(cut, sigma));
        // The pan of 1.5 by 0.5 per frame falls on half samples, which pel 2 can express, so
        // frames on the same side of the cut match closely.
        auto sup = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
        ASSERT_TRUE(sup.ok()) << sup.error;
        auto fw = core.invoke("qn", "Analyse", {{"super", sup.clip}, {"isb", 0}});
        auto bw = core.invoke("qn", "Analyse", {{"super", sup.clip}, {"isb", 1}});
        ASSERT_TRUE(fw.ok() && bw.ok()) << fw.error << bw.error;
        auto f = core.invoke("qn", "SCDetection", {{"clip", clip}, {"vectors", fw.clip}});
        auto b = core.invoke("qn", "SCDetection", {{"clip", clip}, {"vectors", bw.clip}});
        ASSERT_TRUE(f.ok() && b.ok()) << f.error << b.error;
        // Frame 0's reference lies before the clip, the last frame's after it.
        EXPECT_EQ(flagged(core, f.clip, "_SceneChangePrev", "_SceneChangeNext"), (std::set<int>{0, cut}));
        // Backward vectors look at the next frame, so the flag sits on the last frame before the
        // cut: 4 here, where the forward search flags 5. Frame 7 has no next frame.
        EXPECT_EQ(flagged(core, b.clip, "_SceneChangeNext", "_SceneChangePrev"), (std::set<int>{cut - 1, frames - 1}));
        EXPECT_EQ(test::compareClips(core, f.clip, clip), "");
    }
}

// 64 blocks of 8x8: thscd2 130 scales to 32 changed blocks, and a block is
// changed when its cost is above thscd1 400.
TEST_F(ScDetectionTest, MoreThanThscd2ChangedBlocksIsACut) {
    const MVAnalysisData rec = oneLevelRecord(64, 64, 8, 8, false, 1, 1, 8, 8);
    struct Case {
        int changed;
        int64_t sad;
        int64_t flag;
    };
    // 130 x 64 / 256 = 32.5, cut to 32. Both comparisons are strict: 32 changed blocks are still
    // allowed and 33 are not, and 64 blocks costing exactly 400 count as unchanged.
    const Case cases[] = {{32, 401, 0}, {33, 401, 1}, {64, 400, 0}, {0, 0, 0}};
    for (const Case &c : cases) {
        // c is captured by value, so the callback does not depend on the loop variable.
        VSNodeRef *vec = handMadeVectors(core, 2, rec, [rec, c](int) {
            std::string b = uniformBlob(rec, true, 0, 0, 0);
            // Block vectors start 12 bytes into the blob and take 16 bytes each, so block 32, the
            // one that tips the second case, begins at 12 + 512 = 524.
            for (int i = 0; i < c.changed; i++)
                writeBlockVector(reinterpret_cast<uint8_t *>(b.data()) + 12 + 16 * i, BlockVector{0, 0, c.sad});
            return b;
        });
        VSNodeRef *clip = core.makeClip(pfGray8, 64, 64, 2);
        auto r = core.invoke("qn", "SCDetection", {{"clip", clip}, {"vectors", vec}});
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(core.getFrame(r.clip, 1).propInt("_SceneChangePrev"), c.flag)
            << c.changed << " blocks of cost " << c.sad;
    }
}

// thscd2 scales by the block count over 256: the largest thscd2 on a grid of
// more than 256 blocks allows every block, whatever their costs.
TEST_F(ScDetectionTest, LargestThscd2NeverFlagsACut) {
    const MVAnalysisData rec = oneLevelRecord(160, 128, 8, 8, false, 1, 1, 8, 8); // 20 x 16 blocks
    VSNodeRef *vec = handMadeVectors(core, 2, rec, [rec](int) { return uniformBlob(rec, true, 0, 0, 100000); });
    // With 320 blocks the first value scales to 2147483647 x 320 / 256, about 2.68 billion, which
    // no longer fits 32 signed bits. The second does not fit even before scaling: its low 32 bits
    // are 0, and a threshold of 0 would flag this frame, where every block is changed.
    for (int64_t thscd2 : {int64_t(std::numeric_limits<int32_t>::max()), int64_t(1) << 40}) {
        auto r = core.invoke("qn", "SCDetection",
                             {{"clip", core.makeClip(pfGray8, 160, 128, 2)}, {"vectors", vec}, {"thscd2", thscd2}});
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(core.getFrame(r.clip, 1).propInt("_SceneChangePrev"), 0) << "thscd2 " << thscd2;
    }
}

// The flag replaces the clip's own value of its key and leaves the other key
// alone; the clip may be of any format, size and length.
TEST_F(ScDetectionTest, PassesAnyClipThroughWritingOneKey) {
    const MVAnalysisData rec = oneLevelRecord(64, 64, 8, 8, true, 1, 1, 8, 8);
    // Only frame 3 is marked as not searched. The others have zero cost, so they must give 0.
    VSNodeRef *vec = handMadeVectors(core, 4, rec, [rec](int n) { return uniformBlob(rec, n != 3, 0, 0, 0); });
    struct Case {
        int format, width, height, frames;
    };
    // The lengths fall beyond, short of and level with the 4 vectors frames: the first clip is
    // flagged on 3, 4 and 5, the second nowhere, the third on 3.
    const Case cases[] = {{pfRGB24, 33, 17, 6}, {pfYUV444PS, 5, 3, 2}, {pfGray16, 64, 64, 4}};
    for (const Case &c : cases) {
        VSNodeRef *clip = core.makeClip(c.format, c.width, c.height, c.frames, {}, [](int, VSMap *props, const VSAPI *api) {
            // 7 and 9 are values the filter never writes, so a surviving one shows which key was
            // left alone.
            api->propSetInt(props, "_SceneChangePrev", 7, paReplace);
            api->propSetInt(props, "_SceneChangeNext", 9, paReplace);
        });
        auto r = core.invoke("qn", "SCDetection", {{"clip", clip}, {"vectors", vec}});
        ASSERT_TRUE(r.ok()) << r.error;
        const VSVideoInfo &vi = core.videoInfo(r.clip);
        EXPECT_EQ(vi.width, c.width);
        EXPECT_EQ(vi.numFrames, c.frames);
        EXPECT_EQ(vi.format, core.videoInfo(clip).format);
        for (int n = 0; n < c.frames; n++) {
            Frame f = core.getFrame(r.clip, n);
            ASSERT_TRUE(f) << core.frameError(r.clip, n);
            EXPECT_EQ(f.propInt("_SceneChangePrev"), 7);
            // Past the vectors' end the host hands the last vectors frame, which was not searched.
            EXPECT_EQ(f.propInt("_SceneChangeNext"), n >= 3 ? 1 : 0) << "frame " << n;
            // A count of 1 proves the old 9 was replaced; appending would leave two values under
            // the key.
            EXPECT_EQ(f.propCount("_SceneChangeNext"), 1);
        }
        EXPECT_EQ(test::compareClips(core, r.clip, clip), "");
    }
}

// Vectors of a block larger than the picture hold no block, so none changed.
TEST_F(ScDetectionTest, VectorsWithNoBlocksFlagOnlyUnsearchedFrames) {
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 4, test::noiseFill(8, 3));
    auto sup = core.invoke("qn", "Super", {{"clip", clip}});
    auto vec = core.invoke("qn", "Analyse", {{"super", sup.clip}, {"isb", 1}});
    ASSERT_TRUE(sup.ok() && vec.ok()) << sup.error << vec.error;
    // A 128 x 64 block does not fit into 64 x 48. With no blocks the scaled threshold is 0 and so
    // is the changed count, and 0 is not more than 0. Frame 3 is flagged because it has no next
    // frame to search.
    auto none = core.invoke("qn", "Recalculate",
                            {{"super", sup.clip}, {"vectors", vec.clip}, {"blksize", 128}, {"blksizev", 64}});
    ASSERT_TRUE(none.ok()) << none.error;
    auto r = core.invoke("qn", "SCDetection", {{"clip", clip}, {"vectors", none.clip}});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(flagged(core, r.clip, "_SceneChangeNext", "_SceneChangePrev"), (std::set<int>{3}));
}

TEST_F(ScDetectionTest, FramesWithUnreadableVectorsFail) {
    const MVAnalysisData rec = oneLevelRecord(64, 64, 8, 8, false, 1, 1, 8, 8);
    VSNodeRef *vec = handMadeVectors(core, 3, rec, [rec](int n) -> std::string {
        std::string b = uniformBlob(rec, true, 0, 0, 0);
        if (n == 1)
            return "";
        // Seven bytes is one short of the header, the longest blob that must still be refused for
        // that reason.
        if (n == 2)
            b.resize(7);
        return b;
    });
    auto r = core.invoke("qn", "SCDetection", {{"clip", core.makeClip(pfGray8, 16, 16, 3)}, {"vectors", vec}});
    // Creation succeeds because the record is intact; a bad blob is an error of its own frame
    // only, and frame 0 is still delivered.
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(core.frameError(r.clip, 0), "");
    EXPECT_EQ(core.frameError(r.clip, 1), "SCDetection: frame 1 of vectors: property 'Quarnel_vectors' not found.");
    EXPECT_EQ(core.frameError(r.clip, 2),
              "SCDetection: frame 2 of vectors: vectors blob is 7 bytes, shorter than its 8-byte header.");
}

// Each refusal in a core of its own: everything the refused create fetched
// and took must be released.
TEST(ScDetectionRefusals, RefusedReleasingEverything) {
    struct Case {
        const char *what;
        std::function<Args(Core &)> args;
        std::string error;
    };
    // Returns a builder rather than finished arguments, because the clips must belong to the core
    // that each case creates later. change edits the record's fields, and size then cuts its
    // bytes, so a case can spoil either one alone.
    auto withRecord = [](std::function<void(MVAnalysisData &)> change, int size = 84) {
        return [change, size](Core &core) {
            MVAnalysisData rec = oneLevelRecord(64, 64, 8, 8, false, 1, 1, 8, 8);
            change(rec);
            VSNodeRef *v = core.makeClip(pfGray8, 8, 8, 2, {}, [rec, size](int, VSMap *props, const VSAPI *api) {
                std::string bytes(reinterpret_cast<const char *>(&rec), sizeof rec);
                bytes.resize(size_t(size));
                api->propSetData(props, kMVAnalysisDataKey, bytes.data(), size, paReplace);
            });
            return Args{{"clip", core.makeClip(pfGray8, 64, 64, 2)}, {"vectors", v}};
        };
    };
    const Case cases[] = {
        {"no record", [](Core &core) { return Args{{"clip", core.makeClip(pfGray8, 8, 8, 2)}, {"vectors", core.makeClip(pfGray8, 8, 8, 2)}}; },
         "SCDetection: Property 'Quarnel_MVAnalysisData' not found in first frame of vectors."},
        {"record of 80 bytes", withRecord([](MVAnalysisData &) {}, 80),
         "SCDetection: Property 'Quarnel_MVAnalysisData' in first frame of vectors has wrong size (80 instead of 84)."},
        {"thscd1 above 16320",
         [&](Core &core) {
             // Starts from an intact record, so thscd1, one above its limit, is the only thing
             // left to refuse.
             Args a = withRecord([](MVAnalysisData &) {})(core);
             a.push_back({"thscd1", 16321});
             return a;
         },
         "SCDetection: thscd1 can be at most 16320."},
        {"impossible record", withRecord([](MVAnalysisData &r) { r.pel = 3; }),
         "SCDetection: vectors holds impossible vectors: pel 3 is not 1, 2 or 4."},
    };
    for (const Case &c : cases) {
        // Counted before the core exists and again after the inner block has destroyed it, so a
        // clip reference kept by the refused create shows as a difference.
        const test::Live before = test::liveObjects();
        {
            Core core;
            ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
            auto r = core.invoke("qn", "SCDetection", c.args(core));
            EXPECT_EQ(r.error, c.error) << c.what;
        }
        EXPECT_EQ(test::liveObjects(), before) << c.what;
    }
}

} // namespace
} // namespace qn::degraintest
