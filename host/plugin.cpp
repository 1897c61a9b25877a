// Plugins: built-in ones and shared libraries loaded by path, their
// registered functions, and invoke with its argument checks.
#include "host_internal.h"
#include "qnhost.h"

#include <dlfcn.h>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace qn::host {

namespace {

// Keeps a core's list of plugins and turns an invoke call into a checked call of a registered
// function. Loading a library runs its init function with configPlugin and registerFunction as
// callbacks; these fill a VSPlugin that joins core->plugins only when its version, identifier and
// namespace pass the checks. registerFunction parses the argument string into a list, and invoke
// later tests argument maps against that list. The plugin list is guarded by core->pluginMtx.
// Plugin pointers handed out here are borrowed and end with pluginsFree.
char typeCode(const std::string &t) {
    if (t == "int") return ptInt;
    if (t == "float") return ptFloat;
    if (t == "data") return ptData;
    if (t == "clip") return ptNode;
    if (t == "frame") return ptFrame;
    if (t == "func") return ptFunction;
    return 0;
}

// Keeps empty pieces: "a;b;" gives "a", "b" and "". An empty string gives one empty piece, so the
// result has at least one element and parts[0] can be read without a check.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            break;
        start = p + 1;
    }
    return out;
}

// A library calls this from its init function. The callback returns nothing, so a version mismatch
// is noted in configError and pluginLoad turns it into a failed load after init returns.
void VS_CC configPlugin(const char *identifier, const char *defaultNamespace, const char *name, int apiVersion,
                        int readonly, VSPlugin *plugin) {
    if (!plugin)
        fatalf("configPlugin: null plugin");
    if (plugin->configured)
        fatalf("configPlugin: plugin %s configured itself twice", plugin->path.c_str());
    plugin->configured = true;
    plugin->id = identifier ? identifier : "";
    plugin->ns = defaultNamespace ? defaultNamespace : "";
    plugin->name = name ? name : "";
    plugin->readonly = readonly != 0;
    // A value below 0x10000 is taken as a bare major version: 3 means 3.0, while 0x30005 splits
    // into major 3 and minor 5.
    int major = apiVersion < 0x10000 ? apiVersion : apiVersion >> 16;
    int minor = apiVersion < 0x10000 ? 0 : apiVersion & 0xffff;
    plugin->apiVersion = apiVersion;
    // The major version must match exactly; a minor version at or below the host's is accepted.
    if (major != VAPOURSYNTH_API_MAJOR || minor > VAPOURSYNTH_API_MINOR) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "Plugin %s requires API version %d.%d, this host provides %d.%d",
                      plugin->path.c_str(), major, minor, VAPOURSYNTH_API_MAJOR, VAPOURSYNTH_API_MINOR);
        plugin->configError = buf;
    }
}

// Returns the first plugin whose identifier or namespace equals key, or null. The lock covers the
// search only, not later use of the pointer.
VSPlugin *findPlugin(VSCore *core, const char *key, bool byId) {
    if (!core || !key)
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(core->pluginMtx);
    for (auto &p : core->plugins)
        if ((byId ? p->id : p->ns) == key)
            return p.get();
    return nullptr;
}

} // namespace

// Parses "name:type[:opt][:empty]" segments separated by semicolons.
// "c:clip;planes:int[]:opt:empty;" gives a required clip and an optional int array that may be
// empty. When it returns false, out may still hold the arguments parsed before the bad segment.
bool parseArgString(const char *args, std::vector<QnFilterArg> &out) {
    out.clear();
    if (!args)
        return false;
    for (const std::string &seg : split(args, ';')) {
        // The semicolon after the last argument leaves an empty piece, which is no argument.
        if (seg.empty())
            continue;
        std::vector<std::string> parts = split(seg, ':');
        if (parts.size() < 2 || !validFunctionName(parts[0].c_str()))
            return false;
        QnFilterArg a{parts[0], 0, false, false, false};
        std::string t = parts[1];
        // The size test leaves a bare "[]" as it is, so typeCode refuses it as an unknown type
        // instead of seeing an empty one.
        if (t.size() > 2 && t.compare(t.size() - 2, 2, "[]") == 0) {
            a.array = true;
            t.resize(t.size() - 2);
        }
        a.type = typeCode(t);
        if (!a.type)
            return false;
        for (size_t i = 2; i < parts.size(); i++) {
            // The options may come in either order but once each, so "opt:opt" is malformed.
            // "empty" is accepted for arrays only.
            if (parts[i] == "opt" && !a.opt)
                a.opt = true;
            else if (parts[i] == "empty" && a.array && !a.empty)
                a.empty = true;
            else
                return false;
        }
        // invoke finds arguments by name, so two with the same name could not be told apart.
        for (const QnFilterArg &b : out)
            if (b.name == a.name)
                return false;
        out.push_back(a);
    }
    return true;
}

