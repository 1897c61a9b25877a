/*
 * Executes a parsed script against a host core, or walks it without invoking anything to find
 * errors early. Both entry points at the end build an Interpreter and call run(), which takes the
 * statements in order, evaluates each expression and keeps the results in a table of variables. A
 * call is resolved to a plugin function, whose signature text is parsed into declarations that the
 * script's arguments are matched against before the host is invoked. Errors at any depth travel as
 * a thrown Failure, which the entry points turn into a ScriptError.
 */
#include "interpreter.h"
#include "suggest.h"

#include <map>
#include <memory>

namespace qn::run {

namespace {

// A tagged value: kind says which of the other fields counts, and the rest keep their defaults.
// Copying a clip value shares one node reference, which is freed when the last copy goes.
struct Value {
    // Unknown: what a call gives when the script is only checked, not run.
    enum class Kind { None, Int, Float, String, Clip, List, Unknown };
    Kind kind = Kind::None;
    int64_t i = 0;
    double f = 0;
    std::string s;
    std::shared_ptr<VSNodeRef> clip;
    std::vector<Value> items;
};

// The phrases carry their own article so that they fit straight into messages such as "must be a
// clip, not a string".
const char *kindName(Value::Kind k) {
    switch (k) {
    case Value::Kind::None: return "None";
    case Value::Kind::Int: return "an integer";
    case Value::Kind::Float: return "a float";
    case Value::Kind::String: return "a string";
    case Value::Kind::Clip: return "a clip";
    case Value::Kind::List: return "a list";
    case Value::Kind::Unknown: return "a value";
    }
    return "?";
}

// The letters are those parseArgString stores in ArgDecl::type.
const char *typeName(char t) {
    switch (t) {
    case 'i': return "an integer";
    case 'f': return "a float";
    case 's': return "a string";
    case 'c': return "a clip";
    case 'v': return "a frame";
    case 'm': return "a function";
    }
    return "?";
}

// Not derived from std::exception, so the handlers in runScript and checkScript catch script
// errors alone; an exception such as std::bad_alloc passes through them.
struct Failure {
    ScriptError err;
};

// Line and column 0 mark an error that belongs to no single place, such as a script that assigns
// nothing.
[[noreturn]] void fail(int line, int column, std::string message) { throw Failure{{line, column, std::move(message)}}; }

// Frees its map on every way out of a scope, including the throw in fail(). Keep it a local that
// is not copied: two holders of one map would free it twice.
struct MapHolder {
    const VSAPI *vsapi;
    VSMap *map;
    ~MapHolder() {
        if (map)
            vsapi->freeMap(map);
    }
};

// One object serves one script, since variables and the chosen output stay in it after run().
class Interpreter {
public:
    // A checking interpreter (no input) invokes nothing: it finds the errors
    // that do not depend on the clip, those of names, counts and literals.
    Interpreter(const VSAPI *vsapi, VSCore *core, bool checkOnly, const LoadCheck &beforeLoad = {})
        : vsapi_(vsapi), core_(core), checkOnly_(checkOnly), beforeLoad_(beforeLoad) {}

