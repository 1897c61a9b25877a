// libFuzzer target: a random argument map for a random registered filter,
// invoked through the test host; when creation succeeds a few frames are
// computed. Any message must begin with a filter's name and a colon, and no
// host object may outlive its core.
//
// The map mixes every kind of value: missing and extra keys, values of the
// wrong type, arrays where one value is expected, huge, negative and zero
// integers, NaN and infinite floats, clips of random formats and sizes, and
// super and vectors clips made by the plugin itself with random settings,
// copies of them whose frames carry damaged properties, and data clips of
// global-motion values, measured or damaged.
#include "filter_table.h"
#include "qn_test.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using qn::hardening::ArgDecl;
using qn::hardening::FilterDecl;
using qn::test::Arg;
using qn::test::Args;

// Each run makes its own core, draws a set of related clips into a Clips, builds an argument map
// for one filter from them and invokes it. All choices come from one FuzzedDataProvider, so an
// input replays the same case only while the draws keep their order. runOne calls makeClips first,
// then setValue for the arguments it decides to pass, and setValue finds clips through pickClip. A
// broken rule ends in fail. The entry point counts live host objects around runOne, so whatever a
// run creates has to be gone once its core is destroyed.
const int kFormats[] = {pfGray8,     pfGray16,     pfYUV420P8,  pfYUV420P10, pfYUV420P16, pfYUV422P8,
                        pfYUV422P10, pfYUV444P8,   pfYUV444P16, pfYUV440P8,  pfYUV410P8,  pfYUV411P8,
                        pfRGB24,     pfYUV444PS,   pfGrayS,     pfYUV420P9,  pfYUV444P12, pfGrayH};

// Aborts instead of returning an error, because libFuzzer takes the abort for a crash and saves
// the input that led to it. Callers rely on it not returning.
void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "fuzz_filters: %s: %s\n", what, detail.c_str());
    std::abort();
}

// The selector runs from 0 to 3 and both 2 and 3 reach the default, so half the results are small
// numbers, a quarter come from the table and a quarter span all 64 bits.
int64_t someInt(FuzzedDataProvider &in) {
    // The values just past the int32 range show up narrowing before a range check: 2147483648 cut
    // to 32 bits becomes -2147483648.
    static const int64_t special[] = {std::numeric_limits<int64_t>::min(),
                                      std::numeric_limits<int64_t>::max(),
                                      int64_t(std::numeric_limits<int32_t>::min()) - 1,
                                      int64_t(std::numeric_limits<int32_t>::max()) + 1,
                                      std::numeric_limits<int32_t>::max(),
                                      -1, 0, 1, 2, 3, 4, 8, 16, 32, 64, 128, 255, 256, 16320, 16321};
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return special[in.ConsumeIntegralInRange<size_t>(0, std::size(special) - 1)];
    case 1: return in.ConsumeIntegral<int64_t>();
    default: return in.ConsumeIntegralInRange<int64_t>(-4, 40);
    }
}

// ConsumeFloatingPoint gives finite numbers only, so NaN and the infinities have to come from the
// table.
double someFloat(FuzzedDataProvider &in) {
    static const double special[] = {std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::max(),
                                     std::numeric_limits<double>::denorm_min(),
                                     -0.0, 0.0, 0.5, 1.0, -1.0, 2.0, 100.0, 1e30};
    if (in.ConsumeBool())
        return special[in.ConsumeIntegralInRange<size_t>(0, std::size(special) - 1)];
    return in.ConsumeFloatingPoint<double>();
}