// Makes a plugin without a library: path and handle stay unset, so pluginsFree has nothing to
// close and getPluginPath gives null. The caller registers the functions afterwards through the
// returned pointer.
VSPlugin *pluginCreate(VSCore *core, const std::string &id, const std::string &ns, const std::string &name) {
    auto p = std::make_unique<VSPlugin>();
    p->core = core;
    p->id = id;
    p->ns = ns;
    p->name = name;
    p->apiVersion = VAPOURSYNTH_API_VERSION;
    p->configured = true;
    // Taken before the move empties p. The list holds pointers to the plugins, so this one stays
    // valid when the vector grows.
    VSPlugin *raw = p.get();
    std::lock_guard<std::recursive_mutex> lock(core->pluginMtx);
    core->plugins.push_back(std::move(p));
    return raw;
}

// A bad name or argument string costs the plugin that one function, with a warning; the rest of
// the plugin still loads.
void VS_CC registerFunction(const char *name, const char *args, VSPublicFunction argsFunc, void *functionData,
                            VSPlugin *plugin) {
    if (!plugin)
        fatalf("registerFunction: null plugin");
    // configPlugin sets readonly while init is still running, so readonly alone would stop a
    // plugin from registering its own functions. initDone marks the end of that phase.
    if (plugin->initDone && plugin->readonly)
        fatalf("registerFunction: plugin %s is read-only", plugin->id.c_str());
    if (!validFunctionName(name)) {
        logf(mtWarning, "Plugin %s: function name '%s' is not valid; not registered", plugin->id.c_str(),
             name ? name : "(null)");
        return;
    }
    QnFunction f{name, args ? args : "", {}, argsFunc, functionData};
    if (!argsFunc || !parseArgString(args, f.args)) {
        logf(mtWarning, "Plugin %s: function %s has a malformed argument string '%s'; not registered",
             plugin->id.c_str(), name, args ? args : "(null)");
        return;
    }
    for (const QnFunction &g : plugin->funcs)
        if (g.name == f.name)
            return;  // a duplicate name is ignored
    plugin->funcs.push_back(std::move(f));
}

