// The script parser: the accepted forms and the position and text of each error.
#include "interpreter.h"
#include "script.h"

#include <gtest/gtest.h>

#include <string>

using namespace qn::run;

namespace {

// A failed parse is reported with its position but does not stop the caller, which still gets the
// script back. The tests therefore assert the statement count before they index into it.
Script parseOk(const std::string &text) {
    Script s;
    ScriptError e;
    EXPECT_TRUE(parseScript(text, s, e)) << e.line << ":" << e.column << ": " << e.message;
    return s;
}

TEST(ScriptParser, CallWithPositionalAndKeywordArguments) {
    Script s = parseOk("sup = qn.Super(clip, pel=2, sharp=1.5, name='x')\n");
    ASSERT_EQ(s.statements.size(), 1u);
    const Statement &st = s.statements[0];
    EXPECT_EQ(st.target, "sup");
    const Expr &c = st.value;
    ASSERT_EQ(c.kind, Expr::Kind::Call);
    EXPECT_EQ(c.callee, (std::vector<std::string>{"qn", "Super"}));
    // Columns count from 1 and a call is placed at the start of its callee: "sup = " fills columns
    // 1 to 6.
    EXPECT_EQ(c.column, 7);
    ASSERT_EQ(c.items.size(), 1u);
    EXPECT_EQ(c.items[0].kind, Expr::Kind::Name);
    EXPECT_EQ(c.items[0].text, "clip");
    ASSERT_EQ(c.keywords.size(), 3u);
    EXPECT_EQ(c.keywords[0].name, "pel");
    EXPECT_EQ(c.keywords[0].value.intValue, 2);
    EXPECT_EQ(c.keywords[1].value.kind, Expr::Kind::Float);
    EXPECT_DOUBLE_EQ(c.keywords[1].value.floatValue, 1.5);
    EXPECT_EQ(c.keywords[2].value.text, "x");
    // A keyword argument is placed at its name, not at its value: the n of name is the 40th
    // character.
    EXPECT_EQ(c.keywords[2].column, 40);
}

// One literal and what it must parse to. The kind selects which of the other fields is compared: i
// for Int and Bool, f for Float, s for String. For None the kind alone is checked.
struct Literal {
    const char *text;
    Expr::Kind kind;
    int64_t i;
    double f;
    const char *s;
};

TEST(ScriptParser, Literals) {
    // The lowest 64-bit integer must be accepted although its digits without the sign are one
    // above INT64_MAX. Two adjacent strings join, so 'it''s' gives its and not an escaped quote.
    // Parentheses around a value leave no trace in the result.
    const Literal cases[] = {
        {"0", Expr::Kind::Int, 0, 0, ""},
        {"-5", Expr::Kind::Int, -5, 0, ""},
        {"+7", Expr::Kind::Int, 7, 0, ""},
        {"0x1F", Expr::Kind::Int, 31, 0, ""},
        {"9223372036854775807", Expr::Kind::Int, INT64_MAX, 0, ""},
        {"-9223372036854775808", Expr::Kind::Int, INT64_MIN, 0, ""},
        {"1.5e3", Expr::Kind::Float, 0, 1500.0, ""},
        {".25", Expr::Kind::Float, 0, 0.25, ""},
        {"-2.", Expr::Kind::Float, 0, -2.0, ""},
        {"1E-2", Expr::Kind::Float, 0, 0.01, ""},
        {"True", Expr::Kind::Bool, 1, 0, ""},
        {"False", Expr::Kind::Bool, 0, 0, ""},
        {"None", Expr::Kind::None, 0, 0, ""},
        {"'it''s'", Expr::Kind::String, 0, 0, "its"},
        {"\"a\\\"b\\n\"", Expr::Kind::String, 0, 0, "a\"b\n"},
        {"'a\\\\b'", Expr::Kind::String, 0, 0, "a\\b"},
        {"(((3)))", Expr::Kind::Int, 3, 0, ""},
    };
    for (const Literal &c : cases) {
        SCOPED_TRACE(c.text);
        // No newline follows the literal, so the end of the script must also end a statement.
        Script s = parseOk(std::string("v = ") + c.text);
        ASSERT_EQ(s.statements.size(), 1u);
        const Expr &e = s.statements[0].value;
        EXPECT_EQ(e.kind, c.kind);
        // Bool shares intValue with Int, holding 1 for True and 0 for False.
        if (c.kind == Expr::Kind::Int || c.kind == Expr::Kind::Bool) {
            EXPECT_EQ(e.intValue, c.i);
        } else if (c.kind == Expr::Kind::Float) {
            EXPECT_DOUBLE_EQ(e.floatValue, c.f);
        } else if (c.kind == Expr::Kind::String) {
            EXPECT_EQ(e.text, c.s);
        }
    }
}

TEST(ScriptParser, LayoutOfARealisticScript) {
    // Covers imports, a blank line, comments, line breaks inside brackets, trailing commas, two
    // statements on a line and a backslash continuation. The last line holds the one error.
    const char *text =
        "import vapoursynth as vs\n"
        "from vapoursynth import core\n"
        "\n"
        "# denoise\n"
        "sup = core.qn.Super(clip,\n"
        "                    pel=2,   # continued inside brackets\n"
        "                    levels=[1, 2,\n"
        "                            3,],\n"
        ")\n"
        "a = 1; b = \\\n"
        "    2\n"
        "clip.std.Cache().set_output\n";
    Script s;
    ScriptError e;
    // Attributes of a call's result are not part of the language: the error
    // must point at the '.' after the call.
    ASSERT_FALSE(parseScript(text, s, e));
    EXPECT_EQ(e.line, 12);
    EXPECT_EQ(e.column, 17);

    Script ok = parseOk(std::string(text, std::string(text).rfind("clip.std")) + "out = clip.std.Cache()\nout.set_output()\n");
    // sup, a, b, out and the bare call out.set_output(). The two import lines are accepted but
    // yield no statement.
    ASSERT_EQ(ok.statements.size(), 5u);
    EXPECT_EQ(ok.statements[0].value.callee, (std::vector<std::string>{"core", "qn", "Super"}));
    const Expr &levels = ok.statements[0].value.keywords[1].value;
    ASSERT_EQ(levels.kind, Expr::Kind::List);
    // The comma after the 3 adds no fourth item.
    ASSERT_EQ(levels.items.size(), 3u);
    // Positions inside a continued statement are those of the item itself, not of the line where
    // the statement began.
    EXPECT_EQ(levels.items[2].line, 8);
    EXPECT_EQ(levels.items[2].column, 29);
    EXPECT_EQ(ok.statements[1].target, "a");
    EXPECT_EQ(ok.statements[2].target, "b");
    EXPECT_EQ(ok.statements[2].value.intValue, 2);
    EXPECT_EQ(ok.statements[3].line, 12);
    EXPECT_EQ(ok.statements[4].value.callee, (std::vector<std::string>{"out", "set_output"}));
}

// A script that must fail, the position of the error counted from 1, and a part of its message.
// The text is a std::string because one case is built by joining repeated brackets.
struct BadScript {
    std::string text;
    int line, column;
    const char *message;
};

TEST(ScriptParser, ErrorsGiveLineColumnAndReason) {
    // An unclosed bracket or string is reported where it opens, not where the input ends. Most
    // number errors point at the first digit, after a sign if there is one, but 12abc points at
    // the first letter. A missing value points just past the last character. In the nesting case
    // brackets start at column 5, so column 105 is the 101st: 100 levels are still accepted.
    const BadScript cases[] = {
        {"a = qn.Super(clip", 1, 13, "'(' is never closed"},
        {"a = [1,\n2", 1, 5, "'[' is never closed"},
        {"a = 1)", 1, 6, "unmatched ')'"},
        {"a = 1\n  b = 2", 2, 3, "unexpected indent"},
        {"a = 1 2", 1, 7, "expected end of line, found a number"},
        {"a = f(x) g", 1, 10, "expected end of line, found name 'g'"},
        {"a = 'abc", 1, 5, "unterminated string"},
        {"a = 'ab\ncd'", 1, 5, "unterminated string"},
        {"a = 'x\\q'", 1, 7, "unknown escape '\\q'"},
        {"a = 1.5e", 1, 5, "malformed number exponent"},
        {"a = 12abc", 1, 7, "malformed number"},
        {"a = 007", 1, 5, "leading zeros"},
        {"a = 0x", 1, 5, "hexadecimal number without digits"},
        {"a = 99999999999999999999", 1, 5, "integer is too large"},
        {"a = 9223372036854775808", 1, 5, "integer is too large"},
        {"a = -9223372036854775809", 1, 6, "integer is too large"},
        {"a = 1e999", 1, 5, "number is too large"},
        {"a = f(x=1, 2)", 1, 12, "positional argument follows keyword argument"},
        {"a = f(x=1, x=2)", 1, 12, "keyword argument 'x' repeated"},
        {"a = $", 1, 5, "unexpected character '$'"},
        {"a = \x01", 1, 5, "unexpected character '\\x01'"},
        {"clip", 1, 1, "a statement must be an assignment or a call"},
        {"True = 1", 1, 1, "cannot assign to True"},
        {"a = -clip", 1, 6, "expected a number after '-', found name 'clip'"},
        {"a = 1\nb = qn.\n", 2, 8, "expected a name after '.', found end of line"},
        {"a = ", 1, 5, "expected a value, found end of script"},
        {"a = f(,)", 1, 7, "expected a value, found ','"},
        {"a = [1 2]", 1, 8, "expected ']', found a number"},
        {"a = " + std::string(150, '[') + std::string(150, ']'), 1, 105, "nested too deeply"},
    };
    for (const BadScript &c : cases) {
        // Cuts the trace to 40 characters, since the nesting case is 304 characters long.
        SCOPED_TRACE(c.text.substr(0, 40));
        Script s;
        ScriptError e;
        // Stops the test if a bad script is accepted, as the error would then hold nothing to
        // compare.
        ASSERT_FALSE(parseScript(c.text, s, e));
        EXPECT_EQ(e.line, c.line);
        EXPECT_EQ(e.column, c.column);
        EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
    }
}

// Declarations are separated by semicolons, with the name, the type and then the modifiers
// separated by colons.
TEST(ArgString, ReadsTheRegisteredForm) {
    std::vector<ArgDecl> decls;
    ASSERT_TRUE(parseArgString("clip:clip;pel:int:opt;;planes:int[]:opt:empty;sharp:float;name:data[];", decls));
    // The empty entry between the two semicolons after pel is skipped, as is the one after the
    // final semicolon.
    ASSERT_EQ(decls.size(), 5u);
    EXPECT_EQ(decls[0].name, "clip");
    EXPECT_EQ(decls[0].type, 'c');
    EXPECT_FALSE(decls[0].optional);
    EXPECT_TRUE(decls[1].optional);
    EXPECT_EQ(decls[1].type, 'i');
    EXPECT_TRUE(decls[2].array);
    EXPECT_TRUE(decls[2].empty);
    EXPECT_EQ(decls[3].type, 'f');
    EXPECT_TRUE(decls[4].array);
    // The type is kept as one letter, with the brackets recorded apart in array. For data the
    // letter is 's', not the first letter of the word.
    EXPECT_EQ(decls[4].type, 's');

    // In order: no type, an unknown type, a name starting with a digit, an unknown modifier, empty
    // on a plain int, a name starting with an underscore, and brackets without an element type.
    const char *bad[] = {"a", "a:bogus;", "1a:int;", "a:int:sometimes;", "a:int:empty;", "_a:int;", "a:[]"};
    // decls still holds the result of the good string, so only the return value is checked here.
    for (const char *b : bad)
        EXPECT_FALSE(parseArgString(b, decls)) << b;
}

} // namespace
