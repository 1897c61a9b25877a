/*
 * Serves the frames of an opened Y4M stream to the host as a clip. y4mSourceCreate fills a video
 * description from the stream header, registers the filter and hands the instance to the host.
 * From then on the host drives it: sourceInit publishes the description, sourceGetFrame reads one
 * payload and unpacks it through frameFromPayload, and sourceFree deletes the instance. Frame
 * requests share only the reader and the description, which they do not modify, so they need no
 * lock.
 */
#include "y4m_source.h"

#include <cstring>
#include <vector>

namespace qn::run {

namespace {

struct Y4mSource {
    std::shared_ptr<const Y4mReader> reader;
    VSVideoInfo vi{};
};

// The payload holds the planes back to back with no row padding, while host rows are stride bytes
// apart. So src moves on by rowBytes and runs on from plane to plane, and dst restarts at each
// plane. An 8-bit 4:2:0 frame 640 wide has rows of 640, then 320 and 320 bytes.
VSFrameRef *frameFromPayload(const Y4mHeader &h, const VSVideoInfo &vi, const uint8_t *src, VSCore *core,
                             const VSAPI *vsapi) {
    VSFrameRef *f = vsapi->newVideoFrame(vi.format, vi.width, vi.height, nullptr, core);
    for (int p = 0; p < y4mPlaneCount(h); ++p) {
        size_t rowBytes = size_t(y4mPlaneWidth(h, p)) * size_t(y4mBytesPerSample(h));
        uint8_t *dst = vsapi->getWritePtr(f, p);
        int stride = vsapi->getStride(f, p);
        for (int y = 0; y < y4mPlaneHeight(h, p); ++y, dst += stride, src += rowBytes)
            std::memcpy(dst, src, rowBytes);
    }
    VSMap *props = vsapi->getFramePropsRW(f);
    // A frame's duration is the inverse of the rate, hence the swap: 30000/1001 fps gives
    // 1001/30000 s.
    vsapi->propSetInt(props, "_DurationNum", vi.fpsDen, paReplace);
    vsapi->propSetInt(props, "_DurationDen", vi.fpsNum, paReplace);
    // The host counts 0 as progressive, 1 as bottom field first and 2 as top field first. For 'm',
    // '?' or an absent tag the property stays unset.
    char il = h.interlace;
    if (il == 'p' || il == 't' || il == 'b')
        vsapi->propSetInt(props, "_FieldBased", il == 'p' ? 0 : il == 't' ? 2 : 1, paReplace);
    if (h.aspectNum > 0 && h.aspectDen > 0) {
        vsapi->propSetInt(props, "_SARNum", h.aspectNum, paReplace);
        vsapi->propSetInt(props, "_SARDen", h.aspectDen, paReplace);
    }
    return f;
}

void VS_CC sourceInit(VSMap *, VSMap *, void **instanceData, VSNode *node, VSCore *, const VSAPI *vsapi) {
    vsapi->setVideoInfo(&static_cast<Y4mSource *>(*instanceData)->vi, 1, node);
}

const VSFrameRef *VS_CC sourceGetFrame(int n, int activationReason, void **instanceData, void **, VSFrameContext *frameCtx,
                                       VSCore *core, const VSAPI *vsapi) {
    // The filter has no input clips to request frames from, so all its work happens in the initial
    // call.
    if (activationReason != arInitial)
        return nullptr;
    const Y4mSource *d = static_cast<const Y4mSource *>(*instanceData);
    // The payload vector can throw on allocation, and an exception must not travel through the
    // host's C interface.
    try {
        std::string error;
        const Y4mReader &r = *d->reader;
        std::vector<uint8_t> payload(r.frameBytes);
        if (!y4mReaderReadFrame(r, n, payload.data(), error)) {
            vsapi->setFilterError(("Y4MSource: " + error).c_str(), frameCtx);
            return nullptr;
        }
        return frameFromPayload(r.header, d->vi, payload.data(), core, vsapi);
    } catch (...) {
        vsapi->setFilterError("Y4MSource: out of memory", frameCtx);
        return nullptr;
    }
}

void VS_CC sourceFree(void *instanceData, VSCore *, const VSAPI *) { delete static_cast<Y4mSource *>(instanceData); }

} // namespace

const VSFormat *y4mHostFormat(const Y4mLayout &l, const VSAPI *vsapi, VSCore *core) {
    return vsapi->registerFormat(l.gray ? cmGray : cmYUV, stInteger, l.bits, l.ssW, l.ssH, core);
}

VSNodeRef *y4mSourceCreate(std::shared_ptr<const Y4mReader> reader, const VSAPI *vsapi, VSCore *core, std::string &error) {
    auto d = std::make_unique<Y4mSource>();
    const Y4mHeader &h = reader->header;
    d->vi.format = y4mHostFormat(h.layout, vsapi, core);
    if (!d->vi.format) {
        error = "the host has no format for " + y4mColourTag(h.layout);
        return nullptr;
    }
    d->vi.fpsNum = h.fpsNum;
    d->vi.fpsDen = h.fpsDen;
    d->vi.width = h.width;
    d->vi.height = h.height;
    d->vi.numFrames = static_cast<int>(reader->frameOffsets.size());
    // Has to follow the last use of reader, because the move leaves it empty.
    d->reader = std::move(reader);

    VSMap *in = vsapi->createMap();
    VSMap *out = vsapi->createMap();
    // File reads are positioned (pread), so frames can be produced in parallel.
    vsapi->createFilter(in, out, "Y4MSource", sourceInit, sourceGetFrame, sourceFree, fmParallel, 0, d.get(), core);
    VSNodeRef *node = nullptr;
    // On an error d still owns the instance and deletes it on return.
    if (const char *msg = vsapi->getError(out)) {
        error = msg;
    } else {
        d.release();  // the host owns it now and frees it through sourceFree
        int err = 0;
        node = vsapi->propGetNode(out, "clip", 0, &err);
        if (err || !node)
            error = "the source filter gave no clip";
    }
    vsapi->freeMap(in);
    vsapi->freeMap(out);
    return node;
}

} // namespace qn::run
