// What every filter shares at the host boundary: the init and free callbacks
// that read the first fields of an instance record, argument readers, and the
// guards that keep exceptions from crossing into the host.
//
// Record layout: the first field is the main input node; the second is either
// a pointer to the video info the output takes unchanged (filterInitVi) or the
// output's own video info stored inline (filterInitEmbeddedVi). Begin a record
// with FilterHeadVi or FilterHeadEmbeddedVi as its first member.
#pragma once

#include "vsapi3.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <new>

namespace qn {

struct FilterHeadVi {
    VSNodeRef *node;
    const VSVideoInfo *vi;
};

struct FilterHeadEmbeddedVi {
    VSNodeRef *node;
    VSVideoInfo vi;
};

// Init callbacks: setVideoInfo with one output and nothing else.
void VS_CC filterInitVi(VSMap *in, VSMap *out, void **instanceData, VSNode *node, VSCore *core, const VSAPI *vsapi);
void VS_CC filterInitEmbeddedVi(VSMap *in, VSMap *out, void **instanceData, VSNode *node, VSCore *core,
                                const VSAPI *vsapi);

// Free callback for records that hold nothing but their first node (and
// members that clean themselves up): releases the node, deletes the record.
template <typename Record>
void VS_CC filterFreeNode(void *instanceData, VSCore *, const VSAPI *vsapi) {
    Record *record = static_cast<Record *>(instanceData);
    if (!record)
        return;
    vsapi->freeNode(reinterpret_cast<FilterHeadVi *>(record)->node);
    delete record;
}

// Free callback for records whose destructor releases everything they hold.
template <typename Record>
void VS_CC filterDeleteRecord(void *instanceData, VSCore *, const VSAPI *) {
    delete static_cast<Record *>(instanceData);
}

// createFilter (parallel, no flags) for a record held in a unique_ptr: once
// the host accepts the filter it owns the record and calls free; when it
// refuses, free is never called and the record stays with the caller.
template <typename Record>
void createOwnedFilter(const VSMap *in, VSMap *out, const char *name, VSFilterInit init, VSFilterGetFrame getFrame,
                       VSFilterFree free, std::unique_ptr<Record> &record, VSCore *core, const VSAPI *vsapi) {
    vsapi->createFilter(in, out, name, init, getFrame, free, fmParallel, 0, record.get(), core);
    if (!vsapi->getError(out))
        record.release();
}

constexpr int32_t saturateInt32(int64_t v) noexcept {
    return v > std::numeric_limits<int32_t>::max()   ? std::numeric_limits<int32_t>::max()
           : v < std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min()
                                                     : int32_t(v);
}

// Argument readers: an absent argument gives the default (and *present false).
// Integers arrive as 64 bits and are saturated to 32.
int32_t argInt(const VSAPI *vsapi, const VSMap *in, const char *key, int32_t def, bool *present = nullptr) noexcept;
double argFloat(const VSAPI *vsapi, const VSMap *in, const char *key, double def, bool *present = nullptr) noexcept;
bool argBool(const VSAPI *vsapi, const VSMap *in, const char *key, bool def, bool *present = nullptr) noexcept;
// A new reference to a clip argument (the caller frees it), or null when absent.
VSNodeRef *argNode(const VSAPI *vsapi, const VSMap *in, const char *key) noexcept;

// Writes "<name>: <what>" for a failure that arrived as an exception.
void guardMessage(char *buf, size_t size, const char *filterName, std::exception_ptr e) noexcept;

// Runs the body of a create callback; any exception becomes setError on out.
// The body releases what it holds through RAII; nothing else unwinds here.
template <typename Body>
void guardedCreate(VSMap *out, const VSAPI *vsapi, const char *filterName, Body &&body) noexcept {
    try {
        body();
    } catch (...) {
        char msg[512];
        guardMessage(msg, sizeof msg, filterName, std::current_exception());
        vsapi->setError(out, msg);
    }
}

// Runs the body of a frame callback; any exception becomes setFilterError and
// no frame is returned.
template <typename Body>
const VSFrameRef *guardedGetFrame(VSFrameContext *frameCtx, const VSAPI *vsapi, const char *filterName,
                                  Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        char msg[512];
        guardMessage(msg, sizeof msg, filterName, std::current_exception());
        vsapi->setFilterError(msg, frameCtx);
        return nullptr;
    }
}

} // namespace qn
