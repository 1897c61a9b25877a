// Runs a parsed script against a host: each call goes through invoke, with the
// positional arguments named from the function's registered argument string.
#pragma once

#include "script.h"
#include "vsapi3.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::run {

// One entry of a registered argument string ("name:type[:opt][:empty];").
struct ArgDecl {
    std::string name;
    char type = 0;  // 'i', 'f', 's', 'c', 'v', 'm' as in the host's maps
    bool array = false;
    bool optional = false;
    bool empty = false;
};

// Parses an argument string; false if it is malformed.
bool parseArgString(std::string_view args, std::vector<ArgDecl> &out);

// Asked before each std.LoadPlugin of a running script, with the path it
// names; false stops the script there.
using LoadCheck = std::function<bool(const std::string &path)>;

// Runs the script with the variable `clip` bound to input (borrowed). The output
// is the clip marked with set_output(), else the variable `out`, else the last
// assignment. Returns a new node reference, or nullptr with err filled (with
// no message when beforeLoad stopped it).
VSNodeRef *runScript(const Script &script, const VSAPI *vsapi, VSCore *core, VSNodeRef *input, ScriptError &err,
                     const LoadCheck &beforeLoad = {});

// Checks what runScript would find wrong without a clip: names of variables,
// functions and arguments, positional counts, and literal values of the wrong
// kind. Invokes nothing. False with err filled on the first error found.
bool checkScript(const Script &script, const VSAPI *vsapi, VSCore *core, ScriptError &err);

} // namespace qn::run
