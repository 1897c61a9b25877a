// Vectors and super clips whose frames carry damaged properties, handed to
// every registered filter that reads them in place of the real clip: the
// filter refuses them with its own message, at creation or per frame, and
// never crashes or reads outside what the frame holds.
#include "analysis/vectors_format.h"
#include "filter_table.h"
#include "qn_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using qn::hardening::ArgDecl;
using qn::hardening::FilterDecl;

// The two property values of one sound vectors frame, as raw bytes. A string is empty when the
// frame or the property could not be read, so the index of an entry still equals its frame number.
struct VectorsFrame {
    std::string record, blob;
};

// What a damaged frame carries: the record and the blob as bytes, either
// missing, or the blob as an integer instead of data.
struct Carried {
    // nullopt leaves the property off the frame, while an empty string sets it with zero bytes;
    // the two are separate cases for a reader.
    std::optional<std::string> record, blob;
    // Applied after blob and with paReplace, so the integer wins if both are set.
    bool blobAsInt = false;
};
using Damage = std::function<Carried(const VectorsFrame &real, const VectorsFrame &other, int n)>;

// Works on its own copy, so the real bytes stay sound for the next case. A word that does not fit
// whole leaves the bytes unchanged. memcpy is used because a string gives no promise of int32_t
// alignment.
std::string withWord(std::string bytes, size_t offset, int32_t word) {
    if (offset + 4 <= bytes.size())
        std::memcpy(&bytes[offset], &word, 4);
    return bytes;
}
// Reads in the machine's byte order, the counterpart of withWord. A word that would reach past the
// end reads as 0, so an empty record counts as having no levels.
int32_t wordAt(const std::string &bytes, size_t offset) {
    int32_t v = 0;
    if (offset + 4 <= bytes.size())
        std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}
// Offset of the finest level's record: past every coarser one.
size_t finestRecordOffset(const std::string &blob, int levels) {
    size_t p = qn::kBlobHeaderSize;
    // Levels are stored coarsest first, and each opens with a size word that counts its own 4
    // bytes as well. With an 8-byte header and 3 levels whose first two records take 20 and 68
    // bytes, p goes 8, 28, 96. The loop stops before level 0, so p is left at that level's size
    // word. Only meant for sound blobs, as the sizes are trusted.
    for (int L = levels - 1; L > 0 && p + 4 <= blob.size(); L--)
        p += size_t(wordAt(blob, p));
    return p;
}
int recordLevels(const std::string &record) { return wordAt(record, offsetof(qn::MVAnalysisData, levelCount)); }
// A length beyond the end keeps the whole string. So size() - 1 on an empty blob, which wraps to
// the largest size_t, still gives an empty string.
std::string cut(const std::string &s, size_t n) { return s.substr(0, n < s.size() ? n : s.size()); }

// Every vector of every level of the blob set to (x, y) with cost sad; the
// blob's structure stays sound.
std::string everyVector(const std::string &blob, int levels, int32_t x, int32_t y, int64_t sad) {
    std::string b = blob;
    size_t p = qn::kBlobHeaderSize;
    // Unlike finestRecordOffset this runs down to level 0, so the finest level is rewritten too.
    for (int L = levels - 1; L >= 0 && p + 4 <= b.size(); L--) {
        const int32_t size = wordAt(b, p);
        // Vectors start after the 4-byte size word and take 16 bytes each. A record of 68 bytes at
        // p holds four, at p + 4, 20, 36 and 52; the last ends exactly at p + 68. The second bound
        // keeps the write inside the string whatever the size word says.
        for (size_t v = p + 4; v + 16 <= p + size_t(size) && v + 16 <= b.size(); v += 16) {
            const qn::BlockVector bv{x, y, sad};
            std::memcpy(&b[v], &bv, sizeof bv);
        }
        p += size_t(size);
    }
    return b;
}

// One way to damage a vectors clip. The damage function runs once per frame number, so it can
// spare some frames, and it gets the frame's real 8x8 data along with the 16x16 data of the same
// search.
struct VectorsCase {
    const char *what;
    Damage damage;
    // False where the blob still holds every vector the record asks for: a
    // level record may hold more vectors than its level has blocks (divided
    // vectors with overlap do), so the reader takes the first ones.
    bool noticeable = true;
};

