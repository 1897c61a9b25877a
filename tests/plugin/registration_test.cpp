// The built plugin's entry point, called with recording configuration and
// registration functions: identity, and every registered filter in its place
// with its argument string to the byte.
#include "vsapi3.h"
#include "qn_test.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace {

// The tests load the built plugin and compare what it registers with a fixed table of names and
// argument strings. In the first route the entry point receives recording callbacks that append to
// the global g_calls, whose first record must be the configuration and the rest filters. In the
// second a real host core loads the plugin and its function list is compared with the same table.
// Both accept a table entry that is not registered, but fail on a filter the table lacks.
struct Expected {
    const char *name;
    const char *args;
};

// All nineteen, in registration order.
const Expected kExpected[] = {
    {"Super", "clip:clip;hpad:int:opt;vpad:int:opt;pel:int:opt;levels:int:opt;chroma:int:opt;sharp:int:opt;"
              "rfilter:int:opt;pelclip:clip:opt;opt:int:opt;"},
    {"Analyse", "super:clip;blksize:int:opt;blksizev:int:opt;levels:int:opt;search:int:opt;searchparam:int:opt;"
                "pelsearch:int:opt;isb:int:opt;lambda:int:opt;chroma:int:opt;delta:int:opt;truemotion:int:opt;"
                "lsad:int:opt;plevel:int:opt;global:int:opt;pnew:int:opt;pzero:int:opt;pglobal:int:opt;"
                "overlap:int:opt;overlapv:int:opt;divide:int:opt;badsad:int:opt;badrange:int:opt;opt:int:opt;"
                "meander:int:opt;trymany:int:opt;fields:int:opt;tff:int:opt;search_coarse:int:opt;dct:int:opt;"},
    {"Degrain1", "clip:clip;super:clip;mvbw:clip;mvfw:clip;thsad:int:opt;thsadc:int:opt;plane:int:opt;"
                 "limit:int:opt;limitc:int:opt;thscd1:int:opt;thscd2:int:opt;opt:int:opt;"},
    {"Degrain2", "clip:clip;super:clip;mvbw:clip;mvfw:clip;mvbw2:clip;mvfw2:clip;thsad:int:opt;thsadc:int:opt;"
                 "plane:int:opt;limit:int:opt;limitc:int:opt;thscd1:int:opt;thscd2:int:opt;opt:int:opt;"},
    {"Degrain3", "clip:clip;super:clip;mvbw:clip;mvfw:clip;mvbw2:clip;mvfw2:clip;mvbw3:clip;mvfw3:clip;"
                 "thsad:int:opt;thsadc:int:opt;plane:int:opt;limit:int:opt;limitc:int:opt;thscd1:int:opt;"
                 "thscd2:int:opt;opt:int:opt;"},
    {"Compensate", "clip:clip;super:clip;vectors:clip;scbehavior:int:opt;thsad:int:opt;fields:int:opt;"
                   "time:float:opt;thscd1:int:opt;thscd2:int:opt;opt:int:opt;tff:int:opt;"},
    {"Recalculate", "super:clip;vectors:clip;thsad:int:opt;smooth:int:opt;blksize:int:opt;blksizev:int:opt;"
                    "search:int:opt;searchparam:int:opt;lambda:int:opt;chroma:int:opt;truemotion:int:opt;"
                    "pnew:int:opt;overlap:int:opt;overlapv:int:opt;divide:int:opt;opt:int:opt;meander:int:opt;"
                    "fields:int:opt;tff:int:opt;dct:int:opt;"},
    {"Mask", "clip:clip;vectors:clip;ml:float:opt;gamma:float:opt;kind:int:opt;time:float:opt;ysc:int:opt;"
             "thscd1:int:opt;thscd2:int:opt;opt:int:opt;"},
    {"Finest", "super:clip;opt:int:opt;"},
    {"Flow", "clip:clip;super:clip;vectors:clip;time:float:opt;mode:int:opt;fields:int:opt;thscd1:int:opt;"
             "thscd2:int:opt;opt:int:opt;tff:int:opt;"},
    {"FlowBlur", "clip:clip;super:clip;mvbw:clip;mvfw:clip;blur:float:opt;prec:int:opt;thscd1:int:opt;"
                 "thscd2:int:opt;opt:int:opt;"},
    {"FlowInter", "clip:clip;super:clip;mvbw:clip;mvfw:clip;time:float:opt;ml:float:opt;blend:int:opt;"
                  "thscd1:int:opt;thscd2:int:opt;opt:int:opt;"},
    {"FlowFPS", "clip:clip;super:clip;mvbw:clip;mvfw:clip;num:int:opt;den:int:opt;mask:int:opt;ml:float:opt;"
                "blend:int:opt;thscd1:int:opt;thscd2:int:opt;opt:int:opt;"},
    {"BlockFPS", "clip:clip;super:clip;mvbw:clip;mvfw:clip;num:int:opt;den:int:opt;mode:int:opt;ml:float:opt;"
                 "blend:int:opt;thscd1:int:opt;thscd2:int:opt;opt:int:opt;"},
    {"SCDetection", "clip:clip;vectors:clip;thscd1:int:opt;thscd2:int:opt;"},
    {"GlomoAnalyse", "clip:clip;vectors:clip;mask:clip:opt;zoom:int:opt;rot:int:opt;pixaspect:float:opt;"
                     "error:float:opt;info:int:opt;wrong:float:opt;zerow:float:opt;thscd1:int:opt;thscd2:int:opt;"
                     "fields:int:opt;tff:int:opt;"},
    {"GlomoEstimate", "clip:clip;trust:float:opt;winx:int:opt;winy:int:opt;wleft:int:opt;wtop:int:opt;"
                      "dxmax:int:opt;dymax:int:opt;zoommax:float:opt;stab:float:opt;pixaspect:float:opt;"
                      "info:int:opt;show:int:opt;fields:int:opt;tff:int:opt;"},
    {"GlomoCompensate", "clip:clip;data:clip;offset:float:opt;subpixel:int:opt;pixaspect:float:opt;"
                        "matchfields:int:opt;mirror:int:opt;blur:int:opt;info:int:opt;fields:int:opt;tff:int:opt;"},
    {"GlomoStabilise", "clip:clip;data:clip;cutoff:float:opt;damping:float:opt;initzoom:float:opt;addzoom:int:opt;"
                       "prev:int:opt;next:int:opt;mirror:int:opt;blur:int:opt;dxmax:float:opt;dymax:float:opt;"
                       "zoommax:float:opt;rotmax:float:opt;subpixel:int:opt;pixaspect:float:opt;fitlast:int:opt;"
                       "tzoom:float:opt;info:int:opt;method:int:opt;fields:int:opt;"},
};

