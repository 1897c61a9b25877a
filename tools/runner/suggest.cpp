/*
 * Finds the known names nearest to a misspelt one and words them as a hint for an error message.
 * closestNames scores the candidates with distance on lower-case copies but returns them in their
 * own spelling. didYouMean joins such a list into text that starts with a semicolon, ready to
 * follow a message.
 */
#include "suggest.h"

#include <algorithm>
#include <cctype>

namespace qn::run {

namespace {

std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Edit distance with adjacent transpositions (optimal string alignment).
size_t distance(const std::string &a, const std::string &b) {
    // d[i][j] is the cost of turning the first i characters of a into the first j of b. A swap
    // such as "Supre" for "Super" costs 1 instead of 2.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

} // namespace

std::vector<std::string> closestNames(const std::string &wrong, const std::vector<std::string> &names) {
    const std::string w = lower(wrong);
    // A third of the name may be wrong, at least one edit and at most three.
    size_t best = std::clamp<size_t>(w.size() / 3, 1, 3);
    std::vector<std::string> out;
    for (const std::string &n : names) {
        size_t d = distance(w, lower(n));
        // best starts as the limit, 2 edits for a 6-letter name; a closer name lowers it and drops
        // those gathered so far.
        if (d < best) {
            best = d;
            out.clear();
        }
        if (d == best && std::find(out.begin(), out.end(), n) == out.end())
            out.push_back(n);
    }
    return out;
}

std::string didYouMean(const std::vector<std::string> &candidates, const std::string &quote, const std::string &prefix) {
    if (candidates.empty())
        return "";
    std::string s = "; did you mean ";
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (i)
            s += i + 1 == candidates.size() ? " or " : ", ";
        s += quote + prefix + candidates[i] + quote;
    }
    return s + "?";
}

} // namespace qn::run
