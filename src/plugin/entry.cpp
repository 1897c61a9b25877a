// Plugin entry point: identity and filter registrations.
#include "vsapi3.h"

VS_EXTERNAL_API(void) VapourSynthPluginInit(VSConfigPlugin configFunc, VSRegisterFunction registerFunc, VSPlugin *plugin) {
    configFunc("com.pellimor.quarnel", "qn", "Quarnel vz", VAPOURSYNTH_API_VERSION, 1, plugin);
    (void)registerFunc;
}