VSNodeRef *someClip(qn::test::Core &core, FuzzedDataProvider &in, int formatId = 0) {
    // Zero means that the format is drawn here. The result is null when the core has no such
    // format, and callers must allow for that.
    if (!formatId)
        formatId = kFormats[in.ConsumeIntegralInRange<size_t>(0, std::size(kFormats) - 1)];
    const VSFormat *f = core.format(formatId);
    if (!f)
        return nullptr;
    // The size is drawn without regard to subsampling, so a 4:2:0 clip of 1x1 can be asked for.
    const int w = in.ConsumeIntegralInRange(1, 160);
    const int h = in.ConsumeIntegralInRange(1, 120);
    const int frames = in.ConsumeIntegralInRange(1, 6);
    // Noise is made for a bit depth of integer samples; for float formats the fill stays empty.
    qn::test::PlaneFill fill;
    if (f->sampleType == stInteger)
        fill = qn::test::noiseFill(f->bitsPerSample, in.ConsumeIntegral<uint8_t>());
    qn::test::PropFill props;
    if (in.ConsumeBool()) {
        // VapourSynth defines only 0 and 1 for _Field, so -1, 2 and 3 are out of range on purpose.
        // The value is captured by copy, which keeps the callback valid after this function
        // returns.
        const int64_t field = in.ConsumeIntegralInRange(-1, 3);
        props = [field](int n, VSMap *m, const VSAPI *api) { api->propSetInt(m, "_Field", field, paReplace); };
    }
    return core.makeClip(formatId, w, h, frames, fill, props);
}

// Optional settings for a helper filter, each present or not.
void addSomeSettings(FuzzedDataProvider &in, Args &args, std::initializer_list<const char *> keys) {
    // Each key has one chance in four of being added. Keys are appended without looking for an
    // earlier entry, so one that args already holds then occurs twice.
    for (const char *k : keys)
        if (in.ConsumeIntegralInRange(0, 3) == 0)
            args.push_back({k, in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(-1, 8) : someInt(in)});
}

// A copy of a clip made by the plugin whose frames carry damaged properties:
// words written over the vectors record and blob, blobs cut short, Super_*
// values replaced. Samples are copied as they are.
VSNodeRef *damagedCopy(qn::test::Core &core, VSNodeRef *clip, FuzzedDataProvider &in) {
    // A null format means that it varies between frames, and a copy with one fixed format cannot
    // be made of that.
    const VSVideoInfo &vi = core.videoInfo(clip);
    if (!vi.format || vi.numFrames < 1)
        return nullptr;
    // All frames are computed here and shared by the two callbacks, so the copy holds the frames
    // themselves and serves them without asking the source clip again.
    auto frames = std::make_shared<std::vector<std::shared_ptr<qn::test::Frame>>>();
    for (int n = 0; n < vi.numFrames; n++) {
        frames->push_back(std::make_shared<qn::test::Frame>(core.getFrame(clip, n)));
        // One failed frame gives up the whole copy; makeClips then keeps the undamaged clip.
        if (!*frames->back())
            return nullptr;
    }
    // An edit is drawn before the lengths it will meet are known, so offset is a raw number that
    // is reduced modulo the length, or the count of values, when the edit is applied.
    struct Edit {
        int frame;   // -1: every frame
        int which;   // 0 record, 1 blob, 2 a Super_* value
        uint32_t offset;
        int64_t word;
        // True shortens the data at the offset and leaves word unused; it has no effect on a
        // Super_* value.
        bool cut;
    };
    // The edits are settled before any frame is served. Drawing inside the callback would make the
    // damage depend on the order of frame requests and would use the provider after its input is
    // gone.
    auto edits = std::make_shared<std::vector<Edit>>();
    const int count = in.ConsumeIntegralInRange(1, 4);
    // Braced initialisers are evaluated from left to right, which fixes the order of these draws;
    // plain function arguments would not guarantee it. One edit in six is a cut.
    for (int i = 0; i < count; i++)
        edits->push_back({in.ConsumeIntegralInRange(-1, vi.numFrames - 1), in.ConsumeIntegralInRange(0, 2),
                          in.ConsumeIntegral<uint32_t>(), someInt(in), in.ConsumeIntegralInRange(0, 5) == 0});
    static const char *const kSuperKeys[] = {"Super_height", "Super_hpad", "Super_vpad",
                                             "Super_pel",    "Super_modeyuv", "Super_levels"};
    return core.makeClip(
        vi.format, vi.width, vi.height, vi.numFrames,
        [frames](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
            const qn::test::Frame &f = *(*frames)[size_t(n)];
            // Rows are copied one at a time because source and destination may have different
            // strides.
            for (int y = 0; y < h; y++)
                std::memcpy(p + stride * y, f.row(plane, y), size_t(w) * size_t(f.format()->bytesPerSample));
        },
        [frames, edits](int n, VSMap *props, const VSAPI *api) {
            const qn::test::Frame &f = *(*frames)[size_t(n)];
            std::string data[2] = {f.propData("Quarnel_MVAnalysisData").value_or(""),
                                   f.propData("Quarnel_vectors").value_or("")};
            // Presence is kept apart from content, since a missing property also reads as an empty
            // string. A property cut to length 0 is thus still written, while one that was missing
            // stays missing.
            bool had[2] = {f.propCount("Quarnel_MVAnalysisData") >= 0, f.propCount("Quarnel_vectors") >= 0};
            std::vector<std::pair<const char *, int64_t>> ints;
            for (const char *k : kSuperKeys)
                if (auto v = f.propInt(k))
                    ints.push_back({k, *v});
            // Edits apply in order, each to the result of those before it. One whose target the
            // frame lacks does nothing, so a copy can also come out unchanged.
            for (const Edit &e : *edits) {
                if (e.frame >= 0 && e.frame != n)
                    continue;
                if (e.which == 2) {
                    if (!ints.empty())
                        ints[e.offset % ints.size()].second = e.word;
                    continue;
                }
                std::string &d = data[e.which];
                // Besides skipping absent data, this keeps the modulo below from dividing by zero
                // after an earlier cut at 0.
                if (d.empty())
                    continue;
                // With 10 bytes, offset 23 gives position 3: a cut keeps bytes 0 to 2, and a write
                // covers bytes 3 to 6.
                const size_t at = e.offset % d.size();
                if (e.cut) {
                    d.resize(at);
                } else {
                    const int32_t w = int32_t(e.word);
                    // The low 32 bits go in with the least significant byte first, so 258 is
                    // written as 2, 1, 0, 0. The write stops at the end of the data: at position 8
                    // of 10 only two bytes change.
                    for (size_t b = 0; b < 4 && at + b < d.size(); b++)
                        d[at + b] = char(uint32_t(w) >> (8 * b));
                }
            }
            // The order matches data and had, which are read with the same index. Properties other
            // than these two and the Super_* values are not carried over.
            const char *keys[2] = {"Quarnel_MVAnalysisData", "Quarnel_vectors"};
            for (int i = 0; i < 2; i++)
                if (had[i])
                    api->propSetData(props, keys[i], data[i].data(), int(data[i].size()), paReplace);
            for (const auto &kv : ints)
                api->propSetInt(props, kv.first, kv.second, paReplace);
        });
}