    // The caller keeps its reference to input, as the variable "clip" holds a clone. The node
    // returned is a new reference for the caller to free; a checking run returns null even when it
    // finds no error.
    VSNodeRef *run(const Script &script, VSNodeRef *input) {
        if (checkOnly_)
            vars_["clip"] = unknown();
        else
            vars_["clip"] = clipValue(vsapi_->cloneNodeRef(input));
        const Statement *last = nullptr;
        for (const Statement &st : script.statements) {
            // This test has to come before eval(), which would read the two-part name in
            // "x.set_output()" as function set_output of a namespace x.
            if (isSetOutput(st.value)) {
                Value v = lookup(st.value.callee[0], st.value.line, st.value.column);
                if (!maybeClip(v))
                    fail(st.value.line, st.value.column, "set_output() needs a clip, but '" + st.value.callee[0] + "' is " + kindName(v.kind));
                output_ = v;
                continue;
            }
            // Skipping the assignment keeps "core" out of vars_. call() depends on that: it drops
            // a leading "core" only while no variable has that name.
            if (st.target == "core" && isCoreHandle(st.value))
                continue;
            // A statement without a target is still evaluated for its effect, for example a bare
            // call of std.LoadPlugin.
            Value v = eval(st.value);
            if (!st.target.empty()) {
                vars_[st.target] = v;
                last = &st;
            }
        }
        // The output is chosen in a fixed order: the latest set_output(), then the variable "out",
        // then the last assignment. With "a = ..." followed by "n = 3" and neither of the first
        // two, the script fails because n is an integer; it does not fall back to a.
        Value result;
        if (maybeClip(output_)) {
            result = output_;
        } else if (vars_.count("out")) {
            result = vars_["out"];
            if (!maybeClip(result))
                fail(0, 0, "the output variable 'out' is " + std::string(kindName(result.kind)) + ", not a clip");
        } else if (last) {
            result = vars_[last->target];
            if (!maybeClip(result))
                fail(last->line, last->column, "the output (the last assignment, '" + last->target + "') is " +
                                                   kindName(result.kind) + ", not a clip");
        } else {
            fail(0, 0, "the script assigns nothing: assign the output clip to 'out'");
        }
        // An Unknown result has a null clip, so a checking run must not reach the clone. In a real
        // run the clone keeps the node alive after the interpreter's own references are gone.
        return checkOnly_ ? nullptr : vsapi_->cloneNodeRef(result.clip.get());
    }

private:
    static Value unknown() {
        Value v;
        v.kind = Value::Kind::Unknown;
        return v;
    }

    // Unknown passes as a clip so that a check does not reject what only a real run can decide.
    static bool maybeClip(const Value &v) { return v.kind == Value::Kind::Clip || v.kind == Value::Kind::Unknown; }

    // Takes over the caller's reference. Do not pass null: a shared_ptr made with a deleter calls
    // it even for a null pointer.
    Value clipValue(VSNodeRef *node) {
        Value v;
        v.kind = Value::Kind::Clip;
        // The deleter captures the API pointer rather than this, so a Value may outlive the
        // interpreter that made it.
        const VSAPI *api = vsapi_;
        v.clip = std::shared_ptr<VSNodeRef>(node, [api](VSNodeRef *n) { api->freeNode(n); });
        return v;
    }

    static bool isSetOutput(const Expr &e) {
        return e.kind == Expr::Kind::Call && e.callee.size() == 2 && e.callee[1] == "set_output";
    }

    // "core = vs.core" and "core = vs.get_core()" name the host, which is implicit here.
    static bool isCoreHandle(const Expr &e) {
        return (e.kind == Expr::Kind::Name && e.text == "vs.core") ||
               (e.kind == Expr::Kind::Call && e.callee == std::vector<std::string>{"vs", "get_core"} && e.items.empty() &&
                e.keywords.empty());
    }

    // Uses find() because operator[] would silently create an undefined name as None.
    Value lookup(const std::string &name, int line, int column) {
        auto it = vars_.find(name);
        if (it == vars_.end())
            fail(line, column, "name '" + name + "' is not defined");
        return it->second;
    }

    Value eval(const Expr &e) {
        Value v;
        switch (e.kind) {
        case Expr::Kind::None: return v;
        case Expr::Kind::Int:
        // Booleans share the integer kind, so a script can give one wherever an int or float
        // argument is declared.
        case Expr::Kind::Bool:
            v.kind = Value::Kind::Int;
            v.i = e.intValue;
            return v;
        case Expr::Kind::Float:
            v.kind = Value::Kind::Float;
            v.f = e.floatValue;
            return v;
        case Expr::Kind::String:
            v.kind = Value::Kind::String;
            v.s = e.text;
            return v;
        case Expr::Kind::List:
            v.kind = Value::Kind::List;
            for (const Expr &item : e.items)
                v.items.push_back(eval(item));
            return v;
        case Expr::Kind::Name:
            // A dotted name cannot be a variable, so "clip.width" gets a message of its own
            // instead of "not defined".
            if (e.text.find('.') != std::string::npos)
                fail(e.line, e.column, "'" + e.text + "' is not a value (attributes are not supported)");
            return lookup(e.text, e.line, e.column);
        case Expr::Kind::Call: return call(e);
        }
        return v;
    }

