// The input clip of a script: a source filter that reads frames from a Y4M stream.
#pragma once

#include "vsapi3.h"
#include "y4m.h"

#include <memory>
#include <string>

namespace qn::run {

// The VSFormat a stream's layout maps to (registered with the core).
const VSFormat *y4mHostFormat(const Y4mLayout &layout, const VSAPI *vsapi, VSCore *core);

// Creates the source clip over an opened reader, which it shares. Returns a new
// node reference, or nullptr with error filled.
VSNodeRef *y4mSourceCreate(std::shared_ptr<const Y4mReader> reader, const VSAPI *vsapi, VSCore *core, std::string &error);

} // namespace qn::run
