// Compensate through the host: the whole chain on a panning texture, every
// block rule on hand-made vectors (time, thsad, scene changes and
// scbehavior, damaged vectors, uncovered strips, single rows and columns of
// overlapped blocks, fields), the refusals, the luma-only super clip, and
// invariance under opt and thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "plugin/blend_windows.h"
#include "vectors_fixture.h"

namespace qn::degraintest {
namespace {

// The tests run Compensate inside a host core and compare its frames with a result derived
// independently. One group uses vectors from a real search; another writes vectors by hand and
// predicts each output sample from the super clip with superAt and expectUniform. Hand-made
// vectors fix motion, SAD and validity, so each rule can be tested on either side of its limit.
// The super clip, the vector record and the model must agree on pel, padding and block layout, or
// the predicted positions are wrong. The fixture's core owns the clips and has the plugin loaded
// before each test body.
class CompensateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }
    Core core;
};

// PSNR of plane 0 over the interior (16 samples in from every edge) of frames
// first..last of two clips.
double interiorPsnr(Core &core, VSNodeRef *a, int aOffset, VSNodeRef *b, int first, int last) {
    // Clip a is read at n + aOffset, so passing one clip twice with offset -1 measures how much
    // neighbouring frames differ. The caller then has to start at frame 1 to keep the index valid.
    double se = 0;
    int64_t count = 0;
    for (int n = first; n <= last; n++) {
        Frame fa = core.getFrame(a, n + aOffset), fb = core.getFrame(b, n);
        EXPECT_TRUE(fa && fb) << core.frameError(a, n + aOffset);
        if (!fa || !fb)
            return 0;
        // The margin leaves out two rows of 8x8 blocks at each edge, where motion can lead into
        // padding that doesn't continue the texture.
        for (int y = 16; y < fa.height(0) - 16; y++)
            for (int x = 16; x < fa.width(0) - 16; x++) {
                const double d = double(fa.sample(0, x, y)) - double(fb.sample(0, x, y));
                se += d * d;
                count++;
            }
    }
    // Identical frames would divide by zero, so they score 99. For scale, a mean squared error of
    // 6.5 gives about 40 dB.
    return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(count) / se);
}

TEST_F(CompensateTest, RebuildsEachFrameFromItsForwardReference) {
    constexpr int frames = 5;
    // With pel 2 a vector counts half samples, so a motion of 1.5 by 0.5 is exactly 3 by 1 units
    // and needs no rounding.
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 160, 128, frames, pannedTexture(8, Pan{1.5, 0.5}, 0, 7, 1, 1));
    auto sup = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
    ASSERT_TRUE(sup.ok()) << sup.error;
    // This baseline is the score of simply repeating the previous frame.
    const double before = interiorPsnr(core, clip, -1, clip, 1, frames - 1);
    for (int overlap : {0, 4}) {
        SCOPED_TRACE("overlap " + std::to_string(overlap));
        auto vec = core.invoke("qn", "Analyse",
                               {{"super", sup.clip}, {"isb", 0}, {"blksize", 8}, {"overlap", overlap}});
        ASSERT_TRUE(vec.ok()) << vec.error;
        auto comp = core.invoke("qn", "Compensate",
                                {{"clip", clip}, {"super", sup.clip}, {"vectors", vec.clip}, {"time", 100.0}});
        ASSERT_TRUE(comp.ok()) << comp.error;
        // Frame 0 has no earlier frame: its vectors are unusable.
        const double after = interiorPsnr(core, comp.clip, 0, clip, 1, frames - 1);
        // The fixed floor demands a good match, and the gain over the baseline shows that it comes
        // from the motion and not from a nearly still clip.
        EXPECT_GE(after, 40.0);
        EXPECT_GE(after, before + 15.0) << "previous frame against the current one: " << before << " dB";
        EXPECT_EQ(test::compareFrames(core.getFrame(comp.clip, 0), core.getFrame(clip, 0)), "");
        // The output carries super frame n's properties.
        EXPECT_EQ(core.getFrame(comp.clip, 0).propInt("Super_pel"), 2);
    }
}

// ---- hand-made vectors on a grey clip: 60x44 in 8x8 blocks leaves a strip
// of 4 columns and 4 rows uncovered ----

constexpr int kW = 60, kH = 44, kFrames = 4, kPad = 8, kPel = 2;

// Sample at (X, Y), in 1/pel units of the picture, of a pel-2 super frame
// with pads of 8 around a kW x kH picture.
uint32_t superAt(const Frame &sup, int64_t X, int64_t Y) {
    // The super plane stacks four half-sample phases vertically, each padded to 60 rows. For X 3
    // and Y -5 the padded position is 19, 11: both are odd, so phase 3, column 9 and row 5 + 3 *
    // 60 = 185.
    const int64_t x = X + kPel * kPad, y = Y + kPel * kPad;
    // The padding adds an even 16, so the parity of the padded position still tells whole from
    // half samples.
    const int phase = int((y & 1) * 2 + (x & 1));
    return sup.sample(0, int(x >> 1), int((y >> 1) + phase * (kH + 2 * kPad)));
}

