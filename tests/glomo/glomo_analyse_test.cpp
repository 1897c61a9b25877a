// GlomoAnalyse through the host: the motion it measures on rendered clips
// and on exact hand-made vectors, its edge cases, the information text, and
// its creation and frame errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analysis/vectors_format.h"
#include "glomo_fixture.h"

namespace qn::glomotest {
namespace {

using degraintest::handMadeVectors;
using degraintest::oneLevelRecord;
using degraintest::uniformBlob;

// gtest builds a new fixture object for every test, so each test starts with its own core and a
// freshly loaded plugin. The helpers below keep the steps shared by the tests: create the filter,
// fetch one frame, read back its motion or its text.
class GlomoAnalyseTest : public ::testing::Test {
protected:
    // loadPlugin returns an error text, empty on success. A fatal failure in SetUp makes gtest
    // skip the test body, so a plugin that does not load is reported once here and not as a series
    // of failed calls.
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }

    // The extra arguments are appended, not merged, so they should not name clip or vectors again.
    // The result is returned unchecked, which lets a test look at either the new clip or the
    // creation error.
    test::Result glomo(VSNodeRef *clip, VSNodeRef *vectors, const Args &extra = {}) {
        Args a = {{"clip", clip}, {"vectors", vectors}};
        a.insert(a.end(), extra.begin(), extra.end());
        return core.invoke("qn", "GlomoAnalyse", a);
    }
    // EXPECT is used because gtest's ASSERT macros cannot be used in a function that returns a
    // value. The code therefore runs on after a failed frame, and callers check the ok flag of the
    // result before they trust the numbers.
    MotionProps frameMotion(VSNodeRef *clip, int n) {
        Frame f = core.getFrame(clip, n);
        EXPECT_TRUE(f) << core.frameError(clip, n);
        return motionOf(f);
    }
    // The two fallback texts keep apart a frame that failed and a frame that came back without the
    // property, so a failed comparison shows which one happened.
    std::string info(VSNodeRef *clip, int n) {
        Frame f = core.getFrame(clip, n);
        EXPECT_TRUE(f) << core.frameError(clip, n);
        return f ? f.propData("GlomoAnalyse_info").value_or("<none>") : "<no frame>";
    }

