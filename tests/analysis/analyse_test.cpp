// Analyse through the host: argument and super clip checks in their order,
// the record and blob it attaches, default blobs, field parity, and the
// read-back of its vectors.
#include "analyse_fixture.h"

#include <algorithm>
#include <cstring>

#include "analysis/block_search_pyramid.h"

namespace qn::analysistest {
namespace {

using qn::test::Args;
using qn::test::Frame;

// Drives Analyse through a host core held by the fixture and judges it by what comes back: the
// error string of the creation, or the record and blob attached to the frames. A test builds a
// super clip, often a synthetic one described by a FakeSuper, passes it to core.invoke, and asks
// for frames once creation has succeeded. The blob is a total size word, a validity word, then
// level records from coarsest to finest, with a divided record last when divide is on. A level
// record is its own byte count followed by 16 bytes a block.
struct RefusalCase {
    const char *what;
    Args args; // "super" is added
    const char *message;
};

// The order shows in the row that breaks two rules at once: search 9 with blksize 7 must give the
// search message. The other rows pass values that get through the tests before the one they aim
// at, so reordering the checks in the filter can change which message a row receives.
TEST_F(AnalyseTest, RefusesArgumentsInOrder) {
    VSNodeRef *super = makeFakeSuper(core, FakeSuper{});
    // The limits follow from the default super clip, 64x48 in 4:2:0 with six frames, and 8x8
    // blocks. Overlap 5 exceeds half of 8, while 3 passes that test and fails on being odd against
    // a chroma ratio of 2. Overlap 2 is accepted until divide halves it to 1. Delta -6 names frame
    // 6, one past the last, and levels -3 takes three from the three possible levels.
    const RefusalCase cases[] = {
        {"search negative", {{"search", -1}}, "Analyse: search must be between 0 and 7 (inclusive)."},
        {"search before block size", {{"search", 9}, {"blksize", 7}},
         "Analyse: search must be between 0 and 7 (inclusive)."},
        {"search_coarse", {{"search_coarse", 8}}, "Analyse: search_coarse must be between 0 and 7 (inclusive)."},
        {"dct above 10", {{"dct", 11}}, "Analyse: dct must be between 0 and 10 (inclusive)."},
        {"dct negative", {{"dct", -1}}, "Analyse: dct must be between 0 and 10 (inclusive)."},
        {"dct 5 with 16x2", {{"dct", 5}, {"blksize", 16}, {"blksizev", 2}},
         "Analyse: dct 5..10 cannot work with 16x2 blocks."},
        {"dct 7 with 16x2", {{"dct", 7}, {"blksize", 16}, {"blksizev", 2}},
         "Analyse: dct 5..10 cannot work with 16x2 blocks."},
        {"divide 3", {{"divide", 3}}, "Analyse: divide must be between 0 and 2 (inclusive)."},
        {"block 7x7", {{"blksize", 7}},
         "Analyse: the block size must be 4x4, 8x4, 8x8, 16x2, 16x8, 16x16, 32x16, 32x32, 64x32, 64x64, 128x64, or "
         "128x128."},
        {"block 4x8", {{"blksize", 4}, {"blksizev", 8}},
         "Analyse: the block size must be 4x4, 8x4, 8x8, 16x2, 16x8, 16x16, 32x16, 32x32, 64x32, 64x64, 128x64, or "
         "128x128."},
        {"block size saturated", {{"blksize", int64_t(1) << 40}},
         "Analyse: the block size must be 4x4, 8x4, 8x8, 16x2, 16x8, 16x16, 32x16, 32x32, 64x32, 64x64, 128x64, or "
         "128x128."},
        {"plevel 3", {{"plevel", 3}}, "Analyse: plevel must be between 0 and 2 (inclusive)."},
        {"pnew 257", {{"pnew", 257}}, "Analyse: pnew must be between 0 and 256 (inclusive)."},
        {"pnew negative", {{"pnew", -1}}, "Analyse: pnew must be between 0 and 256 (inclusive)."},
        {"pzero", {{"pzero", 300}}, "Analyse: pzero must be between 0 and 256 (inclusive)."},
        {"pglobal", {{"pglobal", 257}}, "Analyse: pglobal must be between 0 and 256 (inclusive)."},
        {"overlap above half", {{"overlap", 5}},
         "Analyse: overlap must be at most half of blksize, overlapv must be at most half of blksizev, and they both "
         "need to be at least 0."},
        {"overlapv negative", {{"overlapv", -2}},
         "Analyse: overlap must be at most half of blksize, overlapv must be at most half of blksizev, and they both "
         "need to be at least 0."},
        {"divide with small blocks", {{"divide", 1}, {"blksize", 4}},
         "Analyse: blksize and blksizev must be at least 8 when divide=True."},
        {"overlap against subsampling", {{"overlap", 3}},
         "Analyse: The requested overlap is incompatible with the super clip's subsampling."},
        {"divide needs a multiple of 4 in 4:2:0", {{"overlap", 2}, {"divide", 1}},
         "Analyse: overlap and overlapv must be multiples of 2 or 4 when divide=True, depending on the super clip's "
         "subsampling."},
        {"absolute delta past the end", {{"delta", -6}}, "Analyse: delta points to frame past the input clip's end."},
        {"too many levels", {{"levels", 4}}, "Analyse: invalid number of levels."},
        {"levels counting back to none", {{"levels", -3}}, "Analyse: invalid number of levels."},
    };
    for (const RefusalCase &c : cases) {
        // The table is const and its rows hold the tested arguments alone, so the super clip is
        // added to a copy.
        Args args = c.args;
        args.push_back({"super", super});
        const auto r = core.invoke("qn", "Analyse", args);
        // The whole string is compared, so a creation that wrongly succeeds also fails here, with
        // an empty error.
        EXPECT_EQ(r.error, c.message) << c.what;
    }
}

struct SuperCase {
    const char *what;
    // Holds a description rather than a clip; the loop builds the clip, so a row can be written
    // before any node exists.
    FakeSuper super;
    Args args;
    const char *message; // "" when creation succeeds
};

// Refusals are mixed with rows that must succeed, so a limit is pinned from both sides: 5 levels
// are accepted where 6 are not, and -4 where -5 is not.
TEST_F(AnalyseTest, ChecksTheSuperClip) {
    // Starts from the default description and applies one change, so a row names just what differs
    // from a super clip that Analyse accepts.
    auto with = [](auto change) {
        FakeSuper s;
        change(s);
        return s;
    };
    // Level counts come from halving the picture until a block no longer fits. For 320x240 the
    // fifth level is 20x15: an 8x8 block fits, a 16x16 one does not because 15 is less than 16.
    // Turning the picture to 240x320 moves the limit to the width, 240 / 32 = 7. A negative count
    // is added to the largest, so -4 gives 5 - 4 = 1 and -5 gives 0, which is refused.
    const SuperCase cases[] = {
        {"RGB", with([](FakeSuper &s) { s.formatId = pfRGB24; }), {},
         "Analyse: Input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant format and "
         "dimensions."},
        {"4:1:0", with([](FakeSuper &s) { s.formatId = pfYUV410P8; }), {},
         "Analyse: Input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant format and "
         "dimensions."},
        {"float", with([](FakeSuper &s) { s.formatId = pfYUV444PS; }), {},
         "Analyse: Input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant format and "
         "dimensions."},
        {"no properties", with([](FakeSuper &s) { s.props = false; }), {},
         "Analyse: required properties not found in first frame of super clip. Maybe clip didn't come from "
         "qn.Super? Was the first frame trimmed away?"},
        {"pel 3", with([](FakeSuper &s) { s.pel = 3; }), {}, "Analyse: parameters from super clip appear to be wrong."},
        {"pel 0", with([](FakeSuper &s) { s.pel = 0; }), {}, "Analyse: parameters from super clip appear to be wrong."},
        {"hpad half the width", with([](FakeSuper &s) { s.hpad = 48; s.width = 0; }), {},
         "Analyse: parameters from super clip appear to be wrong."},
        {"no levels", with([](FakeSuper &s) { s.levels = 0; s.extraRows = 320; }), {},
         "Analyse: parameters from super clip appear to be wrong."},
        {"luma only with chroma on", with([](FakeSuper &s) { s.modeyuv = 1; }), {},
         "Analyse: super clip does not contain needed colour data."},
        {"luma only with chroma off", with([](FakeSuper &s) { s.modeyuv = 1; }), {{"chroma", 0}}, ""},
        {"GRAY needs luma only", with([](FakeSuper &s) { s.formatId = pfGray8; s.modeyuv = 1; }), {}, ""},
        {"picture smaller than a block", with([](FakeSuper &s) { s.width = 6; s.height = 40; }), {{"levels", 1}},
         "Analyse: invalid number of levels."},
        // 320x240 with 8x8 blocks: the fifth level (1/16 of the size, 20x15)
        // still holds a block, the sixth (10x7) none, though the super clip
        // has seven.
        {"320x240: 5 levels hold a block", with([](FakeSuper &s) { s.width = 320; s.height = 240; s.levels = 7; }),
         {{"levels", 5}}, ""},
        {"320x240: 6 levels", with([](FakeSuper &s) { s.width = 320; s.height = 240; s.levels = 7; }),
         {{"levels", 6}}, "Analyse: invalid number of levels."},
        {"320x240: -4 counts back to 1", with([](FakeSuper &s) { s.width = 320; s.height = 240; s.levels = 7; }),
         {{"levels", -4}}, ""},
        {"320x240: -5 counts back to none", with([](FakeSuper &s) { s.width = 320; s.height = 240; s.levels = 7; }),
         {{"levels", -5}}, "Analyse: invalid number of levels."},
        {"240x320: 6 levels", with([](FakeSuper &s) { s.width = 240; s.height = 320; s.levels = 7; }),
         {{"levels", 6}}, "Analyse: invalid number of levels."},
        {"320x240, 16x16 blocks: 5 levels", with([](FakeSuper &s) { s.width = 320; s.height = 240; s.levels = 7; }),
         {{"levels", 5}, {"blksize", 16}}, "Analyse: invalid number of levels."},
        {"fewer super levels than the largest count", with([](FakeSuper &s) { s.levels = 2; }), {},
         "Analyse: super clip has 2 levels. Analyse needs 3 levels."},
        {"fewer super levels, levels given", with([](FakeSuper &s) { s.levels = 2; }), {{"levels", 2}}, ""},
        {"frames shorter than the layout", with([](FakeSuper &s) { s.extraRows = -2; }), {},
         "Analyse: super clip frames are too small for the layout its properties describe."},
    };
    for (const SuperCase &c : cases) {
        Args args = c.args;
        // A fresh clip per row, since the rows differ in format, size and properties.
        args.push_back({"super", makeFakeSuper(core, c.super)});
        const auto r = core.invoke("qn", "Analyse", args);
        EXPECT_EQ(r.error, c.message) << c.what;
    }
    // Properties that claim more padding than the frames hold.
    FakeSuper s;
    // Serves just to supply the frame dimensions that a default super clip really has.
    VSNodeRef *small = makeFakeSuper(core, s);
    // Has the dimensions of the clip above but properties written by hand, so the claimed layout
    // and the real frames can disagree.
    VSNodeRef *lying = core.makeClip(pfYUV420P8, core.videoInfo(small).width, core.videoInfo(small).height, 4, {},
                                     [](int n, VSMap *props, const VSAPI *api) {
                                         // The filter reads these properties from the first frame,
                                         // so the later frames are left without them.
                                         if (n)
                                             return;
                                         api->propSetInt(props, "Super_height", 48, paReplace);
                                         api->propSetInt(props, "Super_hpad", 16, paReplace);
                                         // The one value that does not suit the frames: a million
                                         // rows of padding cannot fit in them. The neighbours are
                                         // plausible, so no other check answers first.
                                         api->propSetInt(props, "Super_vpad", 1000000, paReplace);
                                         api->propSetInt(props, "Super_pel", 2, paReplace);
                                         // Declares colour planes. The value 1 used in the table
                                         // means luma only and would bring the colour data refusal
                                         // instead of the layout one.
                                         api->propSetInt(props, "Super_modeyuv", 7, paReplace);
                                         api->propSetInt(props, "Super_levels", 3, paReplace);
                                     });
    EXPECT_EQ(core.invoke("qn", "Analyse", {{"super", lying}}).error,
              "Analyse: super clip frames are too small for the layout its properties describe.");
}

// Checks the record twice: word by word for its byte layout, then by field name for the changes
// that divide makes.
TEST_F(AnalyseTest, RecordDescribesTheAnalysis) {
    // 4:2:2, 10 bits: chroma ratios 2 (x) and 1 (y), stored y first.
    FakeSuper s;
    s.formatId = pfYUV422P10;
    // With 16x8 blocks overlapping by 4x2 the steps are 12 and 6, so 72x40 gives 68 / 12 = 5 and
    // 38 / 6 = 6 blocks. Both divisions leave a remainder, which shows that partial blocks are
    // dropped.
    s.width = 72;
    s.height = 40;
    s.hpad = 8;
    s.vpad = 8;
    s.pel = 4;
    // Level 2 of this picture, 18x10, would still hold a 16x8 block, so the largest count is 3.
    // The calls below therefore pass levels 2; left to the default they would ask for more levels
    // than this clip has.
    s.levels = 2;
    VSNodeRef *super = makeFakeSuper(core, s);
    const auto r = core.invoke("qn", "Analyse",
                               {{"super", super}, {"blksize", 16}, {"blksizev", 8}, {"overlap", 4}, {"overlapv", 2},
                                {"isb", 1}, {"opt", 0}, {"delta", 2}, {"levels", 2}});
    ASSERT_TRUE(r.ok()) << r.error;
    Frame f = core.getFrame(r.clip, 1);
    ASSERT_TRUE(f);
    const auto rec = recordOf(f);
    ASSERT_TRUE(rec);
    // In order: two zero words, block size, pel, level count, delta, isb, a zero word, flags,
    // picture size, overlap, block counts, bit depth, chroma ratios and padding. The flags hold no
    // ANALYSIS_OPT because the call passes opt 0.
    const int32_t expected[21] = {0,     0,       16, 8, 4, 2, 2, 1, 0,  ANALYSIS_CHROMA | ANALYSIS_ISB,
                                  72,    40,      4,  2, (72 - 4) / 12, (40 - 2) / 6, 10, 1, 2, 8, 8};
    int32_t got[21];
    // Copies 21 words of 4 bytes, 84 in all. Reading raw words instead of named fields catches a
    // field that was moved or resized, which matters because the record travels as plain property
    // bytes.
    std::memcpy(got, &*rec, sizeof got);
    for (int i = 0; i < 21; i++)
        EXPECT_EQ(got[i], expected[i]) << "field at byte " << 4 * i;

    // With divide the frames carry the record of the sub-blocks.
    const auto d = core.invoke("qn", "Analyse",
                               {{"super", super}, {"blksize", 16}, {"blksizev", 8}, {"overlap", 4}, {"overlapv", 2},
                                {"divide", 1}, {"levels", 2}});
    // Divide accepts these overlaps because their halves still suit 4:2:2: 4 becomes 2 across,
    // where the ratio is 2, and 2 becomes 1 down, where it is 1.
    ASSERT_TRUE(d.ok()) << d.error;
    Frame g = core.getFrame(d.clip, 1);
    const auto drec = recordOf(g);
    ASSERT_TRUE(drec);
    EXPECT_EQ(drec->blockWidth, 8);
    EXPECT_EQ(drec->blockHeight, 4);
    // The divided record counts as one more level on top of the two that were searched.
    EXPECT_EQ(drec->levelCount, 3);
    EXPECT_EQ(drec->overlapX, 2);
    EXPECT_EQ(drec->overlapY, 1);
    // Twice the undivided count, 10 by 12 here. The count is not worked out afresh from the
    // smaller blocks and overlaps.
    EXPECT_EQ(drec->blocksX, 2 * ((72 - 4) / 12));
    EXPECT_EQ(drec->blocksY, 2 * ((40 - 2) / 6));
    // This call passes neither isb nor opt, so the flags also show the defaults: forward vectors,
    // with opt on.
    EXPECT_EQ(drec->analysisFlags, ANALYSIS_CHROMA | ANALYSIS_OPT);
    // The picture size stays in undivided luma samples; just the blocks shrink.
    EXPECT_EQ(drec->width, 72);
}

struct DefaultCase {
    const char *what;
    Args args;
    std::vector<int> defaultFrames; // of frames 0..5
};

// A forward reference is frame n - delta and a backward one n + delta. With six frames, delta 1
// forward leaves frame 0 without a reference, and delta 2 backward leaves frames 4 and 5, which
// would need 6 and 7. Delta 0 names frame 0 for the whole clip, so even frame 0 has a reference,
// itself.
TEST_F(AnalyseTest, DefaultBlobWhereTheReferenceIsOutside) {
    FakeSuper s;
    // Ten bits give a cost ceiling of 1024 per sample, which tells a depth-aware default from one
    // fixed at 256.
    s.formatId = pfYUV420P10;
    VSNodeRef *super = makeFakeSuper(core, s);
    const DefaultCase cases[] = {
        {"forward delta 1", {}, {0}},
        {"backward delta 2", {{"isb", 1}, {"delta", 2}}, {4, 5}},
        {"absolute frame 0", {{"delta", 0}}, {}},
        {"forward delta 1 with divide", {{"divide", 2}}, {0}},
    };
    for (const DefaultCase &c : cases) {
        Args args = c.args;
        args.push_back({"super", super});
        const auto r = core.invoke("qn", "Analyse", args);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error;
        for (int n = 0; n < 6; n++) {
            Frame f = core.getFrame(r.clip, n);
            ASSERT_TRUE(f) << c.what << " frame " << n << ": " << core.frameError(r.clip, n);
            const std::vector<uint8_t> blob = blobOf(f);
            // The two header words are read next, so a shorter blob must stop the test here.
            ASSERT_GE(blob.size(), 8u);
            const bool isDefault = std::find(c.defaultFrames.begin(), c.defaultFrames.end(), n) != c.defaultFrames.end();
            // The second word is 1 when the vectors were searched and 0 for a default blob.
            EXPECT_EQ(readBlobInt32(blob.data() + 4), isDefault ? 0 : 1) << c.what << " frame " << n;
            EXPECT_EQ(readBlobInt32(blob.data()), int32_t(blob.size()));
            // 8x8 blocks on 64x48: levels of 8x6, 4x3 and 2x1 blocks.
            const bool divide = std::any_of(c.args.begin(), c.args.end(), [](const auto &a) { return a.key == "divide"; });
            // Without divide this is 8 + 36 + 196 + 772 = 1012 bytes; divide adds 3076, as a
            // block's four sub-blocks take 64 bytes. Default and searched blobs must have the same
            // size, so a reader can walk both alike.
            const size_t expectedSize = 8 + (16 * 2 + 4) + (16 * 12 + 4) + (16 * 48 + 4) + (divide ? 64 * 48 + 4 : 0);
            EXPECT_EQ(blob.size(), expectedSize) << c.what;
            if (!isDefault)
                continue;
            size_t p = 8;
            // Block counts in blob order, coarsest first. The -1 ends the walk when there is no
            // divided record.
            for (int32_t count : {2, 12, 48, divide ? 4 * 48 : -1}) {
                if (count < 0)
                    break;
                // The size word counts itself, so the coarsest record of 2 blocks says 36.
                EXPECT_EQ(readBlobInt32(blob.data() + p), 16 * count + 4);
                // An 8x8 block gets 1024 * 64 = 65536, and default sub-blocks repeat that figure.
                // Searched sub-blocks differ: DividedRecordFollowsLevelZero expects a quarter of
                // their block's cost.
                for (int32_t b = 0; b < count; b++) {
                    const BlockVector v = readBlockVector(blob.data() + p + 4 + 16 * size_t(b));
                    ASSERT_EQ(v.x, 0);
                    ASSERT_EQ(v.y, 0);
                    ASSERT_EQ(v.sad, 1024 * 64) << c.what; // true 10-bit ceiling, never divided
                }
                p += size_t(16 * count + 4);
            }
        }
    }
}

TEST_F(AnalyseTest, OutputIsTheSuperFrameWithVectors) {
    VSNodeRef *super = makeFakeSuper(core, FakeSuper{});
    const auto r = core.invoke("qn", "Analyse", {{"super", super}});
    ASSERT_TRUE(r.ok()) << r.error;
    // Frame 0 has no reference and takes the default path, frame 3 the searched one; both must
    // pass the picture through.
    for (int n : {0, 3}) {
        Frame out = core.getFrame(r.clip, n);
        Frame in = core.getFrame(super, n);
        ASSERT_TRUE(out && in);
        // An empty string from compareFrames means that no difference was found.
        EXPECT_EQ(qn::test::compareFrames(out, in), "");
        VectorFieldPyramid field;
        std::string error;
        ASSERT_TRUE(readBack(out, field, error)) << error;
        EXPECT_EQ(field.valid, n == 0 ? 0 : 1);
        // The reader hands back exactly what the blob holds, level by level.
        const std::vector<uint8_t> blob = blobOf(out);
        size_t p = 8;
        // The pyramid numbers its levels from the finest, 0, while the blob starts with the
        // coarsest, so L counts down as p moves up. Levels 2, 1 and 0 start at bytes 8, 44 and
        // 240.
        for (int32_t L = field.levelCount - 1; L >= 0; L--) {
            for (int32_t b = 0; b < field.levels[size_t(L)].blockCount; b++) {
                const BlockVector v = readBlockVector(blob.data() + p + 4 + 16 * size_t(b));
                const BlockVector &w = field.levels[size_t(L)].blocks[size_t(b)].vector;
                ASSERT_TRUE(v.x == w.x && v.y == w.y && v.sad == w.sad) << "level " << L << " block " << b;
            }
            p += size_t(readBlobInt32(blob.data() + p));
        }
        // Comes after the comparison because w refers into the pyramid's own storage.
        vectorFieldPyramidDeinit(field);
    }
}

// A missing parity is an error of the frame, not of the creation, because "_Field" is read from
// the frames. Each case therefore expects the filter to be created and looks for the message in
// the frames.
TEST_F(AnalyseTest, FieldParityComesFromTffOrField) {
    FakeSuper s;
    // Must be built before extraProps is set on the shared description, or this clip would carry
    // "_Field" as well.
    VSNodeRef *plain = makeFakeSuper(core, s);
    s.extraProps = [](int n, VSMap *props, const VSAPI *api) { api->propSetInt(props, "_Field", n & 1, paReplace); };
    VSNodeRef *withField = makeFakeSuper(core, s);
    const std::string message =
        "Analyse: _Field property not found in input frame. Therefore, you must pass tff argument.";
    struct Case {
        const char *what;
        VSNodeRef *super;
        Args args;
        std::string frameError;
    };
    const Case cases[] = {
        {"fields without _Field or tff", plain, {{"fields", 1}}, message},
        {"fields with tff", plain, {{"fields", 1}, {"tff", 1}}, ""},
        {"fields with _Field", withField, {{"fields", 1}}, ""},
        {"no fields, nothing needed", plain, {}, ""},
    };
    for (const Case &c : cases) {
        Args args = c.args;
        args.push_back({"super", c.super});
        const auto r = core.invoke("qn", "Analyse", args);
        ASSERT_TRUE(r.ok()) << r.error;
        // Frame 2 has frame 1 as its reference, so the parities of a real pair are needed.
        EXPECT_EQ(core.frameError(r.clip, 2), c.frameError) << c.what;
        // Frame 0 has no reference but still needs its own parity.
        EXPECT_EQ(core.frameError(r.clip, 0), c.frameError) << c.what;
    }
}

TEST_F(AnalyseTest, RefusesCostModesNotBuilt) {
    VSNodeRef *super = makeFakeSuper(core, FakeSuper{});
    for (int dct = 1; dct <= 10; dct++) {
        // The set of cost modes depends on the build. Modes that are present are skipped, as they
        // would be accepted.
        if (levelSearchAvailable(dct))
            continue;
        const auto r = core.invoke("qn", "Analyse", {{"super", super}, {"dct", dct}});
        // Just the prefix is compared, enough to show that the refusal comes from the filter
        // itself.
        EXPECT_NE(r.error.find("Analyse: "), std::string::npos) << dct;
        EXPECT_FALSE(r.ok()) << dct;
    }
}

} // namespace
} // namespace qn::analysistest