bool pluginLoad(VSCore *core, const char *path, std::string &error) {
    char resolved[PATH_MAX];
    // Resolving links and relative parts gives a file one spelling, which the comparison with the
    // stored paths relies on.
    if (!path || !realpath(path, resolved)) {
        error = std::string("Failed to load ") + (path ? path : "(null)") + ": the file does not exist";
        return false;
    }
    {
        // Loading the very file again is no error: a script written for a host
        // that loads nothing by itself loads the plugin the runner already has.
        std::lock_guard<std::recursive_mutex> lock(core->pluginMtx);
        for (auto &q : core->plugins)
            if (q->path == resolved)
                return true;
    }
    // Never unmapped, as a real host never unloads a plugin: the libraries it
    // brings keep process-wide state (the FFT library's planner) that an
    // unload would strand, unreachable and reported as leaked.
    void *handle = dlopen(resolved, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char *e = dlerror();
        error = std::string("Failed to load ") + resolved + ". Error given: " + (e ? e : "unknown");
        return false;
    }
    auto init = reinterpret_cast<VSInitPlugin>(dlsym(handle, "VapourSynthPluginInit"));
    if (!init) {
        dlclose(handle);
        error = std::string("No entry point found in ") + resolved;
        return false;
    }
    auto p = std::make_unique<VSPlugin>();
    p->core = core;
    p->path = resolved;
    p->handle = handle;
    // init works on a plugin that is not in the list yet, so no other thread can look it up half
    // configured.
    init(configPlugin, registerFunction, p.get());
    p->initDone = true;
    // The order matters: id and ns mean something only after configPlugin has run, and a version
    // error is reported before any clash of names.
    if (!p->configured)
        error = std::string("Plugin ") + resolved + " didn't configure itself";
    else if (!p->configError.empty())
        error = p->configError;
    else if (VSPlugin *loaded = findPlugin(core, p->id.c_str(), true)) {
        // The new VSPlugin and the functions it registered are dropped here; calls go on reaching
        // the plugin loaded first.
        if (loaded->standsIn) {
            logf(mtWarning, "LoadPlugin of %s: %s is already loaded from %s, which serves instead", path,
                 p->id.c_str(), loaded->path.c_str());
            dlclose(handle);
            return true;
        }
        error = "Plugin " + p->id + " already loaded (" + resolved + ")";
    }
    else if (findPlugin(core, p->ns.c_str(), false))
        error = "Plugin load of " + std::string(resolved) + " failed, namespace " + p->ns + " already populated";
    if (!error.empty()) {
        // Because of RTLD_NODELETE this gives back the handle while the code stays mapped.
        dlclose(handle);
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(core->pluginMtx);
    core->plugins.push_back(std::move(p));
    return true;
}

// Takes the list out under the lock and closes the libraries outside it, so code that a library
// may run on closing does not run under pluginMtx.
void pluginsFree(VSCore *core) {
    std::vector<std::unique_ptr<VSPlugin>> plugins;
    {
        std::lock_guard<std::recursive_mutex> lock(core->pluginMtx);
        plugins.swap(core->plugins);
    }
    for (auto &p : plugins)
        if (p->handle)
            dlclose(p->handle);
}

VSPlugin *VS_CC getPluginById(const char *identifier, VSCore *core) { return findPlugin(core, identifier, true); }

VSPlugin *VS_CC getPluginByNs(const char *ns, VSCore *core) { return findPlugin(core, ns, false); }

// Builds a new map that the caller must free, with keys counted from Plugin1 and values of the
// form "namespace;identifier;name".
VSMap *VS_CC getPlugins(VSCore *core) {
    if (!core)
        fatalf("getPlugins: null core");
    VSMap *m = new VSMap();
    std::lock_guard<std::recursive_mutex> lock(core->pluginMtx);
    int i = 1;
    for (auto &p : core->plugins) {
        std::string key = "Plugin" + std::to_string(i++);
        std::string v = p->ns + ";" + p->id + ";" + p->name;
        propSetData(m, key.c_str(), v.c_str(), int(v.size()), paReplace);
    }
    return m;
}

// The values repeat the argument string as registered, after the function's name. The caller owns
// the map.
VSMap *VS_CC getFunctions(VSPlugin *plugin) {
    if (!plugin)
        fatalf("getFunctions: null plugin");
    VSMap *m = new VSMap();
    for (const QnFunction &f : plugin->funcs) {
        std::string v = f.name + ";" + f.argString;
        propSetData(m, f.name.c_str(), v.c_str(), int(v.size()), paReplace);
    }
    return m;
}

const char *VS_CC getPluginPath(const VSPlugin *plugin) {
    if (!plugin)
        fatalf("getPluginPath: null plugin");
    return plugin->path.empty() ? nullptr : plugin->path.c_str();
}

// Null arguments are fatal; other faults come back as an error in the returned map, which the
// caller owns in either case. The checks stop at the first bad declared argument.
VSMap *VS_CC invoke(VSPlugin *plugin, const char *name, const VSMap *args) {
    if (!plugin || !name || !args)
        fatalf("invoke: null plugin, name or arguments");
    VSMap *out = new VSMap();
    if (args->hasError) {
        setError(out, "invoke: the argument map holds an error");
        return out;
    }
    const QnFunction *fn = nullptr;
    for (const QnFunction &f : plugin->funcs)
        if (f.name == name)
            fn = &f;
    if (!fn) {
        setError(out, (std::string("Function '") + name + "' not found in " + plugin->id).c_str());
        return out;
    }
    std::string err;
    for (const QnFilterArg &a : fn->args) {
        auto it = args->props.find(std::string_view(a.name));
        if (it == args->props.end()) {
            if (!a.opt) {
                err = std::string(name) + ": argument " + a.name + " is required";
                break;
            }
            continue;
        }
        const PropValue &v = it->second;
        if (v.type != a.type) {
            err = std::string(name) + ": argument " + a.name + " is not of the correct type";
            break;
        }
        if (!a.array && v.size() > 1) {
            err = std::string(name) + ": argument " + a.name +
                  " is not of array type but more than one value was supplied";
            break;
        }
        // Arguments that are not arrays can't be declared "empty", so together with the test above
        // they must hold exactly one value.
        if (!a.empty && v.size() < 1) {
            err = std::string(name) + ": argument " + a.name + " does not accept empty arrays";
            break;
        }
        bool foreign = false;
        // A node is scheduled and cached by its own core, so a filter of this core must not take
        // it as input.
        for (VSNodeRef *n : v.nodes)
            foreign = foreign || n->core != plugin->core;
        if (foreign) {
            err = std::string(name) + ": argument " + a.name + " holds a clip of another core";
            break;
        }
    }
    // Runs only when the declared arguments passed. Unlike the loop above it gathers every unknown
    // name, so one message can read "foo, bar".
    if (err.empty()) {
        std::string unknown;
        for (const auto &kv : args->props) {
            bool declared = false;
            for (const QnFilterArg &a : fn->args)
                declared = declared || a.name == kv.first;
            if (!declared)
                unknown += (unknown.empty() ? "" : ", ") + kv.first;
        }
        if (!unknown.empty())
            err = std::string(name) + ": no argument(s) named " + unknown;
    }
    if (!err.empty()) {
        setError(out, err.c_str());
        return out;
    }
    // The function gets the data pointer given at registration and reports its own failure through
    // out.
    fn->func(args, out, fn->data, plugin->core, &g_api);
    return out;
}

} // namespace qn::host

// Finds the plugin by its resolved path, as pluginLoad does, so another spelling of the same file
// also matches. The mark affects later loads only.
extern "C" int qnhostPluginStandsIn(VSCore *core, const char *path) {
    char resolved[PATH_MAX];
    if (!core || !path || !realpath(path, resolved))
        return -1;
    std::lock_guard<std::recursive_mutex> lock(core->pluginMtx);
    for (auto &p : core->plugins)
        if (p->path == resolved) {
            p->standsIn = true;
            return 0;
        }
    return -1;
}