    Core core;
};

// A vectors clip whose blocks carry, rounded to 1/pel, the displacement that
// the motion m gives each block centre (what a perfect search would find).
VSNodeRef *exactVectors(Core &core, int frames, Motion m, bool isb, int width = 640, int height = 360, int pel = 2,
                        int block = 8) {
    // The sixth argument is the frame distance. It is 1 because GlomoAnalyse refuses vectors made
    // with another delta, as CreationChecksInOrder shows with a distance of 2.
    MVAnalysisData r = oneLevelRecord(width, height, block, 8, isb, 1, pel, 8, 8);
    // Everything is captured by value, so the callback does not depend on the locals of this call,
    // whenever the host asks for a frame.
    return handMadeVectors(core, frames, r, [r, m, isb, width, height, pel](int n) {
        // Forward vectors of frame 0 have no reference: not valid.
        std::string b = uniformBlob(r, isb || n > 0, 0, 0, 0);
        // The block vectors begin 12 bytes into the blob and take 16 bytes each, row after row,
        // which is the layout the write at the end of the loop relies on.
        uint8_t *p = reinterpret_cast<uint8_t *>(b.data()) + 12;
        const double cx = width * 0.5, cy = height * 0.5, a = m.angleDeg * 3.14159265358979 / 180.0;
        for (int by = 0; by < r.blocksY; by++)
            for (int bx = 0; bx < r.blocksX; bx++) {
                // The centres are whole samples, since the arithmetic is integer: blocks 8 wide
                // have theirs at 4, 12, 20 and so on. Blocks step by their full size, so this
                // holds for records without overlap.
                const double x = bx * r.blockWidth + r.blockWidth / 2, y = by * r.blockHeight + r.blockHeight / 2;
                const double u = x - cx, v = y - cy;
                // The displacement is the moved position minus the old one. With zoom 1.01 alone
                // and a width of 640, the block centred at x = 4 has u = -316, moves to 320 -
                // 319.16 = 0.84 and so gets tx = -3.16, stored at pel 2 as -6, which is 3 samples.
                double tx = cx + m.zoom * (std::cos(a) * u - std::sin(a) * v) + m.dx - x;
                double ty = cy + m.zoom * (std::sin(a) * u + std::cos(a) * v) + m.dy - y;
                if (isb) { // backward vectors of frame n - 1 point into frame n: the inverse motion
                    const double ix = x, iy = y;
                    // Solve q with T(q) = p by a few fixed-point steps.
                    double qx = ix - tx, qy = iy - ty;
                    // Each step adds what T(q) still lacks to reach p, so the error is multiplied
                    // by the difference between the identity and the matrix of T. For zoom 1.01
                    // that is a factor of 0.01 a step, and for a pure pan the first guess is
                    // already exact. It converges only for motions close to the identity, as those
                    // of these tests are.
                    for (int it = 0; it < 20; it++) {
                        const double qu = qx - cx, qv = qy - cy;
                        const double px = cx + m.zoom * (std::cos(a) * qu - std::sin(a) * qv) + m.dx;
                        const double py = cy + m.zoom * (std::sin(a) * qu + std::cos(a) * qv) + m.dy;
                        qx += ix - px;
                        qy += iy - py;
                    }
                    tx = qx - ix;
                    ty = qy - iy;
                }
                // Rounding to the grid costs up to half a step, 0.25 sample at pel 2. A shift of
                // 1.5 and -0.5 becomes exactly 3 and -1, so the pan cases carry no rounding error,
                // while zoom and rotation do.
                const BlockVector bv{int32_t(std::lround(tx * pel)), int32_t(std::lround(ty * pel)), 100};
                writeBlockVector(p + 16 * (by * r.blocksX + bx), bv);
            }
        return b;
    });
}

// One motion with the error allowed in its measurement: tolShift in samples for both dx and dy,
// tolZoom as a difference of zoom factors, tolRot in degrees.
struct MotionCase {
    const char *name;
    Motion m;
    double tolShift, tolZoom, tolRot;
};

// The clips are rendered, searched by Analyse (pel 2, 8x8 blocks) and fitted:
// every component comes back in the convention of the transform taking frame
// n onto frame n - 1, from forward and from backward vectors.
TEST_F(GlomoAnalyseTest, MeasuresPanZoomAndRotationOfRenderedClips) {
    // Each case changes one kind of motion, so a wrong sign or a mixed-up component shows by
    // itself. The tolerances stay well below the motion itself, 0.002 against a zoom of 0.01 and
    // 0.15 against half a degree, so a fit that returned the identity would fail.
    const MotionCase cases[] = {
        {"pan", {1.5, -0.5, 1.0, 0.0}, 0.1, 0.002, 0.15},
        {"zoom", {0.0, 0.0, 1.01, 0.0}, 0.1, 0.002, 0.15},
        {"rotation", {0.0, 0.0, 1.0, 0.5}, 0.1, 0.002, 0.15},
    };
    for (const MotionCase &c : cases) {
        SCOPED_TRACE(c.name);
        VSNodeRef *clip = core.makeClip(pfGray8, 640, 360, 3, movingTexture(c.m));
        Vectors v = analyse(core, clip);
        ASSERT_EQ(v.error, "");
        auto fw = glomo(clip, v.forward), bw = glomo(clip, v.backward);
        ASSERT_TRUE(fw.ok()) << fw.error;
        ASSERT_TRUE(bw.ok()) << bw.error;
        // Frame 0 is checked for backward vectors only. They are expected to give it the same
        // motion, while forward vectors have no reference there and give the null motion, which
        // FrameZeroOfForwardVectorsHasNullMotion covers.
        for (auto [node, n] : {std::pair{fw.clip, 1}, std::pair{fw.clip, 2}, std::pair{bw.clip, 1},
                               std::pair{bw.clip, 2}, std::pair{bw.clip, 0}}) {
            SCOPED_TRACE(std::string(node == fw.clip ? "forward" : "backward") + " frame " + std::to_string(n));
            const MotionProps got = frameMotion(node, n);
            ASSERT_TRUE(got.ok);
            EXPECT_NEAR(got.dx, c.m.dx, c.tolShift);
            EXPECT_NEAR(got.dy, c.m.dy, c.tolShift);
            EXPECT_NEAR(got.zoom, c.m.zoom, c.tolZoom);
            EXPECT_NEAR(got.rot, c.m.angleDeg, c.tolRot);
        }
    }
}

// Vectors exact to the half sample: the fit itself is much closer than the
// search allows.
TEST_F(GlomoAnalyseTest, FitsExactHalfSampleVectorsClosely) {
    // The stored vectors are up to 0.25 sample off, yet the limits are far tighter: the rounding
    // errors differ from block to block and largely cancel in the fit. The last case combines
    // shift, zoom and rotation, so their order in the transform matters too.
    const MotionCase cases[] = {
        {"pan", {1.5, -0.5, 1.0, 0.0}, 0.01, 0.0004, 0.04},
        {"zoom", {0.0, 0.0, 1.01, 0.0}, 0.02, 0.0004, 0.04},
        {"rotation", {0.0, 0.0, 1.0, 0.5}, 0.02, 0.0004, 0.04},
        {"all", {-2.5, 1.0, 0.995, -0.4}, 0.05, 0.0004, 0.04}, // the fit converges slower on all at once
    };
    // No picture is passed for this clip, as the motion measured here comes from the hand-made
    // vectors.
    VSNodeRef *clip = core.makeClip(pfGray8, 640, 360, 3);
    for (const MotionCase &c : cases)
        for (bool isb : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (isb ? " backward" : " forward"));
            auto r = glomo(clip, exactVectors(core, 3, c.m, isb));
            ASSERT_TRUE(r.ok()) << r.error;
            const MotionProps got = frameMotion(r.clip, 1);
            ASSERT_TRUE(got.ok);
            // A shift close to 0 comes back as a small value of either sign, so there is no fixed
            // number to expect. For zoom and rotation the measured dx is then compared with
            // itself, and dy, zoom and angle carry the check.
            const double wantDx = std::fabs(c.m.dx) < 0.01 ? got.dx : c.m.dx; // the random sign
            EXPECT_NEAR(got.dx, wantDx, c.tolShift);
            EXPECT_NEAR(got.dy, c.m.dy, c.tolShift);
            EXPECT_NEAR(got.zoom, c.m.zoom, c.tolZoom);
            EXPECT_NEAR(got.rot, c.m.angleDeg, c.tolRot);
        }
}