namespace qn::analysistest {
namespace {

TEST_F(AnalyseTest, FieldShiftReachesTheFinestLevel) {
    // Flat frames cost the same everywhere, so each block keeps its first
    // candidate, the zero vector, which carries the field shift on level 0.
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 96, 64, 4, qn::test::constantFill(90));
    VSNodeRef *fieldClip = core.makeClip(pfYUV420P8, 96, 64, 4, qn::test::constantFill(90),
                                         [](int n, VSMap *props, const VSAPI *api) {
                                             api->propSetInt(props, "_Field", n & 1, paReplace);
                                         });
    struct Case {
        VSNodeRef *clip;
        int pel, delta;
        Args args;
        int shifts[4]; // level-0 y of frames 0..3 (frame 0 has no reference)
    };
    // The shift is half a sample row in units of the pel: 1 at pel 2 and 2 at pel 4. Its sign is
    // positive when the frame has parity 1 and its reference 0. With tff 1 and delta 1, frame 1
    // has parity 0 against 1 and gets -1, and frame 2 gets 1. Setting tff to 0 swaps the parities
    // and so the signs.
    const Case cases[] = {
        // tff: even frames parity 1, odd frames 0.
        {clip, 2, 1, {{"tff", 1}}, {0, -1, 1, -1}},
        {clip, 4, 1, {{"tff", 1}}, {0, -2, 2, -2}},
        {clip, 4, 1, {{"tff", 0}}, {0, 2, -2, 2}},
        {clip, 2, 2, {{"tff", 1}}, {0, 0, 0, 0}}, // an even distance pairs equal fields
        {clip, 1, 1, {{"tff", 1}}, {0, 0, 0, 0}}, // no half-sample rows at pel 1
        // Without tff the frames' own "_Field" (1 on odd frames) decides.
        {fieldClip, 2, 1, {}, {0, 1, -1, 1}},
        {fieldClip, 2, 1, {{"tff", 1}}, {0, -1, 1, -1}}, // tff overrides it
    };
    for (const Case &c : cases) {
        const auto s = core.invoke("qn", "Super", {{"clip", c.clip}, {"pel", c.pel}});
        ASSERT_TRUE(s.ok()) << s.error;
        Args args = c.args;
        args.push_back({"super", s.clip});
        args.push_back({"fields", 1});
        args.push_back({"delta", c.delta});
        args.push_back({"truemotion", 0});
        const auto r = core.invoke("qn", "Analyse", args);
        ASSERT_TRUE(r.ok()) << r.error;
        // Frames before delta have no reference and hold default vectors, so their entries in
        // shifts are not compared.
        for (int n = c.delta; n < 4; n++) {
            Frame f = core.getFrame(r.clip, n);
            VectorFieldPyramid field;
            std::string error;
            ASSERT_TRUE(readBack(f, field, error)) << error;
            for (int32_t L = 0; L < field.levelCount; L++)
                for (const VectorFieldBlock &b : field.levels[size_t(L)].blocks) {
                    ASSERT_EQ(b.vector.x, 0);
                    // Coarser levels must stay at zero; a shift found there would mean that it was
                    // applied before the finest level.
                    ASSERT_EQ(b.vector.y, L == 0 ? c.shifts[n] : 0)
                        << "pel " << c.pel << " delta " << c.delta << " frame " << n << " level " << L;
                }
        }
    }
}

} // namespace
} // namespace qn::analysistest

