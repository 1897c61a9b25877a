// The input clip of a script: a source filter that reads frames from a Y4M stream.
#pragma once

#include "vsapi3.h"
#include "y4m.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace qn::run {

// The VSFormat a stream's layout maps to (registered with the core).
const VSFormat *y4mHostFormat(const Y4mLayout &layout, const VSAPI *vsapi, VSCore *core);

// Creates the source clip over an opened reader, which it shares. Returns a new
// node reference, or nullptr with error filled.
VSNodeRef *y4mSourceCreate(std::shared_ptr<const Y4mReader> reader, const VSAPI *vsapi, VSCore *core, std::string &error);

// A piped input read as the frames are asked for: it keeps the last `window`
// frames read, so that requests may come out of order within that reach.
// keepHead copies the payload just read into head while head is not full.
struct Y4mStream {
    int window = 0;
    const VSAPI *vsapi = nullptr;
    std::mutex readMutex;  // held by the one request reading from pipe into payload
    Y4mPipe pipe;
    std::vector<uint8_t> payload;
    std::mutex m;  // guards the rest
    int64_t frames = 0;  // frames read
    std::deque<const VSFrameRef *> kept;  // frames frames - kept.size() .. frames - 1
    // The first `window` frames stay as well: filters read the first frames of
    // their inputs as they are created, and the graph is created again at the end.
    std::vector<std::vector<uint8_t>> head;
    bool ended = false;     // the whole stream has been read: frames is its length
    bool askedPast = false;  // a frame at or after the end was asked for
    std::string error;       // a read or format error, given to every later request
    void keepHead() {
        if (head.size() < static_cast<size_t>(window))
            head.push_back(payload);
    }
    ~Y4mStream();
};

// Creates the source clip over a stream, with numFrames frames declared (the
// length, once known, or a provisional upper bound while it is not).
VSNodeRef *y4mStreamSourceCreate(std::shared_ptr<Y4mStream> stream, int numFrames, const VSAPI *vsapi, VSCore *core,
                                 std::string &error);

} // namespace qn::run
