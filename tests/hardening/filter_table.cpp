/*
 * Builds, from a plugin's own registration strings, a working set of arguments for its filters,
 * and helps tests compare frames and error messages. registeredFilters turns the strings into
 * declarations and baseClipsInit makes the source and super clips. baseArgs then combines the two,
 * calling qn.Analyse or another filter where a required clip has to be computed. The clips must be
 * ready before baseArgs runs, and one core has to serve throughout.
 */
#include "filter_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qn::hardening {

namespace {

// An empty string or a trailing separator yields an empty last part: "a;" gives "a" and "", since
// start = 2 still passes the <= test. Callers have to skip empty parts themselves.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(sep, start);
        // Clamping also ends the loop: npos + 1 would wrap to 0 and start over.
        if (end == std::string::npos)
            end = s.size();
        parts.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Filters whose required clips the name rule cannot make: the clip is the
// output of another of our filters on the source.
struct MadeClip {
    const char *filter;
    const char *arg;
    const char *from;  // filter called with clip=source
};
const MadeClip kMadeClips[] = {
    {"GlomoCompensate", "data", "GlomoEstimate"},
    {"GlomoStabilise", "data", "GlomoEstimate"},
};

// Filters that take only clips of up to this many bits per sample.
struct DepthLimit {
    const char *filter;
    int maxBits;
};
const DepthLimit kDepthLimits[] = {
    {"Mask", 8},
};

} // namespace

// A filter without an entry takes any depth. The limit is inclusive, so Mask passes at 8 bits and
// fails at 9.
bool filterTakesFormat(const std::string &filter, const VSFormat *format) {
    for (const DepthLimit &d : kDepthLimits)
        if (filter == d.filter && format->bitsPerSample > d.maxBits)
            return false;
    return true;
}

// Goes by spelling alone: "mvbw" means isb true and delta 1, "mvfw2" isb false and delta 2. isb
// and delta may already be overwritten when a tail such as the x of "mvbwx" makes it return false.
bool vectorsArgName(const std::string &name, bool &isb, int &delta) {
    if (name == "vectors") {
        isb = false;
        delta = 1;
        return true;
    }
    if (name.rfind("mvbw", 0) != 0 && name.rfind("mvfw", 0) != 0)
        return false;
    isb = name[2] == 'b';
    const std::string tail = name.substr(4);
    delta = 1;
    if (!tail.empty()) {
        for (char c : tail)
            if (c < '0' || c > '9')
                return false;
        delta = std::atoi(tail.c_str());
    }
    return true;
}

// Items with fewer than two fields are dropped silently, and flags other than opt are ignored.
// "hpad:int:opt" becomes name hpad, type 'i', optional; "float[]" loses its brackets before the
// type is looked up, so it becomes 'f' with array set.
std::vector<ArgDecl> parseArgString(const std::string &args) {
    std::vector<ArgDecl> out;
    for (const std::string &item : split(args, ';')) {
        if (item.empty())
            continue;
        std::vector<std::string> f = split(item, ':');
        if (f.size() < 2)
            continue;
        ArgDecl a;
        a.name = f[0];
        std::string t = f[1];
        if (t.size() > 2 && t.compare(t.size() - 2, 2, "[]") == 0) {
            a.array = true;
            t.resize(t.size() - 2);
        }
        a.type = t == "int" ? 'i' : t == "float" ? 'f' : t == "data" ? 's' : t == "clip" ? 'c' : t == "frame" ? 'm' : 'n';
        for (size_t i = 2; i < f.size(); i++)
            if (f[i] == "opt")
                a.optional = true;
        out.push_back(a);
    }
    return out;
}

// The function map holds one string per filter, "Name;arguments", split at the first semicolon
// because the arguments contain more of them. An unknown namespace gives an empty list.
std::vector<FilterDecl> registeredFilters(test::Core &core) {
    const VSAPI *api = core.api();
    std::vector<FilterDecl> out;
    VSPlugin *plugin = api->getPluginByNs("qn", core.core());
    if (!plugin)
        return out;
    VSMap *m = api->getFunctions(plugin);
    for (int i = 0; i < api->propNumKeys(m); i++) {
        const char *key = api->propGetKey(m, i);
        int err = 0;
        const char *v = api->propGetData(m, key, 0, &err);
        if (err || !v)
            continue;
        // The string is copied with its stored length, so nothing in the result points into the
        // map freed below.
        std::string s(v, size_t(api->propGetDataSize(m, key, 0, &err)));
        size_t semi = s.find(';');
        if (semi == std::string::npos)
            continue;
        out.push_back({s.substr(0, semi), parseArgString(s.substr(semi + 1))});
    }
    api->freeMap(m);
    return out;
}

std::vector<std::string> registeredFilterNames(const char *path) {
    test::Core core(1);
    std::vector<std::string> names;
    if (!core.loadPlugin(path).empty())
        return names;
    for (const FilterDecl &f : registeredFilters(core))
        names.push_back(f.name);
    return names;
}

// When Super fails, the fields set so far stay filled in, so clips is complete only after an empty
// return.
std::string baseClipsInit(test::Core &core, BaseClips &clips, int formatId, int width, int height, int frames,
                          uint32_t seed) {
    const VSFormat *f = core.format(formatId);
    if (!f)
        return "no such format";
    clips.formatId = formatId;
    clips.width = width;
    clips.height = height;
    clips.frames = frames;
    clips.clip = core.makeClip(formatId, width, height, frames, test::noiseFill(f->bitsPerSample, seed));
    test::Result s = core.invoke("qn", "Super", {{"clip", clips.clip}});
    if (!s.ok())
        return "Super: " + s.error;
    clips.super = s.clip;
    return "";
}

