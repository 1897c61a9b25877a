/*
 * Parses the text of a script, in a small subset of Python syntax, into a list of statements
 * without running any of it. parseScript has the Lexer turn the whole text into tokens and then
 * the Parser read them by recursive descent, looking at most one token past the current one. Both
 * report an error by throwing Failure through fail, and parseScript turns it into a ScriptError
 * with line and column. The Lexer follows bracket depth, so the Parser sees a Newline token only
 * where a statement can end.
 */
#include "script.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace qn::run {

namespace {

// Line and column count from 1 and mark the token's first character. Only the value field that
// belongs to kind is filled in; a number does not keep its spelling.
struct Token {
    enum class Kind { Name, Int, Float, String, Op, Newline, End };
    Kind kind = Kind::End;
    int line = 0;
    int column = 0;
    std::string text;  // Name, String contents, Op character
    uint64_t intValue = 0;  // magnitude; the sign comes from a unary minus
    double floatValue = 0;
};

// Thrown by fail and caught in parseScript, so it does not leave this file.
struct Failure {
    ScriptError err;
};

// Being noreturn, it lets a function such as Parser::expression end in a call to it without
// returning a value.
[[noreturn]] void fail(int line, int column, std::string message) { throw Failure{{line, column, std::move(message)}}; }

std::string describe(const Token &t) {
    switch (t.kind) {
    case Token::Kind::Name: return "name '" + t.text + "'";
    case Token::Kind::Int:
    case Token::Kind::Float: return "a number";
    case Token::Kind::String: return "a string";
    case Token::Kind::Op: return "'" + t.text + "'";
    case Token::Kind::Newline: return "end of line";
    case Token::Kind::End: break;
    }
    return "end of script";
}

// Plain ASCII ranges do not depend on the locale, and bytes from 0x80 up cannot be part of a name.
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

// Works on a view, so the text must outlive the Lexer; the tokens hold their own copies.
class Lexer {
public:
    explicit Lexer(std::string_view text) : s_(text) {}

    std::vector<Token> run() {
        std::vector<Token> out;
        bool lineStart = true;
        while (true) {
            // Indentation is checked only where a statement could start. Lines inside brackets and
            // lines after a backslash are consumed by skipSpace and may be indented freely, as may
            // blank lines and comments. For two spaces before "x", p is 2 past lineBegin_ and the
            // error is at column 3.
            if (lineStart && depth_ == 0) {
                size_t p = i_;
                while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t'))
                    ++p;
                bool blank = p >= s_.size() || s_[p] == '\n' || s_[p] == '\r' || s_[p] == '#';
                if (!blank && p > i_)
                    fail(line_, static_cast<int>(p - lineBegin_) + 1, "unexpected indent");
            }
            lineStart = false;
            skipSpace();
            if (i_ >= s_.size()) {
                // The error points to the outermost open bracket, not to the end of the text,
                // where the cause could not be seen.
                if (depth_ > 0)
                    fail(openLine_, openColumn_, "'" + std::string(1, openChar_) + "' is never closed");
                out.push_back(make(Token::Kind::End));
                return out;
            }
            char c = s_[i_];
            if (c == '\n') {
                // No Newline token comes first or follows another, so blank lines leave no trace
                // in the output.
                if (depth_ == 0 && !out.empty() && out.back().kind != Token::Kind::Newline)
                    out.push_back(make(Token::Kind::Newline));
                newline();
                lineStart = true;
                continue;
            }
            // Made before any character is consumed, so it holds the position where the token
            // starts; the branches below fill in the rest.
            Token t = make(Token::Kind::Op);
            if (isNameStart(c)) {
                size_t b = i_;
                while (i_ < s_.size() && isNameChar(s_[i_]))
                    ++i_;
                t.kind = Token::Kind::Name;
                t.text = std::string(s_.substr(b, i_ - b));
            } else if (isDigit(c) || (c == '.' && i_ + 1 < s_.size() && isDigit(s_[i_ + 1]))) {
                // ".5" comes here too, while the dot in "a.b" becomes an operator.
                number(t);
            } else if (c == '"' || c == '\'') {
                string(t);
            } else if (std::string_view("()[],=.+-;").find(c) != std::string_view::npos) {
                t.text = std::string(1, c);
                ++i_;
                if (c == '(' || c == '[') {
                    // Only the outermost bracket is remembered, for the "never closed" error.
                    if (depth_++ == 0)
                        openLine_ = t.line, openColumn_ = t.column, openChar_ = c;
                } else if (c == ')' || c == ']') {
                    // Brackets are counted but not paired by shape: "f(1]" passes here and is
                    // refused by the Parser, which expects ")".
                    if (depth_ == 0)
                        fail(t.line, t.column, "unmatched '" + t.text + "'");
                    --depth_;
                }
            } else {
                std::string shown = (c >= 0x21 && c < 0x7f) ? std::string(1, c) : "\\x" + hex(c);
                fail(t.line, t.column, "unexpected character '" + shown + "'");
            }
            out.push_back(std::move(t));
        }
    }

private:
    static std::string hex(char c) {
        const char *d = "0123456789abcdef";
        // Through unsigned char, a byte such as 0xe9 gives the indexes 14 and 9; a negative char
        // would index outside the digits.
        auto u = static_cast<unsigned char>(c);
        return {d[u >> 4], d[u & 15]};
    }