// One motion, SAD and validity flag shared by all blocks of a frame. With valid false the blob is
// marked as not searched, and the whole frame falls back.
struct Uniform {
    int32_t vx = 0, vy = 0;
    int64_t sad = 0;
    bool valid = true;
};

// The parameters as the filter uses them after scaling, not as a script passes them. time256
// counts 256ths of the full vector, thsad and thscd1 are in the units of the stored SAD, and
// fieldShift gives half lines, positive downward.
struct Expectation {
    int time256 = 256;
    int64_t thsad = 10000;       // as scaled: 8-bit, 8x8, thscd1 400 leave it alone
    int64_t thscd1 = 400;
    bool scbehavior = true;
    std::function<int(int n)> fieldShift = [](int) { return 0; };
};

// The frame Compensate must make from uniform vectors, worked out sample by
// sample from the super frames.
std::string expectUniform(Core &core, VSNodeRef *out, VSNodeRef *sup, const Uniform &u, const Expectation &e,
                          int n, int tolerance = 0, int coveredW = kW / 8 * 8, int coveredH = kH / 8 * 8) {
    Frame got = core.getFrame(out, n);
    if (!got)
        return "frame failed: " + core.frameError(out, n);
    // The vectors point one frame back, so frame 0 has no reference. ref is then left empty and no
    // branch below may read it.
    const bool refInside = n >= 1;
    Frame cur = core.getFrame(sup, n), ref = refInside ? core.getFrame(sup, n - 1) : Frame();
    // All blocks share one SAD, so either all of them count as changed or none does. The
    // comparison is strict: a SAD of 400 at thscd1 400 is still usable, 401 is not.
    const bool usable = u.valid && refInside && !(u.sad > e.thscd1);
    const int fs = e.fieldShift(n);
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            uint32_t want;
            // A frame without usable vectors is copied whole and without a field shift. With
            // scbehavior 0 it comes from the reference, but only where one exists.
            if (!usable) {
                want = superAt(!e.scbehavior && refInside ? ref : cur, 2 * x, 2 * y);
            } else if (x >= coveredW || y >= coveredH) {
                // The strip right of and below the block grid is unshifted as well; scbehavior
                // decides which frame fills it.
                want = superAt(e.scbehavior ? cur : ref, 2 * x, 2 * y);
            } else {
                // The whole block's source must lie in the padded plane.
                const int64_t bx = x / 8 * 8, by = y / 8 * 8;
                // The 64-bit type is needed because the cases include the extreme 32-bit vectors.
                // Division truncates toward zero: at time 50, -3 becomes -1 and 5 becomes 2.
                const int64_t dx = int64_t(u.vx) * e.time256 / 256, dy = int64_t(u.vy) * e.time256 / 256;
                // The shift by one turns half samples into the whole column and row of the block's
                // first sample. For a block at 0 with vx 1000 the column is (1000 + 16) >> 1 =
                // 508, far past the padded width of 76, so the block can't be fetched from the
                // reference.
                const int64_t col = (2 * bx + dx + 2 * kPad) >> 1, row = (2 * by + fs + dy + 2 * kPad) >> 1;
                const bool inside = col >= 0 && row >= 0 && col + 8 <= kW + 2 * kPad && row + 8 <= kH + 2 * kPad;
                // A SAD equal to thsad already counts as a mismatch. A mismatched or unreachable
                // block comes from frame n but keeps the field shift, unlike the strip.
                if (u.sad < e.thsad && inside)
                    want = superAt(ref, 2 * x + dx, 2 * y + fs + dy);
                else
                    want = superAt(cur, 2 * x, 2 * y + fs);
            }
            // Both samples become signed first, since an unsigned difference would wrap when the
            // output is darker than expected.
            const int diff = int(got.sample(0, x, y)) - int(want);
            if (diff > tolerance || diff < -tolerance)
                return "frame " + std::to_string(n) + " (" + std::to_string(x) + ", " + std::to_string(y) + "): " +
                       std::to_string(got.sample(0, x, y)) + " instead of " + std::to_string(want);
        }
    // An empty string means that the frame matched; otherwise the first wrong sample was reported,
    // which keeps a failure to one line.
    return "";
}

// The parts a hand-made case needs together: the source, its super clip and the record that
// describes the vectors for both.
struct HandMade {
    VSNodeRef *clip, *super;
    MVAnalysisData record;
};

// Noise makes neighbouring samples differ, so a fetch that is off by one position or phase shows
// up as a mismatch.
HandMade handMadeClip(Core &core, int width = kW, int height = kH, int bits = 8) {
    HandMade h;
    h.clip = core.makeClip(bits == 8 ? pfGray8 : pfGray16, width, height, kFrames, test::noiseFill(bits, 21));
    auto s = core.invoke("qn", "Super", {{"clip", h.clip}, {"pel", kPel}, {"hpad", kPad}, {"vpad", kPad}});
    EXPECT_TRUE(s.ok()) << s.error;
    h.super = s.clip;
    // The record has to repeat the pel and padding given to Super. It describes 8x8 blocks without
    // overlap that refer one frame back; tests that need overlap change a copy.
    h.record = oneLevelRecord(width, height, 8, 8, false, 1, kPel, kPad, kPad);
    h.record.bitsPerSample = bits;
    return h;
}

