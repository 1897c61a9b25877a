// The script language: the part of Python that video scripts use.
//
//   import vapoursynth as vs          # import lines are accepted and ignored
//   sup = qn.Super(clip, pel=2)       # assignments of calls, positional then keyword
//   out = std.AssumeFPS(sup, fpsnum=30, fpsden=1)
//
// Values are integers, floats, strings, lists, True, False, None and variables;
// calls name a namespace and a function (core.ns.Func, or clip.ns.Func with the
// clip as first argument). v.set_output() marks the output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qn::run {

struct ScriptError {
    int line = 0;  // 1-based
    int column = 0;  // 1-based
    std::string message;
};

struct Expr {
    enum class Kind { Int, Float, String, Bool, None, List, Name, Call };
    Kind kind = Kind::None;
    int line = 0;
    int column = 0;
    int64_t intValue = 0;  // Int and Bool
    double floatValue = 0;
    std::string text;  // String contents, Name
    std::vector<std::string> callee;  // Call: the dotted name, e.g. {"qn", "Super"}
    std::vector<Expr> items;  // List items, Call positional arguments
    struct Keyword;
    std::vector<Keyword> keywords;  // Call keyword arguments
};

struct Expr::Keyword {
    std::string name;
    int line = 0;
    int column = 0;
    Expr value;
};

struct Statement {
    std::string target;  // empty for a bare expression (a call)
    int line = 0;
    int column = 0;
    Expr value;
};

struct Script {
    std::vector<Statement> statements;
};

// Parses a whole script; on failure err holds the first error's position and text.
bool parseScript(std::string_view text, Script &script, ScriptError &err);

} // namespace qn::run