// The size words of the cases sit at fixed places: the total at byte 0, the coarsest level's at
// byte 8, right after the header. These literals must follow the blob format if it changes. Cases
// marked false keep a sound structure, with odd values or surplus vectors, so a filter may compute
// them; an error it does give must still be its own.
const VectorsCase kVectorsCases[] = {
    {"blob cut by one byte", [](auto &r, auto &, int) { return Carried{r.record, cut(r.blob, r.blob.size() - 1)}; }},
    {"blob cut to its header", [](auto &r, auto &, int) { return Carried{r.record, cut(r.blob, 8)}; }},
    {"blob cut to half, total size word fixed to match",
     [](auto &r, auto &, int) {
         // With the total corrected, a comparison of that word with the blob's length finds
         // nothing wrong. A blob of 200 bytes becomes 100 with 100 in word 0, and only a walk
         // through the level records shows that vectors are lacking.
         std::string b = cut(r.blob, r.blob.size() / 2);
         return Carried{r.record, withWord(b, 0, int32_t(b.size()))};
     }},
    {"blob of three bytes", [](auto &r, auto &, int) { return Carried{r.record, cut(r.blob, 3)}; }},
    {"empty blob", [](auto &r, auto &, int) { return Carried{r.record, std::string()}; }},
    {"total size word larger than the blob",
     [](auto &r, auto &, int) { return Carried{r.record, withWord(r.blob, 0, int32_t(r.blob.size() + 16))}; }},
    {"total size word negative", [](auto &r, auto &, int) { return Carried{r.record, withWord(r.blob, 0, -8)}; }},
    {"coarsest level's size word past the end",
     [](auto &r, auto &, int) { return Carried{r.record, withWord(r.blob, 8, int32_t(r.blob.size()))}; }},
    {"coarsest level's size word zero", [](auto &r, auto &, int) { return Carried{r.record, withWord(r.blob, 8, 0)}; }},
    {"coarsest level's size word negative",
     [](auto &r, auto &, int) { return Carried{r.record, withWord(r.blob, 8, -16)}; }},
    {"finest level's size word one vector short",
     [](auto &r, auto &, int) {
         size_t p = finestRecordOffset(r.blob, recordLevels(r.record));
         // The bytes of the dropped vector stay in the blob; only the count derived from the size
         // word falls by one. A size of 68 becomes 52, three vectors in place of four.
         return Carried{r.record, withWord(r.blob, p, wordAt(r.blob, p) - 16)};
     }},
    {"finest level's size word not a whole vector",
     [](auto &r, auto &, int) {
         size_t p = finestRecordOffset(r.blob, recordLevels(r.record));
         // A size of 68 becomes 71: the 67 bytes after the size word are four vectors and 3 bytes
         // over, so rounding down would hide the damage.
         return Carried{r.record, withWord(r.blob, p, wordAt(r.blob, p) + 3)};
     }},
    {"record from another block size, blobs of this one",
     [](auto &r, auto &o, int) { return Carried{o.record, r.blob}; }, false},
    {"blobs from another block size, record of this one",
     [](auto &r, auto &o, int) { return Carried{r.record, o.blob}; }},
    {"another block size's blob on frame 3 only",
     [](auto &r, auto &o, int n) { return Carried{r.record, n == 3 ? o.blob : r.blob}; }},
    {"vectors far right and down",
     [](auto &r, auto &, int) {
         // Adding any positive block position to INT32_MAX overflows a 32-bit int, so this
         // exercises the arithmetic done before clamping as well as the clamping itself.
         return Carried{r.record, everyVector(r.blob, recordLevels(r.record), INT32_MAX, INT32_MAX, 0)};
     }, false},
    {"vectors far left and up",
     [](auto &r, auto &, int) {
         // INT32_MIN has no positive counterpart in 32 bits: negating it or taking its absolute
         // value overflows, as does adding a negative offset.
         return Carried{r.record, everyVector(r.blob, recordLevels(r.record), INT32_MIN, INT32_MIN, 0)};
     }, false},
    {"vectors a million samples off",
     [](auto &r, auto &, int) {
         // Here the sums stay well within 32 bits (1048576 + 64 for a position in this picture),
         // so what is tested is the clamping to the plane and not overflow.
         return Carried{r.record, everyVector(r.blob, recordLevels(r.record), 1 << 20, -(1 << 20), 1)};
     }, false},
    {"vectors just past the padding",
     [](auto &r, auto &, int) {
         return Carried{r.record, everyVector(r.blob, recordLevels(r.record), -200, 150, 1)};
     }, false},
    {"negative costs",
     [](auto &r, auto &, int) {
         // A cost is a signed 64-bit value, so INT64_MIN passes every "below the threshold" test,
         // and subtracting anything positive from it overflows.
         return Carried{r.record, everyVector(r.blob, recordLevels(r.record), 0, 0, INT64_MIN)};
     }, false},
    {"huge costs",
     [](auto &r, auto &, int) {
         // Adding two such costs, or scaling one, overflows 64 bits. The vectors are small so that
         // the cost alone is out of the ordinary.
         return Carried{r.record, everyVector(r.blob, recordLevels(r.record), 2, -2, INT64_MAX)};
     }, false},
    {"negative pel",
     [](auto &r, auto &, int) { return Carried{withWord(r.record, offsetof(qn::MVAnalysisData, pel), -2), r.blob}; }},
    {"pel 3", [](auto &r, auto &, int) { return Carried{withWord(r.record, offsetof(qn::MVAnalysisData, pel), 3), r.blob}; }},
    {"negative block count",
     [](auto &r, auto &, int) {
         return Carried{withWord(r.record, offsetof(qn::MVAnalysisData, blocksX), -4), r.blob};
     }},
    {"huge block counts",
     [](auto &r, auto &, int) {
         // Each count fits in 32 bits but their product is 2^40, whose low 32 bits are 0. A size
         // check multiplied out in 32 bits would conclude that no vectors are needed and let the
         // record through.
         std::string rec = withWord(r.record, offsetof(qn::MVAnalysisData, blocksX), 1 << 20);
         return Carried{withWord(rec, offsetof(qn::MVAnalysisData, blocksY), 1 << 20), r.blob};
     }},
    {"negative level count",
     [](auto &r, auto &, int) {
         return Carried{withWord(r.record, offsetof(qn::MVAnalysisData, levelCount), -1), r.blob};
     }},
    {"block size larger than any",
     [](auto &r, auto &, int) {
         // 1 << 30 is itself a valid int, but doubling it already overflows, so the range has to
         // be checked before the value is used in sums.
         return Carried{withWord(r.record, offsetof(qn::MVAnalysisData, blockWidth), 1 << 30), r.blob};
     }},
    {"overlap above the block size",
     [](auto &r, auto &, int) {
         // The real blocks are 8 wide, so a step of block width minus overlap would be -992, and a
         // walk over the blocks would run backwards.
         return Carried{withWord(r.record, offsetof(qn::MVAnalysisData, overlapX), 1000), r.blob};
     }},
    {"bit depth 0", [](auto &r, auto &, int) {
         return Carried{withWord(r.record, offsetof(qn::MVAnalysisData, bitsPerSample), 0), r.blob};
     }},
    {"record cut short", [](auto &r, auto &, int) { return Carried{cut(r.record, 83), r.blob}; }},
    {"record too long", [](auto &r, auto &, int) { return Carried{r.record + std::string(4, '\0'), r.blob}; }},
    {"record missing", [](auto &r, auto &, int) { return Carried{std::nullopt, r.blob}; }},
    {"blob missing", [](auto &r, auto &, int) { return Carried{r.record, std::nullopt}; }},
    {"blob an integer", [](auto &r, auto &, int) { return Carried{r.record, std::nullopt, true}; }},
};

