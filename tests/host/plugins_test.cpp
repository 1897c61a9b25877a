// Plugins: loading by path, identity, registration checks, the function lists,
// and invoke's argument checks.
#include "qn_test.h"
#include "qnhost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
// Loads shared libraries into a core and checks what the host then lists, refuses and reports. The
// tests start from fresh cores and load the plugins they need, and an empty string from loadPlugin
// means success. Refusals are compared with the error text, whole or in part, so rewording a host
// message breaks tests here. The lists of plugins and functions arrive as maps that the caller has
// to free, with mapData reading their entries.
const VSAPI *api() { return getVapourSynthAPI(VAPOURSYNTH_API_VERSION); }

// Returns element 0 of a data key. A missing key or one of another type gives "<missing>", so a
// failed lookup shows up as a mismatch instead of building a string from a null pointer.
std::string mapData(const VSMap *m, const char *key) {
    int err = 0;
    const char *d = api()->propGetData(m, key, 0, &err);
    return err ? std::string("<missing>") : std::string(d);
}
} // namespace

TEST(HostPlugins, LoadAndFind) {
    qn::test::Core core(1);
    ASSERT_EQ(core.loadPlugin(QN_TEST_PLUGIN_PATH), "");
    VSPlugin *byId = api()->getPluginById("com.pellimor.quarnel.hosttest", core.core());
    ASSERT_NE(byId, nullptr);
    EXPECT_EQ(api()->getPluginByNs("qntest", core.core()), byId);
    EXPECT_EQ(api()->getPluginByNs("nope", core.core()), nullptr);
    EXPECT_NE(std::string(api()->getPluginPath(byId)).find("qnhost_testplugin"), std::string::npos);
    EXPECT_NE(api()->getPluginById("com.vapoursynth.std", core.core()), nullptr);
    EXPECT_NE(api()->getPluginById("com.vapoursynth.text", core.core()), nullptr);

    VSMap *plugins = api()->getPlugins(core.core());
    // The key names of the list are not assumed, so all values are searched. A value joins
    // namespace, identifier and name in that order, while configFunc takes the identifier first.
    bool found = false;
    for (int k = 0; k < api()->propNumKeys(plugins); k++)
        found = found || mapData(plugins, api()->propGetKey(plugins, k)) ==
                             "qntest;com.pellimor.quarnel.hosttest;Host test filters";
    EXPECT_TRUE(found);
    api()->freeMap(plugins);

    // the same file again is a silent success (also by another name for it);
    // another file with the same identifier is refused
    EXPECT_EQ(core.loadPlugin(QN_TEST_PLUGIN_PATH), "");
    std::string dir = std::filesystem::path(QN_TEST_PLUGIN_PATH).parent_path();
    std::string file = std::filesystem::path(QN_TEST_PLUGIN_PATH).filename();
    // The inserted "/./" makes a different string for the same file, so this passes only if the
    // host looks past the spelling of the path.
    EXPECT_EQ(core.loadPlugin((dir + "/./" + file).c_str()), "");
    // The process id keeps test processes running side by side from overwriting or removing each
    // other's copy.
    std::string copy = (std::filesystem::temp_directory_path() / ("qn-plugin-copy-" + std::to_string(::getpid()) + ".so"));
    std::filesystem::copy_file(QN_TEST_PLUGIN_PATH, copy, std::filesystem::copy_options::overwrite_existing);
    EXPECT_NE(core.loadPlugin(copy.c_str()).find("already loaded"), std::string::npos);
    std::filesystem::remove(copy);
    // The three are std, text and the test plugin: the repeated loads and the refused copy added
    // nothing. The macro evaluates its argument once, so one list is fetched and then freed below.
    EXPECT_EQ(api()->propNumKeys(plugins = api()->getPlugins(core.core())), 3) << "one entry per plugin";
    api()->freeMap(plugins);
    EXPECT_NE(core.loadPlugin("/nonexistent/libnothing.so"), "");
    EXPECT_NE(core.loadPlugin(QN_NEWER_PLUGIN_PATH).find("API version"), std::string::npos);
    // A plugin refused for its API version must not stay behind under its identifier.
    EXPECT_EQ(api()->getPluginById("com.pellimor.quarnel.hostnewer", core.core()), nullptr);
}