// Pads and levels as large as a user may ask for make frames of billions of
// samples: valid, but too slow to fuzz. Such clips are created, not computed.
bool tooBigToCompute(qn::test::Core &core, VSNodeRef *clip) {
    const VSVideoInfo &vi = core.videoInfo(clip);
    // The product is taken in 64 bits because 65536 by 65536 would overflow an int. The limit
    // itself still passes: 2048 by 1024 is exactly 2097152 and is computed.
    return int64_t(vi.width) * vi.height > (1 << 21);
}

// isb and delta are what makeClips first asked Analyse for, and pickClip matches them against
// argument names. They stay the same when node is swapped for a damaged copy, or when the random
// settings add a second delta.
struct Vectors {
    VSNodeRef *node;
    bool isb;
    int delta;
};

// Any of these pointers may be null, and the code here never frees them. They belong to the core
// of the current run and must not be kept beyond it.
struct Clips {
    VSNodeRef *source = nullptr, *other = nullptr, *super = nullptr;
    std::vector<Vectors> vectors;
    VSNodeRef *glomoData = nullptr; // frames carrying "Glomo_*" values
};

// A data clip of the global-motion filters over the source: per frame each
// of the four values missing, an integer, data, or any float (NaN, infinite,
// zoom 0 or negative, huge shifts).
VSNodeRef *someGlomoData(qn::test::Core &core, VSNodeRef *like, FuzzedDataProvider &in) {
    const VSVideoInfo &vi = core.videoInfo(like);
    if (!vi.format)
        return nullptr;
    struct Item {
        int kind; // 0 missing, 1 integer, 2 data, else float
        double v;
    };
    // The data clip may be one frame shorter or longer than the source, but has at least one
    // frame.
    const int frames = std::max(1, vi.numFrames + in.ConsumeIntegralInRange(-1, 1));
    auto items = std::make_shared<std::vector<Item>>();
    for (int i = 0; i < 4 * frames; i++) {
        // Of the twelve kinds, 0, 1 and 2 come up once each and the other nine all mean a float,
        // so three values in four have the type a float key should have.
        const int kind = in.ConsumeIntegralInRange(0, 11);
        items->push_back({kind, in.ConsumeBool() ? someFloat(in) : in.ConsumeFloatingPointInRange(-4.0, 4.0)});
    }
    return core.makeClip(vi.format, vi.width, vi.height, frames, {}, [items](int n, VSMap *props, const VSAPI *api) {
        static const char *const keys[4] = {"Glomo_dx", "Glomo_dy", "Glomo_zoom", "Glomo_rot"};
        // For key 2, the zoom, kinds 9 to 11 bring the value close to 1: 4.0 becomes 1.04 and -4.0
        // becomes 0.96. Lower float kinds use it as drawn.
        for (int k = 0; k < 4; k++) {
            // The items lie flat, four to a frame, so frame 2 owns items 8 to 11.
            const Item &it = (*items)[size_t(4 * n + k)];
            // Converting NaN or a double beyond the int64 range to an integer is undefined in C++.
            // NaN fails the comparison as well, so both cases store 1.
            if (it.kind == 1)
                api->propSetInt(props, keys[k], std::fabs(it.v) < 1e18 ? int64_t(it.v) : 1, paReplace);
            else if (it.kind == 2)
                api->propSetData(props, keys[k], "1", 1, paReplace);
            else if (it.kind > 2)
                api->propSetFloat(props, keys[k], k == 2 && it.kind > 8 ? 1.0 + 0.01 * it.v : it.v, paReplace);
        }
    });
}