    // Names are settled before arguments are evaluated, so a misspelt function is reported ahead
    // of a mistake inside its parentheses.
    Value call(const Expr &e) {
        std::vector<std::string> path = e.callee;
        std::vector<Value> positional;
        // After the host prefix is removed, two parts mean namespace and function, and three mean
        // a method on a clip. "vs.core.std.Trim" and "core.std.Trim" both become std, Trim, while
        // "clip.std.Trim" keeps three parts. If the script has its own variable "core",
        // "core.std.Trim" is a method call on that variable.
        if (path.size() >= 2 && path[0] == "vs" && path[1] == "core")
            path.erase(path.begin(), path.begin() + 2);
        else if (!path.empty() && path[0] == "core" && !vars_.count("core"))
            path.erase(path.begin());
        if (path.size() == 3) {
            // clip.ns.Func(...): the clip becomes the first argument.
            Value self = lookup(path[0], e.line, e.column);
            if (!maybeClip(self))
                fail(e.line, e.column, "'" + path[0] + "' is " + kindName(self.kind) + ", not a clip");
            positional.push_back(self);
            path.erase(path.begin());
        }
        // Built from e.callee because path has been shortened by now and the message should show
        // the name as written.
        std::string fullName;
        for (size_t i = 0; i < e.callee.size(); ++i)
            fullName += (i ? "." : "") + e.callee[i];
        if (path.size() != 2)
            fail(e.line, e.column, "cannot call '" + fullName + "': write namespace.Function(...)");
        const std::string &ns = path[0], &fn = path[1];
        std::string display = ns + "." + fn;

        VSPlugin *plugin = vsapi_->getPluginByNs(ns.c_str(), core_);
        // The arguments are still evaluated for the errors they may hold, but the function and its
        // argument names cannot be checked without the plugin.
        if (!plugin && checkOnly_ && pluginsMayChange_) {
            // A plugin the script loads is not there while it is only checked.
            for (const Expr &a : e.items)
                eval(a);
            for (const Expr::Keyword &k : e.keywords)
                eval(k.value);
            return unknown();
        }
        if (!plugin)
            fail(e.line, e.column, "unknown function " + display + ": no plugin has the namespace '" + ns + "'");
        std::vector<ArgDecl> decls;
        {
            // sig and signature point into this map, so they must stay inside the block. decls
            // holds its own strings and outlives it.
            MapHolder funcs{vsapi_, vsapi_->getFunctions(plugin)};
            int error = 0;
            const char *sig = funcs.map ? vsapi_->propGetData(funcs.map, fn.c_str(), 0, &error) : nullptr;
            if (!sig || error) {
                std::vector<std::string> names;
                for (int i = 0, n = funcs.map ? vsapi_->propNumKeys(funcs.map) : 0; i < n; ++i)
                    names.push_back(vsapi_->propGetKey(funcs.map, i));
                fail(e.line, e.column, "unknown function " + display + didYouMean(closestNames(fn, names), "", ns + "."));
            }
            // The entry starts with the function's name, which is cut off at the first semicolon:
            // "Trim;clip:clip;first:int:opt;" leaves "clip:clip;first:int:opt;" to parse.
            std::string_view signature(sig);
            size_t semi = signature.find(';');
            if (semi == std::string_view::npos || !parseArgString(signature.substr(semi + 1), decls))
                fail(e.line, e.column, display + " has a malformed argument list");
        }

        for (const Expr &a : e.items)
            positional.push_back(eval(a));
        // The error points at the last argument written, or at the call itself when the clip
        // before the dot is the only one.
        if (positional.size() > decls.size())
            fail(e.items.empty() ? e.line : e.items.back().line, e.items.empty() ? e.column : e.items.back().column,
                 display + " takes at most " + std::to_string(decls.size()) + " positional arguments, " +
                     std::to_string(positional.size()) + " given");

        MapHolder args{vsapi_, vsapi_->createMap()};
        // For clip.std.Trim(5) there are two positional values and one written item, so implicit
        // is 1: errors in value 0 point at the call, those in value 1 at e.items[0]. For
        // std.Trim(clip, 5) it is 0.
        size_t implicit = positional.size() - e.items.size();  // the clip of clip.ns.Func
        for (size_t i = 0; i < positional.size(); ++i) {
            const Expr &where = i < implicit ? e : e.items[i - implicit];
            setArgument(args.map, decls[i], positional[i], display, where.line, where.column);
        }
        // Positional values fill the declarations from the front, so a keyword whose declaration
        // index is below positional.size() names an argument already given.
        for (const Expr::Keyword &k : e.keywords) {
            const ArgDecl *decl = nullptr;
            for (size_t i = 0; i < decls.size(); ++i)
                if (decls[i].name == k.name) {
                    decl = &decls[i];
                    if (i < positional.size())
                        fail(k.line, k.column, display + " got argument '" + k.name + "' twice");
                }
            if (!decl) {
                std::vector<std::string> names;
                for (const ArgDecl &d : decls)
                    names.push_back(d.name);
                fail(k.line, k.column, display + " has no argument '" + k.name + "'" + didYouMean(closestNames(k.name, names)));
            }
            setArgument(args.map, *decl, eval(k.value), display, k.line, k.column);
        }

        // Reached after the arguments have been matched, so a check covers them too. Once a
        // LoadPlugin call has been seen, later calls to an absent namespace are tolerated.
        if (checkOnly_) {
            if (ns == "std" && fn == "LoadPlugin")
                pluginsMayChange_ = true;
            return unknown();
        }
        // The callback gets the path before the host loads the library, and a false answer stops
        // the script with an empty message. If no path was set, the callback is skipped and the
        // call goes on to invoke().
        if (beforeLoad_ && ns == "std" && fn == "LoadPlugin") {
            int error = 0;
            const char *path = vsapi_->propGetData(args.map, "path", 0, &error);
            if (!error && !beforeLoad_(std::string(path, size_t(vsapi_->propGetDataSize(args.map, "path", 0, &error)))))
                fail(e.line, e.column, "");
        }
        MapHolder result{vsapi_, vsapi_->invoke(plugin, fn.c_str(), args.map)};
        if (!result.map)
            fail(e.line, e.column, display + " failed without a message");
        // fail() takes a std::string, so the text is copied before unwinding frees the map that
        // msg points into.
        if (const char *msg = vsapi_->getError(result.map))
            fail(e.line, e.column, msg);
        return resultValue(result.map);
    }