// Each case changes a few arguments and names the matching Expectation. Every frame gets the same
// vectors, so frame 0 also covers the fallback without a reference in each case.
TEST_F(CompensateTest, BlocksFollowTheirVectorsByTheRules) {
    const HandMade h = handMadeClip(core);
    struct Case {
        const char *what;
        Uniform u;
        Args args;
        Expectation e;
    };
    Expectation at0, at50, at33, thsad0, thsad100, scb0, changed;
    at0.time256 = 0;
    at50.time256 = 128;
    at33.time256 = 85; // 33.3 x 256 / 100 = 85.2, truncated
    thsad0.thsad = 0;
    thsad100.thsad = 100;
    scb0.scbehavior = false;
    // The SAD of 401 must trip the scene-change rule alone, so thsad is raised to 100000;
    // otherwise the block could also be rejected as a mismatch.
    changed = scb0;
    changed.thsad = 100000;
    // thscd1 far below zero counts every block changed; thscd2 256 still
    // allows them all, and thsad keeps its scale (8x8 blocks of 8 bits) but
    // for the rounding of thscd1 toward zero: 100 becomes 99.
    Expectation farBelow;
    farBelow.thsad = 99;
    // The model has no block count limit like thscd2. An unreachable thscd1 expresses that the
    // frame stays usable although every block counts as changed.
    farBelow.thscd1 = std::numeric_limits<int64_t>::max();
    const Case cases[] = {
        {"the whole vector at time 100", {6, -4, 0}, {}, {}},
        {"time 0 keeps the block in place", {6, -4, 0}, {{"time", 0.0}}, at0},
        {"time 50 truncates toward zero", {-3, 5, 0}, {{"time", 50.0}}, at50},
        {"time 33.3 truncates its scale", {7, -7, 0}, {{"time", 33.3}}, at33},
        {"thsad 0 takes every block from frame n", {6, -4, 0}, {{"thsad", 0}}, thsad0},
        {"sad just below thsad", {2, 2, 99}, {{"thsad", 100}}, thsad100},
        {"sad at thsad", {2, 2, 100}, {{"thsad", 100}}, thsad100},
        {"thscd1 far below zero, sad below thsad", {2, 2, 98},
         {{"thsad", 100}, {"thscd1", -(int64_t(1) << 45)}, {"thscd2", 256}}, farBelow},
        {"thscd1 far below zero, sad at the scaled thsad", {2, 2, 99},
         {{"thsad", 100}, {"thscd1", -(int64_t(1) << 45)}, {"thscd2", 256}}, farBelow},
        {"not searched, scbehavior 1", {6, -4, 0, false}, {}, {}},
        {"not searched, scbehavior 0", {6, -4, 0, false}, {{"scbehavior", 0}}, scb0},
        {"every block changed, scbehavior 0", {6, -4, 401}, {{"scbehavior", 0}, {"thsad", 100000}}, changed},
        {"strips from the reference with scbehavior 0", {6, -4, 0}, {{"scbehavior", 0}}, scb0},
        {"vectors past the padding come from frame n", {1000, -7, 0}, {}, {}},
        {"vectors far past the padding", {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), 0}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const MVAnalysisData rec = h.record;
        const Uniform u = c.u;
        // The generator captures by value, so it stays valid whenever the host asks for a vector
        // frame.
        VSNodeRef *vec = handMadeVectors(core, kFrames, rec, [rec, u](int) { return uniformBlob(rec, u.valid, u.vx, u.vy, u.sad); });
        Args args = {{"clip", h.clip}, {"super", h.super}, {"vectors", vec}};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = core.invoke("qn", "Compensate", args);
        ASSERT_TRUE(r.ok()) << r.error;
        // Checking all four frames covers both frame 0 and the ordinary frames with a reference.
        for (int n = 0; n < kFrames; n++)
            EXPECT_EQ(expectUniform(core, r.clip, h.super, u, c.e, n), "");
    }
}

// thsad is on the 8-bit scale: 16-bit vectors grow it by thscd1's factor
// (400 becomes 102800, so thsad 100 becomes 25700), and with thscd1 0 by the
// same steps itself.
TEST_F(CompensateTest, ThsadGrowsWithTheBitDepth) {
    const HandMade h = handMadeClip(core, kW, kH, 16);
    Expectation scaled;
    // The factor from 8 to 16 bits is 65535 / 255 = 257, which gives 100 * 257 = 25700 and 400 *
    // 257 = 102800.
    scaled.thsad = 25700;
    scaled.thscd1 = 102800;
    Expectation byItself = scaled;
    byItself.thscd1 = std::numeric_limits<int64_t>::max(); // thscd2 256 lets every block through
    // The two SADs straddle the scaled limit: 25699 must be compensated and 25700 must come from
    // frame n. With thscd1 0 every block counts as changed, and thscd2 256 keeps the frames
    // usable.
    for (int64_t sad : {25699, 25700})
        for (int64_t thscd1 : {400, 0}) {
            SCOPED_TRACE("sad " + std::to_string(sad) + ", thscd1 " + std::to_string(thscd1));
            const MVAnalysisData rec = h.record;
            VSNodeRef *vec = handMadeVectors(core, kFrames, rec, [rec, sad](int) { return uniformBlob(rec, true, 6, -4, sad); });
            auto r = core.invoke("qn", "Compensate", {{"clip", h.clip}, {"super", h.super}, {"vectors", vec},
                                                      {"thsad", 100}, {"thscd1", thscd1}, {"thscd2", 256}});
            ASSERT_TRUE(r.ok()) << r.error;
            for (int n = 0; n < kFrames; n++)
                EXPECT_EQ(expectUniform(core, r.clip, h.super, Uniform{6, -4, sad}, thscd1 ? scaled : byItself, n), "");
        }
}

