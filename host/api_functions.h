// Declarations of the functions that make up the API table, one per member.
#ifndef QN_HOST_API_FUNCTIONS_H
#define QN_HOST_API_FUNCTIONS_H

#include "vsapi3.h"

namespace qn::host {

// Gives each slot of the VapourSynth API table its signature, then lists the same names in a macro
// that expands into the table's initialiser. That initialiser goes by position, so the list must
// follow the member order of VSAPI: swapping two entries of equal signature, such as getFrameWidth
// and getFrameHeight, would compile and call the wrong function. In use, registerFunction offers a
// function, invoke runs it, createFilter makes its node, and frames are then requested from that
// node. References to frames, nodes and functions are counted, and each one gained must be given
// up once.
VSCore * VS_CC createCore(int threads);
void VS_CC freeCore(VSCore *core);
const VSCoreInfo * VS_CC getCoreInfo(VSCore *core);
// A clone is a further reference to the same frame, not a copy of its samples, and needs its own
// freeFrame.
const VSFrameRef * VS_CC cloneFrameRef(const VSFrameRef *f);
VSNodeRef * VS_CC cloneNodeRef(VSNodeRef *node);
VSFuncRef * VS_CC cloneFuncRef(VSFuncRef *f);
void VS_CC freeFrame(const VSFrameRef *f);
void VS_CC freeNode(VSNodeRef *node);
void VS_CC freeFunc(VSFuncRef *f);
VSFrameRef * VS_CC newVideoFrame(const VSFormat *format, int width, int height, const VSFrameRef *propSrc, VSCore *core);
// Gives a writable frame with the content of f, which itself stays read-only to the caller.
VSFrameRef * VS_CC copyFrame(const VSFrameRef *f, VSCore *core);
void VS_CC copyFrameProps(const VSFrameRef *src, VSFrameRef *dst, VSCore *core);
void VS_CC registerFunction(const char *name, const char *args, VSPublicFunction argsFunc, void *functionData, VSPlugin *plugin);
VSPlugin * VS_CC getPluginById(const char *identifier, VSCore *core);
VSPlugin * VS_CC getPluginByNs(const char *ns, VSCore *core);
VSMap * VS_CC getPlugins(VSCore *core);
VSMap * VS_CC getFunctions(VSPlugin *plugin);
// Puts the new node into out. From then on instanceData belongs to the filter and is released
// through free, so the caller must not delete it as well.
void VS_CC createFilter(const VSMap *in, VSMap *out, const char *name, VSFilterInit init, VSFilterGetFrame getFrame, VSFilterFree free, int filterMode, int flags, void *instanceData, VSCore *core);
void VS_CC setError(VSMap *map, const char *errorMessage);
const char * VS_CC getError(const VSMap *map);
// For use while a frame is being produced; errors during creation go into the output map with
// setError.
void VS_CC setFilterError(const char *errorMessage, VSFrameContext *frameCtx);
// The caller owns the returned map and frees it with freeMap. Failure is reported inside the map,
// so check getError before reading a clip from it.
VSMap * VS_CC invoke(VSPlugin *plugin, const char *name, const VSMap *args);
const VSFormat * VS_CC getFormatPreset(int id, VSCore *core);
const VSFormat * VS_CC registerFormat(int colorFamily, int sampleType, int bitsPerSample, int subSamplingW, int subSamplingH, VSCore *core);
// Blocks until the frame is ready, so it is meant for applications and not for a filter's own
// getFrame, which has to use requestFrameFilter. On failure it returns null and puts the reason in
// errorMsg, within bufSize bytes.
const VSFrameRef * VS_CC getFrame(int n, VSNodeRef *node, char *errorMsg, int bufSize);
void VS_CC getFrameAsync(int n, VSNodeRef *node, VSFrameDoneCallback callback, void *userData);
// Fetches a frame that was requested earlier with requestFrameFilter for the same context. The
// reference belongs to the caller.
const VSFrameRef * VS_CC getFrameFilter(int n, VSNodeRef *node, VSFrameContext *frameCtx);
void VS_CC requestFrameFilter(int n, VSNodeRef *node, VSFrameContext *frameCtx);
void VS_CC queryCompletedFrame(VSNodeRef **node, int *n, VSFrameContext *frameCtx);
void VS_CC releaseFrameEarly(VSNodeRef *node, int n, VSFrameContext *frameCtx);
// The distance between rows in bytes, not samples; it may exceed the width because of padding.
int VS_CC getStride(const VSFrameRef *f, int plane);
const uint8_t * VS_CC getReadPtr(const VSFrameRef *f, int plane);
// Planes can be shared between frames, and asking to write may give this frame its own copy. Fetch
// read pointers to the same frame again afterwards.
uint8_t * VS_CC getWritePtr(VSFrameRef *f, int plane);
VSFuncRef * VS_CC createFunc(VSPublicFunction func, void *userData, VSFreeFuncData free, VSCore *core, const VSAPI *vsapi);
void VS_CC callFunc(VSFuncRef *func, const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi);
VSMap * VS_CC createMap(void);
void VS_CC freeMap(VSMap *map);
void VS_CC clearMap(VSMap *map);
const VSVideoInfo * VS_CC getVideoInfo(VSNodeRef *node);
void VS_CC setVideoInfo(const VSVideoInfo *vi, int numOutputs, VSNode *node);
const VSFormat * VS_CC getFrameFormat(const VSFrameRef *f);
int VS_CC getFrameWidth(const VSFrameRef *f, int plane);
int VS_CC getFrameHeight(const VSFrameRef *f, int plane);
// The map belongs to the frame: do not free it, and do not use it after the frame is released.
const VSMap * VS_CC getFramePropsRO(const VSFrameRef *f);
VSMap * VS_CC getFramePropsRW(VSFrameRef *f);
int VS_CC propNumKeys(const VSMap *map);
const char * VS_CC propGetKey(const VSMap *map, int index);
// Gives -1 for a missing key, which sets it apart from a key that exists with no elements.
int VS_CC propNumElements(const VSMap *map, const char *key);
char VS_CC propGetType(const VSMap *map, const char *key);
// A missing key, a wrong type and an index out of range are told apart through error; the returned
// 0 alone does not show a failure.
int64_t VS_CC propGetInt(const VSMap *map, const char *key, int index, int *error);
double VS_CC propGetFloat(const VSMap *map, const char *key, int index, int *error);
const char * VS_CC propGetData(const VSMap *map, const char *key, int index, int *error);
int VS_CC propGetDataSize(const VSMap *map, const char *key, int index, int *error);
// Returns a new reference that the caller must release with freeNode, even though the map keeps
// its own.
VSNodeRef * VS_CC propGetNode(const VSMap *map, const char *key, int index, int *error);
const VSFrameRef * VS_CC propGetFrame(const VSMap *map, const char *key, int index, int *error);
VSFuncRef * VS_CC propGetFunc(const VSMap *map, const char *key, int index, int *error);
int VS_CC propDeleteKey(VSMap *map, const char *key);
// append chooses between replacing the values of the key and adding to them. Adding fails when the
// key already holds another type.
int VS_CC propSetInt(VSMap *map, const char *key, int64_t i, int append);
int VS_CC propSetFloat(VSMap *map, const char *key, double d, int append);
int VS_CC propSetData(VSMap *map, const char *key, const char *data, int size, int append);
// The map takes a reference of its own, so the caller still has to free the one it passed.
int VS_CC propSetNode(VSMap *map, const char *key, VSNodeRef *node, int append);
int VS_CC propSetFrame(VSMap *map, const char *key, const VSFrameRef *f, int append);
int VS_CC propSetFunc(VSMap *map, const char *key, VSFuncRef *func, int append);
int64_t VS_CC setMaxCacheSize(int64_t bytes, VSCore *core);
int VS_CC getOutputIndex(VSFrameContext *frameCtx);
// For output plane p, planeSrc[p] and planes[p] name the frame and plane to take it from; a null
// source leaves that plane for the caller to fill.
VSFrameRef * VS_CC newVideoFrame2(const VSFormat *format, int width, int height, const VSFrameRef **planeSrc, const int *planes, const VSFrameRef *propSrc, VSCore *core);
void VS_CC setMessageHandler(VSMessageHandler handler, void *userData);
int VS_CC setThreadCount(int threads, VSCore *core);
const char * VS_CC getPluginPath(const VSPlugin *plugin);
// Points at the values inside the map, so it is good only until the map is changed or freed.
const int64_t * VS_CC propGetIntArray(const VSMap *map, const char *key, int *error);
const double * VS_CC propGetFloatArray(const VSMap *map, const char *key, int *error);
int VS_CC propSetIntArray(VSMap *map, const char *key, const int64_t *i, int size);
int VS_CC propSetFloatArray(VSMap *map, const char *key, const double *d, int size);
void VS_CC logMessage(int msgType, const char *msg);
// The returned id is what removeMessageHandler expects.
int VS_CC addMessageHandler(VSMessageHandler handler, VSMessageHandlerFree free, void *userData);
int VS_CC removeMessageHandler(int id);
void VS_CC getCoreInfo2(VSCore *core, VSCoreInfo *info);


} // namespace qn::host