// "" when the filter refused with its own message (at creation, or on a
// frame while the others computed); otherwise what went wrong.
std::string expectRefusal(qn::test::Core &core, const std::string &name, const qn::test::Args &args, int frames,
                          bool mustNotice) {
    // Creation is the first chance to refuse. A message with the wrong prefix counts as a failure
    // even though the filter did refuse, since it means the error came from somewhere else.
    qn::test::Result r = core.invoke("qn", name.c_str(), args);
    const std::string own = name + ": ";
    if (!r.ok())
        return r.error.rfind(own, 0) == 0 ? "" : "creation failed with \"" + r.error + "\"";
    std::vector<int> ns;
    // A filter may give out fewer frames than its source, so the list stops at whichever count is
    // smaller.
    for (int n = 0; n < frames && n < core.videoInfo(r.clip).numFrames; n++)
        ns.push_back(n);
    std::vector<std::string> errors;
    // All frames are asked for together, so damaged frames fail while others are being computed.
    // got, errors and ns share the index k.
    std::vector<qn::test::Frame> got = core.getFramesAtOnce(r.clip, ns, &errors);
    bool refused = false;
    for (size_t k = 0; k < got.size(); k++) {
        if (got[k])
            continue;
        if (errors[k].rfind(own, 0) != 0)
            return "frame " + std::to_string(ns[k]) + " failed with \"" + errors[k] + "\"";
        refused = true;
    }
    core.release(r.clip);
    // One refused frame is enough. A blob damaged on frame 3 alone leaves other frames free to
    // compute, and a case that need not be noticed may compute them all.
    if (mustNotice && !refused)
        return "every frame computed from damaged vectors";
    return "";
}

// Real vectors of one kind (isb, delta) with blocks of 8x8, and the same
// search with blocks of 16x16 for the cases that mix the two.
struct VectorsKind {
    // Also serves as the mark that this kind has been built: kind() fills the entry while it is
    // null.
    VSNodeRef *node = nullptr;
    std::vector<VectorsFrame> real, other;
};

// The core is declared first and so destroyed last, after the members that hold nodes taken from
// it. Keep that order when adding members.
struct Fixture {
    qn::test::Core core;
    std::vector<FilterDecl> filters;
    qn::hardening::BaseClips clips;
    // Keyed by (isb, delta). A std::map keeps its entries in place on insertion, so a reference
    // returned by kind() stays valid while further kinds are added.
    std::map<std::pair<bool, int>, VectorsKind> kinds;
};

// A frame or property that cannot be read gives empty strings instead of being skipped. The error
// shows up later, in kind(), where the record's size is compared.
std::vector<VectorsFrame> readVectors(qn::test::Core &core, VSNodeRef *v, int frames) {
    std::vector<VectorsFrame> out;
    for (int n = 0; n < frames; n++) {
        qn::test::Frame f = core.getFrame(v, n);
        out.push_back({f ? f.propData(qn::kMVAnalysisDataKey).value_or("") : "",
                       f ? f.propData(qn::kVectorsKey).value_or("") : ""});
    }
    return out;
}