// Blocks with one vector for all rebuild the moved picture: copied exactly,
// overlapped within the windows' rounding, also where the grid is a single
// row or a single column and no neighbour shares an edge; 8 and 16 bits.
TEST_F(CompensateTest, UniformVectorsRebuildTheMovedPicture) {
    struct Case {
        const char *what;
        int width, height, overlap;
    };
    // With 8x8 blocks and overlap 4 the blocks advance by 4. A height of 10 then holds (10 - 4) /
    // 4 = 1 row, and a width of 10 one column.
    const Case cases[] = {{"copied blocks", 60, 44, 0},
                          {"many rows and columns", 60, 44, 4},
                          {"one row", 60, 10, 4},
                          {"one column", 10, 44, 4}};
    for (int bits : {8, 16})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(bits) + " bits");
            HandMade h = handMadeClip(core, c.width, c.height, bits);
            MVAnalysisData rec = h.record;
            // The record was made without overlap, so the block counts must be recomputed with the
            // overlap, or they would not match the blob.
            rec.overlapX = rec.overlapY = c.overlap;
            rec.blocksX = (c.width - c.overlap) / (8 - c.overlap);
            rec.blocksY = (c.height - c.overlap) / (8 - c.overlap);
            // Both components are odd, so the samples come from the phase that lies halfway in
            // both directions. The move stays within the padding of 8.
            VSNodeRef *vec = handMadeVectors(core, kFrames, rec, [rec](int) { return uniformBlob(rec, true, 3, -5, 0); });
            auto r = core.invoke("qn", "Compensate", {{"clip", h.clip}, {"super", h.super}, {"vectors", vec}});
            ASSERT_TRUE(r.ok()) << r.error;
            // The first block covers its full width and each further one adds the step: 14 columns
            // with overlap 4 cover 4 + 4 * 14 = 60. A picture 10 wide is covered only up to 8, and
            // the last two columns come from frame n.
            const int coveredW = c.overlap + (8 - c.overlap) * rec.blocksX;
            const int coveredH = c.overlap + (8 - c.overlap) * rec.blocksY;
            // The expectation reads a kW x kH layout; compare over this clip's own.
            Frame got = core.getFrame(r.clip, 2), ref = core.getFrame(h.super, 1), cur = core.getFrame(h.super, 2);
            ASSERT_TRUE(got && ref && cur);
            // The phases are stacked at the height of this case's own picture, so superAt with its
            // fixed kH would read the wrong rows here.
            auto at = [&](const Frame &sup, int64_t X, int64_t Y) {
                const int64_t x = X + 2 * kPad, y = Y + 2 * kPad;
                const int phase = int((y & 1) * 2 + (x & 1));
                return sup.sample(0, int(x >> 1), int((y >> 1) + phase * (c.height + 2 * kPad)));
            };
            int worst = 0;
            for (int y = 0; y < c.height; y++)
                for (int x = 0; x < c.width; x++) {
                    const bool covered = x < coveredW && y < coveredH;
                    const int want = int(covered ? at(ref, 2 * x + 3, 2 * y - 5) : at(cur, 2 * x, 2 * y));
                    worst = std::max(worst, std::abs(int(got.sample(0, x, y)) - want));
                }
            // Copied blocks must match exactly. Blending truncates each block's share before the
            // sum is rounded, so a result may be off by one even if all shares come from the same
            // picture.
            EXPECT_LE(worst, c.overlap ? 1 : 0);
        }
}

