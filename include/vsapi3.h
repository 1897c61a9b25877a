/* Plugin API of the VapourSynth host, version 3.6, as seen from x86-64.
 *
 * Written from the documented ABI facts so that a library built against it
 * loads unchanged into a real host. Every layout below is pinned with
 * static_asserts; the 77 table members must stay in this order. */
#ifndef QN_VSAPI3_H
#define QN_VSAPI3_H

#include <stdint.h>
#include <stddef.h>

/* Declares the binary contract between host and plugins: opaque handles, plain structs, enum
   values and one table of function pointers through which calls reach the host. A plugin hands
   callbacks to the host, which later calls them with that table and the plugin's own instance
   pointer. Data travels in VSMap objects, both for arguments and results and for frame properties.
   Frames, nodes and functions are reference counted, so references obtained through the table are
   released through it too. Sizes, offsets and numbers are part of the contract and are checked at
   compile time for C++ users. */
#define VAPOURSYNTH_API_MAJOR 3
#define VAPOURSYNTH_API_MINOR 6
/* Major in the upper 16 bits, minor in the lower: 3 and 6 give 0x30006, or 196614. */
#define VAPOURSYNTH_API_VERSION ((VAPOURSYNTH_API_MAJOR << 16) | (VAPOURSYNTH_API_MINOR))

#if defined(_WIN32) && !defined(_WIN64)
/* Only 32-bit Windows has a separate convention to choose. Caller and callee must agree on it, so
   every callback and table entry carries VS_CC. */
#define VS_CC __stdcall
#else
#define VS_CC
#endif

#ifdef __cplusplus
/* Turns off C++ name mangling, so an exported symbol can be looked up by its plain name. */
#define VS_EXTERN_C extern "C"
#else
#define VS_EXTERN_C
#endif

#if defined(_WIN32)
#define VS_EXTERNAL_API(ret) VS_EXTERN_C __declspec(dllexport) ret VS_CC
#else
/* Keeps the symbol exported even when the library is built with hidden visibility by default. */
#define VS_EXTERNAL_API(ret) VS_EXTERN_C __attribute__((visibility("default"))) ret VS_CC
#endif

/* The handle types are declared but not defined here. Users can hold pointers to them, but must go
   through VSAPI to read or change what is behind them. */
typedef struct VSFrameRef VSFrameRef;
typedef struct VSNodeRef VSNodeRef;
typedef struct VSCore VSCore;
typedef struct VSPlugin VSPlugin;
typedef struct VSNode VSNode;
typedef struct VSFuncRef VSFuncRef;
typedef struct VSMap VSMap;
typedef struct VSAPI VSAPI;
typedef struct VSFrameContext VSFrameContext;

/* The values are spaced a million apart and serve as bases for the preset ids below, so an id
   shows its family: 3000010 belongs to cmYUV. */
typedef enum VSColorFamily {
    cmGray = 1000000,
    cmRGB = 2000000,
    cmYUV = 3000000,
    cmYCoCg = 4000000,
    cmCompat = 9000000
} VSColorFamily;

typedef enum VSSampleType {
    stInteger = 0,
    stFloat = 1
} VSSampleType;

/* Entries without a value continue from the one before, so inserting or reordering an entry shifts
   every later id in its group. New ones can only go at the end of a group. */
typedef enum VSPresetFormat {
    pfNone = 0,

    pfGray8 = cmGray + 10,
    pfGray16,
    pfGrayH,
    pfGrayS,

    pfYUV420P8 = cmYUV + 10,
    pfYUV422P8,
    pfYUV444P8,
    pfYUV410P8,
    pfYUV411P8,
    pfYUV440P8,

    pfYUV420P9,
    pfYUV422P9,
    pfYUV444P9,

    pfYUV420P10,
    pfYUV422P10,
    pfYUV444P10,

    pfYUV420P16,
    pfYUV422P16,
    pfYUV444P16,

    pfYUV444PH,
    pfYUV444PS,

    /* The 12 and 14 bit entries follow the float ones, so ids do not rise with bit depth and must
       not be compared to find it. */
    pfYUV420P12,
    pfYUV422P12,
    pfYUV444P12,

    pfYUV420P14,
    pfYUV422P14,
    pfYUV444P14,

    pfRGB24 = cmRGB + 10,
    pfRGB27,
    pfRGB30,
    pfRGB48,
    pfRGBH,
    pfRGBS,

    pfCompatBGR32 = cmCompat + 10,
    pfCompatYUY2
} VSPresetFormat;