// Each test gets a new object of this class, hence its own core, clips and cache of vectors. The
// helpers below split the work: kind() supplies sound data, damagedVectors() turns it into a
// damaged clip, and eachVectorsArgument() hands that clip to the filters.
class DamagedProperties : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: the filter list is read from the core once the plugin is loaded, and
        // the base clips are made with that plugin's filters. A fatal failure here keeps the test
        // body from running.
        ASSERT_EQ(fx.core.loadPlugin(QN_PLUGIN_PATH), "");
        fx.filters = qn::hardening::registeredFilters(fx.core);
        ASSERT_EQ(qn::hardening::baseClipsInit(fx.core, fx.clips, pfYUV420P8, 64, 48, 6), "");
    }

    // Builds the vectors on first use and returns the cached entry afterwards, since the same kind
    // is asked for by many filters and cases. The checks inside are EXPECT because ASSERT needs a
    // function returning void.
    const VectorsKind &kind(bool isb, int delta) {
        VectorsKind &k = fx.kinds[{isb, delta}];
        if (!k.node) {
            k.node = qn::hardening::makeVectors(fx.core, fx.clips.super, isb, delta, {{"blksize", 8}});
            // Only the bytes of this second search are kept, as "other"; the node in the entry
            // stays the 8x8 one.
            VSNodeRef *v16 = qn::hardening::makeVectors(fx.core, fx.clips.super, isb, delta, {{"blksize", 16}});
            EXPECT_NE(k.node, nullptr);
            EXPECT_NE(v16, nullptr);
            k.real = readVectors(fx.core, k.node, fx.clips.frames);
            k.other = readVectors(fx.core, v16, fx.clips.frames);
            for (const VectorsFrame &f : k.real)
                EXPECT_EQ(f.record.size(), sizeof(qn::MVAnalysisData));
        }
        return k;
    }

    // A clip like the vectors clip of kind k whose frames carry what damage makes.
    VSNodeRef *damagedVectors(const VectorsKind &k, const Damage &damage) {
        // The damage is worked out for every frame now, and the callback just copies the result.
        // The shared pointer keeps the data alive after this function returns, for as long as the
        // clip's callback exists.
        auto frames = std::make_shared<std::vector<Carried>>();
        for (int n = 0; n < fx.clips.frames; n++)
            frames->push_back(damage(k.real[size_t(n)], k.other[size_t(n)], n));
        const VSVideoInfo &vi = fx.core.videoInfo(k.node);
        return fx.core.makeClip(vi.format, vi.width, vi.height, vi.numFrames, {},
                                [frames](int n, VSMap *props, const VSAPI *api) {
                                    // The table has fx.clips.frames entries, so the clip made here
                                    // must not have more frames than that.
                                    const Carried &c = (*frames)[size_t(n)];
                                    if (c.record)
                                        api->propSetData(props, qn::kMVAnalysisDataKey, c.record->data(),
                                                         int(c.record->size()), paReplace);
                                    if (c.blob)
                                        api->propSetData(props, qn::kVectorsKey, c.blob->data(),
                                                         int(c.blob->size()), paReplace);
                                    if (c.blobAsInt)
                                        api->propSetInt(props, qn::kVectorsKey, 1, paReplace);
                                });
    }

    // Runs check on the filter's base set once for each vectors argument,
    // with that argument replaced by the clip that make gives for its kind.
    template <typename Make, typename Check>
    int eachVectorsArgument(Make make, Check check) {
        int runs = 0;
        for (const FilterDecl &filter : fx.filters) {
            for (const ArgDecl &decl : filter.args) {
                bool isb = false;
                // Both are outputs of vectorsArgName, which derives the direction and distance
                // from the argument's name; arguments that are not vectors clips are skipped.
                int delta = 1;
                if (decl.type != 'c' || !qn::hardening::vectorsArgName(decl.name, isb, delta))
                    continue;
                // Built anew for each argument, so that exactly one clip differs from the sound
                // set and a refusal can be traced to it.
                qn::test::Args base;
                EXPECT_EQ(qn::hardening::baseArgs(fx.core, fx.clips, filter, base), "") << filter.name;
                VSNodeRef *replacement = make(kind(isb, delta));
                bool replaced = false;
                for (qn::test::Arg &a : base)
                    if (a.key == decl.name) {
                        a.value = replacement;
                        replaced = true;
                    }
                // The base set can leave out a vectors clip that the filter does not require.
                // Without this step such an argument would never be tested.
                if (!replaced) // an optional vectors clip
                    base.push_back({decl.name, replacement});
                check(filter, decl.name, base);
                // Released only after check has finished with the filter built on it; the next
                // argument gets a clip of its own.
                fx.core.release(replacement);
                runs++;
            }
        }
        return runs;
    }

    Fixture fx;
};

// The undamaged copy must pass everywhere: it proves that what the damaged
// cases see comes from the damage alone.
TEST_F(DamagedProperties, UndamagedCopyOfVectorsIsAccepted) {
    const int runs = eachVectorsArgument(
        [&](const VectorsKind &k) { return damagedVectors(k, [](auto &r, auto &, int) { return Carried{r.record, r.blob}; }); },
        [&](const FilterDecl &filter, const std::string &arg, const qn::test::Args &args) {
            qn::test::Result r = fx.core.invoke("qn", filter.name.c_str(), args);
            // Inside a lambda ASSERT leaves only the lambda, so the remaining filters and
            // arguments are still run.
            ASSERT_TRUE(r.ok()) << filter.name << " " << arg << ": " << r.error;
            for (int n = 0; n < fx.clips.frames; n++)
                EXPECT_EQ(fx.core.frameError(r.clip, n), "") << filter.name << " " << arg << " frame " << n;
            fx.core.release(r.clip);
        });
    // Guards against a hollow pass: with no filter listed, or no argument recognised as vectors,
    // nothing above would have been checked.
    EXPECT_GT(runs, 0);
}

TEST_F(DamagedProperties, VectorsClipsRefusedByEveryConsumer) {
    for (const VectorsCase &c : kVectorsCases) {
        SCOPED_TRACE(c.what);
        // Every case goes through every vectors argument of every filter, with a new clip each
        // time.
        eachVectorsArgument([&](const VectorsKind &k) { return damagedVectors(k, c.damage); },
                            [&](const FilterDecl &filter, const std::string &arg, const qn::test::Args &args) {
                                EXPECT_EQ(expectRefusal(fx.core, filter.name, args, fx.clips.frames, c.noticeable), "")
                                    << filter.name << " " << arg << ": " << c.what;
                            });
    }
}