    Token make(Token::Kind k) const {
        Token t;
        t.kind = k;
        t.line = line_;
        // Columns count bytes, so a character of several UTF-8 bytes moves the column by more than
        // one.
        t.column = static_cast<int>(i_ - lineBegin_) + 1;
        return t;
    }

    // Must be called with i_ on the line feed, which it steps over.
    void newline() {
        ++i_;
        ++line_;
        lineBegin_ = i_;
    }

    void skipSpace() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
                ++i_;
            } else if (c == '#') {
                // Stops before the line feed, so that run still sees the end of the statement.
                while (i_ < s_.size() && s_[i_] != '\n')
                    ++i_;
            } else if (c == '\\' && i_ + 1 < s_.size() && (s_[i_ + 1] == '\n' || s_[i_ + 1] == '\r')) {
                // Steps over the backslash, an optional CR and the LF. The line is counted, but no
                // Newline token is made, so the statement goes on.
                ++i_;
                if (s_[i_] == '\r')
                    ++i_;
                if (i_ < s_.size() && s_[i_] == '\n')
                    newline();
            } else if (c == '\n' && depth_ > 0) {
                newline();  // inside brackets a line break continues the statement
            } else {
                return;
            }
        }
    }

    void number(Token &t) {
        size_t b = i_;
        if (s_[i_] == '0' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X')) {
            i_ += 2;
            size_t digits = i_;
            uint64_t v = 0;
            while (i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
                // Setting bit 0x20 turns a capital into its small letter: "B" becomes "b", which
                // gives 11.
                int d = isDigit(s_[i_]) ? s_[i_] - '0' : (s_[i_] | 0x20) - 'a' + 10;
                // Beyond this bound, multiplying by 16 would lose the top bits. Sixteen digits "f"
                // pass, as v is exactly UINT64_MAX >> 4 before the last one; a seventeenth fails.
                if (v > (UINT64_MAX >> 4))
                    fail(t.line, t.column, "integer is too large");
                v = v * 16 + static_cast<uint64_t>(d);
                ++i_;
            }
            if (i_ == digits)
                fail(t.line, t.column, "hexadecimal number without digits");
            t.kind = Token::Kind::Int;
            t.intValue = v;
        } else {
            bool isFloat = false;
            while (i_ < s_.size() && isDigit(s_[i_]))
                ++i_;
            if (i_ < s_.size() && s_[i_] == '.') {
                isFloat = true;
                ++i_;
                while (i_ < s_.size() && isDigit(s_[i_]))
                    ++i_;
            }
            if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
                size_t e = i_ + 1;
                if (e < s_.size() && (s_[e] == '+' || s_[e] == '-'))
                    ++e;
                // An "e" without digits is an error here, so "1e" is not read as 1 followed by a
                // name.
                if (e >= s_.size() || !isDigit(s_[e]))
                    fail(t.line, t.column, "malformed number exponent");
                isFloat = true;
                i_ = e;
                while (i_ < s_.size() && isDigit(s_[i_]))
                    ++i_;
            }
            std::string lit(s_.substr(b, i_ - b));
            if (isFloat) {
                t.kind = Token::Kind::Float;
                t.floatValue = std::strtod(lit.c_str(), nullptr);
                // strtod returns infinity for a literal such as 1e999.
                if (!std::isfinite(t.floatValue))
                    fail(t.line, t.column, "number is too large");
            } else {
                // "007" is refused, but "0" and "00" pass, being nothing but zeros.
                if (lit.size() > 1 && lit[0] == '0' && lit.find_first_not_of('0') != std::string::npos)
                    fail(t.line, t.column, "leading zeros are not allowed in a number");
                uint64_t v = 0;
                for (char c : lit) {
                    uint64_t d = static_cast<uint64_t>(c - '0');
                    // The test is made before multiplying, as the product could wrap. For
                    // 18446744073709551615 the last step has v = 1844674407370955161, equal to the
                    // bound for d = 5; with a last digit of 6 the bound is one lower and the
                    // number is refused.
                    if (v > (UINT64_MAX - d) / 10)
                        fail(t.line, t.column, "integer is too large");
                    v = v * 10 + d;
                }
                t.kind = Token::Kind::Int;
                t.intValue = v;
            }
        }
        // A number must not run into a name: "3x" fails at column 2, on the "x".
        if (i_ < s_.size() && isNameChar(s_[i_]))
            fail(line_, static_cast<int>(i_ - lineBegin_) + 1, "malformed number");
    }

    void string(Token &t) {
        char quote = s_[i_++];
        t.kind = Token::Kind::String;
        while (true) {
            // A plain line feed may not occur in a string. The error gives the opening quote,
            // where t was made.
            if (i_ >= s_.size() || s_[i_] == '\n')
                fail(t.line, t.column, "unterminated string");
            char c = s_[i_++];
            if (c == quote)
                return;
            if (c != '\\') {
                t.text += c;
                continue;
            }
            if (i_ >= s_.size())
                fail(t.line, t.column, "unterminated string");
            char e = s_[i_++];
            switch (e) {
            case 'n': t.text += '\n'; break;
            case 't': t.text += '\t'; break;
            case 'r': t.text += '\r'; break;
            // Adds a zero byte, which std::string can hold. No octal digits are read: "\07" is a
            // zero byte and then "7".
            case '0': t.text += '\0'; break;
            case '\\':
            case '\'':
            case '"': t.text += e; break;
            case '\n':
                // A backslash at the end of a line joins the two lines and adds nothing to the
                // string. i_ is already past the line feed, so newline(), which would step once
                // more, is not used.
                ++line_;
                lineBegin_ = i_;
                break;
            default:
                // i_ is two past the backslash, so subtracting 1 gives the backslash's own column,
                // counted from 1.
                fail(line_, static_cast<int>(i_ - lineBegin_) - 1, std::string("unknown escape '\\") + e + "' in string");
            }
        }
    }

    std::string_view s_;
    size_t i_ = 0;
    // Offset of the first byte of the current line, from which columns are measured.
    size_t lineBegin_ = 0;
    int line_ = 1;
    int depth_ = 0;
    int openLine_ = 0, openColumn_ = 0;
    char openChar_ = 0;
};