/* Tells the host how far calls to a filter's getFrame may overlap. With fmParallel several frames
   can be in progress at once, so instance data must be read-only or locked. */
typedef enum VSFilterMode {
    fmParallel = 100,
    fmParallelRequests = 200,
    fmUnordered = 300,
    fmSerial = 400
} VSFilterMode;

/* Separate bits that can be combined with OR; 0 means no flag. */
typedef enum VSNodeFlags {
    nfNoCache = 1,
    nfIsCache = 2,
    nfMakeLinear = 4
} VSNodeFlags;

/* Character codes, matching the char that propGetType returns. ptUnset is also the answer for a
   key that is absent. */
typedef enum VSPropTypes {
    ptUnset = 'u',
    ptInt = 'i',
    ptFloat = 'f',
    ptData = 's',
    ptNode = 'c',
    ptFrame = 'v',
    ptFunction = 'm'
} VSPropTypes;

/* Bit values written through the error argument of the propGet functions. Zero means success,
   which is why callers can simply test !err. */
typedef enum VSGetPropErrors {
    peUnset = 1,
    peType = 2,
    peIndex = 4
} VSGetPropErrors;

/* Passed as the append argument of the propSet functions. Replacing drops the old values of the
   key, while appending adds an element after them. */
typedef enum VSPropAppendMode {
    paReplace = 0,
    paAppend = 1,
    paTouch = 2
} VSPropAppendMode;

/* Says why getFrame is being called. A filter normally requests its inputs on arInitial and builds
   its output on arAllFramesReady; the negative value reports that an input failed. */
typedef enum VSActivationReason {
    arInitial = 0,
    arFrameReady = 1,
    arAllFramesReady = 2,
    arError = -1
} VSActivationReason;

typedef enum VSMessageType {
    mtDebug = 0,
    mtWarning = 1,
    mtCritical = 2,
    mtFatal = 3
} VSMessageType;

/* Shared, host-owned description of a sample layout. The name takes 32 bytes and eight ints take
   another 32, which makes 64 without padding. */
typedef struct VSFormat {
    char name[32];
    int id;
    int colorFamily;
    int sampleType;
    int bitsPerSample;
    /* Storage size, not precision: 10-bit samples occupy 2 bytes. Use it for addressing and
       bitsPerSample for value ranges. */
    int bytesPerSample;
    /* A shift count, not a divisor: 1 halves the chroma width, so 1920 becomes 960, and 2 quarters
       it. */
    int subSamplingW;
    int subSamplingH;
    int numPlanes;
} VSFormat;

/* Clip properties as a node announces them. The eight-byte members come first, so the 40 bytes
   contain no gaps. */
typedef struct VSVideoInfo {
    /* Null when the format varies between frames; test it before reading any member, as
       framePropsCreate does. */
    const VSFormat *format;
    /* Frame rate as a fraction, for example 24000 over 1001, so rates without an exact decimal
       form stay exact. */
    int64_t fpsNum;
    int64_t fpsDen;
    int width;
    int height;
    int numFrames;
    int flags;
} VSVideoInfo;

/* The pointer and three ints end at byte 20. Alignment of the next 64-bit member adds four bytes
   of padding, which brings the total to 40. */
typedef struct VSCoreInfo {
    const char *versionString;
    int core;
    int api;
    int numThreads;
    int64_t maxFramebufferSize;
    int64_t usedFramebufferSize;
} VSCoreInfo;

/* Entry point of a script-visible function. It returns nothing: results and errors both go into
   out. */
typedef void (VS_CC *VSPublicFunction)(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);
typedef void (VS_CC *VSRegisterFunction)(const char *name, const char *args, VSPublicFunction argsFunc, void *functionData, VSPlugin *plugin);
typedef void (VS_CC *VSConfigPlugin)(const char *identifier, const char *defaultNamespace, const char *name, int apiVersion, int readonly, VSPlugin *plugin);
typedef void (VS_CC *VSInitPlugin)(VSConfigPlugin configFunc, VSRegisterFunction registerFunc, VSPlugin *plugin);
typedef void (VS_CC *VSFreeFuncData)(void *userData);
/* Receives the address of the instance pointer, so the data is reached as *instanceData. This is
   where a filter announces its output through setVideoInfo. */
typedef void (VS_CC *VSFilterInit)(VSMap *in, VSMap *out, void **instanceData, VSNode *node, VSCore *core, const VSAPI *vsapi);
/* May run more than once for the same n, with a different activation reason each time. It returns
   null while it only requests inputs, and frameData can carry state between those calls. */