namespace qn::analysistest {
namespace {

TEST_F(AnalyseTest, LevelCountCountsBackFromTheLargest) {
    // 64x48 with 8x8 blocks: levels of 8x6, 4x3 and 2x1 blocks, three at most.
    VSNodeRef *super = makeFakeSuper(core, FakeSuper{});
    // Zero means as many levels as fit, here 3, and a negative number is taken from that, so -1
    // gives 2 and -2 gives 1. A positive number is the count itself.
    const std::pair<int, int> cases[] = {{0, 3}, {-1, 2}, {-2, 1}, {1, 1}, {3, 3}};
    for (const auto &[levels, count] : cases) {
        const auto r = core.invoke("qn", "Analyse", {{"super", super}, {"levels", levels}});
        ASSERT_TRUE(r.ok()) << r.error;
        Frame f = core.getFrame(r.clip, 1);
        EXPECT_EQ(recordOf(f)->levelCount, count) << "levels " << levels;
        // Fewer levels drop records from the coarse end, while the 48 blocks of the finest remain.
        // The sizes are 780, 976 and 1012 bytes for one, two and three levels.
        EXPECT_EQ(blobOf(f).size(), size_t(8 + 16 * 48 + 4 + (count > 1 ? 16 * 12 + 4 : 0) + (count > 2 ? 16 * 2 + 4 : 0)));
    }
}

} // namespace
} // namespace qn::analysistest