// One record type serves both callbacks. The defaults of readonly and data differ from the values
// the test expects, so a field left unset can't pass for one the plugin supplied.
struct Call {
    std::string kind; // "config" or "register"
    // For a configuration these hold the id, the namespace and the full name; for a filter, its
    // name and argument string, with c left empty.
    std::string a, b, c;
    int apiVersion = 0, readonly = -1;
    VSPublicFunction create = nullptr;
    void *data = reinterpret_cast<void *>(1);
    VSPlugin *plugin = nullptr;
};
// The callbacks are plain functions without a user pointer, so they can reach their storage only
// through a global. The test clears it before calling the entry point.
std::vector<Call> g_calls;

// The strings are copied into the record, so it stays valid whatever the plugin does with its own
// buffers after the call.
void VS_CC recordConfig(const char *id, const char *ns, const char *name, int apiVersion, int readonly,
                        VSPlugin *plugin) {
    Call c;
    c.kind = "config";
    c.a = id;
    c.b = ns;
    c.c = name;
    c.apiVersion = apiVersion;
    c.readonly = readonly;
    c.plugin = plugin;
    g_calls.push_back(c);
}

// The arguments are stored unjudged; the checks run after the entry point returns, when the whole
// sequence is known.
void VS_CC recordRegister(const char *name, const char *args, VSPublicFunction create, void *data, VSPlugin *plugin) {
    Call c;
    c.kind = "register";
    c.a = name;
    c.b = args;
    c.create = create;
    c.data = data;
    c.plugin = plugin;
    g_calls.push_back(c);
}

