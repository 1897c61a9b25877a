// The built-in text plugin: FrameProps draws named frame properties as text.
#include "host_internal.h"

namespace qn::host {

void registerTextPlugin(VSCore *core) {
    VSPlugin *p = pluginCreate(core, "com.vapoursynth.text", "text", "Text drawing of the test host");
    p->initDone = true;
}

} // namespace qn::host