namespace qn::analysistest {
namespace {

// The larger of min(a, b) and min(max(a, b), c). For 3, 9 and 5 that is max(3, min(9, 5)) = 5.
int32_t median3(int32_t a, int32_t b, int32_t c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Rebuilds the divided record from the level 0 record of the same blob, so the result does not
// depend on which vectors the search picks.
TEST_F(AnalyseTest, DividedRecordFollowsLevelZero) {
    // Noise makes neighbouring blocks likely to get different vectors, which the median of divide
    // 2 needs to show an effect.
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 128, 96, 3, qn::test::noiseFill(8, 4));
    const auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
    ASSERT_TRUE(s.ok()) << s.error;
    for (int divide : {1, 2}) {
        const auto r = core.invoke("qn", "Analyse", {{"super", s.clip}, {"divide", divide}, {"levels", 2}});
        ASSERT_TRUE(r.ok()) << r.error;
        Frame f = core.getFrame(r.clip, 2);
        const std::vector<uint8_t> blob = blobOf(f);
        // Level 1 (8x6 blocks), level 0 (16x12), then the 32x24 sub-blocks.
        const int bx = 16, by = 12;
        const size_t level0 = 8 + 16 * 48 + 4;
        // Level 0 starts at byte 780 and takes 3072 + 4 bytes, so the divided record starts at
        // 3856.
        const size_t divided = level0 + 16 * bx * by + 4;
        ASSERT_EQ(blob.size(), divided + 64 * bx * by + 4);
        EXPECT_EQ(readBlobInt32(blob.data() + divided), 64 * bx * by + 4);
        auto block = [&](int c, int r) { return readBlockVector(blob.data() + level0 + 4 + 16 * size_t(c + bx * r)); };
        for (int r = 0; r < by; r++)
            for (int c = 0; c < bx; c++) {
                const BlockVector own = block(c, r);
                for (int j = 0; j < 2; j++)
                    for (int i = 0; i < 2; i++) {
                        // The sub-block grid is twice as wide, 32 columns. Block (3, 2) with i = 1
                        // and j = 0 is sub-block (7, 4), index 7 + 32 * 4 = 135.
                        const BlockVector sub =
                            readBlockVector(blob.data() + divided + 4 + 16 * size_t(2 * c + i + 2 * bx * (2 * r + j)));
                        // A quarter of the area gets a quarter of the cost, rounded down by the
                        // shift.
                        ASSERT_EQ(sub.sad, own.sad >> 2);
                        int32_t ex = own.x, ey = own.y;
                        // Border blocks keep their own vector in all four quarters, because one of
                        // the neighbours used below would lie outside the grid.
                        if (divide == 2 && c > 0 && r > 0 && c < bx - 1 && r < by - 1) {
                            // A quarter looks towards its own corner: i picks the left or right
                            // neighbour, j the upper or lower one.
                            const BlockVector h = block(i ? c + 1 : c - 1, r), v = block(c, j ? r + 1 : r - 1);
                            const int32_t mx = median3(own.x, h.x, v.x), my = median3(own.y, h.y, v.y);
                            // Medians taken per component can mix two vectors. Own (0, 0), h (2,
                            // 5) and v (5, 2) give (2, 2), which is none of the three, so the
                            // quarter keeps its own vector.
                            const bool isInput = (mx == own.x && my == own.y) || (mx == h.x && my == h.y) ||
                                                 (mx == v.x && my == v.y);
                            if (isInput) {
                                ex = mx;
                                ey = my;
                            }
                        }
                        ASSERT_TRUE(sub.x == ex && sub.y == ey)
                            << "divide " << divide << " block (" << c << ", " << r << ") quarter " << i << j;
                    }
            }
    }
}

} // namespace
} // namespace qn::analysistest