typedef const VSFrameRef *(VS_CC *VSFilterGetFrame)(int n, int activationReason, void **instanceData, void **frameData, VSFrameContext *frameCtx, VSCore *core, const VSAPI *vsapi);
/* Last call for an instance. Node references kept in the instance data have to be released here. */
typedef void (VS_CC *VSFilterFree)(void *instanceData, VSCore *core, const VSAPI *vsapi);
/* Receives the outcome of getFrameAsync. On failure f is null and errorMsg holds the reason. */
typedef void (VS_CC *VSFrameDoneCallback)(void *userData, const VSFrameRef *f, int n, VSNodeRef *node, const char *errorMsg);
typedef void (VS_CC *VSMessageHandler)(int msgType, const char *msg, void *userData);
typedef void (VS_CC *VSMessageHandlerFree)(void *userData);

/* Members are found by position, not by name, in already built libraries. With 8-byte pointers
   createFilter, at index 17, sits at byte 136; inserting anything before it would make old
   binaries call the wrong function. */
struct VSAPI {
    VSCore *(VS_CC *createCore)(int threads);
    void (VS_CC *freeCore)(VSCore *core);
    const VSCoreInfo *(VS_CC *getCoreInfo)(VSCore *core);

    /* A clone is a further reference to the same object, not a copy of its contents, and needs its
       own matching free call. */
    const VSFrameRef *(VS_CC *cloneFrameRef)(const VSFrameRef *f);
    VSNodeRef *(VS_CC *cloneNodeRef)(VSNodeRef *node);
    VSFuncRef *(VS_CC *cloneFuncRef)(VSFuncRef *f);

    void (VS_CC *freeFrame)(const VSFrameRef *f);
    void (VS_CC *freeNode)(VSNodeRef *node);
    void (VS_CC *freeFunc)(VSFuncRef *f);

    VSFrameRef *(VS_CC *newVideoFrame)(const VSFormat *format, int width, int height, const VSFrameRef *propSrc, VSCore *core);
    /* Gives a writable frame with the content and properties of f, leaving f itself unchanged. The
       caller still owns its reference to f. */
    VSFrameRef *(VS_CC *copyFrame)(const VSFrameRef *f, VSCore *core);
    void (VS_CC *copyFrameProps)(const VSFrameRef *src, VSFrameRef *dst, VSCore *core);

    void (VS_CC *registerFunction)(const char *name, const char *args, VSPublicFunction argsFunc, void *functionData, VSPlugin *plugin);
    VSPlugin *(VS_CC *getPluginById)(const char *identifier, VSCore *core);
    VSPlugin *(VS_CC *getPluginByNs)(const char *ns, VSCore *core);
    VSMap *(VS_CC *getPlugins)(VSCore *core);
    VSMap *(VS_CC *getFunctions)(VSPlugin *plugin);
    /* The host keeps instanceData and passes it to the callbacks until free is called, so it must
       outlive this call. */
    void (VS_CC *createFilter)(const VSMap *in, VSMap *out, const char *name, VSFilterInit init, VSFilterGetFrame getFrame, VSFilterFree free, int filterMode, int flags, void *instanceData, VSCore *core);
    void (VS_CC *setError)(VSMap *map, const char *errorMessage);
    const char *(VS_CC *getError)(const VSMap *map);
    void (VS_CC *setFilterError)(const char *errorMessage, VSFrameContext *frameCtx);
    VSMap *(VS_CC *invoke)(VSPlugin *plugin, const char *name, const VSMap *args);

    const VSFormat *(VS_CC *getFormatPreset)(int id, VSCore *core);
    const VSFormat *(VS_CC *registerFormat)(int colorFamily, int sampleType, int bitsPerSample, int subSamplingW, int subSamplingH, VSCore *core);

    /* Waits for the frame, so it is meant for code outside filters. Inside getFrame, use
       requestFrameFilter and then getFrameFilter. */
    const VSFrameRef *(VS_CC *getFrame)(int n, VSNodeRef *node, char *errorMsg, int bufSize);
    void (VS_CC *getFrameAsync)(int n, VSNodeRef *node, VSFrameDoneCallback callback, void *userData);
    const VSFrameRef *(VS_CC *getFrameFilter)(int n, VSNodeRef *node, VSFrameContext *frameCtx);
    void (VS_CC *requestFrameFilter)(int n, VSNodeRef *node, VSFrameContext *frameCtx);
    void (VS_CC *queryCompletedFrame)(VSNodeRef **node, int *n, VSFrameContext *frameCtx);
    void (VS_CC *releaseFrameEarly)(VSNodeRef *node, int n, VSFrameContext *frameCtx);