    void setArgument(VSMap *map, const ArgDecl &decl, const Value &v, const std::string &fn, int line, int column) {
        // None leaves the key out of the map, so the function sees the argument as not given.
        // Unknown is skipped because there is no value to test.
        if (v.kind == Value::Kind::None || v.kind == Value::Kind::Unknown)
            return;
        if (v.kind == Value::Kind::List) {
            if (!decl.array)
                fail(line, column, "argument '" + decl.name + "' of " + fn + " takes " + typeName(decl.type) + ", not a list");
            // An empty list still creates the key, with zero elements, which differs from leaving
            // the argument out. This is done for int and float arrays, whose setters accept a
            // count of 0.
            if (v.items.empty()) {
                if (decl.type == 'i')
                    vsapi_->propSetIntArray(map, decl.name.c_str(), nullptr, 0);
                else if (decl.type == 'f')
                    vsapi_->propSetFloatArray(map, decl.name.c_str(), nullptr, 0);
                else
                    fail(line, column, "argument '" + decl.name + "' of " + fn + " cannot be an empty list");
            }
            // Elements are appended in order. None is refused here, since skipping it would shift
            // the later elements forward.
            for (const Value &item : v.items) {
                if (item.kind == Value::Kind::List || item.kind == Value::Kind::None)
                    fail(line, column, "argument '" + decl.name + "' of " + fn + " takes a list of " +
                                           typeName(decl.type) + " values, not of " + kindName(item.kind) + " values");
                if (item.kind != Value::Kind::Unknown)
                    setScalar(map, decl, item, fn, line, column);
            }
            return;
        }
        setScalar(map, decl, v, fn, line, column);
    }

