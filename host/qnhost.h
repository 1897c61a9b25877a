/* Extras of the test host beyond the plugin API table.
 *
 * The host itself is reached through getVapourSynthAPI(VAPOURSYNTH_API_VERSION)
 * (declared in vsapi3.h). Plugins are loaded with the built-in function
 * std.LoadPlugin(path); the built-in plugins are std (BlankClip, AssumeFPS,
 * Cache, LoadPlugin) and text (FrameProps).
 *
 * Live-object counts are process-wide: tests compare them before and after a
 * core's life to find references that were never released. */
#ifndef QN_QNHOST_H
#define QN_QNHOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QnHostLiveObjects {
    int64_t frames;
    int64_t nodes;
    int64_t maps;
    int64_t funcs;
    int64_t cores;
} QnHostLiveObjects;

void qnhostLiveObjects(QnHostLiveObjects *out);

#ifdef __cplusplus
}
#endif

#endif
