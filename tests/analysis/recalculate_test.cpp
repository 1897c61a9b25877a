// Recalculate through the host: its checks in order (including those of the
// super clip and of the vectors it is given), the record it derives, default
// and refused input blobs, and re-searched motion on known shifts.
#include "analyse_fixture.h"

#include <cmath>
#include <cstdio>

#include "analysis/recalculate.h"

namespace qn::analysistest {
namespace {

using qn::test::Args;
using qn::test::Frame;

// Feeds Recalculate with vectors that are either made by hand or found by Analyse, and checks the
// refusals, the derived record and the vectors that come out. For handmade input, recordFor
// describes a grid, blobFor fills it with one vector, and fakeVectors attaches both to a clip. The
// record and blob must agree on the block count, so tests that alter one do it on purpose. The
// thsad argument steers many tests: a huge value keeps the start vectors, while zero or less sends
// costlier blocks to the search.
MVAnalysisData recordFor(const FakeSuper &s, int bw, int bh) {
    // Zeroes the fields not set below, among them the overlaps and isb, so the grid is a plain
    // forward one without overlap.
    MVAnalysisData r{};
    r.blockWidth = bw;
    r.blockHeight = bh;
    r.pel = s.pel;
    // Must match blobFor, which writes a single level record.
    r.levelCount = 1;
    r.delta = 1;
    r.width = s.width;
    r.height = s.height;
    // Without overlap the step is the block itself: 64x48 with 8x8 blocks gives 8 by 6, with 16x16
    // blocks 4 by 3.
    r.blocksX = s.width / bw;
    r.blocksY = s.height / bh;
    // Depth and chroma ratios are fixed to 8-bit 4:2:0 and not taken from the description. A test
    // with another format has to set them afterwards, as the GRAY one does.
    r.bitsPerSample = 8;
    r.chromaRatioX = 2;
    r.chromaRatioY = 2;
    r.hpad = s.hpad;
    r.vpad = s.vpad;
    r.analysisFlags = ANALYSIS_CHROMA;
    return r;
}

// A one-level blob of the record's blocks, all at (x, y) with the given cost.
std::vector<uint8_t> blobFor(const MVAnalysisData &r, int32_t valid, int32_t x, int32_t y, int64_t sad) {
    const int32_t count = r.blocksX * r.blocksY;
    // Two header words, then one level record: its size word at byte 8 and the vectors from byte
    // 12, 16 bytes each. For 48 blocks this is 8 + 772 = 780 bytes.
    std::vector<uint8_t> blob(size_t(8 + levelRecordSize(count)));
    writeBlobInt32(blob.data(), int32_t(blob.size()));
    writeBlobInt32(blob.data() + 4, valid);
    writeBlobInt32(blob.data() + 8, levelRecordSize(count));
    for (int32_t i = 0; i < count; i++)
        writeBlockVector(blob.data() + 12 + 16 * size_t(i), BlockVector{x, y, sad});
    return blob;
}

// A vectors clip made by hand: the record on every frame, and per frame the
// blob that `blobOfFrame` gives (none when it returns an empty vector).
VSNodeRef *fakeVectors(qn::test::Core &core, const MVAnalysisData &record, int recordSize,
                       std::function<std::vector<uint8_t>(int)> blobOfFrame, int frames = 6) {
    // The record and the callback are captured by copy, so the frame filler needs nothing from
    // this call's stack. The callbacks given by the tests often capture their locals by reference,
    // and those must outlive the frame requests. The 16x16 GRAY picture is a mere carrier: the
    // filter takes the picture size from the record.
    return core.makeClip(pfGray8, 16, 16, frames, {}, [=](int n, VSMap *props, const VSAPI *api) {
        // A size of 0 leaves the property out, and a size below 84 attaches just the first bytes
        // of the record, which gives a truncated one.
        if (recordSize > 0)
            api->propSetData(props, kMVAnalysisDataKey, reinterpret_cast<const char *>(&record), recordSize,
                             paReplace);
        const std::vector<uint8_t> blob = blobOfFrame(n);
        if (!blob.empty())
            api->propSetData(props, kVectorsKey, reinterpret_cast<const char *>(blob.data()), int(blob.size()),
                             paReplace);
    });
}

// The super clip and the vectors are sound, so a refusal can come from the arguments alone. The
// first row breaks two rules, search 8 and blksize 5, and must report the search.
TEST_F(AnalyseTest, RecalculateRefusesArgumentsInOrder) {
    const FakeSuper fs;
    VSNodeRef *super = makeFakeSuper(core, fs);
    const MVAnalysisData rec = recordFor(fs, 8, 8);
    VSNodeRef *vectors = fakeVectors(core, rec, 84, [&](int) { return blobFor(rec, 1, 0, 0, 0); });
    struct Case {
        const char *what;
        Args args;
        const char *message;
    };
    // Several rows pass one check to reach the next. Blocks of 8x4 are a legal size but would
    // divide into a height of 2. Overlap 1 is below half of 8 yet odd against the chroma ratio of
    // 2, and overlap 2 passes until divide halves it to 1.
    const Case cases[] = {
        {"search before block size", {{"search", 8}, {"blksize", 5}},
         "Recalculate: search must be between 0 and 7 (inclusive)."},
        {"dct", {{"dct", 11}}, "Recalculate: dct must be between 0 and 10 (inclusive)."},
        {"dct 5 with 16x2", {{"dct", 5}, {"blksize", 16}, {"blksizev", 2}},
         "Recalculate: dct 5..10 cannot work with 16x2 blocks."},
        {"dct 7 with 16x2", {{"dct", 7}, {"blksize", 16}, {"blksizev", 2}},
         "Recalculate: dct 5..10 cannot work with 16x2 blocks."},
        {"divide", {{"divide", -1}}, "Recalculate: divide must be between 0 and 2 (inclusive)."},
        {"block size", {{"blksize", 2}},
         "Recalculate: the block size must be 4x4, 8x4, 8x8, 16x2, 16x8, 16x16, 32x16, 32x32, 64x32, 64x64, 128x64, "
         "or 128x128."},
        {"block size saturated", {{"blksize", int64_t(1) << 40}},
         "Recalculate: the block size must be 4x4, 8x4, 8x8, 16x2, 16x8, 16x16, 32x16, 32x32, 64x32, 64x64, 128x64, "
         "or 128x128."},
        {"pnew", {{"pnew", 257}}, "Recalculate: pnew must be between 0 and 256 (inclusive)."},
        {"overlap", {{"overlap", 6}},
         "Recalculate: overlap must be at most half of blksize, overlapv must be at most half of blksizev, and they "
         "both need to be at least 0."},
        {"divide with small blocks", {{"divide", 1}, {"blksize", 8}, {"blksizev", 4}},
         "Recalculate: blksize and blksizev must be at least 8 when divide=True."},
        {"overlap against subsampling", {{"overlap", 1}},
         "Recalculate: The requested overlap is incompatible with the super clip's subsampling."},
        {"divide multiple", {{"overlap", 2}, {"divide", 2}},
         "Recalculate: overlap and overlapv must be multiples of 2 or 4 when divide=True, depending on the super "
         "clip's subsampling."},
    };
    for (const Case &c : cases) {
        Args args = c.args;
        args.push_back({"super", super});
        args.push_back({"vectors", vectors});
        EXPECT_EQ(core.invoke("qn", "Recalculate", args).error, c.message) << c.what;
    }
}

// The rows run from the super clip's format and properties, through the record's presence, size
// and contents, to the comparison of the two clips.
TEST_F(AnalyseTest, RecalculateChecksSuperAndVectors) {
    const FakeSuper fs;
    const MVAnalysisData rec = recordFor(fs, 8, 8);
    auto good = [&](int) { return blobFor(rec, 1, 0, 0, 0); };
    // Builds the clip at once, so the table below holds finished nodes rather than descriptions.
    auto superWith = [&](auto change) {
        FakeSuper s;
        change(s);
        return makeFakeSuper(core, s);
    };
    // Copies of a good record that differ from it in one field each, so the refusal can be traced
    // to that field.
    MVAnalysisData otherRatio = rec, otherDepth = rec, otherSize = rec, impossible = rec;
    otherRatio.chromaRatioX = 1;
    otherDepth.bitsPerSample = 10;
    otherSize.width = 80;
    impossible.blockWidth = 12;
    struct Case {
        const char *what;
        VSNodeRef *super;
        VSNodeRef *vectors;
        std::string message;
    };
    VSNodeRef *super = makeFakeSuper(core, fs);
    // The last row combines the unchanged super clip and record and must be accepted, which shows
    // that the refusals above it come from the row's own change.
    const Case cases[] = {
        {"RGB super", superWith([](FakeSuper &s) { s.formatId = pfRGB24; }), fakeVectors(core, rec, 84, good),
         "Recalculate: Input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant format and "
         "dimensions."},
        {"no super properties", superWith([](FakeSuper &s) { s.props = false; }), fakeVectors(core, rec, 84, good),
         "Recalculate: required properties not found in first frame of super clip. Maybe clip didn't come from "
         "qn.Super? Was the first frame trimmed away?"},
        {"super pel 3", superWith([](FakeSuper &s) { s.pel = 3; }), fakeVectors(core, rec, 84, good),
         "Recalculate: parameters from super clip appear to be wrong."},
        {"super levels 0", superWith([](FakeSuper &s) { s.levels = 0; s.extraRows = 320; }),
         fakeVectors(core, rec, 84, good), "Recalculate: parameters from super clip appear to be wrong."},
        {"super luma only", superWith([](FakeSuper &s) { s.modeyuv = 1; }), fakeVectors(core, rec, 84, good),
         "Recalculate: super clip does not contain needed colour data."},
        {"no record", super, fakeVectors(core, rec, 0, good),
         "Recalculate: Property 'Quarnel_MVAnalysisData' not found in first frame of vectors."},
        {"short record", super, fakeVectors(core, rec, 80, good),
         "Recalculate: Property 'Quarnel_MVAnalysisData' in first frame of vectors has wrong size (80 instead of "
         "84)."},
        {"impossible record", super, fakeVectors(core, impossible, 84, good),
         "Recalculate: the analysis record in first frame of vectors is impossible: block size 12x8 is not one that "
         "vectors are made with."},
        {"other subsampling", super, fakeVectors(core, otherRatio, 84, good),
         "Recalculate: super and vectors have different subsampling."},
        {"other depth", super, fakeVectors(core, otherDepth, 84, good),
         "Recalculate: super and vectors have different bit depths."},
        {"other size", super, fakeVectors(core, otherSize, 84, good), "Recalculate: wrong frame size."},
        {"all good", super, fakeVectors(core, rec, 84, good), ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(core.invoke("qn", "Recalculate", {{"super", c.super}, {"vectors", c.vectors}}).error, c.message)
            << c.what;
}

// Covers a source that can be created but whose first frame fails, in each of the places where the
// two filters read a first frame. The filter must pass the host's message on and give back the
// nodes it had taken.
TEST_F(AnalyseTest, FirstFrameFailuresAreReportedAndReleaseTheNodes) {
    // A clip whose frame 0 fails: Analyse asking for a parity nobody gives.
    const FakeSuper fs;
    const MVAnalysisData rec = recordFor(fs, 8, 8);
    struct Inputs {
        VSNodeRef *super, *broken, *vectors;
    };
    // Analyse is invoked by hand so that no result map keeps a reference.
    const VSAPI *api = core.api();
    // Makes a new set of nodes per call, so that a case can count and release its own without
    // touching those of another.
    auto makeInputs = [&] {
        VSNodeRef *super = makeFakeSuper(core, fs);
        VSMap *args = api->createMap();
        api->propSetNode(args, "super", super, paReplace);
        // Asks for field handling without tff on frames that lack "_Field". Creation still
        // succeeds, and the error appears when a frame is requested.
        api->propSetInt(args, "fields", 1, paReplace);
        VSMap *result = api->invoke(api->getPluginById("com.pellimor.quarnel", core.core()), "Analyse", args);
        EXPECT_EQ(api->getError(result), nullptr);
        // propGetNode returns a new reference, which is handed to the core so that core.release
        // can drop it later.
        VSNodeRef *broken = core.own(api->propGetNode(result, "clip", 0, nullptr));
        // The result map holds a reference of its own to the node. Left alive, it would keep the
        // node in the count at the end of the case.
        api->freeMap(result);
        api->freeMap(args);
        return Inputs{super, broken, fakeVectors(core, rec, 84, [&](int) { return blobFor(rec, 1, 0, 0, 0); })};
    };
    std::string hostMessage;
    {
        // A first set of inputs, used to learn the exact text the host gives for the failing
        // frame; the expected messages below end with it.
        const Inputs in = makeInputs();
        hostMessage = core.frameError(in.broken, 0);
        ASSERT_FALSE(hostMessage.empty());
    }
    struct Case {
        const char *filter;
        // A function rather than a finished list, because the nodes do not exist until the loop
        // makes them for the case.
        Args (*args)(const Inputs &);
        std::string message;
    };
    const Case cases[] = {
        {"Analyse", [](const Inputs &in) { return Args{{"super", in.broken}}; },
         "Analyse: failed to retrieve first frame from super clip. Error message: " + hostMessage},
        {"Recalculate", [](const Inputs &in) { return Args{{"super", in.broken}, {"vectors", in.vectors}}; },
         "Recalculate: failed to retrieve first frame from super clip. Error message: " + hostMessage},
        {"Recalculate", [](const Inputs &in) { return Args{{"super", in.super}, {"vectors", in.broken}}; },
         "Recalculate: Failed to retrieve first frame from vectors. Error message: " + hostMessage},
    };
    for (const Case &c : cases) {
        // Every node made for the case is gone once the test lets go of it,
        // unless the refused filter kept a reference.
        const int64_t nodesBefore = qn::test::liveObjects().nodes;
        // Made after the count was taken, so these nodes have to disappear again for the numbers
        // to match.
        const Inputs in = makeInputs();
        EXPECT_EQ(core.invoke("qn", c.filter, c.args(in)).error, c.message);
        for (VSNodeRef *node : {in.broken, in.vectors, in.super})
            core.release(node);
        EXPECT_EQ(qn::test::liveObjects().nodes, nodesBefore) << c.message;
    }
}

// Damaged blobs are found frame by frame: creation succeeds and the neighbouring frames still
// work. Frame 4 separates an unusable blob from one that validly says there are no vectors.
TEST_F(AnalyseTest, RecalculateFailsFramesWithoutUsableBlob) {
    const FakeSuper fs;
    VSNodeRef *super = makeFakeSuper(core, fs);
    const MVAnalysisData rec = recordFor(fs, 8, 8);
    // The sound blob has 780 bytes. Frame 2 is cut to 764 while its first word still says 780.
    // Frame 3 corrects that word, so the fault shows just in the level record, which still
    // announces 772 bytes where 756 are left.
    VSNodeRef *vectors = fakeVectors(core, rec, 84, [&](int n) -> std::vector<uint8_t> {
        std::vector<uint8_t> blob = blobFor(rec, 1, 2, 2, 100);
        switch (n) {
        case 1: return {};                     // missing
        case 2: blob.resize(blob.size() - 16); // short, sizes disagree
                return blob;
        case 3: blob.resize(blob.size() - 16); // short, sizes agree
                writeBlobInt32(blob.data(), int32_t(blob.size()));
                return blob;
        case 4: return blobFor(rec, 0, 0, 0, 0); // a default blob: usable, gives the default
        default: return blob;
        }
    });
    const auto r = core.invoke("qn", "Recalculate", {{"super", super}, {"vectors", vectors}});
    ASSERT_TRUE(r.ok()) << r.error;
    for (int n : {1, 2, 3}) {
        const std::string e = core.frameError(r.clip, n);
        // rfind with position 0 tests whether the message starts with the prefix. The reason that
        // follows is left open.
        EXPECT_EQ(e.rfind("Recalculate: frame " + std::to_string(n) + " of vectors is unusable: ", 0), 0u) << e;
    }
    for (int n : {0, 4, 5}) {
        Frame f = core.getFrame(r.clip, n);
        ASSERT_TRUE(f) << core.frameError(r.clip, n);
        const std::vector<uint8_t> blob = blobOf(f);
        // Frame 0 has no reference, frame 4's input is a default blob.
        EXPECT_EQ(readBlobInt32(blob.data() + 4), n == 5 ? 1 : 0) << n;
        if (n != 5) {
            // Byte 12 is the first vector, after the header and the level's size word. Its cost is
            // the 8-bit ceiling, 256 * 64 = 16384 for an 8x8 block, and not the 100 stored in the
            // input.
            EXPECT_EQ(readBlockVector(blob.data() + 12).sad, 256 * 64);
        }
    }
}

// Tests which frame is paired with which, and when a parity is needed, through the validity word
// of the output or the frame's error.
TEST_F(AnalyseTest, RecalculateReferenceAndParity) {
    // "_Field" on even frames only, so a parity test can fail on either frame
    // of a pair.
    FakeSuper fs;
    // Frame 1 is paired with frame 0 and lacks its own parity; frame 2 has one but its reference,
    // frame 1, does not. Both ways to fail thus occur with delta 1.
    fs.extraProps = [](int n, VSMap *props, const VSAPI *api) {
        if (n % 2 == 0)
            api->propSetInt(props, "_Field", 1, paReplace);
    };
    VSNodeRef *super = makeFakeSuper(core, fs); // 6 frames
    const std::string fieldMessage =
        "Recalculate: _Field property not found in input frame. Therefore, you must pass tff argument.";
    constexpr int kFails = -1; // the frame fails with the parity message
    struct Case {
        const char *what;
        int32_t delta, isb, inputValid;
        Args args;
        int expected[6]; // per frame: valid word of the output blob, or kFails
    };
    // Six frames set the limits: backward 3 reaches frame 5 from frame 2, so frames 3 to 5 get
    // defaults, and an absolute frame 10 leaves the whole clip with them. In the first fields row
    // frame 0 succeeds because it has a parity and no reference to ask for another.
    const Case cases[] = {
        {"forward 1", 1, 0, 1, {}, {0, 1, 1, 1, 1, 1}},
        {"backward 3", 3, 1, 1, {}, {1, 1, 1, 0, 0, 0}},
        {"absolute frame 2", -2, 0, 1, {}, {1, 1, 1, 1, 1, 1}},
        // Unlike Analyse, an absolute reference is range-tested per frame.
        {"absolute frame past the end", -10, 0, 1, {}, {0, 0, 0, 0, 0, 0}},
        {"default input", 1, 0, 0, {}, {0, 0, 0, 0, 0, 0}},
        // Odd frames lack "_Field": as the frame itself or as the reference.
        {"fields", 1, 0, 1, {{"fields", 1}}, {0, kFails, kFails, kFails, kFails, kFails}},
        {"fields, even reference", -2, 0, 1, {{"fields", 1}}, {1, kFails, 1, kFails, 1, kFails}},
        // A default input never fetches the reference, so only the frame counts.
        {"fields, default input", 1, 0, 0, {{"fields", 1}}, {0, kFails, 0, kFails, 0, kFails}},
        {"fields with tff", 1, 0, 1, {{"fields", 1}, {"tff", 0}}, {0, 1, 1, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        MVAnalysisData rec = recordFor(fs, 8, 8);
        // Direction and distance are given to Recalculate through the vectors' record and not as
        // arguments, so the record is made anew for a case.
        rec.delta = c.delta;
        rec.isb = c.isb;
        // Captures rec and c by reference, which holds because the clip is used within this round
        // of the loop.
        VSNodeRef *vectors = fakeVectors(core, rec, 84, [&](int) { return blobFor(rec, c.inputValid, 0, 0, 0); });
        Args args = c.args;
        args.push_back({"super", super});
        args.push_back({"vectors", vectors});
        const auto r = core.invoke("qn", "Recalculate", args);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error;
        for (int n = 0; n < 6; n++) {
            if (c.expected[n] == kFails) {
                EXPECT_EQ(core.frameError(r.clip, n), fieldMessage) << c.what << " frame " << n;
                continue;
            }
            Frame f = core.getFrame(r.clip, n);
            ASSERT_TRUE(f) << c.what << " frame " << n << ": " << core.frameError(r.clip, n);
            // The output record must repeat the input's delta, negative values included, since a
            // reader finds the reference frame with it.
            EXPECT_EQ(recordOf(f)->delta, c.delta) << c.what;
            const std::vector<uint8_t> blob = blobOf(f);
            ASSERT_GE(blob.size(), 8u);
            EXPECT_EQ(readBlobInt32(blob.data() + 4), c.expected[n]) << c.what << " frame " << n;
        }
    }
}

TEST_F(AnalyseTest, RecalculateStartsFromTheOldVectorsAroundEachCentre) {
    // Old 16x16 blocks, 4 x 3, whose x depends on the column and y on the
    // row; new 8x8 blocks stepping by 4, so new centres fall at offsets 0, 4,
    // 8 and 12 into an old block, and before the first one. No block is
    // refined (huge thsad), so the output holds the start vectors.
    const FakeSuper fs; // 64x48, pel 2
    MVAnalysisData rec = recordFor(fs, 16, 16);
    const int32_t oldX[4] = {-1, -2, 5, 6};
    const int32_t oldY[3] = {3, 4, -7};
    // Supplies the header and sizes for 12 blocks; the loop below then replaces the vectors. The
    // cost of 500 is the same throughout, so it cannot explain a difference between blocks.
    std::vector<uint8_t> blob = blobFor(rec, 1, 0, 0, 0);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++)
            writeBlockVector(blob.data() + 12 + 16 * size_t(c + 4 * r), BlockVector{oldX[c], oldY[r], 500});
    VSNodeRef *vectors = fakeVectors(core, rec, 84, [&](int) { return blob; });
    VSNodeRef *super = makeFakeSuper(core, fs);
    // New column i has its centre at 4 * i + 4, and the old centres lie at 8, 24, 40 and 56.
    // Column 3 has centre 16, halfway between the first two: smooth gives (-1 * 8 - 2 * 8) / 16 =
    // -1. Without smooth, 16 / 16 picks old block 1 and so -2. Column 7, at 32, gives (-2 * 8 + 5
    // * 8) / 16 = 1, or 5 without smooth.
    struct Start {
        int index;                // new column (for x) or row (for y)
        int32_t smooth, nearest;  // the start component with smooth 1 and 0
    };
    // Interpolation truncates toward zero (-24 / 16 is -1), a centre before
    // the first old block takes that block whole, the last column and row
    // stand in for their missing neighbours.
    const Start columns[] = {{0, -1, -1}, {2, -1, -1}, {3, -1, -2}, {4, -1, -2}, {5, -2, -2},
                             {7, 1, 5},   {11, 5, 6},  {13, 6, 6},  {14, 6, 6}};
    // Rows follow the same sum with old centres 8, 24 and 40. Row 7 has centre 32 and gives (4 * 8
    // - 7 * 8) / 16 = -1, while the nearest choice is -7. Row 10, at 44, lies past the last centre
    // and takes -7 both ways.
    const Start rows[] = {{0, 3, 3}, {3, 3, 4}, {7, -1, -7}, {10, -7, -7}};
    for (int smooth : {1, 0}) {
        const auto r = core.invoke("qn", "Recalculate",
                                   {{"super", super}, {"vectors", vectors}, {"blksize", 8}, {"overlap", 4},
                                    {"smooth", smooth}, {"thsad", int64_t(1) << 40}});
        ASSERT_TRUE(r.ok()) << r.error;
        Frame f = core.getFrame(r.clip, 1);
        ASSERT_TRUE(f) << core.frameError(r.clip, 1);
        VectorFieldPyramid field;
        std::string error;
        ASSERT_TRUE(readBack(f, field, error)) << error;
        const VectorFieldLevel &level = field.levels[0];
        // Steps of 4 give (64 - 4) / 4 = 15 columns and (48 - 4) / 4 = 11 rows. The table's
        // indices rely on these counts.
        ASSERT_EQ(level.blocksX, 15);
        ASSERT_EQ(level.blocksY, 11);
        auto at = [&](int c, int row) { return level.blocks[size_t(c + level.blocksX * row)].vector; };
        // The old x depends on the column alone, so a new column must show one value in all its
        // rows; a row index leaking into x would show up here.
        for (const Start &s : columns)
            for (int row = 0; row < level.blocksY; row++)
                EXPECT_EQ(at(s.index, row).x, smooth ? s.smooth : s.nearest)
                    << "smooth " << smooth << " column " << s.index << " row " << row;
        for (const Start &s : rows)
            for (int c = 0; c < level.blocksX; c++)
                EXPECT_EQ(at(c, s.index).y, smooth ? s.smooth : s.nearest)
                    << "smooth " << smooth << " row " << s.index << " column " << c;
    }
}

TEST_F(AnalyseTest, RecalculateRefinesOnlyBlocksCostingMoreThanThsad) {
    // GRAY, 8 bits, 8x8 blocks: thsad reaches the search unscaled. Each block
    // either keeps its start vector (cost not above thsad) or takes what the
    // refinement finds, which no other block's result changes.
    FakeSuper fs;
    // GRAY leaves the luma cost alone in the sum, so the cost written to the output is directly
    // the one compared with thsad.
    fs.formatId = pfGray8;
    fs.modeyuv = 1;
    VSNodeRef *super = makeFakeSuper(core, fs);
    MVAnalysisData rec = recordFor(fs, 8, 8);
    // recordFor fills in 4:2:0 ratios. They have to be 1 for GRAY, or the record would be refused
    // as having a different subsampling.
    rec.chromaRatioX = rec.chromaRatioY = 1;
    rec.analysisFlags = 0;
    // Starts at (6, -4) in half samples, a vector the synthetic frames do not favour, so the
    // search has room to move blocks.
    VSNodeRef *vectors = fakeVectors(core, rec, 84, [&](int) { return blobFor(rec, 1, 6, -4, 0); });
    // Runs the filter with a given thsad and returns the vectors of frame 2 by value, so they
    // outlast the frame and the pyramid.
    auto vectorsWith = [&](int64_t thsad) {
        const auto r = core.invoke("qn", "Recalculate", {{"super", super}, {"vectors", vectors}, {"thsad", thsad}});
        EXPECT_TRUE(r.ok()) << r.error;
        Frame f = core.getFrame(r.clip, 2);
        VectorFieldPyramid field;
        std::string error;
        EXPECT_TRUE(f && readBack(f, field, error)) << error;
        std::vector<BlockVector> out;
        for (const VectorFieldBlock &b : field.levels[0].blocks)
            out.push_back(b.vector);
        return out;
    };
    // The two extremes: with a huge limit no block is refined, and with -1 every block is, even
    // one that costs 0.
    const std::vector<BlockVector> kept = vectorsWith(int64_t(1) << 40), refined = vectorsWith(-1);
    ASSERT_EQ(kept.size(), refined.size());
    // A block the refinement moves, to put thsad exactly on its start cost.
    size_t moved = kept.size();
    // Stops at the first block that the refinement moves. The blocks passed on the way must show
    // the start vector untouched.
    for (size_t i = 0; i < kept.size() && moved == kept.size(); i++) {
        EXPECT_EQ(kept[i].x, 6);
        EXPECT_EQ(kept[i].y, -4);
        if (refined[i].x != kept[i].x || refined[i].y != kept[i].y)
            moved = i;
    }
    // Without a moved block the limits below would prove nothing, so the test stops.
    ASSERT_LT(moved, kept.size());
    // With thsad equal to the start cost the block must be kept, and one less must refine it. This
    // pins the comparison as strictly greater.
    for (const int64_t thsad : {kept[moved].sad, kept[moved].sad - 1}) {
        const std::vector<BlockVector> got = vectorsWith(thsad);
        ASSERT_EQ(got.size(), kept.size());
        for (size_t i = 0; i < got.size(); i++) {
            // The expected field is put together block by block from the two extreme runs. This
            // works because a block's result does not depend on its neighbours.
            const BlockVector &want = kept[i].sad > thsad ? refined[i] : kept[i];
            EXPECT_TRUE(got[i].x == want.x && got[i].y == want.y && got[i].sad == want.sad)
                << "thsad " << thsad << " block " << i << ": (" << got[i].x << ", " << got[i].y << ", " << got[i].sad
                << ") instead of (" << want.x << ", " << want.y << ", " << want.sad << ")";
        }
    }
}

TEST(RecalculateRules, ThsadRescale) {
    struct Case {
        int64_t thsad;
        int32_t bits, bw, bh;
        bool chroma;
        int32_t rx, ry;
        int64_t scaled;
    };
    // The limit is given for an 8-bit 8x8 luma block and grows with samples and depth. Chroma in
    // 4:2:0 adds half, 200 to 300, and in 4:4:4 it adds two planes, giving 600. A 16x16 block has
    // four times the samples, giving 800. Ten bits scale by 1023 / 255, so 200 becomes 802.
    const Case cases[] = {
        {200, 8, 8, 8, true, 2, 2, 300},
        {200, 8, 16, 16, false, 2, 2, 800},
        {200, 8, 8, 8, true, 1, 1, 600},
        {200, 10, 8, 8, false, 2, 2, 802},
        // A huge 64-bit thsad saturates instead of wrapping negative.
        {int64_t(1) << 62, 16, 128, 128, true, 1, 1, -1},
    };
    for (const Case &c : cases) {
        const int64_t v = rescaleRecalculateThsad(c.thsad, c.bits, c.bw, c.bh, c.chroma, c.rx, c.ry);
        // A negative entry stands for a saturated result. Just a lower bound is tested, so the
        // exact ceiling stays free.
        if (c.scaled < 0)
            EXPECT_GT(v, int64_t(1) << 50);
        else
            EXPECT_EQ(v, c.scaled) << c.thsad << " " << c.bw << "x" << c.bh;
    }
}

// The moving texture of the Analyse motion tests, in whole samples.
double texture(double x, double y) {
    // The three waves add up to at most 115 either way, so the texture itself stays between 13 and
    // 243.
    return 128.0 + 50.0 * std::sin(x * 0.459) * std::cos(y * 0.676) + 40.0 * std::sin((x + 2.0 * y) * 0.272) +
           25.0 * std::sin((3.0 * x - y) * 0.795);
}

// Frame n shows the texture moved on by n * (dx, dy). A sample at x in frame n therefore equals
// the one at x + dx in frame n - 1, and the forward vector is (dx, dy) times the pel.
qn::test::PlaneFill movingFill(int dx, int dy) {
    return [=](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        // A chroma sample stands for two luma samples in both directions, so chroma moves with
        // luma. This suits GRAY and 4:2:0, the formats this filler is used with.
        const int scale = plane == 0 ? 1 : 2;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                p[y * stride + x] = uint8_t(std::lround(texture(x * scale + n * dx, y * scale + n * dy) + 9 * plane));
    };
}

struct RecalcMotionCase {
    int pel;
    // Block size given to Analyse, then to Recalculate. The overlaps below follow the same order.
    int fromBlock, toBlock;
    int fromOverlap, toOverlap;
    int smooth;
    int formatId;
};

TEST_F(AnalyseTest, RecalculateKeepsAKnownShift) {
    const RecalcMotionCase cases[] = {
        {2, 16, 8, 0, 0, 1, pfGray8},   {2, 16, 8, 0, 0, 0, pfGray8},   {1, 16, 8, 4, 2, 1, pfGray8},
        {4, 16, 8, 8, 4, 0, pfGray8},   {2, 32, 16, 0, 8, 1, pfGray8},  {1, 32, 16, 16, 0, 0, pfGray8},
        {2, 16, 8, 4, 4, 1, pfYUV420P8}, {4, 32, 16, 8, 0, 1, pfYUV420P8},
    };
    // Four luma samples are two in the half-size chroma planes and two on level 1, so the match is
    // exact there too. At pel 2 the expected vector is (8, -8).
    const int dx = 4, dy = -4; // whole samples per frame
    for (const RecalcMotionCase &c : cases) {
        VSNodeRef *clip = core.makeClip(c.formatId, 256, 192, 3, movingFill(dx, dy));
        const auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", c.pel}});
        ASSERT_TRUE(s.ok()) << s.error;
        const auto a = core.invoke("qn", "Analyse",
                                   {{"super", s.clip}, {"blksize", c.fromBlock}, {"overlap", c.fromOverlap},
                                    {"truemotion", 0}, {"levels", 2}});
        ASSERT_TRUE(a.ok()) << a.error;
        // With thsad 0 a block whose start vector already matches exactly costs 0 and is kept,
        // while any other is searched again. Truemotion is off in both filters.
        const auto r = core.invoke("qn", "Recalculate",
                                   {{"super", s.clip}, {"vectors", a.clip}, {"blksize", c.toBlock},
                                    {"overlap", c.toOverlap}, {"smooth", c.smooth}, {"truemotion", 0}, {"thsad", 0}});
        ASSERT_TRUE(r.ok()) << r.error;
        for (int n = 1; n < 3; n++) {
            Frame f = core.getFrame(r.clip, n);
            ASSERT_TRUE(f) << core.frameError(r.clip, n);
            const auto rec = recordOf(f);
            ASSERT_TRUE(rec);
            EXPECT_EQ(rec->levelCount, 1);
            EXPECT_EQ(rec->blockWidth, c.toBlock);
            // The count follows the new grid, not the old one: 8x8 blocks overlapping by 2 give
            // (256 - 2) / 6 = 42 columns.
            EXPECT_EQ(rec->blocksX, (256 - c.toOverlap) / (c.toBlock - c.toOverlap));
            VectorFieldPyramid field;
            std::string error;
            ASSERT_TRUE(readBack(f, field, error)) << error;
            const VectorFieldLevel &level = field.levels[0];
            // Keep well away from the borders, where the input vectors
            // matched into the padding.
            const int margin = 2 * c.fromBlock / c.toBlock + 1;
            // The margin covers two old blocks counted in new ones, plus one: 5 for 16 to 8
            // without overlap.
            int wrong = 0, interior = 0;
            for (int row = margin; row < level.blocksY - margin; row++)
                for (int col = margin; col < level.blocksX - margin; col++) {
                    const BlockVector &v = level.blocks[size_t(col + level.blocksX * row)].vector;
                    interior++;
                    // The increment runs on a mismatch alone, so wrong counts them all while just
                    // the first two are printed.
                    if ((v.x != dx * c.pel || v.y != dy * c.pel) && wrong++ < 2)
                        ADD_FAILURE() << "block (" << col << ", " << row << ") has (" << v.x << ", " << v.y << ")";
                }
            // Guards against a margin so wide that no block is compared.
            EXPECT_GT(interior, 0);
            EXPECT_EQ(wrong, 0) << "pel " << c.pel << " " << c.fromBlock << "->" << c.toBlock << " overlap "
                                << c.fromOverlap << "->" << c.toOverlap << " smooth " << c.smooth << " frame " << n;
        }
    }
}

TEST_F(AnalyseTest, RecalculateOnTheSameGridKeepsTheVectors) {
    // Noise: the input vectors are whatever Analyse found; with a threshold no
    // block reaches, none is searched again.
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 160, 96, 4, qn::test::noiseFill(8, 5));
    const auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
    // Both calls use the same overlap, so new centres fall exactly on old ones, and an
    // interpolated start vector is the old vector itself.
    for (int overlap : {0, 4}) {
        const auto a = core.invoke("qn", "Analyse", {{"super", s.clip}, {"overlap", overlap}, {"levels", 1}});
        const auto r = core.invoke("qn", "Recalculate",
                                   {{"super", s.clip}, {"vectors", a.clip}, {"overlap", overlap},
                                    {"thsad", int64_t(1) << 40}});
        ASSERT_TRUE(a.ok() && r.ok()) << a.error << r.error;
        for (int n = 1; n < 4; n++) {
            Frame fa = core.getFrame(a.clip, n), fr = core.getFrame(r.clip, n);
            VectorFieldPyramid va, vr;
            std::string error;
            ASSERT_TRUE(readBack(fa, va, error) && readBack(fr, vr, error)) << error;
            ASSERT_EQ(va.levels[0].blockCount, vr.levels[0].blockCount);
            for (int32_t i = 0; i < va.levels[0].blockCount; i++) {
                const BlockVector &x = va.levels[0].blocks[size_t(i)].vector, &y = vr.levels[0].blocks[size_t(i)].vector;
                // Position alone is compared. The costs are left out, since they are worked out by
                // two different filters.
                ASSERT_TRUE(x.x == y.x && x.y == y.y) << "overlap " << overlap << " frame " << n << " block " << i;
            }
        }
    }
}

// Shows what the output record takes from where: block size and divide from the arguments, delta
// and isb from the vectors, chroma ratios from the format. The vectors use 16x16 blocks, so a
// block size copied from the input would be noticed.
TEST_F(AnalyseTest, RecalculateRecordAndDefaults) {
    VSNodeRef *clip = core.makeClip(pfYUV422P8, 128, 64, 5, qn::test::noiseFill(8, 2));
    const auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
    const auto a = core.invoke("qn", "Analyse", {{"super", s.clip}, {"blksize", 16}, {"isb", 1}, {"delta", 2}});
    ASSERT_TRUE(s.ok() && a.ok()) << s.error << a.error;
    for (int divide : {0, 1}) {
        const auto r = core.invoke("qn", "Recalculate",
                                   {{"super", s.clip}, {"vectors", a.clip}, {"blksize", 8}, {"divide", divide}});
        ASSERT_TRUE(r.ok()) << r.error;
        for (int n = 0; n < 5; n++) {
            Frame f = core.getFrame(r.clip, n);
            ASSERT_TRUE(f) << core.frameError(r.clip, n);
            const auto rec = recordOf(f);
            ASSERT_TRUE(rec);
            EXPECT_EQ(rec->levelCount, divide ? 2 : 1);
            EXPECT_EQ(rec->blockWidth, divide ? 4 : 8);
            // 128 / 8 = 16 columns, doubled to 32 by divide. The rows go the same way from 64 / 8
            // = 8.
            EXPECT_EQ(rec->blocksX, divide ? 32 : 16);
            EXPECT_EQ(rec->delta, 2);
            EXPECT_EQ(rec->isb, 1);
            EXPECT_EQ(rec->chromaRatioY, 1);
            EXPECT_EQ(rec->chromaRatioX, 2);
            // The ISB flag is derived from the vectors, as the call passes no isb. OPT comes from
            // the default of Recalculate itself.
            EXPECT_EQ(rec->analysisFlags, ANALYSIS_CHROMA | ANALYSIS_ISB | ANALYSIS_OPT);
            const std::vector<uint8_t> blob = blobOf(f);
            const size_t blocks = 16 * 8;
            // 2060 bytes without divide and 10256 with it, for frames with and without a reference
            // alike.
            EXPECT_EQ(blob.size(), 8 + 16 * blocks + 4 + (divide ? 64 * blocks + 4 : 0));
            // Backward vectors with delta 2: the last two frames' references lie outside.
            EXPECT_EQ(readBlobInt32(blob.data() + 4), n >= 3 ? 0 : 1) << n;
        }
    }
}

// Creates its own cores instead of using the fixture, because the thread count is given when a
// core is made.
TEST(RecalculateThreads, SameOutputWhateverOptAndThreads) {
    for (int dct : {0, 3, 4}) {
        // One baseline per dct value, since different cost modes may find different vectors.
        std::vector<std::vector<uint8_t>> first;
        for (int threads : {1, 8})
            for (int opt : {0, 1}) {
                qn::test::Core core(threads);
                ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
                VSNodeRef *clip = core.makeClip(pfYUV420P8, 192, 128, 6, movingFill(3, -2));
                const auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
                // Passes the same opt and dct as Recalculate gets, so a difference in either
                // filter reaches the compared blobs.
                const auto a =
                    core.invoke("qn", "Analyse", {{"super", s.clip}, {"blksize", 16}, {"opt", opt}, {"dct", dct}});
                const auto r = core.invoke("qn", "Recalculate",
                                           {{"super", s.clip}, {"vectors", a.clip}, {"overlap", 4}, {"opt", opt},
                                            {"thsad", 100}, {"divide", 2}, {"dct", dct}});
                ASSERT_TRUE(r.ok()) << r.error;
                std::vector<std::vector<uint8_t>> blobs;
                for (int n = 0; n < 6; n++)
                    blobs.push_back(blobOf(core.getFrame(r.clip, n)));
                // The run with 1 thread and opt 0 becomes the baseline, and the three that follow
                // must equal it byte for byte, costs included.
                if (first.empty())
                    first = blobs;
                else
                    EXPECT_EQ(blobs, first) << "dct " << dct << ", " << threads << " threads, opt " << opt;
            }
    }
}

} // namespace
} // namespace qn::analysistest

namespace qn::analysistest {
namespace {

TEST_F(AnalyseTest, RecalculateToBlocksLargerThanThePicture) {
    // 24 samples high: 8x8 vectors exist, 32x32 blocks do not fit at all.
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 24, 3, qn::test::noiseFill(8, 9));
    const auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
    const auto a = core.invoke("qn", "Analyse", {{"super", s.clip}, {"levels", 1}});
    ASSERT_TRUE(s.ok() && a.ok()) << s.error << a.error;
    for (int divide : {0, 1}) {
        // 24 / 32 leaves no row of blocks. Analyse refuses a picture smaller than a block, but
        // Recalculate has to accept it and give an empty field.
        const auto r = core.invoke("qn", "Recalculate",
                                   {{"super", s.clip}, {"vectors", a.clip}, {"blksize", 32}, {"divide", divide}});
        ASSERT_TRUE(r.ok()) << r.error;
        for (int n = 0; n < 3; n++) {
            Frame f = core.getFrame(r.clip, n);
            ASSERT_TRUE(f) << core.frameError(r.clip, n);
            EXPECT_EQ(recordOf(f)->blocksY, 0);
            const std::vector<uint8_t> blob = blobOf(f);
            // Header, an empty level record, and an empty divided record.
            ASSERT_EQ(blob.size(), size_t(divide ? 16 : 12));
            // An empty level still has its size word, which counts itself and so says 4. A reader
            // that steps by this word keeps moving.
            EXPECT_EQ(readBlobInt32(blob.data() + 8), 4);
            if (divide) {
                EXPECT_EQ(readBlobInt32(blob.data() + 12), 4);
            }
        }
    }
}

} // namespace
} // namespace qn::analysistest

namespace qn::analysistest {
namespace {

// Such values are legal bytes in a well-formed blob, so neither creation nor the frame may refuse
// them. The test asks for a usable result and does not fix the vectors found.
TEST_F(AnalyseTest, RecalculateTakesExtremeInputVectors) {
    // Vectors and costs are outside input too: the largest values a blob can
    // hold must start a search like any other far-away vector.
    const FakeSuper fs;
    VSNodeRef *super = makeFakeSuper(core, fs);
    const MVAnalysisData rec = recordFor(fs, 8, 8);
    const BlockVector extremes[] = {
        {INT32_MAX, INT32_MAX, INT64_MAX},
        {INT32_MIN, INT32_MIN, INT64_MIN},
        {INT32_MAX, INT32_MIN, -1},
        {123456789, -987654321, int64_t(1) << 62},
    };
    for (const BlockVector &e : extremes) {
        VSNodeRef *vectors = fakeVectors(core, rec, 84, [&](int n) { return blobFor(rec, 1, e.x, e.y, e.sad); });
        // With smooth 0 a component is taken as it stands, while smooth 1 puts it through the
        // weighting, where INT32_MAX times a weight above 1 exceeds 32 bits.
        for (int smooth : {0, 1}) {
            const auto r = core.invoke("qn", "Recalculate",
                                       {{"super", super}, {"vectors", vectors}, {"smooth", smooth}, {"thsad", 0}});
            ASSERT_TRUE(r.ok()) << r.error;
            Frame f = core.getFrame(r.clip, 2);
            ASSERT_TRUE(f) << core.frameError(r.clip, 2);
            VectorFieldPyramid field;
            std::string error;
            ASSERT_TRUE(readBack(f, field, error)) << error;
            // The field must count as searched; a default blob here would mean that the extreme
            // input had been treated as having no vectors.
            EXPECT_EQ(field.valid, 1);
        }
    }
}

} // namespace
} // namespace qn::analysistest