// Each test opens the library and looks up its entry point afresh, then closes it. Pointers into
// the library, such as init or a recorded create function, must not be called after TearDown.
class Registration : public testing::Test {
protected:
    void *lib = nullptr;
    VSInitPlugin init = nullptr;
    void SetUp() override {
        // RTLD_NOW resolves every symbol while loading, so a missing one fails here and not in the
        // middle of a test. RTLD_LOCAL keeps the plugin's symbols from serving later loaded
        // libraries.
        lib = dlopen(QN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        init = reinterpret_cast<VSInitPlugin>(dlsym(lib, "VapourSynthPluginInit"));
        ASSERT_NE(init, nullptr);
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, in which case lib may still be null.
        if (lib)
            dlclose(lib);
    }
};

TEST_F(Registration, IdentityThenFiltersInOrderWithExactArguments) {
    g_calls.clear();
    // The handle is an arbitrary address that is only passed through and compared; dereferencing
    // it would crash.
    VSPlugin *handle = reinterpret_cast<VSPlugin *>(0x1234);
    init(recordConfig, recordRegister, handle);

    // The next line indexes element 0, so an empty list has to end the test here.
    ASSERT_FALSE(g_calls.empty());
    const Call &cfg = g_calls[0];
    EXPECT_EQ(cfg.kind, "config");
    EXPECT_EQ(cfg.a, "com.pellimor.quarnel");
    EXPECT_EQ(cfg.b, "qn");
    EXPECT_EQ(cfg.c, "Quarnel vz");
    // The major version sits in the upper 16 bits and the minor in the lower, so this value means
    // API 3.6.
    EXPECT_EQ(cfg.apiVersion, 0x30006);
    EXPECT_EQ(cfg.readonly, 1);
    EXPECT_EQ(cfg.plugin, handle);

    // Every registered filter appears in the expected table, after the one
    // registered before it, with its string unchanged.
    size_t next = 0;
    // Element 0 was the configuration, so filters start at 1.
    for (size_t i = 1; i < g_calls.size(); i++) {
        const Call &c = g_calls[i];
        ASSERT_EQ(c.kind, "register") << "configure called twice";
        // The search resumes after the last match. If Degrain1 follows Super, it is found at index
        // 2 and Analyse counts as absent; an Analyse registered later would then run off the end
        // and fail, as would a repeated name.
        size_t k = next;
        while (k < std::size(kExpected) && c.a != kExpected[k].name)
            k++;
        // This must stop the test before the table is indexed with k.
        ASSERT_LT(k, std::size(kExpected)) << c.a << " is unknown or out of order";
        EXPECT_EQ(c.b, kExpected[k].args) << c.a;
        EXPECT_NE(c.create, nullptr) << c.a;
        EXPECT_EQ(c.data, nullptr) << c.a;
        EXPECT_EQ(c.plugin, handle) << c.a;
        next = k + 1;
    }
    // Absent filters don't fail the test, so the list of registered names goes to the test report
    // and the console, where a gap can be seen.
    std::string present;
    for (size_t i = 1; i < g_calls.size(); i++)
        present += g_calls[i].a + " ";
    RecordProperty("registered", present);
    std::printf("registered: %s\n", present.c_str());
}

TEST_F(Registration, ExportsOnlyTheVersion3EntryPoint) {
    // A newer host would prefer this one; it must not exist.
    EXPECT_EQ(dlsym(lib, "VapourSynthPluginInit2"), nullptr);
    // This is the mangled name of qn::g_cpuFeatures. The lookup must fail, which shows that an
    // internal global is not exported from the library.
    EXPECT_EQ(dlsym(lib, "_ZN2qn13g_cpuFeaturesE"), nullptr);
}

// The host parses every argument string when the plugin registers; what it
// lists afterwards is what scripts can call.
TEST(RegistrationInHost, HostListsEveryRegisteredFilterUnchanged) {
    qn::test::Core core(1);
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    const VSAPI *api = core.api();
    VSPlugin *plugin = api->getPluginById("com.pellimor.quarnel", core.core());
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(api->getPluginByNs("qn", core.core()), plugin);
    // The returned map belongs to the caller and is released with freeMap below. It has one key
    // per function.
    VSMap *functions = api->getFunctions(plugin);
    ASSERT_NE(functions, nullptr);
    int listed = 0;
    for (const Expected &e : kExpected) {
        // The host reports an absent key through err, so the variable is reset for each name.
        int err = 0;
        const char *entry = api->propGetData(functions, e.name, 0, &err);
        if (err)
            continue; // not built yet
        listed++;
        // The host stores the name, a semicolon and the argument string, for example
        // "Finest;super:clip;opt:int:opt;".
        EXPECT_EQ(std::string(entry), std::string(e.name) + ";" + e.args) << e.name;
    }
    // Every listed entry matched a table name, so a larger key count means that the plugin
    // registered something else as well.
    EXPECT_EQ(api->propNumKeys(functions), listed) << "a function outside the expected table";
    api->freeMap(functions);
}

} // namespace
