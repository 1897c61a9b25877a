// Closest-name suggestions for misspelt function and argument names.
#pragma once

#include <string>
#include <vector>

namespace qn::run {

// The names closest to `wrong` (case ignored, a swap of neighbours counting as
// one edit), all of them on a tie; none when even the closest is too far off
// to be a slip of the keyboard.
std::vector<std::string> closestNames(const std::string &wrong, const std::vector<std::string> &names);

// "; did you mean 'a'?" or "; did you mean 'a' or 'b'?", with the quote given
// (empty for none); "" without candidates.
std::string didYouMean(const std::vector<std::string> &candidates, const std::string &quote = "'",
                       const std::string &prefix = "");

} // namespace qn::run