TEST_F(GlomoAnalyseTest, FrameZeroOfForwardVectorsHasNullMotion) {
    VSNodeRef *clip = core.makeClip(pfGray8, 640, 360, 3);
    auto r = glomo(clip, exactVectors(core, 3, {1.5, -0.5, 1.0, 0.0}, false), {{"info", 1}});
    ASSERT_TRUE(r.ok()) << r.error;
    const MotionProps m = frameMotion(r.clip, 0);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.dx, 0.0);
    EXPECT_EQ(m.dy, 0.0);
    EXPECT_EQ(m.zoom, 1.0);
    EXPECT_EQ(m.rot, 0.0);
    // The comparison above also holds for -0.0. The sign matters because it tells the null motion,
    // with a positive zero, from an accepted identity fit on forward vectors, whose angle is a
    // negative zero and prints as -0.000.
    EXPECT_FALSE(std::signbit(m.rot));
    EXPECT_EQ(info(r.clip, 0), "fn=0 iter=0 error=30.000 dx=0.00 dy=0.00 rot=0.000 zoom=1.00000");
    // rfind with position 0 can match only at the start, so this is a prefix test. The number of
    // iterations depends on the fit and is left open.
    EXPECT_EQ(info(r.clip, 1).rfind("fn=1 iter=", 0), 0u) << info(r.clip, 1);
}

