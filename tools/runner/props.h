// Frame properties as one line of text a frame, for qnrun --props.
#pragma once

#include "vsapi3.h"

#include <string>
#include <vector>

namespace qn::run {

// "frame N: key=value key=value ...\n" for the given keys in the given order
// (those the map lacks left out), or for every key in the map's order when keys
// is empty. Integers print as decimals; floats in the shortest form that reads
// back to the same double, with ".0" added when it would look like an integer;
// data that is text (UTF-8 without control characters but tab, CR and newline)
// in double quotes with \\, \", \n, \r and \t escaped; other data as
// "<data N bytes>"; clips, frames and functions as "<clip>", "<frame>" and
// "<function>". The elements of an array are separated by commas.
std::string formatFrameProps(int n, const VSMap *props, const std::vector<std::string> &keys, const VSAPI *vsapi);

} // namespace qn::run