// Filters that read nothing of the vectors' clip but the vectors themselves:
// sound vectors of another picture, depth or subsampling are theirs to use.
const char *const kVectorsAlone[] = {"GlomoAnalyse", "SCDetection"};
// Exact, case-sensitive comparison of names. A filter that starts or stops checking the vectors
// against its source has to be added to or taken off the list, or VectorsOfAnotherClip expects the
// wrong outcome.
bool readsVectorsAlone(const std::string &filter) {
    for (const char *f : kVectorsAlone)
        if (filter == f)
            return true;
    return false;
}

// Sound vectors of the wrong clip: a larger picture, another depth, fewer
// frames than the source.
TEST_F(DamagedProperties, VectorsOfAnotherClip) {
    struct Other {
        const char *what;
        int format, width, height, frames;
        // False for the shorter clip: its vectors fit the picture, and nothing requires a filter
        // to object to the clip's length.
        bool noticeable;
    };
    const Other others[] = {
        {"a larger picture", pfYUV420P8, 96, 64, 6, true},
        {"a smaller picture", pfYUV420P8, 32, 24, 6, true},
        {"another bit depth", pfYUV420P10, 64, 48, 6, true},
        {"another subsampling", pfYUV444P8, 64, 48, 6, true},
        {"fewer frames", pfYUV420P8, 64, 48, 3, false},
    };
    for (const Other &o : others) {
        SCOPED_TRACE(o.what);
        qn::hardening::BaseClips other;
        ASSERT_EQ(qn::hardening::baseClipsInit(fx.core, other, o.format, o.width, o.height, o.frames, 11), "");
        eachVectorsArgument(
            [&](const VectorsKind &k) {
                // The same kind of search as k, on the other clip.
                qn::MVAnalysisData rec;
                // The direction and distance come out of the real record, so the search on the
                // other clip matches the argument being replaced and only the clip's properties
                // are foreign. memcpy needs a full-sized record, which kind() checks.
                std::memcpy(&rec, k.real[0].record.data(), sizeof rec);
                VSNodeRef *v = qn::hardening::makeVectors(fx.core, other.super, rec.isb != 0, rec.delta,
                                                          {{"blksize", 8}});
                EXPECT_NE(v, nullptr);
                return v;
            },
            [&](const FilterDecl &filter, const std::string &arg, const qn::test::Args &args) {
                // A refusal is demanded only when the case can be seen and the filter compares
                // vectors with a source at all. Otherwise computing every frame is accepted too.
                const bool noticeable = o.noticeable && !readsVectorsAlone(filter.name);
                EXPECT_EQ(expectRefusal(fx.core, filter.name, args, fx.clips.frames, noticeable), "")
                    << filter.name << " " << arg << ": vectors of " << o.what;
            });
    }
}

// The samples of frames kept in memory, for copies whose properties differ.
qn::test::PlaneFill samplesOf(std::vector<std::shared_ptr<qn::test::Frame>> frames) {
    // The capture by value holds the shared pointers, so the frames live as long as the clip that
    // copies from them.
    return [frames](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        const qn::test::Frame &f = *frames[size_t(n)];
        // Copied row by row because the two strides may differ. A row of 64 samples is 64 bytes at
        // 8 bits and 128 at 10 bits, which is why the width is multiplied by bytesPerSample.
        for (int y = 0; y < h; y++)
            std::memcpy(p + stride * y, f.row(plane, y), size_t(w) * size_t(f.format()->bytesPerSample));
    };
}

// Describes one changed key with three outcomes: a value is set as an integer; with no value,
// asFloat decides between a float and deleting the key.
struct SuperCase {
    const char *what;
    const char *key;
    std::optional<int64_t> value;  // nullopt: the key removed (or set as a float)
    bool asFloat = false;
};

// The 64-bit extremes also catch narrowing before checking: cut to 32 bits, the largest int64_t
// becomes -1 and the smallest becomes 0, neither of which resembles the value stored.
const SuperCase kSuperCases[] = {
    {"negative pel", "Super_pel", -1},
    {"pel 0", "Super_pel", 0},
    {"pel 3", "Super_pel", 3},
    {"pel huge", "Super_pel", std::numeric_limits<int64_t>::max()},
    {"pel missing", "Super_pel", std::nullopt},
    {"no levels", "Super_levels", 0},
    {"negative levels", "Super_levels", -3},
    {"levels huge", "Super_levels", 1000},
    {"negative horizontal pad", "Super_hpad", -8},
    {"horizontal pad past the frame", "Super_hpad", 1 << 20},
    {"negative vertical pad", "Super_vpad", -8},
    {"vertical pad past the frame", "Super_vpad", 1 << 20},
    {"height 0", "Super_height", 0},
    {"negative height", "Super_height", -48},
    {"height past the frame", "Super_height", 1 << 20},
    {"height beyond 32 bits", "Super_height", std::numeric_limits<int64_t>::min()},
    {"plane mask of no plane", "Super_modeyuv", 0},
    {"plane mask with unknown bits", "Super_modeyuv", 255},
    {"plane mask of luma and one chroma plane", "Super_modeyuv", 3},
    {"height missing", "Super_height", std::nullopt},
    {"pel a float", "Super_pel", std::nullopt, true},
    {"levels a float", "Super_levels", std::nullopt, true},
};