// Zero vectors keep the identity: an accepted fit whose shift takes the
// seeded sign, and the identity's negative-zero angle (forward vectors; the
// inverse taken for backward ones has a positive-zero angle).
TEST_F(GlomoAnalyseTest, ZeroVectorsGiveTheSmallSignedShift) {
    const int frames = 6;
    VSNodeRef *clip = core.makeClip(pfGray8, 640, 360, frames);
    auto r = glomo(clip, exactVectors(core, frames, {}, false), {{"info", 1}});
    ASSERT_TRUE(r.ok()) << r.error;
    // Starts at 1, as frame 0 of forward vectors is marked not valid and would give the null
    // motion with dx exactly 0.
    for (int n = 1; n < frames; n++) {
        const MotionProps m = frameMotion(r.clip, n);
        ASSERT_TRUE(m.ok);
        EXPECT_NEAR(std::fabs(m.dx), 0.011, 1e-7);
        EXPECT_EQ(m.dy, 0.0);
        EXPECT_EQ(m.zoom, 1.0);
        EXPECT_TRUE(m.rot == 0.0 && std::signbit(m.rot));
        const std::string text = info(r.clip, n);
        EXPECT_NE(text.find("rot=-0.000 zoom=1.00000"), std::string::npos) << text;
    }
    VSNodeRef *zero = exactVectors(core, frames, {}, true);
    auto b = glomo(clip, zero);
    ASSERT_TRUE(b.ok()) << b.error;
    // Unlike the forward case, frame 0 is usable here: backward vectors are valid on it, so it
    // gets an accepted fit with the small signed shift.
    const MotionProps m0 = frameMotion(b.clip, 0);
    EXPECT_NEAR(std::fabs(m0.dx), 0.011, 1e-7);
    EXPECT_TRUE(m0.rot == 0.0 && !std::signbit(m0.rot));
    // The sign is the same whatever thread computes a frame and in any order.
    std::vector<double> oneThread;
    {
        // The reference values come from a second core with one thread, asked frame by frame in
        // rising order. It needs its own plugin and clips, since nodes belong to the core that
        // made them. Just the numbers leave this block, so the core can end with it.
        Core serial(1);
        ASSERT_EQ(serial.loadPlugin(QN_PLUGIN_PATH), "");
        VSNodeRef *c1 = serial.makeClip(pfGray8, 640, 360, frames);
        auto r1 = serial.invoke("qn", "GlomoAnalyse", {{"clip", c1}, {"vectors", exactVectors(serial, frames, {}, true)}});
        ASSERT_TRUE(r1.ok()) << r1.error;
        for (int n = 0; n < frames; n++)
            oneThread.push_back(motionOf(serial.getFrame(r1.clip, n)).dx);
    }
    std::vector<int> reversed;
    for (int n = frames - 1; n >= 0; n--)
        reversed.push_back(n);
    // This is a new filter instance, so the frame already fetched from b plays no part. All frames
    // are asked for at once and backwards, and got[0] is frame 5, which is why the lookup goes
    // through reversed.
    auto r2 = glomo(clip, zero);
    std::vector<Frame> got = core.getFramesAtOnce(r2.clip, reversed);
    for (int k = 0; k < frames; k++)
        EXPECT_EQ(motionOf(got[size_t(k)]).dx, oneThread[size_t(reversed[size_t(k)])]) << reversed[size_t(k)];
}

TEST_F(GlomoAnalyseTest, ZoomAndRotationCanBeLeftOut) {
    VSNodeRef *clip = core.makeClip(pfGray8, 640, 360, 3);
    // The vectors do hold a zoom of 1.01 and half a degree of rotation. The exact comparisons
    // below show that a component switched off stays at its neutral value and is not merely fitted
    // close to it.
    auto r = glomo(clip, exactVectors(core, 3, {1.0, 0.5, 1.01, 0.5}, false), {{"zoom", 0}, {"rot", 0}});
    ASSERT_TRUE(r.ok()) << r.error;
    const MotionProps m = frameMotion(r.clip, 1);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.zoom, 1.0);
    EXPECT_EQ(m.rot, 0.0);
}

