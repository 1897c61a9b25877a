// libFuzzer target: the Y4M reader on arbitrary bytes must index or refuse the
// stream, and every frame it indexed must read back in full.
#include "y4m.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qn::run::Y4mReader r;
    std::string error;
    if (!qn::run::y4mReaderOpenMemory(r, std::vector<uint8_t>(data, data + size), error)) {
        if (error.empty())
            std::abort();  // a refusal must say why
        return 0;
    }
    if (r.frameOffsets.empty() || r.frameBytes != qn::run::y4mFrameBytes(r.header))
        std::abort();
    std::vector<uint8_t> frame(r.frameBytes);
    for (size_t n = 0; n < r.frameOffsets.size(); ++n)
        if (!qn::run::y4mReaderReadFrame(r, static_cast<int>(n), frame.data(), error))
            std::abort();
    // What the writer makes of the header must parse back to the same stream shape.
    std::string line = qn::run::y4mHeaderLine(r.header);
    qn::run::Y4mHeader back;
    size_t len = 0;
    if (!qn::run::y4mParseHeader(line, back, len, error) || len != line.size() || back.width != r.header.width ||
        back.height != r.header.height || back.fpsNum != r.header.fpsNum || back.fpsDen != r.header.fpsDen ||
        qn::run::y4mFrameBytes(back) != r.frameBytes)
        std::abort();
    qn::run::y4mReaderDeinit(r);
    return 0;
}