TEST_F(DamagedProperties, SuperClipsRefusedOrHandledByEveryConsumer) {
    // The real super frames' samples and properties, one key changed.
    const VSVideoInfo &vi = fx.core.videoInfo(fx.clips.super);
    // Read once and shared by all cases, so the samples are the real ones throughout and only the
    // properties vary.
    std::vector<std::shared_ptr<qn::test::Frame>> frames;
    for (int n = 0; n < fx.clips.frames; n++)
        frames.push_back(std::make_shared<qn::test::Frame>(fx.core.getFrame(fx.clips.super, n)));
    for (const SuperCase &c : kSuperCases) {
        SCOPED_TRACE(c.what);
        VSNodeRef *damaged = fx.core.makeClip(
            vi.format, vi.width, vi.height, vi.numFrames,
            samplesOf(frames),
            [frames, c](int n, VSMap *props, const VSAPI *api) {
                const VSMap *src = frames[size_t(n)]->props();
                for (int i = 0; i < api->propNumKeys(src); i++) {
                    const char *key = api->propGetKey(src, i);
                    // Only integer properties are carried over, which is enough for the keys
                    // changed below, as they are integers on the real clip.
                    if (api->propGetType(src, key) == ptInt)
                        api->propSetInt(props, key, api->propGetInt(src, key, 0, nullptr), paReplace);
                }
                // Must come after the copy loop, which would otherwise put the sound value back.
                // paReplace also changes the type, so the float 2.0 takes the place of the
                // integer.
                if (c.value)
                    api->propSetInt(props, c.key, *c.value, paReplace);
                else if (c.asFloat)
                    api->propSetFloat(props, c.key, 2.0, paReplace);
                else
                    api->propDeleteKey(props, c.key);
            });
        for (const FilterDecl &filter : fx.filters) {
            qn::test::Args base;
            ASSERT_EQ(qn::hardening::baseArgs(fx.core, fx.clips, filter, base), "") << filter.name;
            bool replaced = false;
            for (qn::test::Arg &a : base)
                if (a.key == "super") {
                    // Only the argument called "super" is replaced; the other arguments still come
                    // from the sound clips, so they cannot be the reason for a refusal.
                    a.value = damaged;
                    replaced = true;
                }
            if (!replaced)
                continue;
            // Only a filter that reads the value can notice it; none may crash
            // or answer with another's message.
            EXPECT_EQ(expectRefusal(fx.core, filter.name, base, fx.clips.frames, false), "")
                << filter.name << ": " << c.what;
        }
        // One damaged clip serves all filters of the case, so it is released after the inner loop.
        fx.core.release(damaged);
    }
}

// "_Field" comes with the source's frames; filters that take parity from it
// must cope with any value or type there.
struct FieldCase {
    const char *what;
    std::function<void(VSMap *, const VSAPI *)> set;
};

const FieldCase kFieldCases[] = {
    {"negative", [](VSMap *m, const VSAPI *api) { api->propSetInt(m, "_Field", -1, paReplace); }},
    {"2", [](VSMap *m, const VSAPI *api) { api->propSetInt(m, "_Field", 2, paReplace); }},
    {"beyond 32 bits",
     [](VSMap *m, const VSAPI *api) {
         api->propSetInt(m, "_Field", std::numeric_limits<int64_t>::max(), paReplace);
     }},
    {"a float", [](VSMap *m, const VSAPI *api) { api->propSetFloat(m, "_Field", 1.0, paReplace); }},
    {"data", [](VSMap *m, const VSAPI *api) { api->propSetData(m, "_Field", "1", 1, paReplace); }},
    {"two values",
     [](VSMap *m, const VSAPI *api) {
         // Replace, then append, gives one key with two elements: index 0 reads 1 and index 1
         // reads 0. A reader that asks only for index 0 sees a normal value.
         api->propSetInt(m, "_Field", 1, paReplace);
         api->propSetInt(m, "_Field", 0, paAppend);
     }},
};

TEST_F(DamagedProperties, FieldPropertyOfAnyTypeWithFieldsSet) {
    for (const FieldCase &c : kFieldCases) {
        SCOPED_TRACE(c.what);
        auto set = c.set;
        VSNodeRef *source = fx.core.makeClip(pfYUV420P8, 64, 48, fx.clips.frames, qn::test::noiseFill(8, 3),
                                             [set](int, VSMap *props, const VSAPI *api) { set(props, api); });
        // The super clip is built from the damaged source, and it has to succeed: a bad "_Field"
        // must not stop Super itself.
        qn::test::Result super = fx.core.invoke("qn", "Super", {{"clip", source}});
        ASSERT_TRUE(super.ok()) << super.error;
        // A copy, so fx.clips stays sound for the next case. Only the source and the super clip
        // are swapped; any other clips in the set remain the ones made in SetUp.
        qn::hardening::BaseClips clips = fx.clips;
        clips.clip = source;
        clips.super = super.clip;
        for (const FilterDecl &filter : fx.filters) {
            bool hasFields = false;
            for (const ArgDecl &a : filter.args)
                hasFields = hasFields || a.name == "fields";
            if (!hasFields)
                continue;
            qn::test::Args base;
            ASSERT_EQ(qn::hardening::baseArgs(fx.core, clips, filter, base), "") << filter.name;
            // Turns on the mode in which parity matters. It is appended without a search, so the
            // base set must not already contain "fields".
            base.push_back({"fields", 1});
            // No refusal is demanded, since a filter may fall back or accept the value; what
            // counts is that a failure carries its own message.
            EXPECT_EQ(expectRefusal(fx.core, filter.name, base, fx.clips.frames, false), "")
                << filter.name << ": _Field " << c.what;
        }
    }
}

} // namespace