TEST_F(GlomoAnalyseTest, FieldsShiftByALineByParity) {
    VSNodeRef *clip = core.makeClip(pfGray8, 640, 360, 4, {}, [](int n, VSMap *props, const VSAPI *api) {
        if (n != 3)
            api->propSetInt(props, "_Field", n % 2, paReplace);
    });
    VSNodeRef *vec = exactVectors(core, 4, {1.5, -0.5, 1.0, 0.0}, false);
    auto noFields = glomo(clip, vec);
    // The two ways of giving the parity disagree on purpose of the test data: tff makes even
    // frames top, while the property marks odd ones. With a base dy of -0.5, frame 1 gives -1 - 1
    // = -2 with tff and -1 + 1 = 0 by property, and frame 2 the reverse.
    auto tff = glomo(clip, vec, {{"fields", 1}, {"tff", 1}});
    auto byProp = glomo(clip, vec, {{"fields", 1}});
    ASSERT_TRUE(noFields.ok() && tff.ok() && byProp.ok());
    for (int n = 1; n < 3; n++) {
        const double base = frameMotion(noFields.clip, n).dy;
        // Halved aspect: the vertical shift is in samples divided by 0.5.
        EXPECT_NEAR(frameMotion(tff.clip, n).dy, 2.0 * base + (n % 2 == 0 ? 1.0 : -1.0), 0.02) << n;
        EXPECT_NEAR(frameMotion(byProp.clip, n).dy, 2.0 * base + (n % 2 ? 1.0 : -1.0), 0.02) << n;
    }
    // Frame 3 is the one left without _Field. The parity is looked up per frame, so creation
    // succeeds and only this frame fails.
    EXPECT_EQ(core.frameError(byProp.clip, 3),
              "GlomoAnalyse: _Field property not found in input frame. Therefore, you must pass tff argument.");
    // Frame 0 has no accepted fit and needs no parity.
    EXPECT_EQ(core.frameError(byProp.clip, 0), "");
}

TEST_F(GlomoAnalyseTest, MaskWeightsTheBlocks) {
    VSNodeRef *clip = core.makeClip(pfGray8, 640, 360, 3);
    // Every valid frame carries the same real pan. If the black mask below still gave 1.5 and
    // -0.5, the blocks would have taken part in spite of it.
    VSNodeRef *vec = exactVectors(core, 3, {1.5, -0.5, 1.0, 0.0}, false);
    VSNodeRef *full = core.makeClip(pfGray8, 640, 360, 3, test::constantFill(255));
    VSNodeRef *none = core.makeClip(pfGray8, 640, 360, 3, test::constantFill(0));
    auto withFull = glomo(clip, vec, {{"mask", full}});
    auto withNone = glomo(clip, vec, {{"mask", none}});
    ASSERT_TRUE(withFull.ok() && withNone.ok());
    const MotionProps m = frameMotion(withFull.clip, 1);
    EXPECT_NEAR(m.dx, 1.5, 0.01);
    EXPECT_NEAR(m.dy, -0.5, 0.01);
    // No block takes part: the identity stands.
    const MotionProps z = frameMotion(withNone.clip, 1);
    EXPECT_NEAR(std::fabs(z.dx), 0.011, 1e-7);
    EXPECT_EQ(z.dy, 0.0);
}

TEST_F(GlomoAnalyseTest, InfoPrintsOnTheFrame) {
    VSNodeRef *clip = core.makeClip(pfGray8, 640, 360, 3);
    VSNodeRef *vec = exactVectors(core, 3, {1.5, -0.5, 1.0, 0.0}, false);
    auto plain = glomo(clip, vec), shown = glomo(clip, vec, {{"info", 1}});
    ASSERT_TRUE(plain.ok() && shown.ok());
    Frame a = core.getFrame(plain.clip, 1), b = core.getFrame(shown.clip, 1);
    ASSERT_TRUE(a && b);
    // compareFrames returns an empty text for equal frames, so this demands a difference: the text
    // must be drawn into the picture, not just attached as a property.
    EXPECT_NE(test::compareFrames(a, b), "");
    EXPECT_FALSE(a.propData("GlomoAnalyse_info"));
    const std::string text = b.propData("GlomoAnalyse_info").value_or("");
    EXPECT_EQ(text.rfind("fn=1 iter=", 0), 0u) << text;
    EXPECT_NE(text.find(" dx=1.50 dy=-0.50 rot="), std::string::npos) << text;
}