// Member names in table order, for building the table.
#define QN_HOST_API_MEMBERS(X) \
    X(createCore) \
    X(freeCore) \
    X(getCoreInfo) \
    X(cloneFrameRef) \
    X(cloneNodeRef) \
    X(cloneFuncRef) \
    X(freeFrame) \
    X(freeNode) \
    X(freeFunc) \
    X(newVideoFrame) \
    X(copyFrame) \
    X(copyFrameProps) \
    X(registerFunction) \
    X(getPluginById) \
    X(getPluginByNs) \
    X(getPlugins) \
    X(getFunctions) \
    X(createFilter) \
    X(setError) \
    X(getError) \
    X(setFilterError) \
    X(invoke) \
    X(getFormatPreset) \
    X(registerFormat) \
    X(getFrame) \
    X(getFrameAsync) \
    X(getFrameFilter) \
    X(requestFrameFilter) \
    X(queryCompletedFrame) \
    X(releaseFrameEarly) \
    X(getStride) \
    X(getReadPtr) \
    X(getWritePtr) \
    X(createFunc) \
    X(callFunc) \
    X(createMap) \
    X(freeMap) \
    X(clearMap) \
    X(getVideoInfo) \
    X(setVideoInfo) \
    X(getFrameFormat) \
    X(getFrameWidth) \
    X(getFrameHeight) \
    X(getFramePropsRO) \
    X(getFramePropsRW) \
    X(propNumKeys) \
    X(propGetKey) \
    X(propNumElements) \
    X(propGetType) \
    X(propGetInt) \
    X(propGetFloat) \
    X(propGetData) \
    X(propGetDataSize) \
    X(propGetNode) \
    X(propGetFrame) \
    X(propGetFunc) \
    X(propDeleteKey) \
    X(propSetInt) \
    X(propSetFloat) \
    X(propSetData) \
    X(propSetNode) \
    X(propSetFrame) \
    X(propSetFunc) \
    X(setMaxCacheSize) \
    X(getOutputIndex) \
    X(newVideoFrame2) \
    X(setMessageHandler) \
    X(setThreadCount) \
    X(getPluginPath) \
    X(propGetIntArray) \
    X(propGetFloatArray) \
    X(propSetIntArray) \
    X(propSetFloatArray) \
    X(logMessage) \
    X(addMessageHandler) \
    X(removeMessageHandler) \
    X(getCoreInfo2)

#endif