// Overlapped blocks with different vectors: each sample is the sum of the
// covering blocks' samples weighed by their windows, as the accumulator
// forms it ((sample x weight) >> 6 per block, then (sum + 16) >> 5).
TEST_F(CompensateTest, OverlappedBlocksBlendThroughTheirWindows) {
    HandMade h = handMadeClip(core);
    MVAnalysisData rec = h.record;
    rec.overlapX = rec.overlapY = 4;
    // The grid is 14 by 10 blocks and covers the 60x44 picture completely, so no sample needs the
    // strip rule.
    rec.blocksX = (kW - 4) / 4;
    rec.blocksY = (kH - 4) / 4;
    // Horizontal motion cycles through -3, 0, 3 and vertical through -2, 2. Adjacent blocks
    // therefore disagree, and a wrong weight or a wrong neighbour changes the sum.
    auto vectorOf = [](int bx, int by) { return BlockVector{(bx % 3) * 3 - 3, (by % 2) * 4 - 2, 0}; };
    VSNodeRef *vec = handMadeVectors(core, kFrames, rec, [rec, vectorOf](int) {
        // The uniform blob supplies a valid header; the loop then overwrites each vector. Vectors
        // start at byte 12 and take 16 bytes each, row by row.
        std::string b = uniformBlob(rec, true, 0, 0, 0);
        for (int by = 0; by < rec.blocksY; by++)
            for (int bx = 0; bx < rec.blocksX; bx++)
                writeBlockVector(reinterpret_cast<uint8_t *>(b.data()) + 12 + 16 * (by * rec.blocksX + bx),
                                 vectorOf(bx, by));
        return b;
    });
    auto r = core.invoke("qn", "Compensate", {{"clip", h.clip}, {"super", h.super}, {"vectors", vec}});
    ASSERT_TRUE(r.ok()) << r.error;
    BlendWindows windows;
    ASSERT_TRUE(blendWindowsInit(&windows, 8, 8, 4, 4));
    Frame got = core.getFrame(r.clip, 2), ref = core.getFrame(h.super, 1);
    ASSERT_TRUE(got && ref);
    std::vector<uint32_t> sum(size_t(kW) * kH, 0);
    for (int by = 0; by < rec.blocksY; by++)
        for (int bx = 0; bx < rec.blocksX; bx++) {
            const BlockVector v = vectorOf(bx, by);
            // The window depends on the block's place in the grid, since a block at the border has
            // no neighbour to share its outer edge with.
            const int16_t *w = blendWindow(windows, bx, rec.blocksX, by, rec.blocksY);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    const int px = bx * 4 + x, py = by * 4 + y;
                    // The shift must be applied to each block's product before adding; shifting
                    // the total would keep bits that the filter drops. As an example, 200 with a
                    // weight of 2048 adds 6400, and (6400 + 16) >> 5 gives 200 again.
                    sum[size_t(py) * kW + px] += (superAt(ref, 2 * px + v.x, 2 * py + v.y) * uint32_t(w[y * 8 + x])) >> 6;
                }
        }
    blendWindowsDeinit(&windows);
    // Mismatches are counted so that a faulty blend yields one failure and not thousands.
    int mismatches = 0;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++)
            if (got.sample(0, x, y) != std::min<uint32_t>((sum[size_t(y) * kW + x] + 16) >> 5, 255))
                mismatches++;
    EXPECT_EQ(mismatches, 0);
}

