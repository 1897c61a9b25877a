// A plugin whose registrations the host must refuse, built twice: once with a
// valid API version (the host loads it and drops the malformed functions) and
// once with an API version the host does not provide (the load fails).
#include "vsapi3.h"

namespace {

void VS_CC noop(const VSMap *, VSMap *out, void *, VSCore *, const VSAPI *api) { api->setError(out, "noop"); }

} // namespace

VS_EXTERNAL_API(void) VapourSynthPluginInit(VSConfigPlugin configFunc, VSRegisterFunction registerFunc,
                                            VSPlugin *plugin) {
#ifdef QN_BAD_API_VERSION
    configFunc("com.pellimor.quarnel.hostnewer", "qnnewer", "Newer API", QN_BAD_API_VERSION, 1, plugin);
#else
    configFunc("com.pellimor.quarnel.hostbad", "qnbad", "Refused registrations", VAPOURSYNTH_API_VERSION, 1, plugin);
#endif
    registerFunc("Good", "x:int;y:float[]:empty:opt;", noop, nullptr, plugin);
    registerFunc("BadType", "clip:video;", noop, nullptr, plugin);
    registerFunc("BadFlag", "x:int:maybe;", noop, nullptr, plugin);
    registerFunc("EmptyNotArray", "x:int:empty;", noop, nullptr, plugin);
    registerFunc("MissingType", "x;", noop, nullptr, plugin);
    registerFunc("BadArgName", "1x:int;", noop, nullptr, plugin);
    registerFunc("Twice", "x:int;x:float;", noop, nullptr, plugin);
    registerFunc("9Lives", "x:int;", noop, nullptr, plugin);
    registerFunc("Spaced", "x: int;", noop, nullptr, plugin);
    registerFunc("NoArgs", "", noop, nullptr, plugin);
}