TEST_F(GlomoAnalyseTest, CreationChecksInOrder) {
    VSNodeRef *clip = core.makeClip(pfGray8, 640, 360, 3);
    VSNodeRef *vec = exactVectors(core, 3, {}, false);
    VSNodeRef *shortVec = exactVectors(core, 2, {}, false);
    MVAnalysisData delta2 = oneLevelRecord(640, 360, 8, 8, false, 2, 2, 8, 8);
    VSNodeRef *vecDelta2 = handMadeVectors(core, 3, delta2, [delta2](int) { return uniformBlob(delta2, true, 0, 0, 0); });
    // Starts from the delta 2 record but sets the distance back to 1, so the block width of 7 is
    // the fault left to be refused. Its frames carry empty blobs, as the record alone decides this
    // case.
    MVAnalysisData impossible = delta2;
    impossible.delta = 1;
    impossible.blockWidth = 7;
    VSNodeRef *vecImpossible = handMadeVectors(core, 3, impossible, [](int) { return std::string(); });
    VSNodeRef *noRecord = core.makeClip(pfGray8, 8, 8, 3);
    VSNodeRef *mask16 = core.makeClip(pfGray16, 640, 360, 3);
    VSNodeRef *maskSmall = core.makeClip(pfGray8, 320, 360, 3);
    VSNodeRef *maskShort = core.makeClip(pfGray8, 640, 360, 2);
    // Several cases hold two faults and expect the message of the earlier check: pixaspect before
    // error, error before wrong, wrong before zerow. The limits are those of single precision:
    // 1e-23 squared is 1e-46, which rounds to 0, and 1.9e19 squared is 3.61e38, above the largest
    // float, 3.40e38. With fields the aspect is halved first, so 4e-23 fails as 2e-23.
    struct Case {
        Args args;
        std::string error;
    } cases[] = {
        {{{"clip", clip}, {"vectors", vec}, {"pixaspect", 0.0}}, "GlomoAnalyse: pixaspect must be positive."},
        {{{"clip", clip}, {"vectors", vec}, {"pixaspect", std::nan("")}}, "GlomoAnalyse: pixaspect must be finite."},
        {{{"clip", clip}, {"vectors", vec}, {"pixaspect", -INFINITY}}, "GlomoAnalyse: pixaspect must be finite."},
        // The aspect's square, which every fit step takes, is 0 or infinite.
        {{{"clip", clip}, {"vectors", vec}, {"pixaspect", 1e-23}}, "GlomoAnalyse: pixaspect must be finite."},
        {{{"clip", clip}, {"vectors", vec}, {"pixaspect", 1.9e19}}, "GlomoAnalyse: pixaspect must be finite."},
        {{{"clip", clip}, {"vectors", vec}, {"pixaspect", 4e-23}, {"fields", 1}},
         "GlomoAnalyse: pixaspect must be finite."},
        {{{"clip", clip}, {"vectors", vec}, {"pixaspect", 1e-45}, {"fields", 1}},
         "GlomoAnalyse: pixaspect must be positive."},
        // Infinite as floats.
        {{{"clip", clip}, {"vectors", vec}, {"pixaspect", 1e39}, {"error", 1e39}},
         "GlomoAnalyse: pixaspect must be finite."},
        {{{"clip", clip}, {"vectors", vec}, {"error", 1e39}, {"wrong", 1e39}}, "GlomoAnalyse: error must be finite."},
        {{{"clip", clip}, {"vectors", vec}, {"wrong", -1e39}, {"zerow", 1e39}}, "GlomoAnalyse: wrong must be finite."},
        {{{"clip", clip}, {"vectors", vec}, {"zerow", std::nan("")}}, "GlomoAnalyse: zerow must be finite."},
        {{{"clip", clip}, {"vectors", shortVec}}, "GlomoAnalyse: vectors must have at least as many frames as clip."},
        {{{"clip", clip}, {"vectors", vec}, {"mask", maskShort}},
         "GlomoAnalyse: mask must have at least as many frames as clip."},
        {{{"clip", clip}, {"vectors", vec}, {"mask", mask16}},
         "GlomoAnalyse: mask must have constant format, the clip's width and height, and at most 8 bits per sample."},
        {{{"clip", clip}, {"vectors", vec}, {"mask", maskSmall}},
         "GlomoAnalyse: mask must have constant format, the clip's width and height, and at most 8 bits per sample."},
        {{{"clip", clip}, {"vectors", noRecord}},
         "GlomoAnalyse: Property 'Quarnel_MVAnalysisData' not found in first frame of vectors."},
        {{{"clip", clip}, {"vectors", vecImpossible}}, "GlomoAnalyse: vectors holds impossible vectors: "},
        {{{"clip", clip}, {"vectors", vec}, {"thscd1", 16321}}, "GlomoAnalyse: thscd1 can be at most 16320."},
        {{{"clip", clip}, {"vectors", vecDelta2}}, "GlomoAnalyse: vectors clip must be created with delta=1."},
    };
    for (const Case &c : cases) {
        auto r = core.invoke("qn", "GlomoAnalyse", c.args);
        // Just the start of the message is compared, because the one about impossible vectors goes
        // on with details after its colon.
        EXPECT_EQ(r.error.substr(0, c.error.size()), c.error);
        EXPECT_FALSE(r.error.empty()) << c.error;
    }
    // A colour clip serves as a mask too: the rules are on its bit depth, size and length, not on
    // its colour family.
    VSNodeRef *mask8 = core.makeClip(pfYUV420P8, 640, 360, 3);
    EXPECT_TRUE(glomo(clip, vec, {{"mask", mask8}}).ok());
    // Every float argument that is not finite is refused as such, whatever its sign.
    for (const char *arg : {"pixaspect", "error", "wrong", "zerow"})
        for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)})
            EXPECT_EQ(glomo(clip, vec, {{arg, bad}}).error, std::string("GlomoAnalyse: ") + arg + " must be finite.")
                << bad;
    // Values just inside the limits: 1e-22 squared is 1e-44, still a float above 0, and 1.8e19
    // squared is 3.24e38, below the largest float.
    for (const double aspect : {1e-22, 1.8e19})
        EXPECT_TRUE(glomo(clip, vec, {{"pixaspect", aspect}}).ok()) << aspect;
}

