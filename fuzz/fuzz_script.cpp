// libFuzzer target: the script parser on arbitrary text must accept it or
// report an error inside the text; the argument-string reader must not fail
// in any other way.
#include "interpreter.h"
#include "script.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    qn::run::Script script;
    qn::run::ScriptError err;
    if (!qn::run::parseScript(text, script, err)) {
        int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
        if (err.message.empty() || err.line < 1 || err.line > lines || err.column < 1 ||
            static_cast<size_t>(err.column) > size + 1)
            std::abort();
    }
    std::vector<qn::run::ArgDecl> decls;
    qn::run::parseArgString(text, decls);
    return 0;
}