VSNodeRef *makeVectors(test::Core &core, VSNodeRef *super, bool isb, int delta, const test::Args &extra,
                       std::string *error) {
    test::Args a = {{"super", super}, {"isb", int(isb)}, {"delta", delta}};
    for (const test::Arg &e : extra)
        a.push_back(e);
    test::Result r = core.invoke("qn", "Analyse", a);
    if (!r.ok()) {
        if (error)
            *error = r.error;
        return nullptr;
    }
    return r.clip;
}

// Walks the declarations in order and stops at the first required argument it cannot supply, which
// leaves out partly filled. Numbers get 0, and each vectors argument gets an Analyse call of its
// own.
std::string baseArgs(test::Core &core, const BaseClips &clips, const FilterDecl &filter, test::Args &out) {
    out.clear();
    for (const ArgDecl &a : filter.args) {
        if (a.optional)
            continue;
        if (a.type == 'i') {
            out.push_back({a.name, 0});
            continue;
        }
        if (a.type == 'f') {
            out.push_back({a.name, 0.0});
            continue;
        }
        if (a.type != 'c')
            return "required argument " + a.name + " is neither a number nor a clip";
        bool isb = false;
        int delta = 1;
        if (a.name == "clip") {
            out.push_back({a.name, clips.clip});
        } else if (a.name == "super") {
            out.push_back({a.name, clips.super});
        } else if (vectorsArgName(a.name, isb, delta)) {
            std::string why;
            VSNodeRef *v = makeVectors(core, clips.super, isb, delta, {}, &why);
            if (!v)
                return "vectors for " + a.name + ": " + why;
            out.push_back({a.name, v});
        } else {
            // Names outside the rule fall back on kMadeClips, matched on both filter and argument:
            // "data" of GlomoCompensate gets the output of GlomoEstimate on the source.
            const MadeClip *made = nullptr;
            for (const MadeClip &m : kMadeClips)
                if (filter.name == m.filter && a.name == m.arg)
                    made = &m;
            if (!made)
                return "no rule makes the clip for required argument " + a.name;
            test::Result r = core.invoke("qn", made->from, {{"clip", clips.clip}});
            if (!r.ok())
                return std::string(made->from) + " for " + a.name + ": " + r.error;
            out.push_back({a.name, r.clip});
        }
    }
    // A rate converter left at its default rate may land every output frame
    // on a source frame and read no vectors at all. At 4/3 of the clip's rate
    // the first frames lie at 0, 0.75, 1.5, 2.25, 3 and 3.75 source frames,
    // so each of source frames 0 to 4 is read among them; and on the noise of
    // the base clips every block looks like a scene change, so thscd2 256
    // keeps the vectors usable and the frames built from them.
    bool num = false, den = false;
    for (const ArgDecl &a : filter.args) {
        num = num || (a.name == "num" && a.type == 'i');
        den = den || (a.name == "den" && a.type == 'i');
    }
    // Both must be declared as int. A 24/1 clip gives 96/3, that is 32 frames per second.
    if (num && den) {
        const VSVideoInfo &vi = core.videoInfo(clips.clip);
        out.push_back({"num", 4 * vi.fpsNum});
        out.push_back({"den", 3 * vi.fpsDen});
        for (const ArgDecl &a : filter.args)
            if (a.name == "thscd2" && a.type == 'i')
                out.push_back({"thscd2", 256});
    }
    return "";
}

// The colon has to come right after the name, so a name does not match a longer one that begins
// with it. Text must follow too: "Super:" alone has 6 characters, not more than 5 + 1, and is
// rejected.
bool prefixedByFilter(const std::string &message, const std::vector<FilterDecl> &filters) {
    for (const FilterDecl &f : filters)
        if (message.size() > f.name.size() + 1 && message.compare(0, f.name.size(), f.name) == 0 &&
            message[f.name.size()] == ':')
            return true;
    return false;
}

// Properties are appended in the order the map lists them, so another order gives another digest.
// Those of other types add only their key.
std::string frameDigest(const test::Frame &f, const VSAPI *api) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long)test::frameHash(f));
    std::string d = buf;
    const VSMap *props = f.props();
    for (int i = 0; i < api->propNumKeys(props); i++) {
        const char *key = api->propGetKey(props, i);
        d += std::string("|") + key + "=";
        const char t = api->propGetType(props, key);
        const int n = api->propNumElements(props, key);
        for (int j = 0; j < n; j++) {
            int err = 0;
            if (t == ptInt) {
                d += std::to_string(api->propGetInt(props, key, j, &err)) + ",";
            } else if (t == ptFloat) {
                double v = api->propGetFloat(props, key, j, &err);
                char b[32];
                // Raw bytes compare floats bit for bit, with no rounding by text conversion; they
                // also make the digest unfit for printing.
                std::memcpy(b, &v, sizeof v);
                d.append(b, sizeof v);
                d += ",";
            } else if (t == ptData) {
                const char *p = api->propGetData(props, key, j, &err);
                d.append(p, size_t(api->propGetDataSize(props, key, j, &err)));
                d += ",";
            }
        }
    }
    return d;
}

} // namespace qn::hardening