// Fields: an odd distance to the reference moves every block by half a line,
// down when frame n is the top field and its reference the bottom one.
TEST_F(CompensateTest, FieldsShiftByHalfALine) {
    // _Field 1 on even frames, as tff 1 says.
    VSNodeRef *clip = core.makeClip(pfGray8, kW, kH, kFrames, test::noiseFill(8, 21),
                                    [](int n, VSMap *props, const VSAPI *api) {
                                        api->propSetInt(props, "_Field", n % 2 == 0 ? 1 : 0, paReplace);
                                    });
    auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", kPel}, {"hpad", kPad}, {"vpad", kPad}});
    ASSERT_TRUE(s.ok()) << s.error;
    const MVAnalysisData rec = oneLevelRecord(kW, kH, 8, 8, false, 1, kPel, kPad, kPad);
    VSNodeRef *vec = handMadeVectors(core, kFrames, rec, [rec](int) { return uniformBlob(rec, true, 4, 2, 50); });
    // This clip has the same noise but no _Field property. Its super clip therefore tests tff
    // alone, with the same expected samples.
    VSNodeRef *plain = core.makeClip(pfGray8, kW, kH, kFrames, test::noiseFill(8, 21));
    auto plainSuper = core.invoke("qn", "Super", {{"clip", plain}, {"pel", kPel}, {"hpad", kPad}, {"vpad", kPad}});
    ASSERT_TRUE(plainSuper.ok()) << plainSuper.error;

    Expectation topFirst, bottomFirst, unmatched;
    // With tff 1 an even frame is a top field and its reference, the odd frame before, a bottom
    // field, so blocks shift down by one half line. For odd frames the roles and the sign swap.
    topFirst.fieldShift = [](int n) { return n % 2 == 0 ? 1 : -1; };
    bottomFirst.fieldShift = [](int n) { return n % 2 == 0 ? -1 : 1; };
    // thsad 0 rejects every block, so the samples come from frame n, but still at the shifted
    // position.
    unmatched = topFirst;
    unmatched.thsad = 0;
    struct Case {
        const char *what;
        VSNodeRef *super;
        Args args;
        Expectation e;
    };
    const Case cases[] = {
        {"parity from _Field", s.clip, {}, topFirst},
        {"tff 1", plainSuper.clip, {{"tff", 1}}, topFirst},
        {"tff 0 overrides _Field", s.clip, {{"tff", 0}}, bottomFirst},
        {"unmatched blocks shift too", s.clip, {{"thsad", 0}}, unmatched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Args args = {{"clip", clip}, {"super", c.super}, {"vectors", vec}, {"fields", 1}};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = core.invoke("qn", "Compensate", args);
        ASSERT_TRUE(r.ok()) << r.error;
        // Frame 0 has no reference, so the model expects it unshifted even though fieldShift
        // returns a value for it.
        for (int n = 0; n < kFrames; n++)
            EXPECT_EQ(expectUniform(core, r.clip, c.super, Uniform{4, 2, 50}, c.e, n), "");
    }
    // The source clip does carry _Field here and the super clip doesn't. The error shows that
    // parity is read from the super clip's frames.
    auto r = core.invoke("qn", "Compensate", {{"clip", clip}, {"super", plainSuper.clip}, {"vectors", vec}, {"fields", 1}});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(core.frameError(r.clip, 1),
              "Compensate: _Field property not found in input frame. Therefore, you must pass tff argument.");
    // Frame 0 has no usable vectors, so it needs no parity.
    EXPECT_EQ(core.frameError(r.clip, 0), "");
}

// Without vertical padding, the upward half line of the top row of blocks
// would read above the plane: those blocks come from frame n unshifted,
// while every other block keeps its shift. The downward half line of the
// bottom row stays inside the last phase rows.
TEST_F(CompensateTest, FieldShiftPastAnUnpaddedPlaneTakesFrameNUnshifted) {
    VSNodeRef *clip = core.makeClip(pfGray8, kW, kH, kFrames, test::noiseFill(8, 21));
    auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", kPel}, {"hpad", kPad}, {"vpad", 0}});
    ASSERT_TRUE(s.ok()) << s.error;
    const MVAnalysisData rec = oneLevelRecord(kW, kH, 8, 8, false, 1, kPel, kPad, 0);
    VSNodeRef *vec = handMadeVectors(core, kFrames, rec, [rec](int) { return uniformBlob(rec, true, 4, 0, 50); });
    // Without vertical padding only X gets an offset, and each phase has exactly kH rows. A Y of
    // -1 has no row at all, which is the case under test.
    auto at = [](const Frame &sup, int64_t X, int64_t Y) {
        const int64_t x = X + kPel * kPad;
        const int phase = int((Y & 1) * 2 + (x & 1));
        return sup.sample(0, int(x >> 1), int((Y >> 1) + phase * kH));
    };
    // The high threshold fetches blocks from the reference and 0 rejects them all, so the fallback
    // is checked on both paths.
    for (int thsad : {10000, 0}) {
        SCOPED_TRACE("thsad " + std::to_string(thsad));
        // tff 1: even frames are top fields, so odd frames shift up by half a line.
        auto r = core.invoke("qn", "Compensate", {{"clip", clip}, {"super", s.clip}, {"vectors", vec}, {"fields", 1},
                                                  {"tff", 1}, {"thsad", thsad}});
        ASSERT_TRUE(r.ok()) << r.error;
        // Frame 0 is left out because it has no reference and so no shift.
        for (int n = 1; n < kFrames; n++) {
            Frame got = core.getFrame(r.clip, n), cur = core.getFrame(s.clip, n), ref = core.getFrame(s.clip, n - 1);
            ASSERT_TRUE(got && cur && ref) << core.frameError(r.clip, n);
            const int fs = n % 2 ? -1 : 1;
            int mismatches = 0;
            for (int y = 0; y < kH; y++)
                for (int x = 0; x < kW; x++) {
                    uint32_t want;
                    // For odd frames the first row of blocks would begin at (0 - 1) >> 1 = -1, so
                    // rows 0 to 7 come from frame n in place. The next row begins at (16 - 1) >> 1
                    // = 7 and keeps its shift. Columns from 56 and rows from 40 lie outside the
                    // grid.
                    if (x >= kW / 8 * 8 || y >= kH / 8 * 8 || (fs < 0 && y < 8))
                        want = at(cur, 2 * x, 2 * y);
                    else if (thsad > 0)
                        want = at(ref, 2 * x + 4, 2 * y + fs);
                    else
                        want = at(cur, 2 * x, 2 * y + fs);
                    mismatches += got.sample(0, x, y) != want;
                }
            EXPECT_EQ(mismatches, 0) << "frame " << n;
        }
    }
}

TEST_F(CompensateTest, FramesWithUnreadableVectorsFail) {
    const HandMade h = handMadeClip(core);
    const MVAnalysisData rec = h.record;
    VSNodeRef *vec = handMadeVectors(core, kFrames, rec, [rec](int n) -> std::string {
        std::string b = uniformBlob(rec, true, 0, 0, 0);
        if (n == 1)
            return "";
        if (n == 2) {
            // Cutting 16 bytes removes the last block's vector. The size at the front is rewritten
            // to agree with the shorter blob, so the error has to come from the level record and
            // not from the total size.
            b.resize(b.size() - 16);
            writeBlobInt32(reinterpret_cast<uint8_t *>(b.data()), int32_t(b.size()));
        }
        return b;
    });
    auto r = core.invoke("qn", "Compensate", {{"clip", h.clip}, {"super", h.super}, {"vectors", vec}});
    ASSERT_TRUE(r.ok()) << r.error;
    // Frames 0 and 3 must still succeed: unreadable vectors fail their own frame, not the clip.
    EXPECT_EQ(core.frameError(r.clip, 0), "");
    EXPECT_EQ(core.frameError(r.clip, 1), "Compensate: frame 1 of vectors: property 'Quarnel_vectors' not found.");
    // rfind with position 0 tests for a prefix only, so the rest of the message may change without
    // breaking this test.
    EXPECT_EQ(core.frameError(r.clip, 2).rfind("Compensate: frame 2 of vectors: vectors blob's record of level 0", 0), 0u)
        << core.frameError(r.clip, 2);
    EXPECT_EQ(core.frameError(r.clip, 3), "");
}

// A YUV clip whose super clip carries luma only: the chroma comes from the
// clip's frame n, whatever the vectors say.
TEST_F(CompensateTest, LumaOnlySuperClipTakesChromaFromTheClip) {
    // The content moves, so chroma taken from the reference or compensated by mistake would differ
    // from frame n.
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 4, pannedTexture(8, Pan{1.5, 0.5}, 0, 3, 1, 1));
    auto sup = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}, {"chroma", 0}});
    ASSERT_TRUE(sup.ok()) << sup.error;
    auto vec = core.invoke("qn", "Analyse", {{"super", sup.clip}, {"isb", 0}, {"chroma", 0}});
    ASSERT_TRUE(vec.ok()) << vec.error;
    // With scbehavior 0 the fallback for luma is the reference frame. Running both settings shows
    // that this choice doesn't reach the chroma planes.
    for (int scb : {0, 1}) {
        auto r = core.invoke("qn", "Compensate",
                             {{"clip", clip}, {"super", sup.clip}, {"vectors", vec.clip}, {"scbehavior", scb}});
        ASSERT_TRUE(r.ok()) << r.error;
        for (int n = 0; n < 4; n++) {
            Frame got = core.getFrame(r.clip, n), src = core.getFrame(clip, n);
            ASSERT_TRUE(got && src) << core.frameError(r.clip, n);
            // Only planes 1 and 2 are compared. The samples are 8 bits wide, so the plane width is
            // also the number of bytes in a row.
            for (int p = 1; p < 3; p++)
                for (int y = 0; y < got.height(p); y++)
                    ASSERT_EQ(std::memcmp(got.row(p, y), src.row(p, y), size_t(got.width(p))), 0)
                        << "frame " << n << " plane " << p << " row " << y;
        }
    }
}