// The steps build on each other: super needs source, vectors need super, and measured data needs
// source and vectors. A step that is skipped or refused leaves its clip out and the run goes on;
// only a message without the filter's name is an error.
Clips makeClips(qn::test::Core &core, FuzzedDataProvider &in) {
    Clips c;
    // Half of the sources are 8-bit 4:2:0; the 0 passed otherwise lets someClip draw from the
    // whole format table.
    c.source = someClip(core, in, in.ConsumeBool() ? pfYUV420P8 : 0);
    if (in.ConsumeBool())
        c.other = someClip(core, in);
    if (c.source && in.ConsumeIntegralInRange(0, 4) != 0) {
        Args a = {{"clip", c.source}};
        addSomeSettings(in, a, {"pel", "levels", "hpad", "vpad", "chroma", "sharp", "rfilter", "opt"});
        qn::test::Result r = core.invoke("qn", "Super", a);
        // A super that is valid but too big is dropped without complaint. That also leaves the run
        // without vectors, since their count is then 0.
        if (r.ok() && !tooBigToCompute(core, r.clip))
            c.super = r.clip;
        else if (!r.ok() && r.error.rfind("Super: ", 0) != 0)
            fail("Super refused with a foreign message", r.error);
    }
    // Backward and forward vectors of delta 1, 2 and 3, in that order, all
    // with the same search settings (as a script would make them) or not.
    const int count = c.super ? in.ConsumeIntegralInRange(0, 6) : 0;
    Args shared;
    addSomeSettings(in, shared, {"blksize", "blksizev", "levels", "search", "searchparam", "pelsearch", "overlap",
                                 "overlapv", "divide", "chroma", "truemotion", "global", "dct"});
    const bool same = in.ConsumeBool();
    // Even indexes are backward: i = 3 gives forward vectors of delta 2, and i = 4 gives backward
    // vectors of delta 3.
    for (int i = 0; i < count; i++) {
        const bool isb = i % 2 == 0;
        const int delta = 1 + i / 2;
        Args a = {{"super", c.super}, {"isb", int64_t(isb)}, {"delta", int64_t(delta)}};
        if (same)
            a.insert(a.end(), shared.begin(), shared.end());
        else
            addSomeSettings(in, a, {"blksize", "blksizev", "levels", "search", "searchparam", "overlap", "overlapv",
                                    "divide", "chroma", "truemotion", "global", "dct", "delta"});
        // A refused search leaves a gap in the list, so an entry's position says nothing about its
        // delta; use the stored isb and delta instead.
        qn::test::Result r = core.invoke("qn", "Analyse", a);
        if (r.ok())
            c.vectors.push_back({r.clip, isb, delta});
        else if (r.error.rfind("Analyse: ", 0) != 0)
            fail("Analyse refused with a foreign message", r.error);
    }
    if (!c.vectors.empty() && in.ConsumeIntegralInRange(0, 2) == 0) {
        const size_t i = in.ConsumeIntegralInRange<size_t>(0, c.vectors.size() - 1);
        if (VSNodeRef *d = damagedCopy(core, c.vectors[i].node, in))
            c.vectors[i].node = d;
    }
    // This must follow the loop above: the vectors were made from the intact super, and a filter
    // may now receive them together with a damaged one.
    if (c.super && in.ConsumeIntegralInRange(0, 5) == 0)
        if (VSNodeRef *d = damagedCopy(core, c.super, in))
            c.super = d;
    // When neither branch applies, or the measurement is refused, glomoData stays null. The
    // measurement may read a damaged vectors clip.
    if (c.source && in.ConsumeBool()) {
        c.glomoData = someGlomoData(core, c.source, in);
    } else if (c.source && !c.vectors.empty()) {
        // Measured by the plugin itself from any of the vectors clips.
        const Vectors &v = c.vectors[in.ConsumeIntegralInRange<size_t>(0, c.vectors.size() - 1)];
        Args a = {{"clip", c.source}, {"vectors", v.node}};
        addSomeSettings(in, a, {"zoom", "rot", "thscd1", "thscd2", "fields", "tff"});
        qn::test::Result r = core.invoke("qn", "GlomoAnalyse", a);
        if (r.ok())
            c.glomoData = r.clip;
        else if (r.error.rfind("GlomoAnalyse: ", 0) != 0)
            fail("GlomoAnalyse refused with a foreign message", r.error);
    }
    return c;
}