// The global-motion values a data clip carries, damaged one key at a time:
// a key missing or of another type must fail the frames that read it with
// the filter's own message; values that are no motion (not numbers,
// infinite, a zoom not above 0) or absurd ones must neither crash nor read
// outside a plane.
struct GlomoCase {
    const char *what;
    const char *key;
    std::function<void(VSMap *, const char *key, const VSAPI *)> set;
    bool noticeable;
};

// The large values fail at different conversions: 1e30 fits in a float (up to about 3.4e38) but in
// no integer type, whereas -1e300 is already out of a float's range. Comparisons with NaN are
// false, so a clamp written with them can let it through.
const GlomoCase kGlomoCases[] = {
    {"dx missing", "Glomo_dx", [](VSMap *m, const char *k, const VSAPI *api) { api->propDeleteKey(m, k); }, true},
    {"dy missing", "Glomo_dy", [](VSMap *m, const char *k, const VSAPI *api) { api->propDeleteKey(m, k); }, true},
    {"zoom missing", "Glomo_zoom", [](VSMap *m, const char *k, const VSAPI *api) { api->propDeleteKey(m, k); }, true},
    {"rot missing", "Glomo_rot", [](VSMap *m, const char *k, const VSAPI *api) { api->propDeleteKey(m, k); }, true},
    {"dx an integer", "Glomo_dx", [](VSMap *m, const char *k, const VSAPI *api) { api->propSetInt(m, k, 1, paReplace); }, true},
    {"rot data", "Glomo_rot", [](VSMap *m, const char *k, const VSAPI *api) { api->propSetData(m, k, "1", 1, paReplace); }, true},
    {"dx not a number", "Glomo_dx",
     [](VSMap *m, const char *k, const VSAPI *api) { api->propSetFloat(m, k, std::nan(""), paReplace); }, false},
    {"dy not a number", "Glomo_dy",
     [](VSMap *m, const char *k, const VSAPI *api) { api->propSetFloat(m, k, std::nan(""), paReplace); }, false},
    {"rot not a number", "Glomo_rot",
     [](VSMap *m, const char *k, const VSAPI *api) { api->propSetFloat(m, k, std::nan(""), paReplace); }, false},
    {"dx infinite", "Glomo_dx",
     [](VSMap *m, const char *k, const VSAPI *api) {
         api->propSetFloat(m, k, std::numeric_limits<double>::infinity(), paReplace);
     }, false},
    {"dy minus infinity", "Glomo_dy",
     [](VSMap *m, const char *k, const VSAPI *api) {
         api->propSetFloat(m, k, -std::numeric_limits<double>::infinity(), paReplace);
     }, false},
    {"zoom infinite", "Glomo_zoom",
     [](VSMap *m, const char *k, const VSAPI *api) {
         api->propSetFloat(m, k, std::numeric_limits<double>::infinity(), paReplace);
     }, false},
    {"zoom 0", "Glomo_zoom", [](VSMap *m, const char *k, const VSAPI *api) { api->propSetFloat(m, k, 0.0, paReplace); }, false},
    {"zoom negative", "Glomo_zoom",
     [](VSMap *m, const char *k, const VSAPI *api) { api->propSetFloat(m, k, -1.5, paReplace); }, false},
    {"zoom not a number", "Glomo_zoom",
     [](VSMap *m, const char *k, const VSAPI *api) { api->propSetFloat(m, k, std::nan(""), paReplace); }, false},
    {"zoom huge", "Glomo_zoom",
     [](VSMap *m, const char *k, const VSAPI *api) { api->propSetFloat(m, k, 1e30, paReplace); }, false},
    {"dx far past the frame", "Glomo_dx",
     [](VSMap *m, const char *k, const VSAPI *api) { api->propSetFloat(m, k, 1e30, paReplace); }, false},
    {"dy beyond a float", "Glomo_dy",
     [](VSMap *m, const char *k, const VSAPI *api) { api->propSetFloat(m, k, -1e300, paReplace); }, false},
    {"rot huge", "Glomo_rot", [](VSMap *m, const char *k, const VSAPI *api) { api->propSetFloat(m, k, 1e30, paReplace); }, false},
};