    /* Distance between rows in bytes, which can exceed width times sample size. Step rows with it
       and never with the width. */
    int (VS_CC *getStride)(const VSFrameRef *f, int plane);
    const uint8_t *(VS_CC *getReadPtr)(const VSFrameRef *f, int plane);
    uint8_t *(VS_CC *getWritePtr)(VSFrameRef *f, int plane);

    VSFuncRef *(VS_CC *createFunc)(VSPublicFunction func, void *userData, VSFreeFuncData free, VSCore *core, const VSAPI *vsapi);
    void (VS_CC *callFunc)(VSFuncRef *func, const VSMap *in, VSMap *out, VSCore *core, const VSAPI *vsapi);

    VSMap *(VS_CC *createMap)(void);
    void (VS_CC *freeMap)(VSMap *map);
    void (VS_CC *clearMap)(VSMap *map);

    const VSVideoInfo *(VS_CC *getVideoInfo)(VSNodeRef *node);
    void (VS_CC *setVideoInfo)(const VSVideoInfo *vi, int numOutputs, VSNode *node);
    const VSFormat *(VS_CC *getFrameFormat)(const VSFrameRef *f);
    int (VS_CC *getFrameWidth)(const VSFrameRef *f, int plane);
    int (VS_CC *getFrameHeight)(const VSFrameRef *f, int plane);
    const VSMap *(VS_CC *getFramePropsRO)(const VSFrameRef *f);
    VSMap *(VS_CC *getFramePropsRW)(VSFrameRef *f);

    int (VS_CC *propNumKeys)(const VSMap *map);
    const char *(VS_CC *propGetKey)(const VSMap *map, int index);
    int (VS_CC *propNumElements)(const VSMap *map, const char *key);
    char (VS_CC *propGetType)(const VSMap *map, const char *key);

    /* On failure the reason is stored through error. Passing an error pointer is what lets callers
       probe optional arguments. */
    int64_t (VS_CC *propGetInt)(const VSMap *map, const char *key, int index, int *error);
    double (VS_CC *propGetFloat)(const VSMap *map, const char *key, int index, int *error);
    const char *(VS_CC *propGetData)(const VSMap *map, const char *key, int index, int *error);
    /* Data may contain zero bytes, so this length and not strlen gives its real extent. */
    int (VS_CC *propGetDataSize)(const VSMap *map, const char *key, int index, int *error);
    /* Returns a new reference that the caller must pass to freeNode, unlike propGetData, whose
       pointer still belongs to the map. */
    VSNodeRef *(VS_CC *propGetNode)(const VSMap *map, const char *key, int index, int *error);
    const VSFrameRef *(VS_CC *propGetFrame)(const VSMap *map, const char *key, int index, int *error);
    VSFuncRef *(VS_CC *propGetFunc)(const VSMap *map, const char *key, int index, int *error);

    int (VS_CC *propDeleteKey)(VSMap *map, const char *key);
    int (VS_CC *propSetInt)(VSMap *map, const char *key, int64_t i, int append);
    int (VS_CC *propSetFloat)(VSMap *map, const char *key, double d, int append);
    int (VS_CC *propSetData)(VSMap *map, const char *key, const char *data, int size, int append);
    int (VS_CC *propSetNode)(VSMap *map, const char *key, VSNodeRef *node, int append);
    int (VS_CC *propSetFrame)(VSMap *map, const char *key, const VSFrameRef *f, int append);
    int (VS_CC *propSetFunc)(VSMap *map, const char *key, VSFuncRef *func, int append);

    int64_t (VS_CC *setMaxCacheSize)(int64_t bytes, VSCore *core);
    int (VS_CC *getOutputIndex)(VSFrameContext *frameCtx);
    /* Builds a frame from planes of existing ones: planeSrc[i] names the source of output plane i
       and planes[i] the plane to take from it. */
    VSFrameRef *(VS_CC *newVideoFrame2)(const VSFormat *format, int width, int height, const VSFrameRef **planeSrc, const int *planes, const VSFrameRef *propSrc, VSCore *core);
    void (VS_CC *setMessageHandler)(VSMessageHandler handler, void *userData);
    int (VS_CC *setThreadCount)(int threads, VSCore *core);

    const char *(VS_CC *getPluginPath)(const VSPlugin *plugin);

    /* Exposes all values at once as a pointer into the map. It must not be freed, and changing the
       map can invalidate it. */
    const int64_t *(VS_CC *propGetIntArray)(const VSMap *map, const char *key, int *error);
    const double *(VS_CC *propGetFloatArray)(const VSMap *map, const char *key, int *error);