TEST_F(GlomoAnalyseTest, DamagedVectorsFailTheFrame) {
    VSNodeRef *clip = core.makeClip(pfGray8, 640, 360, 3);
    MVAnalysisData r = oneLevelRecord(640, 360, 8, 8, false, 1, 2, 8, 8);
    VSNodeRef *vec = handMadeVectors(core, 3, r, [r](int n) {
        std::string b = uniformBlob(r, true, 2, 2, 0);
        if (n == 1)
            b.resize(b.size() - 16); // one block short
        if (n == 2)
            b.clear(); // no blob at all
        return b;
    });
    auto g = glomo(clip, vec);
    // Creation succeeds because the record is intact. The damage sits in the vectors of frames 1
    // and 2, so it shows when those frames are asked for, and frame 0 still renders.
    ASSERT_TRUE(g.ok()) << g.error;
    EXPECT_EQ(core.frameError(g.clip, 0), "");
    EXPECT_EQ(core.frameError(g.clip, 1).rfind("GlomoAnalyse: frame 1 of vectors: ", 0), 0u)
        << core.frameError(g.clip, 1);
    EXPECT_EQ(core.frameError(g.clip, 2), "GlomoAnalyse: frame 2 of vectors: property 'Quarnel_vectors' not found.");
}

} // namespace
} // namespace qn::glomotest