// A block larger than the picture leaves no block to move: the whole frame
// is an uncovered strip, from frame n (or the reference with scbehavior 0).
TEST_F(CompensateTest, VectorsWithNoBlocksCoverNothing) {
    // All planes are compared here, so chroma has to follow the strip rule as well as luma.
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 4, pannedTexture(8, Pan{1.5, 0.5}, 0, 3, 1, 1));
    auto sup = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
    ASSERT_TRUE(sup.ok()) << sup.error;
    auto vec = core.invoke("qn", "Analyse", {{"super", sup.clip}, {"isb", 0}});
    ASSERT_TRUE(vec.ok()) << vec.error;
    for (int overlap : {0, 32}) {
        // Recalculate turns real vectors into a grid of 128x64 blocks, which a 64x48 picture can't
        // hold. With overlap 32 the count is still zero: (64 - 32) / (128 - 32) rounds down to 0.
        auto none = core.invoke("qn", "Recalculate", {{"super", sup.clip}, {"vectors", vec.clip}, {"blksize", 128},
                                                      {"blksizev", 64}, {"overlap", overlap}});
        ASSERT_TRUE(none.ok()) << none.error;
        auto r = core.invoke("qn", "Compensate", {{"clip", clip}, {"super", sup.clip}, {"vectors", none.clip}});
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(test::compareClips(core, r.clip, clip), "") << "overlap " << overlap;
        r = core.invoke("qn", "Compensate",
                        {{"clip", clip}, {"super", sup.clip}, {"vectors", none.clip}, {"scbehavior", 0}});
        ASSERT_TRUE(r.ok()) << r.error;
        // Frame 0 has no reference to take, so the comparison with frame n - 1 starts at 1.
        for (int n = 1; n < 4; n++)
            EXPECT_EQ(test::compareFrames(core.getFrame(r.clip, n), core.getFrame(clip, n - 1)), "")
                << "overlap " << overlap << " frame " << n;
    }
}

// One call that must be refused, with the exact message expected; what names the case in failures.
struct RefusalCase {
    const char *what;
    Args args;
    std::string error;
};