// A runner's own plugin may answer for its identifier: a script's load of
// another copy then keeps it, with one warning that names the file serving;
// copies of any other plugin are still refused.
TEST(HostPlugins, APluginStandingInAnswersForItsIdentifier) {
    qn::test::Core core(1);
    ASSERT_EQ(core.loadPlugin(QN_TEST_PLUGIN_PATH), "");
    // Serves as the control: this plugin is never marked as standing in, so loading its copy must
    // still fail.
    ASSERT_EQ(core.loadPlugin(QN_BAD_PLUGIN_PATH), "");
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    const std::string tag = std::to_string(::getpid());
    const std::string copy = tmp / ("qn-standin-copy-" + tag + ".so"), badCopy = tmp / ("qn-standin-bad-" + tag + ".so");
    std::filesystem::copy_file(QN_TEST_PLUGIN_PATH, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(QN_BAD_PLUGIN_PATH, badCopy, std::filesystem::copy_options::overwrite_existing);
    // The copy exists on disk but no plugin was loaded from that path, which is reported the same
    // way as a file that does not exist.
    EXPECT_EQ(qnhostPluginStandsIn(core.core(), copy.c_str()), -1) << "not loaded from there";
    EXPECT_EQ(qnhostPluginStandsIn(core.core(), "/nonexistent/lib.so"), -1);
    // Has to come before the loads below, since this mark turns the refusal of a copy into a
    // warning.
    ASSERT_EQ(qnhostPluginStandsIn(core.core(), QN_TEST_PLUGIN_PATH), 0);

    std::vector<std::string> warnings;
    // The handler is passed as a plain function pointer, so the lambda cannot capture anything and
    // the vector travels through the user data pointer.
    int id = api()->addMessageHandler(
        [](int type, const char *msg, void *ud) {
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            if (type == mtWarning && std::string(msg).rfind("LoadPlugin", 0) == 0)  // not the bad plugin's own
                static_cast<std::vector<std::string> *>(ud)->push_back(msg);
        },
        nullptr, &warnings);
    EXPECT_EQ(core.loadPlugin(copy.c_str()), "");
    // Of the three loads here only the one before this should warn: this one names the file
    // already serving, and the next is refused with an error.
    EXPECT_EQ(core.loadPlugin(QN_TEST_PLUGIN_PATH), "");
    EXPECT_NE(core.loadPlugin(badCopy.c_str()).find("already loaded"), std::string::npos);
    // The handler holds a pointer to the local vector, so it is removed before that vector goes
    // out of scope.
    api()->removeMessageHandler(id);
    std::filesystem::remove(copy);
    std::filesystem::remove(badCopy);

    // Stops on a wrong count, because the next check reads element 0.
    ASSERT_EQ(warnings.size(), 1u) << "the file itself again is silent";
    EXPECT_EQ(warnings[0], "LoadPlugin of " + copy + ": com.pellimor.quarnel.hosttest is already loaded from " +
                               std::filesystem::canonical(QN_TEST_PLUGIN_PATH).string() + ", which serves instead");
    VSPlugin *served = api()->getPluginById("com.pellimor.quarnel.hosttest", core.core());
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(std::string(api()->getPluginPath(served)), std::filesystem::canonical(QN_TEST_PLUGIN_PATH).string());
    VSMap *plugins = api()->getPlugins(core.core());
    EXPECT_EQ(api()->propNumKeys(plugins), 4) << "std, text and the two loaded, once each";
    api()->freeMap(plugins);
}

TEST(HostPlugins, MalformedRegistrationsAreDropped) {
    qn::test::Core core(1);
    // Loading succeeds even though some registrations are malformed: bad functions are dropped one
    // by one and the plugin stays usable with the remaining two.
    ASSERT_EQ(core.loadPlugin(QN_BAD_PLUGIN_PATH), "");
    VSMap *fns = api()->getFunctions(api()->getPluginByNs("qnbad", core.core()));
    EXPECT_EQ(api()->propNumKeys(fns), 2);
    // An entry is the function name, a semicolon and the argument string, so a function without
    // arguments reads "NoArgs;".
    EXPECT_EQ(mapData(fns, "Good"), "Good;x:int;y:float[]:empty:opt;");
    EXPECT_EQ(mapData(fns, "NoArgs"), "NoArgs;");
    api()->freeMap(fns);

    ASSERT_EQ(core.loadPlugin(QN_TEST_PLUGIN_PATH), "");
    fns = api()->getFunctions(api()->getPluginByNs("qntest", core.core()));
    // The test plugin registers Refuse again with other:int, and the listing must still show the
    // first signature.
    EXPECT_EQ(mapData(fns, "Refuse"), "Refuse;message:data;") << "a duplicate registration is ignored";
    api()->freeMap(fns);
}

TEST(HostPlugins, InvokeChecksArguments) {
    qn::test::Core core(1);
    ASSERT_EQ(core.loadPlugin(QN_TEST_PLUGIN_PATH), "");
    VSNodeRef *clip = core.makeClip(pfGray8, 8, 8, 1);
    using qn::test::Args;
    using qn::test::Value;
    // Each refused case has one kind of fault, so the exact message can be expected. In the last
    // one zz is passed before aa but reported after it, in the sorted order of map keys.
    struct Case {
        const char *what;
        Args args;
        const char *error;  // nullptr: accepted
    } cases[] = {
        {"only the required one", {{"req", 1}}, nullptr},
        {"all of them", {{"req", 1}, {"i", std::vector<int64_t>{1, 2, 3}}, {"f", 2.5}, {"s", "x"}, {"c", clip}},
         nullptr},
        {"empty array where allowed", {{"req", 1}, {"e", std::vector<int64_t>{}}}, nullptr},
        {"required missing", {{"i", 4}}, "Echo: argument req is required"},
        {"wrong type", {{"req", 1.5}}, "Echo: argument req is not of the correct type"},
        {"data for a clip", {{"req", 1}, {"c", "clip"}}, "Echo: argument c is not of the correct type"},
        {"two values for a scalar", {{"req", std::vector<int64_t>{1, 2}}},
         "Echo: argument req is not of array type but more than one value was supplied"},
        {"empty array not allowed", {{"req", 1}, {"i", std::vector<int64_t>{}}},
         "Echo: argument i does not accept empty arrays"},
        {"unknown names", {{"req", 1}, {"zz", 1}, {"aa", 2}}, "Echo: no argument(s) named aa, zz"},
    };
    for (const Case &c : cases) {
        auto r = core.invoke("qntest", "Echo", c.args);
        if (c.error) {
            EXPECT_EQ(r.error, c.error) << c.what;
        } else {
            EXPECT_TRUE(r.ok()) << c.what << ": " << r.error;
        }
    }
    // Echo copies its arguments to the result, so the 7 and the two elements show that accepted
    // values reach the function.
    auto r = core.invoke("qntest", "Echo", {{"req", 7}, {"i", std::vector<int64_t>{4, 5}}});
    ASSERT_TRUE(r.ok());
    int err;
    EXPECT_EQ(api()->propGetInt(r.map, "req", 0, &err), 7);
    EXPECT_EQ(api()->propNumElements(r.map, "i"), 2);
    EXPECT_EQ(core.invoke("qntest", "Nothing", {}).error, "Function 'Nothing' not found in com.pellimor.quarnel.hosttest");
}

TEST(HostPlugins, ClipsOfAnotherCoreAreRefused) {
    // Only a loads the plugin; b just supplies the clip.
    qn::test::Core a(1), b(1);
    ASSERT_EQ(a.loadPlugin(QN_TEST_PLUGIN_PATH), "");
    VSNodeRef *clipOfB = b.makeClip(pfGray8, 8, 8, 1);
    auto r = a.invoke("qntest", "Add", {{"clip", clipOfB}, {"value", 1}});
    // addCreate makes no such check itself, so this message has to come from the host before the
    // filter is created.
    EXPECT_EQ(r.error, "Add: argument clip holds a clip of another core");
}