VSNodeRef *pickClip(const Clips &c, const ArgDecl &a, FuzzedDataProvider &in) {
    // Mostly the clip the name asks for, sometimes any other.
    if (in.ConsumeIntegralInRange(0, 3) != 0) {
        bool isb = false;
        int delta = 1;
        if (a.name == "super" && c.super)
            return c.super;
        // vectorsArgName sets isb and delta when it accepts the name. If no stored clip has that
        // pair, control falls through to the random choice.
        if (qn::hardening::vectorsArgName(a.name, isb, delta))
            for (const Vectors &v : c.vectors)
                if (v.isb == isb && v.delta == delta)
                    return v.node;
        if (a.name == "clip" && c.source)
            return c.source;
        if (a.name == "data" && c.glomoData)
            return c.glomoData;
    }
    // Absent clips stay in the list as null, so the list is never empty but the result can be
    // null; setValue leaves such results out.
    std::vector<VSNodeRef *> all = {c.source, c.other, c.super, c.glomoData};
    for (const Vectors &v : c.vectors)
        all.push_back(v.node);
    return all[in.ConsumeIntegralInRange<size_t>(0, all.size() - 1)];
}

// A value of type t (clips need at least one to exist).
bool setValue(char t, const ArgDecl &decl, const Clips &c, FuzzedDataProvider &in, Args &args, bool twice) {
    // The type to build is t, which may differ from decl.type; only the name is taken from decl.
    // False means that nothing was added to args.
    const int n = twice ? 2 : 1;
    switch (t) {
    case 'i': {
        std::vector<int64_t> v;
        for (int i = 0; i < n; i++)
            v.push_back(someInt(in));
        args.push_back({decl.name, qn::test::Value(v)});
        return true;
    }
    case 'f': {
        std::vector<double> v;
        for (int i = 0; i < n; i++)
            v.push_back(someFloat(in));
        args.push_back({decl.name, qn::test::Value(v)});
        return true;
    }
    case 's': {
        std::vector<std::string> v;
        for (int i = 0; i < n; i++)
            v.push_back(in.ConsumeRandomLengthString(16));
        args.push_back({decl.name, qn::test::Value(v)});
        return true;
    }
    case 'c': {
        std::vector<VSNodeRef *> v;
        for (int i = 0; i < n; i++)
            if (VSNodeRef *node = pickClip(c, decl, in))
                v.push_back(node);
        // Without a clip the argument is left out altogether rather than passed as an empty array.
        if (v.empty())
            return false;
        args.push_back({decl.name, qn::test::Value(v)});
        return true;
    }
    }
    return false;
}