TEST_F(DamagedProperties, GlomoDataRefusedOrHandledByEveryReader) {
    int runs = 0;
    for (const FilterDecl &filter : fx.filters) {
        bool readsData = false, hasOffset = false;
        for (const ArgDecl &a : filter.args) {
            // Both the name and the type must match, so an argument called "data" that is not a
            // clip does not count.
            readsData = readsData || (a.name == "data" && a.type == 'c');
            hasOffset = hasOffset || a.name == "offset";
        }
        if (!readsData)
            continue;
        qn::test::Args base;
        ASSERT_EQ(qn::hardening::baseArgs(fx.core, fx.clips, filter, base), "") << filter.name;
        if (hasOffset) // the default offset reads no data frame
            base.push_back({"offset", 1.0});
        // The real data clip's frames, samples and properties.
        VSNodeRef *dataNode = nullptr;
        {
            // An argument's value can be put on a map but is not read directly here, so the node
            // makes a round trip: set under "data", then fetched again. propGetNode returns a new
            // reference, which outlives the map and is handed to own().
            VSMap *m = fx.core.api()->createMap();
            for (const qn::test::Arg &a : base)
                if (a.key == "data")
                    a.value.setOn(m, "data", fx.core.api());
            dataNode = fx.core.own(fx.core.api()->propGetNode(m, "data", 0, nullptr));
            fx.core.api()->freeMap(m);
        }
        const VSVideoInfo &vi = fx.core.videoInfo(dataNode);
        std::vector<std::shared_ptr<qn::test::Frame>> frames;
        for (int n = 0; n < vi.numFrames; n++)
            frames.push_back(std::make_shared<qn::test::Frame>(fx.core.getFrame(dataNode, n)));
        for (const GlomoCase &c : kGlomoCases) {
            SCOPED_TRACE(filter.name + ": " + c.what);
            auto set = c.set;
            const char *key = c.key;
            VSNodeRef *damaged = fx.core.makeClip(
                vi.format, vi.width, vi.height, vi.numFrames,
                samplesOf(frames),
                [frames, set, key](int n, VSMap *props, const VSAPI *api) {
                    const VSMap *src = frames[size_t(n)]->props();
                    for (int i = 0; i < api->propNumKeys(src); i++) {
                        const char *k = api->propGetKey(src, i);
                        // The motion values are floats, so floats are copied here as well as
                        // integers. Each key's first element is taken, and the damage follows once
                        // all sound values are in place.
                        if (api->propGetType(src, k) == ptFloat)
                            api->propSetFloat(props, k, api->propGetFloat(src, k, 0, nullptr), paReplace);
                        else if (api->propGetType(src, k) == ptInt)
                            api->propSetInt(props, k, api->propGetInt(src, k, 0, nullptr), paReplace);
                    }
                    set(props, key, api);
                });
            // A copy per case, so base keeps the real data clip and one case cannot leak into the
            // next.
            qn::test::Args args = base;
            for (qn::test::Arg &a : args)
                if (a.key == "data")
                    a.value = damaged;
            EXPECT_EQ(expectRefusal(fx.core, filter.name, args, fx.clips.frames, c.noticeable), "");
            fx.core.release(damaged);
            // Counts filter and case pairs, so the final check fails if no filter with a data clip
            // was found.
            runs++;
        }
    }
    EXPECT_GT(runs, 0);
}

namespace {

// Vectors searched with a block larger than the picture hold no blocks at
// all: possible, not damaged. Every consumer, with every vectors clip it
// takes made that way, accepts them and computes every frame (there is
// nothing to move).
TEST_F(DamagedProperties, VectorsWithNoBlocksAreAccepted) {
    // One clip without blocks per (isb, delta), shared by all filters and therefore not released
    // inside the loop.
    std::map<std::pair<bool, int>, VSNodeRef *> noBlocks;
    auto vectorsOf = [&](bool isb, int delta) {
        VSNodeRef *&v = noBlocks[{isb, delta}];
        if (!v) {
            // A block of 128x64 does not fit into the 64x48 picture even once, so the block counts
            // come out as 0. The input is the sound 8x8 vectors of the same kind.
            qn::test::Result r = fx.core.invoke("qn", "Recalculate",
                                                {{"super", fx.clips.super}, {"vectors", kind(isb, delta).node},
                                                 {"blksize", 128}, {"blksizev", 64}});
            EXPECT_TRUE(r.ok()) << r.error;
            qn::test::Frame f = fx.core.getFrame(r.clip, 0);
            qn::MVAnalysisData rec{};
            // The fallback of 84 zero bytes has to be at least as long as the record, since memcpy
            // always takes sizeof rec bytes. The temporary string lives until the end of the
            // statement, so data() is still valid during the copy.
            if (f)
                std::memcpy(&rec, f.propData(qn::kMVAnalysisDataKey).value_or(std::string(84, '\0')).data(), sizeof rec);
            // The product is 0 as soon as either direction has no blocks. It is widened to 64 bits
            // so that large counts cannot overflow.
            EXPECT_EQ(int64_t(rec.blocksX) * rec.blocksY, 0);
            // v refers to the map's slot, so this assignment is what fills the cache.
            v = r.clip;
        }
        return v;
    };
    int runs = 0;
    for (const FilterDecl &filter : fx.filters) {
        qn::test::Args args;
        ASSERT_EQ(qn::hardening::baseArgs(fx.core, fx.clips, filter, args), "") << filter.name;
        bool any = false;
        for (qn::test::Arg &a : args) {
            bool isb = false;
            int delta = 1;
            // Goes by the arguments in the base set, so all vectors clips there are replaced
            // together and agree with each other. Optional ones that the set leaves out are not
            // added, unlike in eachVectorsArgument.
            if (qn::hardening::vectorsArgName(a.key, isb, delta)) {
                a.value = vectorsOf(isb, delta);
                any = true;
            }
        }
        if (!any)
            continue;
        runs++;
        qn::test::Result r = fx.core.invoke("qn", filter.name.c_str(), args);
        EXPECT_TRUE(r.ok()) << filter.name << ": " << r.error;
        // The failure is already recorded; moving on lets the other filters be tested in the same
        // run.
        if (!r.ok())
            continue;
        for (int n = 0; n < fx.core.videoInfo(r.clip).numFrames && n < fx.clips.frames; n++)
            EXPECT_EQ(fx.core.frameError(r.clip, n), "") << filter.name << " frame " << n;
        fx.core.release(r.clip);
    }
    EXPECT_GT(runs, 0);
}

} // namespace
