/* Extras of the test host beyond the plugin API table.
 *
 * The host itself is reached through getVapourSynthAPI(VAPOURSYNTH_API_VERSION)
 * (declared in vsapi3.h). Plugins are loaded with the built-in function
 * std.LoadPlugin(path); the built-in plugins are std (BlankClip, AssumeFPS,
 * Cache, LoadPlugin) and text (FrameProps(clip, props[], alignment, scale)).
 *
 * How it behaves where hosts may differ:
 * - Frame callbacks get arInitial, then arAllFramesReady (or one arError when
 *   an input failed); arFrameReady is never sent. One output per filter; a
 *   filter must declare a constant format.
 * - Breaking the protocol is fatal (message, then abort): a returned frame of
 *   another format or size, a frame returned with an error set or with
 *   requests pending, no frame and no requests, a getter failing without an
 *   error pointer, any read of a map that holds an error, bad setVideoInfo,
 *   getFrame inside a frame callback, getWritePtr / getFramePropsRW /
 *   copyFrameProps on a frame that has more than one reference (a clone,
 *   a frame from the host or the cache: others see it too).
 * - getFrame and getFrameAsync refuse frame numbers outside the clip with an
 *   error; inside filters, requests past the end are clamped to the last frame.
 * - Every node without nfNoCache keeps its frames in a cache shared by the
 *   core, bounded by setMaxCacheSize (1 GiB by default); a frame being
 *   computed is never computed twice at once.
 * - getFrameAsync callbacks run on pool threads, one at a time, never inside
 *   getFrameAsync itself. getFrame may be called from a create function on
 *   any thread, and from a pool thread (it keeps working while it waits).
 * - freeCore waits for frames in flight, then frees every filter still
 *   referenced (newest first) and the loaded libraries.
 *
 * Live-object counts are process-wide: tests compare them before and after a
 * core's life to find references that were never released. */
#ifndef QN_QNHOST_H
#define QN_QNHOST_H

#include <stdint.h>

#include "vsapi3.h"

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

/* Lets the plugin that core loaded from path answer for its identifier: a
 * later std.LoadPlugin of another file with the same identifier keeps it and
 * succeeds, with a warning that names the file that serves. A runner that
 * loads its plugin itself calls this, so that a script which loads the
 * installed copy for another host still runs. Returns 0, or -1 when core has
 * no plugin from path. */
int qnhostPluginStandsIn(VSCore *core, const char *path);

#ifdef __cplusplus
}
#endif

#endif