// The cases share one good set of inputs and spoil a single thing each, so the message can be
// traced to one check. The clips belong to the core passed in.
std::vector<RefusalCase> refusalCases(Core &core) {
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 6, test::noiseFill(8, 2));
    auto sup = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
    auto vec = core.invoke("qn", "Analyse", {{"super", sup.clip}, {"isb", 0}});
    // The refusal of fields needs a super clip and vectors that both have pel 1; mixing them with
    // the pel 2 set could trip a different check first.
    auto sup1 = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 1}});
    auto vec1 = core.invoke("qn", "Analyse", {{"super", sup1.clip}, {"isb", 0}});
    EXPECT_TRUE(sup.ok() && vec.ok() && sup1.ok() && vec1.ok());
    // Each of these clips differs from the good one in just one respect: width, depth,
    // subsampling, colour family or length.
    VSNodeRef *wide = core.makeClip(pfYUV420P8, 80, 48, 6);
    VSNodeRef *deep = core.makeClip(pfYUV420P10, 64, 48, 6);
    VSNodeRef *full = core.makeClip(pfYUV444P8, 64, 48, 6);
    VSNodeRef *rgb = core.makeClip(pfRGB24, 64, 48, 6);
    VSNodeRef *shorter = core.makeClip(pfYUV420P8, 64, 48, 5);
    MVAnalysisData rec{};
    {
        Frame f = core.getFrame(vec.clip, 0);
        // The record is copied from a real search, so the hand-made vectors built from it agree
        // with the other inputs and differ only in the frame count or the overlap.
        std::memcpy(&rec, f.propData(kMVAnalysisDataKey)->data(), sizeof rec);
    }
    VSNodeRef *fewerVectors = handMadeVectors(core, 5, rec, [rec](int) { return uniformBlob(rec, true, 0, 0, 0); });
    MVAnalysisData bad = rec;
    // An overlap of 9 can't fit a block 8 wide.
    bad.overlapX = 9;
    VSNodeRef *impossible = handMadeVectors(core, 6, bad, [](int) { return std::string(); });
    // A null argument stands for the good clip, so a case names only the input it replaces.
    auto args = [&](const Args &extra, VSNodeRef *c = nullptr, VSNodeRef *s = nullptr,
                    VSNodeRef *v = nullptr) {
        Args a = {{"clip", c ? c : clip}, {"super", s ? s : sup.clip}, {"vectors", v ? v : vec.clip}};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const std::string timeError = "Compensate: time must be between 0.0 and 100.0 (inclusive).";
    return {
        {"time below 0", args({{"time", -0.5}}), timeError},
        {"time above 100", args({{"time", 100.5}}), timeError},
        {"time NaN", args({{"time", std::nan("")}}), timeError},
        {"super without Super properties", args({}, nullptr, clip),
         "Compensate: required properties not found in first frame of super clip. Maybe clip didn't come from "
         "qn.Super? Was the first frame trimmed away?"},
        {"vectors without a record", args({}, nullptr, nullptr, clip),
         "Compensate: Property 'Quarnel_MVAnalysisData' not found in first frame of vectors."},
        {"thscd1 above 16320", args({{"thscd1", 16321}}), "Compensate: thscd1 can be at most 16320."},
        {"fields with pel 1", args({{"fields", 1}}, nullptr, sup1.clip, vec1.clip),
         "Compensate: fields option requires pel > 1."},
        {"clip of another width", args({}, wide), "Compensate: wrong source or super clip frame size."},
        {"RGB clip", args({}, rgb),
         "Compensate: input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant dimensions."},
        {"impossible record", args({}, nullptr, nullptr, impossible),
         "Compensate: vectors holds impossible vectors: overlap 9x0 does not fit block size 8x8."},
        {"clip of another depth", args({}, deep), "Compensate: clip and vectors have different bit depths."},
        {"clip of another subsampling", args({}, full),
         "Compensate: clip and vectors have different horizontal subsampling."},
        {"clip with fewer frames", args({}, shorter), "Compensate: clip and super have different frame counts."},
        {"vectors with fewer frames", args({}, nullptr, nullptr, fewerVectors),
         "Compensate: clip and vectors have different frame counts."},
    };
}

// The list is passed as a function and not as finished cases, because its clips can only be made
// once a core exists.
TEST(CompensateRefusals, RefusedInTheirOrderReleasingEverything) {
    expectEachRefusalReleasesEverything(refusalCases, [](Core &core, const RefusalCase &c) {
        return core.invoke("qn", "Compensate", c.args);
    });
}

TEST_F(CompensateTest, SameFramesWithOptAndThreadCount) {
    // The two formats cover 8 bits with chroma halved both ways and 10 bits with chroma halved
    // only horizontally, each with copied and with overlapped blocks.
    for (int format : {pfYUV420P8, pfYUV422P10})
        for (int overlap : {0, 4}) {
            SCOPED_TRACE(std::to_string(format) + " overlap " + std::to_string(overlap));
            // The lambda builds the whole chain in the core it is given, since clips can't be
            // shared between cores. It must use c and not the fixture's core.
            expectSameFramesWithOptAndThreads(6, [&](Core &c, int opt) {
                const int bits = c.format(format)->bitsPerSample;
                VSNodeRef *clip =
                    c.makeClip(format, 96, 64, 6, pannedTexture(bits, Pan{1.5, 0.5}, 2, 5, 1, format == pfYUV420P8));
                auto sup = c.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
                // A failed step is returned as it is, so its error reaches the helper and no later
                // filter is called with a missing clip.
                if (!sup.ok())
                    return sup;
                // The other searches in these tests use isb 0; this one covers the opposite
                // direction.
                auto vec = c.invoke("qn", "Analyse", {{"super", sup.clip}, {"isb", 1}, {"overlap", overlap}});
                if (!vec.ok())
                    return vec;
                // A time of 60 scales the vectors to a fraction, 60 * 256 / 100 = 153 after
                // truncation, and thsad 300 lets blocks be rejected. The comparison thus isn't
                // limited to full vectors and matched blocks.
                return c.invoke("qn", "Compensate",
                                {{"clip", clip}, {"super", sup.clip}, {"vectors", vec.clip}, {"opt", opt},
                                 {"time", 60.0}, {"thsad", 300}});
            });
        }
}

} // namespace
} // namespace qn::degraintest