// Reads the tokens from front to back with p_ as the next one to consume. The vector must end with
// an End token, which the loops rely on to stop.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    void run(Script &script) {
        while (peek().kind != Token::Kind::End) {
            if (isOp(";") || peek().kind == Token::Kind::Newline) {
                ++p_;
                continue;
            }
            if (peek().kind == Token::Kind::Name && (peek().text == "import" || peek().text == "from")) {
                // Imports are skipped unread. One in brackets may span lines, as the Lexer makes
                // no Newline token inside them.
                while (peek().kind != Token::Kind::Newline && peek().kind != Token::Kind::End && !isOp(";"))
                    ++p_;
                continue;
            }
            script.statements.push_back(statement());
            // Two statements on one line need ";" between them, so "a = 1 b = 2" fails at "b".
            const Token &after = peek();
            if (after.kind != Token::Kind::Newline && after.kind != Token::Kind::End && !isOp(";"))
                fail(after.line, after.column, "expected end of line, found " + describe(after));
        }
    }

private:
    // Looking past the end gives the last token, End, again. The vector must not be empty, or
    // size() - 1 would wrap.
    const Token &peek(size_t ahead = 0) const { return t_[std::min(p_ + ahead, t_.size() - 1)]; }
    bool isOp(const char *op, size_t ahead = 0) const {
        return peek(ahead).kind == Token::Kind::Op && peek(ahead).text == op;
    }
    const Token &expectOp(const char *op) {
        if (!isOp(op))
            fail(peek().line, peek().column, std::string("expected '") + op + "', found " + describe(peek()));
        return t_[p_++];
    }

    Statement statement() {
        Statement s;
        s.line = peek().line;
        s.column = peek().column;
        // Only a plain name can be assigned to. "a.b = 1" is read as the expression "a.b" and
        // refused below because it is not a call.
        if (peek().kind == Token::Kind::Name && isOp("=", 1)) {
            s.target = peek().text;
            if (isKeyword(s.target))
                fail(s.line, s.column, "cannot assign to " + s.target);
            p_ += 2;
            s.value = expression();
            return s;
        }
        s.value = expression();
        if (s.value.kind != Expr::Kind::Call)
            fail(s.line, s.column, "a statement must be an assignment or a call");
        return s;
    }

    static bool isKeyword(const std::string &n) { return n == "True" || n == "False" || n == "None"; }

    // Nesting beyond this is no script anyone writes; stop before the stack does.
    static constexpr int kMaxDepth = 100;

    Expr expression() {
        // Lowers depth_ on every way out, through a return or an exception, so depth_ equals the
        // number of expression calls now active. Lists, parentheses and call arguments all recurse
        // through here and are counted.
        struct DepthGuard {
            int &d;
            ~DepthGuard() { --d; }
        } guard{++depth_};
        if (depth_ > kMaxDepth)
            fail(peek().line, peek().column, "expressions are nested too deeply");
        const Token &t = peek();
        Expr e;
        e.line = t.line;
        e.column = t.column;
        if (isOp("-") || isOp("+")) {
            bool negative = t.text == "-";
            ++p_;
            const Token &n = peek();
            if (n.kind == Token::Kind::Int) {
                // The magnitude 9223372036854775808 is accepted only after a minus, where it is
                // INT64_MIN.
                if (n.intValue > (negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX)))
                    fail(n.line, n.column, "integer is too large");
                e.kind = Expr::Kind::Int;
                // The negation is done in unsigned arithmetic, where 2^63 wraps to itself;
                // negating it as a signed value would overflow.
                e.intValue = negative ? static_cast<int64_t>(0 - n.intValue) : static_cast<int64_t>(n.intValue);
            } else if (n.kind == Token::Kind::Float) {
                e.kind = Expr::Kind::Float;
                e.floatValue = negative ? -n.floatValue : n.floatValue;
            } else {
                // A sign belongs only to the number right after it, so "-x" and "--1" are refused.
                fail(n.line, n.column, "expected a number after '" + t.text + "', found " + describe(n));
            }
            ++p_;
            return e;
        }
        switch (t.kind) {
        case Token::Kind::Int:
            // The Lexer accepts all 64 bits, so 0xffffffffffffffff gets this far and is refused
            // here.
            if (t.intValue > uint64_t(INT64_MAX))
                fail(t.line, t.column, "integer is too large");
            e.kind = Expr::Kind::Int;
            e.intValue = static_cast<int64_t>(t.intValue);
            ++p_;
            return e;
        case Token::Kind::Float:
            e.kind = Expr::Kind::Float;
            e.floatValue = t.floatValue;
            ++p_;
            return e;
        case Token::Kind::String:
            e.kind = Expr::Kind::String;
            e.text = t.text;
            ++p_;
            while (peek().kind == Token::Kind::String)  // adjacent literals join, as in Python
                e.text += t_[p_++].text;
            return e;
        case Token::Kind::Name:
            return nameOrCall();
        default:
            break;
        }
        if (isOp("[")) {
            ++p_;
            e.kind = Expr::Kind::List;
            // Accepts an empty list and a comma after the last item, since "]" is tested before
            // each item.
            while (!isOp("]")) {
                e.items.push_back(expression());
                if (!isOp(","))
                    break;
                ++p_;
            }
            expectOp("]");
            return e;
        }
        if (isOp("(")) {
            ++p_;
            // Parentheses only group: "(1, 2)" fails at the comma and "()" at the closing bracket.
            // The result keeps the position of the inner expression.
            Expr inner = expression();
            expectOp(")");
            return inner;
        }
        fail(t.line, t.column, "expected a value, found " + describe(t));
    }

    Expr nameOrCall() {
        Expr e;
        e.line = peek().line;
        e.column = peek().column;
        const std::string &first = peek().text;
        if (first == "True" || first == "False") {
            e.kind = Expr::Kind::Bool;
            // A Bool is stored in intValue as 1 or 0.
            e.intValue = first == "True";
            ++p_;
            return e;
        }
        if (first == "None") {
            e.kind = Expr::Kind::None;
            ++p_;
            return e;
        }
        // Collects the dotted parts, so "a.b.c" gives three. A call keeps them apart in callee; a
        // bare name joins them again with dots in text.
        std::vector<std::string> path{t_[p_++].text};
        while (isOp(".")) {
            ++p_;
            if (peek().kind != Token::Kind::Name)
                fail(peek().line, peek().column, "expected a name after '.', found " + describe(peek()));
            path.push_back(t_[p_++].text);
        }
        if (!isOp("(")) {
            e.kind = Expr::Kind::Name;
            for (size_t i = 0; i < path.size(); ++i)
                e.text += (i ? "." : "") + path[i];
            return e;
        }
        ++p_;
        e.kind = Expr::Kind::Call;
        e.callee = std::move(path);
        while (!isOp(")")) {
            // A name followed by "=" starts a keyword argument; any other argument is read as an
            // expression.
            if (peek().kind == Token::Kind::Name && isOp("=", 1)) {
                Expr::Keyword k;
                k.name = peek().text;
                k.line = peek().line;
                k.column = peek().column;
                for (const Expr::Keyword &seen : e.keywords)
                    if (seen.name == k.name)
                        fail(k.line, k.column, "keyword argument '" + k.name + "' repeated");
                p_ += 2;
                k.value = expression();
                e.keywords.push_back(std::move(k));
            } else {
                if (!e.keywords.empty())
                    fail(peek().line, peek().column, "positional argument follows keyword argument");
                e.items.push_back(expression());
            }
            // A comma after the last argument is allowed, as the loop then finds ")".
            if (!isOp(","))
                break;
            ++p_;
        }
        // Nothing is read after the closing bracket, so in "f(x).y" the ".y" is left to the
        // caller, which refuses it.
        expectOp(")");
        return e;
    }

    std::vector<Token> t_;
    size_t p_ = 0;
    int depth_ = 0;
};

} // namespace

// script is replaced only on success and err is written only on failure. Exceptions other than
// Failure, such as one for lack of memory, pass through to the caller.
bool parseScript(std::string_view text, Script &script, ScriptError &err) {
    try {
        Script s;
        Parser(Lexer(text).run()).run(s);
        script = std::move(s);
        return true;
    } catch (Failure &f) {
        err = std::move(f.err);
        return false;
    }
}

} // namespace qn::run