void runOne(FuzzedDataProvider &in, const std::vector<FilterDecl> &filters) {
    // Declared first so that it is destroyed last: the results, frames and maps below are released
    // while the core still exists.
    qn::test::Core core(in.ConsumeIntegralInRange(1, 3));
    if (std::string e = core.loadPlugin(QN_PLUGIN_PATH); !e.empty())
        fail("plugin did not load", e);
    const FilterDecl &filter = filters[in.ConsumeIntegralInRange<size_t>(0, filters.size() - 1)];
    Clips clips = makeClips(core, in);

    Args args;
    for (const ArgDecl &a : filter.args) {
        // Seven draws in ten reach the default, where an optional argument is still left out one
        // time in three.
        switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0: // missing
            break;
        case 1: { // the wrong type
            // The draw can also hit the declared type, which then gives an ordinary value.
            const char types[] = {'i', 'f', 's', 'c'};
            setValue(types[in.ConsumeIntegralInRange(0, 3)], a, clips, in, args, false);
            break;
        }
        case 2: // two values where one is expected
            setValue(a.type, a, clips, in, args, true);
            break;
        default:
            if (a.optional && in.ConsumeIntegralInRange(0, 2) == 0)
                break;
            setValue(a.type, a, clips, in, args, false);
        }
    }
    // The trailing x keeps the key from being empty when no random bytes are left.
    if (in.ConsumeIntegralInRange(0, 15) == 0)
        args.push_back({in.ConsumeRandomLengthString(8) + "x", int64_t(1)});

    qn::test::Result r = core.invoke("qn", filter.name.c_str(), args);
    if (!r.ok()) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. A refusal that passes is a proper outcome and ends the run.
        if (r.error.rfind(filter.name + ":", 0) != 0)
            fail("creation refused with a foreign message", r.error);
        return;
    }
    // The draws below need a last frame number of at least 0, so a clip without frames has to be
    // caught here.
    const int frames = core.videoInfo(r.clip).numFrames;
    if (frames < 1)
        fail("created a clip without frames", filter.name);
    if (tooBigToCompute(core, r.clip))
        return;
    std::vector<int> ns;
    const int count = in.ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < count; i++)
        ns.push_back(in.ConsumeIntegralInRange(0, frames - 1));
    std::vector<std::string> errors;
    // Numbers may repeat, so one frame can be requested twice at once. A failed frame may name any
    // registered filter, because the error can come from a clip further up the chain.
    std::vector<qn::test::Frame> got = core.getFramesAtOnce(r.clip, ns, &errors);
    for (size_t k = 0; k < got.size(); k++)
        if (!got[k] && !qn::hardening::prefixedByFilter(errors[k], filters))
            fail("frame failed with a foreign message", filter.name + ": \"" + errors[k] + "\"");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A core that lives as long as the process keeps the plugin loaded, and
    // tells which filters are registered.
    static qn::test::Core *keeper = [] {
        // Never deleted. It is made on the first input before any counting, so its own objects
        // appear in both counts and cancel out.
        auto *c = new qn::test::Core(1);
        if (std::string e = c->loadPlugin(QN_PLUGIN_PATH); !e.empty())
            fail("plugin did not load", e);
        return c;
    }();
    static const std::vector<FilterDecl> filters = qn::hardening::registeredFilters(*keeper);
    if (filters.empty())
        fail("no filter registered", QN_PLUGIN_PATH);

    FuzzedDataProvider in(data, size);
    // Taken after the two statics are set up; otherwise the first input would be blamed for the
    // objects of the keeper.
    const qn::test::Live before = qn::test::liveObjects();
    runOne(in, filters);
    const qn::test::Live after = qn::test::liveObjects();
    if (!(before == after)) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "frames %lld -> %lld, nodes %lld -> %lld, maps %lld -> %lld",
                      (long long)before.frames, (long long)after.frames, (long long)before.nodes,
                      (long long)after.nodes, (long long)before.maps, (long long)after.maps);
        fail("host objects outlived their core", buf);
    }
    return 0;
}
