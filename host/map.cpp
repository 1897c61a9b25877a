// Property maps: typed arrays per key, keys in bytewise order, with the
// append modes and error codes of the API.
#include "host_internal.h"

#include <cstring>

namespace qn::host {

// Stores typed value lists under string keys and owns a counted reference for each node, frame and
// function in them. Copying a value takes new references, moving hands them over, and release()
// drops them. The value getters pass through lookup, which checks map, key, type and index; the
// setters pass through prepareSet, which finds or creates the entry before a value is pushed.
// Reading or writing a map with hasError set ends the process, until clearMap lifts that state.
// Nothing here locks a map, so threads sharing one must coordinate.
PropValue::PropValue(const PropValue &o)
    : type(o.type), ints(o.ints), floats(o.floats), data(o.data), nodes(o.nodes), frames(o.frames), funcs(o.funcs) {
    for (VSNodeRef *n : nodes)
        nodeRetain(n);
    for (const VSFrameRef *f : frames)
        frameRetain(f);
    for (VSFuncRef *f : funcs)
        funcRetain(f);
}

PropValue &PropValue::operator=(const PropValue &o) {
    if (this != &o) {
        // The copy takes its references before the old ones are dropped, so an object held by both
        // sides never reaches zero in between.
        PropValue copy(o);
        *this = std::move(copy);
    }
    return *this;
}

PropValue::PropValue(PropValue &&o) noexcept
    : type(o.type), ints(std::move(o.ints)), floats(std::move(o.floats)), data(std::move(o.data)),
      nodes(std::move(o.nodes)), frames(std::move(o.frames)), funcs(std::move(o.funcs)) {
    // No count changes in a move. The source must end up without handles, or its destructor would
    // drop references that now belong to this object.
    o.nodes.clear();
    o.frames.clear();
    o.funcs.clear();
}

PropValue &PropValue::operator=(PropValue &&o) noexcept {
    if (this != &o) {
        // Assigning over the lists would discard the old pointers without lowering their counts,
        // so they are released first. The self-check above keeps this from emptying the value
        // being assigned.
        release();
        type = o.type;
        ints = std::move(o.ints);
        floats = std::move(o.floats);
        data = std::move(o.data);
        nodes = std::move(o.nodes);
        frames = std::move(o.frames);
        funcs = std::move(o.funcs);
        o.nodes.clear();
        o.frames.clear();
        o.funcs.clear();
    }
    return *this;
}

PropValue::~PropValue() { release(); }

// Leaves type as it is and the lists empty, so the destructor can call it again without dropping
// anything twice.
void PropValue::release() {
    // Move out first: releasing a node may run a free callback that touches maps.
    std::vector<VSNodeRef *> n;
    n.swap(nodes);
    std::vector<const VSFrameRef *> f;
    f.swap(frames);
    std::vector<VSFuncRef *> m;
    m.swap(funcs);
    for (VSNodeRef *x : n)
        nodeRelease(x);
    for (const VSFrameRef *x : f)
        frameRelease(x);
    for (VSFuncRef *x : m)
        funcRelease(x);
    ints.clear();
    floats.clear();
    data.clear();
}

// Counts only the list that type selects. A key that was merely touched has a type but size 0.
int PropValue::size() const {
    switch (type) {
    case ptInt: return int(ints.size());
    case ptFloat: return int(floats.size());
    case ptData: return int(data.size());
    case ptNode: return int(nodes.size());
    case ptFrame: return int(frames.size());
    case ptFunction: return int(funcs.size());
    default: return 0;
    }
}

// Plain ASCII ranges, so the result does not depend on the locale as that of the library's isalpha
// can.
static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts names such as _Error and a1 and refuses 1a. The terminator is no letter either, so an
// empty key fails at the first test.
bool validKey(const char *key) {
    if (!key || !(isAlpha(key[0]) || key[0] == '_'))
        return false;
    for (const char *p = key + 1; *p; ++p)
        if (!(isAlpha(*p) || isDigit(*p) || *p == '_'))
            return false;
    return true;
}

// Stricter than validKey in one point: a leading underscore is refused.
bool validFunctionName(const char *name) {
    if (!name || !isAlpha(name[0]))
        return false;
    for (const char *p = name + 1; *p; ++p)
        if (!(isAlpha(*p) || isDigit(*p) || *p == '_'))
            return false;
    return true;
}

namespace {

void checkReadable(const VSMap *map, const char *what) {
    if (!map)
        fatalf("%s: null map", what);
    if (map->hasError)
        fatalf("%s: attempted to read a map that holds an error (%s)", what,
               map->props.count("_Error") ? map->props.find("_Error")->second.data[0].c_str() : "");
}

void checkWritable(VSMap *map, const char *what) {
    if (!map)
        fatalf("%s: null map", what);
    if (map->hasError)
        fatalf("%s: attempted to write to a map that holds an error", what);
}

// Finds the value of key or reports the failure through *error.
const PropValue *lookup(const VSMap *map, const char *key, int index, char type, int *error, const char *what) {
    checkReadable(map, what);
    int err = 0;
    const PropValue *v = nullptr;
    // The map's transparent comparison lets a string_view be looked up without building a
    // std::string.
    auto it = key ? map->props.find(std::string_view(key)) : map->props.end();
    // The first failing test decides the code: a wrong type reports peType even if the index is
    // out of range too. A touched key without values reports peIndex at index 0.
    if (it == map->props.end())
        err = peUnset;
    else if (it->second.type != type)
        err = peType;
    else if (index < 0 || index >= it->second.size())
        err = peIndex;
    else
        v = &it->second;
    if (err) {
        if (!error)
            fatalf("%s: property '%s' could not be read (error %d) and no error pointer was given", what,
                   key ? key : "(null)", err);
        *error = err;
        return nullptr;
    }
    // Cleared on success, so a caller can reuse one error variable for several reads.
    if (error)
        *error = 0;
    return v;
}

// Returns the value to write to, or null when the key or mode refuses it.
PropValue *prepareSet(VSMap *map, const char *key, char type, int append, const char *what) {
    checkWritable(map, what);
    if (append != paReplace && append != paAppend && append != paTouch)
        fatalf("%s: invalid append mode %d", what, append);
    // A bad key is reported to the setter's caller as 1, whereas a bad append mode ends the
    // process.
    if (!validKey(key))
        return nullptr;
    auto it = map->props.find(std::string_view(key));
    // Replacing discards the old values whatever their type and releases their references before
    // the new value is pushed. A handle being set therefore has to be kept alive by the caller's
    // own reference.
    if (append == paReplace) {
        if (it == map->props.end())
            it = map->props.emplace(key, PropValue(type)).first;
        else
            it->second = PropValue(type);
        return &it->second;
    }
    if (it == map->props.end())
        return &map->props.emplace(key, PropValue(type)).first->second;
    // Values are not converted: appending a float to an integer key fails and leaves the key as it
    // was.
    if (it->second.type != type)
        return nullptr;
    return &it->second;
}

} // namespace

VSMap *VS_CC createMap() { return new VSMap(); }

void VS_CC freeMap(VSMap *map) { delete map; }

void VS_CC clearMap(VSMap *map) {
    if (!map)
        return;
    // The old values are destroyed on return, when the map is already empty and free of its error,
    // so a free callback that touches this map finds it in order.
    std::map<std::string, PropValue, std::less<>> old;
    old.swap(map->props);
    map->hasError = false;
}

void VS_CC setError(VSMap *map, const char *msg) {
    if (!map)
        return;
    clearMap(map);
    PropValue v(ptData);
    v.data.emplace_back(msg ? msg : "Error: no error message given");
    map->props.emplace("_Error", std::move(v));
    // The flag, not the key, marks a failed map: an _Error property stored with propSetData does
    // not make getError return it.
    map->hasError = true;
}

// The text belongs to the map and is valid until the map is cleared or freed.
const char *VS_CC getError(const VSMap *map) {
    if (!map || !map->hasError)
        return nullptr;
    auto it = map->props.find(std::string_view("_Error"));
    if (it == map->props.end() || it->second.data.empty())
        return nullptr;
    return it->second.data[0].c_str();
}

int VS_CC propNumKeys(const VSMap *map) {
    checkReadable(map, "propNumKeys");
    return int(map->props.size());
}

const char *VS_CC propGetKey(const VSMap *map, int index) {
    checkReadable(map, "propGetKey");
    if (index < 0 || index >= int(map->props.size()))
        fatalf("propGetKey: index %d out of range (%d keys)", index, int(map->props.size()));
    auto it = map->props.begin();
    // Walks entry by entry, so reading every key by index takes quadratic time. Bytewise order
    // puts B before _ and _ before a, and adding or deleting keys shifts the indices.
    std::advance(it, index);
    return it->first.c_str();
}

// Tells a missing key, -1, from one that exists without values, 0.
int VS_CC propNumElements(const VSMap *map, const char *key) {
    checkReadable(map, "propNumElements");
    auto it = key ? map->props.find(std::string_view(key)) : map->props.end();
    return it == map->props.end() ? -1 : it->second.size();
}

char VS_CC propGetType(const VSMap *map, const char *key) {
    checkReadable(map, "propGetType");
    auto it = key ? map->props.find(std::string_view(key)) : map->props.end();
    return it == map->props.end() ? char(ptUnset) : it->second.type;
}

int VS_CC propDeleteKey(VSMap *map, const char *key) {
    checkWritable(map, "propDeleteKey");
    auto it = key ? map->props.find(std::string_view(key)) : map->props.end();
    if (it == map->props.end())
        return 0;
    // Moved out so that the entry is gone from the map before its references are released, which
    // happens as doomed goes out of scope.
    PropValue doomed(std::move(it->second));
    map->props.erase(it);
    return 1;
}

int64_t VS_CC propGetInt(const VSMap *map, const char *key, int index, int *error) {
    const PropValue *v = lookup(map, key, index, ptInt, error, "propGetInt");
    // lookup has checked type and index, so the access is in range. A returned 0 can also mean
    // failure; only *error tells them apart.
    return v ? v->ints[index] : 0;
}

double VS_CC propGetFloat(const VSMap *map, const char *key, int index, int *error) {
    const PropValue *v = lookup(map, key, index, ptFloat, error, "propGetFloat");
    return v ? v->floats[index] : 0.0;
}

// The pointer stays the map's property and should not be used once the key is written or deleted.
// Data may contain zero bytes, so its length comes from propGetDataSize.
const char *VS_CC propGetData(const VSMap *map, const char *key, int index, int *error) {
    const PropValue *v = lookup(map, key, index, ptData, error, "propGetData");
    return v ? v->data[index].c_str() : nullptr;
}

int VS_CC propGetDataSize(const VSMap *map, const char *key, int index, int *error) {
    const PropValue *v = lookup(map, key, index, ptData, error, "propGetDataSize");
    return v ? int(v->data[index].size()) : 0;
}

VSNodeRef *VS_CC propGetNode(const VSMap *map, const char *key, int index, int *error) {
    const PropValue *v = lookup(map, key, index, ptNode, error, "propGetNode");
    // The caller receives a reference of its own and has to release it; the map keeps its one.
    // Frames and functions below work the same way.
    return v ? nodeRetain(v->nodes[index]) : nullptr;
}

const VSFrameRef *VS_CC propGetFrame(const VSMap *map, const char *key, int index, int *error) {
    const PropValue *v = lookup(map, key, index, ptFrame, error, "propGetFrame");
    return v ? frameRetain(v->frames[index]) : nullptr;
}

VSFuncRef *VS_CC propGetFunc(const VSMap *map, const char *key, int index, int *error) {
    const PropValue *v = lookup(map, key, index, ptFunction, error, "propGetFunc");
    return v ? funcRetain(v->funcs[index]) : nullptr;
}

const int64_t *VS_CC propGetIntArray(const VSMap *map, const char *key, int *error) {
    // Looking up index 0 makes an empty array fail with peIndex instead of returning a pointer to
    // nothing. The length comes from propNumElements.
    const PropValue *v = lookup(map, key, 0, ptInt, error, "propGetIntArray");
    return v ? v->ints.data() : nullptr;
}

const double *VS_CC propGetFloatArray(const VSMap *map, const char *key, int *error) {
    const PropValue *v = lookup(map, key, 0, ptFloat, error, "propGetFloatArray");
    return v ? v->floats.data() : nullptr;
}

// The single-value setters: push adds the value unless the mode only touches the key.
template <typename Push>
int propSetWith(VSMap *map, const char *key, char type, int append, const char *what, Push push) {
    PropValue *v = prepareSet(map, key, type, append, what);
    if (!v)
        return 1;
    // A touch has already created a missing key with its type; an existing key keeps its values.
    if (append != paTouch)
        push(*v);
    return 0;
}

int VS_CC propSetInt(VSMap *map, const char *key, int64_t i, int append) {
    return propSetWith(map, key, ptInt, append, "propSetInt", [&](PropValue &v) { v.ints.push_back(i); });
}

int VS_CC propSetFloat(VSMap *map, const char *key, double d, int append) {
    return propSetWith(map, key, ptFloat, append, "propSetFloat", [&](PropValue &v) { v.floats.push_back(d); });
}

int VS_CC propSetData(VSMap *map, const char *key, const char *data, int size, int append) {
    // Null data is accepted with size 0, which stores an empty string, or when only touching. A
    // negative size needs a real string to measure.
    if (append != paTouch && !data && size != 0)
        fatalf("propSetData: null data for key '%s'", key ? key : "(null)");
    return propSetWith(map, key, ptData, append, "propSetData", [&](PropValue &v) {
        // Passing "abc" with size -1 stores 3 bytes; a size of 0 or more is taken as given, zero
        // bytes included.
        size_t n = size < 0 ? std::strlen(data) : size_t(size);
        v.data.emplace_back(data ? data : "", n);
    });
}

// Nodes, frames and functions are set alike: the map holds its own reference.
template <typename T, typename Retain>
int propSetRef(VSMap *map, const char *key, T *ref, int append, char type, std::vector<T *> PropValue::*list,
               Retain retain, const char *what, const char *refName) {
    if (append != paTouch && !ref)
        fatalf("%s: null %s for key '%s'", what, refName, key ? key : "(null)");
    // The reference is taken only once prepareSet has accepted key and type, so a refused call
    // leaks none. The caller keeps its own.
    return propSetWith(map, key, type, append, what, [&](PropValue &v) { (v.*list).push_back(retain(ref)); });
}

int VS_CC propSetNode(VSMap *map, const char *key, VSNodeRef *node, int append) {
    return propSetRef(map, key, node, append, ptNode, &PropValue::nodes, nodeRetain, "propSetNode", "node");
}

int VS_CC propSetFrame(VSMap *map, const char *key, const VSFrameRef *f, int append) {
    return propSetRef(map, key, f, append, ptFrame, &PropValue::frames, frameRetain, "propSetFrame", "frame");
}

int VS_CC propSetFunc(VSMap *map, const char *key, VSFuncRef *func, int append) {
    return propSetRef(map, key, func, append, ptFunction, &PropValue::funcs, funcRetain, "propSetFunc", "function");
}

template <typename T>
int propSetArray(VSMap *map, const char *key, const T *values, int size, char type, std::vector<T> PropValue::*list,
                 const char *what) {
    // A negative size leaves the map alone. Size 0 still replaces the key, leaving it typed but
    // empty, and does not read values.
    if (size < 0)
        return 1;
    return propSetWith(map, key, type, paReplace, what, [&](PropValue &v) {
        if (size > 0)
            (v.*list).assign(values, values + size);
    });
}

int VS_CC propSetIntArray(VSMap *map, const char *key, const int64_t *i, int size) {
    return propSetArray(map, key, i, size, ptInt, &PropValue::ints, "propSetIntArray");
}

int VS_CC propSetFloatArray(VSMap *map, const char *key, const double *d, int size) {
    return propSetArray(map, key, d, size, ptFloat, &PropValue::floats, "propSetFloatArray");
}

// ---- function references ----

VSFuncRef *VS_CC createFunc(VSPublicFunction func, void *userData, VSFreeFuncData freeData, VSCore *core,
                            const VSAPI *) {
    // The caller owns the first reference. userData is handed to freeData when the last one goes;
    // without freeData it is left alone.
    VSFuncRef *f = new VSFuncRef();
    f->func = func;
    f->userData = userData;
    f->freeData = freeData;
    f->core = core;
    ++g_live.funcs;
    return f;
}

void VS_CC callFunc(VSFuncRef *func, const VSMap *in, VSMap *out, VSCore *, const VSAPI *) {
    if (!func || !in || !out)
        fatalf("callFunc: null argument");
    // The function runs with the core it was created for; the core passed to callFunc is ignored.
    func->func(in, out, func->userData, func->core, &g_api);
}

VSFuncRef *funcRetain(VSFuncRef *f) { return refTake(f); }

void funcRelease(VSFuncRef *f) {
    if (refDropLast(f)) {
        // Runs on whichever thread drops the last reference, before the object itself is deleted.
        if (f->freeData)
            f->freeData(f->userData);
        --g_live.funcs;
        delete f;
    }
}

} // namespace qn::host