    // Appends one value, so setArgument can use it both for a lone value and for each list
    // element; a lone value is therefore accepted for an array argument too.
    void setScalar(VSMap *map, const ArgDecl &decl, const Value &v, const std::string &fn, int line, int column) {
        const char *key = decl.name.c_str();
        bool ok = false;
        switch (decl.type) {
        case 'i':
            ok = v.kind == Value::Kind::Int && vsapi_->propSetInt(map, key, v.i, paAppend) == 0;
            break;
        case 'f':
            // Integers widen to float, but not the reverse: 2 suits a float argument, while 2.0
            // for an int one fails with "must be an integer, not a float".
            if (v.kind == Value::Kind::Int)
                ok = vsapi_->propSetFloat(map, key, static_cast<double>(v.i), paAppend) == 0;
            else if (v.kind == Value::Kind::Float)
                ok = vsapi_->propSetFloat(map, key, v.f, paAppend) == 0;
            break;
        case 's':
            // The setter takes its length as an int, so a longer string is refused before the cast
            // could change its size.
            ok = v.kind == Value::Kind::String && v.s.size() <= static_cast<size_t>(INT32_MAX) &&
                 vsapi_->propSetData(map, key, v.s.data(), static_cast<int>(v.s.size()), paAppend) == 0;
            break;
        case 'c':
            ok = v.kind == Value::Kind::Clip && vsapi_->propSetNode(map, key, v.clip.get(), paAppend) == 0;
            break;
        default:
            fail(line, column, "argument '" + decl.name + "' of " + fn + " takes " + typeName(decl.type) +
                                   ", which a script cannot give");
        }
        if (!ok)
            fail(line, column, "argument '" + decl.name + "' of " + fn + " must be " + typeName(decl.type) + ", not " +
                                   kindName(v.kind));
    }

    // Reads one key of the answer: "clip" when it has elements, otherwise the first key. Others
    // are ignored, and an empty answer gives None.
    Value resultValue(const VSMap *map) {
        Value v;
        int keys = vsapi_->propNumKeys(map);
        if (keys <= 0)
            return v;
        std::string key = vsapi_->propNumElements(map, "clip") > 0 ? "clip" : vsapi_->propGetKey(map, 0);
        int n = vsapi_->propNumElements(map, key.c_str());
        char type = vsapi_->propGetType(map, key.c_str());
        std::vector<Value> values;
        for (int i = 0; i < n; ++i) {
            Value item;
            int error = 0;
            switch (type) {
            case 'i':
                item.kind = Value::Kind::Int;
                item.i = vsapi_->propGetInt(map, key.c_str(), i, &error);
                break;
            case 'f':
                item.kind = Value::Kind::Float;
                item.f = vsapi_->propGetFloat(map, key.c_str(), i, &error);
                break;
            case 's': {
                item.kind = Value::Kind::String;
                const char *d = vsapi_->propGetData(map, key.c_str(), i, &error);
                int size = vsapi_->propGetDataSize(map, key.c_str(), i, &error);
                if (d && size > 0)
                    item.s.assign(d, static_cast<size_t>(size));
                break;
            }
            case 'c': {
                // propGetNode hands out a new reference, which clipValue takes over, so the node
                // survives the freeing of the result map.
                VSNodeRef *node = vsapi_->propGetNode(map, key.c_str(), i, &error);
                if (node)
                    item = clipValue(node);
                break;
            }
            default:
                break;  // frames and functions have no use in a script
            }
            // A failed read is dropped. A type without a case above leaves error at 0, so its item
            // is kept as None.
            if (!error)
                values.push_back(std::move(item));
        }
        // A lone value is unwrapped so that a script can use it directly; several, or none, become
        // a list.
        if (values.size() == 1)
            return values[0];
        v.kind = Value::Kind::List;
        v.items = std::move(values);
        return v;
    }