    int (VS_CC *propSetIntArray)(VSMap *map, const char *key, const int64_t *i, int size);
    int (VS_CC *propSetFloatArray)(VSMap *map, const char *key, const double *d, int size);

    void (VS_CC *logMessage)(int msgType, const char *msg);
    int (VS_CC *addMessageHandler)(VSMessageHandler handler, VSMessageHandlerFree free, void *userData);
    int (VS_CC *removeMessageHandler)(int id);
    void (VS_CC *getCoreInfo2)(VSCore *core, VSCoreInfo *info);
};

/* The host's own entry; the plugin never calls it. */
VS_EXTERN_C const VSAPI *VS_CC getVapourSynthAPI(int version);

#ifdef __cplusplus
static_assert(sizeof(VSFormat) == 64, "VSFormat layout");
static_assert(offsetof(VSFormat, id) == 32 && offsetof(VSFormat, colorFamily) == 36 &&
              offsetof(VSFormat, sampleType) == 40 && offsetof(VSFormat, bitsPerSample) == 44 &&
              offsetof(VSFormat, bytesPerSample) == 48 && offsetof(VSFormat, subSamplingW) == 52 &&
              offsetof(VSFormat, subSamplingH) == 56 && offsetof(VSFormat, numPlanes) == 60,
              "VSFormat offsets");
static_assert(sizeof(VSVideoInfo) == 40, "VSVideoInfo layout");
static_assert(offsetof(VSVideoInfo, fpsNum) == 8 && offsetof(VSVideoInfo, fpsDen) == 16 &&
              offsetof(VSVideoInfo, width) == 24 && offsetof(VSVideoInfo, height) == 28 &&
              offsetof(VSVideoInfo, numFrames) == 32 && offsetof(VSVideoInfo, flags) == 36,
              "VSVideoInfo offsets");
static_assert(sizeof(VSCoreInfo) == 40, "VSCoreInfo layout");
static_assert(offsetof(VSCoreInfo, core) == 8 && offsetof(VSCoreInfo, api) == 12 &&
              offsetof(VSCoreInfo, numThreads) == 16 && offsetof(VSCoreInfo, maxFramebufferSize) == 24 &&
              offsetof(VSCoreInfo, usedFramebufferSize) == 32,
              "VSCoreInfo offsets");
/* Catches an added or dropped member: 77 pointers of 8 bytes make 616. */
static_assert(sizeof(VSAPI) == 77 * sizeof(void *), "VSAPI has 77 members");
/* The total size cannot reveal two swapped members, as all have the same size. These offsets pin
   chosen members through the table; a swap between two of them can still pass. */
static_assert(offsetof(VSAPI, createFilter) == 17 * 8 && offsetof(VSAPI, invoke) == 21 * 8 &&
              offsetof(VSAPI, getFrame) == 24 * 8 && offsetof(VSAPI, getStride) == 30 * 8 &&
              offsetof(VSAPI, createMap) == 35 * 8 && offsetof(VSAPI, getVideoInfo) == 38 * 8 &&
              offsetof(VSAPI, propNumKeys) == 45 * 8 && offsetof(VSAPI, propGetInt) == 49 * 8 &&
              offsetof(VSAPI, propDeleteKey) == 56 * 8 && offsetof(VSAPI, setMaxCacheSize) == 63 * 8 &&
              offsetof(VSAPI, getPluginPath) == 68 * 8 && offsetof(VSAPI, propGetIntArray) == 69 * 8 &&
              offsetof(VSAPI, logMessage) == 73 * 8 && offsetof(VSAPI, getCoreInfo2) == 76 * 8,
              "VSAPI member order");
/* Pins the implicit numbering at its group edges, including the step from the 16-bit entries over
   the float ones to the 12-bit ones. */
static_assert(pfGray8 == 1000010 && pfGrayS == 1000013 && pfYUV420P8 == 3000010 && pfYUV440P8 == 3000015 &&
              pfYUV420P9 == 3000016 && pfYUV420P10 == 3000019 && pfYUV420P16 == 3000022 &&
              pfYUV444P16 == 3000024 && pfYUV444PH == 3000025 && pfYUV444PS == 3000026 &&
              pfYUV420P12 == 3000027 && pfYUV444P14 == 3000032 && pfRGB24 == 2000010 && pfRGBS == 2000015 &&
              pfCompatBGR32 == 9000010 && pfCompatYUY2 == 9000011,
              "preset format ids");
#endif

#endif /* QN_VSAPI3_H */
