// libFuzzer target: a random argument map for a random registered filter,
// invoked through the test host; when creation succeeds a few frames are
// computed. Any message must begin with a filter's name and a colon, and no
// host object may outlive its core.
//
// The map mixes every kind of value: missing and extra keys, values of the
// wrong type, arrays where one value is expected, huge, negative and zero
// integers, NaN and infinite floats, clips of random formats and sizes, and
// super and vectors clips made by the plugin itself with random settings.
#include "filter_table.h"
#include "qn_test.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using qn::hardening::ArgDecl;
using qn::hardening::FilterDecl;
using qn::test::Arg;
using qn::test::Args;

const int kFormats[] = {pfGray8,     pfGray16,     pfYUV420P8,  pfYUV420P10, pfYUV420P16, pfYUV422P8,
                        pfYUV422P10, pfYUV444P8,   pfYUV444P16, pfYUV440P8,  pfYUV410P8,  pfYUV411P8,
                        pfRGB24,     pfYUV444PS,   pfGrayS,     pfYUV420P9,  pfYUV444P12, pfGrayH};

void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "fuzz_filters: %s: %s\n", what, detail.c_str());
    std::abort();
}

int64_t someInt(FuzzedDataProvider &in) {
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
    if (!formatId)
        formatId = kFormats[in.ConsumeIntegralInRange<size_t>(0, std::size(kFormats) - 1)];
    const VSFormat *f = core.format(formatId);
    if (!f)
        return nullptr;
    const int w = in.ConsumeIntegralInRange(1, 160);
    const int h = in.ConsumeIntegralInRange(1, 120);
    const int frames = in.ConsumeIntegralInRange(1, 6);
    qn::test::PlaneFill fill;
    if (f->sampleType == stInteger)
        fill = qn::test::noiseFill(f->bitsPerSample, in.ConsumeIntegral<uint8_t>());
    qn::test::PropFill props;
    if (in.ConsumeBool()) {
        const int64_t field = in.ConsumeIntegralInRange(-1, 3);
        props = [field](int n, VSMap *m, const VSAPI *api) { api->propSetInt(m, "_Field", field, paReplace); };
    }
    return core.makeClip(formatId, w, h, frames, fill, props);
}

// Optional settings for a helper filter, each present or not.
void addSomeSettings(FuzzedDataProvider &in, Args &args, std::initializer_list<const char *> keys) {
    for (const char *k : keys)
        if (in.ConsumeIntegralInRange(0, 3) == 0)
            args.push_back({k, in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(-1, 8) : someInt(in)});
}

struct Clips {
    VSNodeRef *source = nullptr, *other = nullptr, *super = nullptr;
    std::vector<VSNodeRef *> vectors;
};

Clips makeClips(qn::test::Core &core, FuzzedDataProvider &in) {
    Clips c;
    c.source = someClip(core, in, in.ConsumeBool() ? pfYUV420P8 : 0);
    if (in.ConsumeBool())
        c.other = someClip(core, in);
    if (c.source && in.ConsumeIntegralInRange(0, 4) != 0) {
        Args a = {{"clip", c.source}};
        addSomeSettings(in, a, {"pel", "levels", "hpad", "vpad", "chroma", "sharp", "rfilter", "opt"});
        qn::test::Result r = core.invoke("qn", "Super", a);
        if (r.ok())
            c.super = r.clip;
        else if (r.error.rfind("Super: ", 0) != 0)
            fail("Super refused with a foreign message", r.error);
    }
    const int count = c.super ? in.ConsumeIntegralInRange(0, 3) : 0;
    for (int i = 0; i < count; i++) {
        Args a = {{"super", c.super}, {"isb", int64_t(i % 2)}, {"delta", int64_t(1 + i / 2)}};
        addSomeSettings(in, a, {"blksize", "blksizev", "levels", "search", "searchparam", "pelsearch", "overlap",
                                "overlapv", "divide", "chroma", "truemotion", "global", "dct", "delta"});
        qn::test::Result r = core.invoke("qn", "Analyse", a);
        if (r.ok())
            c.vectors.push_back(r.clip);
        else if (r.error.rfind("Analyse: ", 0) != 0)
            fail("Analyse refused with a foreign message", r.error);
    }
    return c;
}

VSNodeRef *pickClip(const Clips &c, const ArgDecl &a, FuzzedDataProvider &in) {
    // Mostly the clip the name asks for, sometimes any other.
    if (in.ConsumeIntegralInRange(0, 3) != 0) {
        if (a.name == "super" && c.super)
            return c.super;
        if ((a.name == "vectors" || a.name.rfind("mv", 0) == 0) && !c.vectors.empty())
            return c.vectors[in.ConsumeIntegralInRange<size_t>(0, c.vectors.size() - 1)];
        if (a.name == "clip" && c.source)
            return c.source;
    }
    std::vector<VSNodeRef *> all = {c.source, c.other, c.super};
    all.insert(all.end(), c.vectors.begin(), c.vectors.end());
    return all[in.ConsumeIntegralInRange<size_t>(0, all.size() - 1)];
}

// A value of type t (clips need at least one to exist).
bool setValue(char t, const ArgDecl &decl, const Clips &c, FuzzedDataProvider &in, Args &args, bool twice) {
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
        if (v.empty())
            return false;
        args.push_back({decl.name, qn::test::Value(v)});
        return true;
    }
    }
    return false;
}

void runOne(FuzzedDataProvider &in, const std::vector<FilterDecl> &filters) {
    qn::test::Core core(in.ConsumeIntegralInRange(1, 3));
    if (std::string e = core.loadPlugin(QN_PLUGIN_PATH); !e.empty())
        fail("plugin did not load", e);
    const FilterDecl &filter = filters[in.ConsumeIntegralInRange<size_t>(0, filters.size() - 1)];
    Clips clips = makeClips(core, in);

    Args args;
    for (const ArgDecl &a : filter.args) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0: // missing
            break;
        case 1: { // the wrong type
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
    if (in.ConsumeIntegralInRange(0, 15) == 0)
        args.push_back({in.ConsumeRandomLengthString(8) + "x", int64_t(1)});

    qn::test::Result r = core.invoke("qn", filter.name.c_str(), args);
    if (!r.ok()) {
        if (r.error.rfind(filter.name + ":", 0) != 0)
            fail("creation refused with a foreign message", r.error);
        return;
    }
    const int frames = core.videoInfo(r.clip).numFrames;
    if (frames < 1)
        fail("created a clip without frames", filter.name);
    std::vector<int> ns;
    const int count = in.ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < count; i++)
        ns.push_back(in.ConsumeIntegralInRange(0, frames - 1));
    std::vector<std::string> errors;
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
        auto *c = new qn::test::Core(1);
        if (std::string e = c->loadPlugin(QN_PLUGIN_PATH); !e.empty())
            fail("plugin did not load", e);
        return c;
    }();
    static const std::vector<FilterDecl> filters = qn::hardening::registeredFilters(*keeper);
    if (filters.empty())
        fail("no filter registered", QN_PLUGIN_PATH);

    FuzzedDataProvider in(data, size);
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