    // Borrowed, like the core: the API must outlast every clip value, because their deleters call
    // it.
    const VSAPI *vsapi_;
    VSCore *core_;
    bool checkOnly_;
    // A copy, not a reference, because the constructor's default argument is a temporary.
    LoadCheck beforeLoad_;
    bool pluginsMayChange_ = false;  // a checked script has called LoadPlugin
    std::map<std::string, Value> vars_;
    Value output_;
};

// The ranges are spelled out so that the answer does not depend on the locale. "x_2" passes; "_x"
// and "2x" do not.
bool validArgName(std::string_view n) {
    if (n.empty() || !((n[0] >= 'a' && n[0] <= 'z') || (n[0] >= 'A' && n[0] <= 'Z')))
        return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

} // namespace

// Parses "name:type[:opt][:empty];..." and writes out only when the whole text is valid. For
// "clip:clip;radius:int[]:opt:empty;" it gives a clip and an optional int array that may be empty.
// Empty text is valid and gives no declarations.
bool parseArgString(std::string_view args, std::vector<ArgDecl> &out) {
    std::vector<ArgDecl> decls;
    size_t pos = 0;
    while (pos < args.size()) {
        size_t end = args.find(';', pos);
        if (end == std::string_view::npos)
            end = args.size();
        std::string_view seg = args.substr(pos, end - pos);
        pos = end + 1;
        // Skipping empty segments allows a trailing or doubled semicolon.
        if (seg.empty())
            continue;
        std::vector<std::string_view> parts;
        size_t p = 0;
        // Empty parts are kept, so "a::opt" has an empty type and is rejected below.
        while (true) {
            size_t c = seg.find(':', p);
            parts.push_back(seg.substr(p, c == std::string_view::npos ? std::string_view::npos : c - p));
            if (c == std::string_view::npos)
                break;
            p = c + 1;
        }
        if (parts.size() < 2 || !validArgName(parts[0]))
            return false;
        ArgDecl s;
        s.name = std::string(parts[0]);
        std::string_view type = parts[1];
        // The suffix is removed before the type is compared, so "int[]" and "int" share one
        // branch. The length test keeps a bare "[]" from counting as an array.
        if (type.size() > 2 && type.substr(type.size() - 2) == "[]") {
            s.array = true;
            type.remove_suffix(2);
        }
        if (type == "int")
            s.type = 'i';
        else if (type == "float")
            s.type = 'f';
        else if (type == "data")
            s.type = 's';
        else if (type == "clip")
            s.type = 'c';
        else if (type == "frame")
            s.type = 'v';
        else if (type == "func")
            s.type = 'm';
        else
            return false;
        // "empty" is accepted on arrays only, which works because the type has been read by now.
        for (size_t i = 2; i < parts.size(); ++i) {
            if (parts[i] == "opt")
                s.optional = true;
            else if (parts[i] == "empty" && s.array)
                s.empty = true;
            else
                return false;
        }
        decls.push_back(std::move(s));
    }
    out = std::move(decls);
    return true;
}

// Returns a node reference the caller must free, or null with err filled in. err is left alone on
// success.
VSNodeRef *runScript(const Script &script, const VSAPI *vsapi, VSCore *core, VSNodeRef *input, ScriptError &err,
                     const LoadCheck &beforeLoad) {
    try {
        Interpreter interp(vsapi, core, false, beforeLoad);
        return interp.run(script, input);
    } catch (Failure &f) {
        err = std::move(f.err);
        return nullptr;
    }
}

// The core is still needed to look up plugins and signatures, but no clip is, so input is null.
// True means no error was found without running; the host may still refuse a call later.
bool checkScript(const Script &script, const VSAPI *vsapi, VSCore *core, ScriptError &err) {
    try {
        Interpreter interp(vsapi, core, true);
        interp.run(script, nullptr);
        return true;
    } catch (Failure &f) {
        err = std::move(f.err);
        return false;
    }
}

} // namespace qn::run
