// The callbacks that every filter with one input clip writes the same way:
// frame n comes from input frame n, free drops the input and the data, and
// creation hands the data to the host only when createFilter succeeds.
// Header-only and built on vsapi3.h alone, so test plugins can use it too.
#pragma once

#include "vsapi3.h"

#include <memory>

namespace qn::host {

// D is the filter's data with its input in `VSNodeRef *node`. Make builds
// the output from input frame n and owns src:
//   const VSFrameRef *make(D *d, int n, const VSFrameRef *src, VSCore *core, const VSAPI *api)
template <typename D, auto Make>
const VSFrameRef *VS_CC oneInputGetFrame(int n, int reason, void **instanceData, void **, VSFrameContext *ctx,
                                         VSCore *core, const VSAPI *api) {
    D *d = static_cast<D *>(*instanceData);
    if (reason == arInitial) {
        api->requestFrameFilter(n, d->node, ctx);
        return nullptr;
    }
    if (reason != arAllFramesReady)
        return nullptr;
    return Make(d, n, api->getFrameFilter(n, d->node, ctx), core, api);
}

// Declares the input's video info unchanged.
template <typename D>
void VS_CC oneInputInit(VSMap *, VSMap *, void **instanceData, VSNode *node, VSCore *, const VSAPI *api) {
    api->setVideoInfo(api->getVideoInfo(static_cast<D *>(*instanceData)->node), 1, node);
}

template <typename D>
void VS_CC oneInputFree(void *instanceData, VSCore *, const VSAPI *api) {
    D *d = static_cast<D *>(instanceData);
    api->freeNode(d->node);
    delete d;
}

// The host calls no free when creation fails, so the input and the data are
// dropped here then; on success the host owns d.
template <typename D>
void oneInputCreate(const VSMap *in, VSMap *out, const char *name, VSFilterInit init, VSFilterGetFrame getFrame,
                    int mode, int flags, std::unique_ptr<D> d, VSCore *core, const VSAPI *api) {
    VSNodeRef *node = d->node;
    api->createFilter(in, out, name, init, getFrame, oneInputFree<D>, mode, flags, d.get(), core);
    if (api->getError(out))
        api->freeNode(node);
    else
        d.release();
}

} // namespace qn::host
