// Property maps: every type, arrays, append modes, error codes, key order,
// errors in maps, and references held by maps.
#include "qn_test.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Drives the property-map calls of the VapourSynth C API: values go in through the setters and
// come back through the getters, the type and count queries and the error out-parameter. Each test
// builds its own map, so map contents never pass from one test to the next. Tests that store clips
// or frames also create a core with a small clip. The getters for nodes, frames and functions hand
// out new references, which the tests release themselves while the map keeps its own.
const VSAPI *api() { return getVapourSynthAPI(VAPOURSYNTH_API_VERSION); }

// The destructor also runs when a failed ASSERT_ returns from the test early. A copied guard would
// free the same map twice, so it is used only as a plain local.
struct MapGuard {
    VSMap *m = api()->createMap();
    ~MapGuard() { api()->freeMap(m); }
};

} // namespace

TEST(HostMaps, ScalarRoundTripsOfEveryType) {
    qn::test::Core core(1);
    VSNodeRef *clip = core.makeClip(pfGray8, 8, 8, 2);
    const VSFrameRef *frame = api()->getFrame(0, clip, nullptr, 0);
    VSFuncRef *fn = api()->createFunc([](const VSMap *, VSMap *, void *, VSCore *, const VSAPI *) {}, nullptr,
                                      nullptr, core.core(), api());
    // Declared after the core and therefore destroyed before it: the map lets go of its clip,
    // frame and function while the core still exists.
    MapGuard g;
    // The zeros at positions 1 and 3 tell a copy by length from a copy by string: with size 5 all
    // bytes must survive, while strlen would stop at 1.
    const char binary[] = {'a', 0, 'b', 0, 'c'};
    EXPECT_EQ(api()->propSetInt(g.m, "i", INT64_MIN, paReplace), 0);
    EXPECT_EQ(api()->propSetFloat(g.m, "f", -0.125, paReplace), 0);
    EXPECT_EQ(api()->propSetData(g.m, "s", binary, 5, paReplace), 0);
    // A size of -1 takes the length from the terminating zero, so "text" is stored with size 4.
    EXPECT_EQ(api()->propSetData(g.m, "z", "text", -1, paReplace), 0);
    EXPECT_EQ(api()->propSetNode(g.m, "c", clip, paReplace), 0);
    EXPECT_EQ(api()->propSetFrame(g.m, "v", frame, paReplace), 0);
    EXPECT_EQ(api()->propSetFunc(g.m, "m", fn, paReplace), 0);
    int err = -1;
    EXPECT_EQ(api()->propGetInt(g.m, "i", 0, &err), INT64_MIN);
    EXPECT_EQ(err, 0);
    // -0.125 is a negative power of two and has an exact binary form, so comparing with plain
    // equality is sound.
    EXPECT_EQ(api()->propGetFloat(g.m, "f", 0, &err), -0.125);
    EXPECT_EQ(api()->propGetDataSize(g.m, "s", 0, &err), 5);
    EXPECT_EQ(std::memcmp(api()->propGetData(g.m, "s", 0, &err), binary, 5), 0);
    EXPECT_EQ(api()->propGetData(g.m, "s", 0, &err)[5], 0) << "data carries an uncounted terminating zero";
    EXPECT_EQ(api()->propGetDataSize(g.m, "z", 0, &err), 4);
    VSNodeRef *n = api()->propGetNode(g.m, "c", 0, &err);
    EXPECT_EQ(api()->getVideoInfo(n)->numFrames, 2);
    api()->freeNode(n);
    const VSFrameRef *f = api()->propGetFrame(g.m, "v", 0, &err);
    // Equal read pointers show that the map returns the stored frame itself, not a copy of its
    // pixels.
    EXPECT_EQ(api()->getReadPtr(f, 0), api()->getReadPtr(frame, 0));
    api()->freeFrame(f);
    VSFuncRef *m = api()->propGetFunc(g.m, "m", 0, &err);
    EXPECT_NE(m, nullptr);
    api()->freeFunc(m);
    // Matched with keys by position. A new property needs an entry in both arrays and a higher
    // loop bound.
    const char types[] = {ptInt, ptFloat, ptData, ptData, ptNode, ptFrame, ptFunction};
    const char *keys[] = {"i", "f", "s", "z", "c", "v", "m"};
    for (int k = 0; k < 7; k++)
        EXPECT_EQ(api()->propGetType(g.m, keys[k]), types[k]) << keys[k];
    api()->freeFrame(frame);
    api()->freeFunc(fn);
}

TEST(HostMaps, GetterErrorCodes) {
    MapGuard g;
    api()->propSetInt(g.m, "x", 5, paReplace);
    api()->propSetData(g.m, "d", "abc", -1, paReplace);
    // A count of 0 creates the key with a type but no elements. That differs from a missing key:
    // reading element 0 gives peIndex instead of peUnset, and the element count is 0 instead of
    // -1.
    api()->propSetIntArray(g.m, "empty", nullptr, 0);
    struct Case {
        const char *key;
        int index;
        int expected;
    } cases[] = {
        {"x", 0, 0}, {"x", 1, peIndex}, {"x", -1, peIndex}, {"missing", 0, peUnset}, {"d", 0, peType},
        {"empty", 0, peIndex},
    };
    for (const Case &c : cases) {
        // Starts at a value that no case expects for success, so a getter that leaves err alone
        // cannot pass the {"x", 0} case.
        int err = -1;
        int64_t v = api()->propGetInt(g.m, c.key, c.index, &err);
        EXPECT_EQ(err, c.expected) << c.key << "[" << c.index << "]";
        if (c.expected) {
            EXPECT_EQ(v, 0);
        }
    }
    int err = -1;
    EXPECT_EQ(api()->propGetData(g.m, "x", 0, &err), nullptr);
    EXPECT_EQ(err, peType);
    EXPECT_EQ(api()->propGetIntArray(g.m, "empty", &err), nullptr);
    EXPECT_EQ(err, peIndex);
    EXPECT_EQ(api()->propGetFloatArray(g.m, "x", &err), nullptr);
    EXPECT_EQ(err, peType);
    EXPECT_EQ(api()->propNumElements(g.m, "missing"), -1);
    EXPECT_EQ(api()->propGetType(g.m, "missing"), ptUnset);
    EXPECT_EQ(api()->propNumElements(g.m, "empty"), 0);
}

TEST(HostMaps, AppendModes) {
    MapGuard g;
    // The steps share one map and must run in this order, as each count builds on the step before:
    // "a" holds 1, then 1 2, then 3, and still 3 after the touch, while "t" starts empty and then
    // holds 4.
    struct Step {
        const char *key;
        int64_t value;
        int mode;
        int ret;
        int count;
    } steps[] = {
        {"a", 1, paAppend, 0, 1},   // append creates the key
        {"a", 2, paAppend, 0, 2},
        {"a", 3, paReplace, 0, 1},  // replace drops the old values
        {"a", 9, paTouch, 0, 1},    // touch keeps an existing key as it is
        {"t", 9, paTouch, 0, 0},    // touch creates an empty key
        {"t", 4, paAppend, 0, 1},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(api()->propSetInt(g.m, s.key, s.value, s.mode), s.ret) << s.key << " mode " << s.mode;
        EXPECT_EQ(api()->propNumElements(g.m, s.key), s.count) << s.key << " mode " << s.mode;
    }
    int err;
    // Reading 3 and not 9 shows that the touch stored nothing. The count of 1 alone would also fit
    // an overwritten value.
    EXPECT_EQ(api()->propGetInt(g.m, "a", 0, &err), 3);
    // append or touch on a key of another type is refused; replace changes the type
    EXPECT_EQ(api()->propSetFloat(g.m, "a", 1.5, paAppend), 1);
    EXPECT_EQ(api()->propSetFloat(g.m, "a", 1.5, paTouch), 1);
    EXPECT_EQ(api()->propGetType(g.m, "a"), ptInt);
    EXPECT_EQ(api()->propSetFloat(g.m, "a", 1.5, paReplace), 0);
    EXPECT_EQ(api()->propGetType(g.m, "a"), ptFloat);
}

TEST(HostMaps, KeysAreValidatedAndSortedBytewise) {
    MapGuard g;
    // In turn: an empty key, a leading digit, a hyphen, a space and a letter outside ASCII.
    for (const char *bad : {"", "1abc", "a-b", "a b", "ä"})
        EXPECT_EQ(api()->propSetInt(g.m, bad, 1, paReplace), 1) << bad;
    for (const char *good : {"b", "_a", "B", "a9_", "Z"})
        EXPECT_EQ(api()->propSetInt(g.m, good, 1, paReplace), 0) << good;
    // Five keys also means that none of the refused names left an entry behind. The loop below
    // relies on this count for its indices.
    ASSERT_EQ(api()->propNumKeys(g.m), 5);
    // In ASCII the capitals come first (B is 66, Z is 90), then the underscore (95), then lower
    // case (a is 97), so "_a" sorts between "Z" and "a9_".
    const char *order[] = {"B", "Z", "_a", "a9_", "b"};
    for (int i = 0; i < 5; i++)
        EXPECT_STREQ(api()->propGetKey(g.m, i), order[i]);
    EXPECT_EQ(api()->propDeleteKey(g.m, "Z"), 1);
    EXPECT_EQ(api()->propDeleteKey(g.m, "Z"), 0);
    EXPECT_EQ(api()->propNumKeys(g.m), 4);
}

TEST(HostMaps, ArraySetters) {
    MapGuard g;
    const int64_t ints[] = {1, -2, 3};
    const double floats[] = {0.5, 1e300};
    EXPECT_EQ(api()->propSetIntArray(g.m, "i", ints, 3), 0);
    EXPECT_EQ(api()->propSetFloatArray(g.m, "f", floats, 2), 0);
    // A negative count is refused before the key comes into being, which the ptUnset check
    // confirms.
    EXPECT_EQ(api()->propSetIntArray(g.m, "n", ints, -1), 1);
    EXPECT_EQ(api()->propGetType(g.m, "n"), ptUnset);
    int err;
    const int64_t *gi = api()->propGetIntArray(g.m, "i", &err);
    // Stops the test here on failure, because gi is dereferenced next.
    ASSERT_EQ(err, 0);
    EXPECT_EQ(gi[0], 1);
    EXPECT_EQ(gi[2], 3);
    EXPECT_EQ(api()->propGetFloatArray(g.m, "f", &err)[1], 1e300);
    // an array setter replaces whatever the key held
    api()->propSetData(g.m, "x", "s", -1, paReplace);
    EXPECT_EQ(api()->propSetIntArray(g.m, "x", ints, 2), 0);
    EXPECT_EQ(api()->propGetType(g.m, "x"), ptInt);
    EXPECT_EQ(api()->propNumElements(g.m, "x"), 2);
}

TEST(HostMaps, SetErrorClearsAndClearMapResets) {
    MapGuard g;
    api()->propSetInt(g.m, "x", 1, paReplace);
    EXPECT_EQ(api()->getError(g.m), nullptr);
    api()->setError(g.m, "Something: broke");
    EXPECT_STREQ(api()->getError(g.m), "Something: broke");
    // A map that holds an error cannot be asked for its keys, as the death test below shows, so
    // the key count is read only after this reset.
    api()->clearMap(g.m);
    EXPECT_EQ(api()->getError(g.m), nullptr);
    EXPECT_EQ(api()->propNumKeys(g.m), 0);
}

TEST(HostMapsDeathTest, MisuseIsFatal) {
    // This style runs the test binary again for each death check instead of only forking, which
    // matters once a process has several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MapGuard g;
    api()->propSetInt(g.m, "x", 1, paReplace);
    EXPECT_DEATH(api()->propGetInt(g.m, "missing", 0, nullptr), "no error pointer");
    EXPECT_DEATH(api()->propSetInt(g.m, "x", 1, 7), "append mode");
    // The fatal call runs in a child process, so this map is still intact here and can be freed
    // afterwards.
    VSMap *e = api()->createMap();
    api()->setError(e, "E: x");
    EXPECT_DEATH(api()->propNumKeys(e), "holds an error");
    api()->freeMap(e);
}

TEST(HostMaps, MapsHoldTheirOwnReferences) {
    // Taken outside the inner block, so that the core and everything made in it are gone before
    // the counts are compared.
    qn::test::Live before = qn::test::liveObjects();
    {
        qn::test::Core core(1);
        VSNodeRef *clip = core.makeClip(pfGray8, 8, 8, 2);
        const VSFrameRef *frame = api()->getFrame(1, clip, nullptr, 0);
        VSMap *m = api()->createMap();
        api()->propSetNode(m, "c", clip, paAppend);
        // The same clip again under one key gives two elements, each with a reference to be
        // released when the map is freed. Index 1 below reads the second.
        api()->propSetNode(m, "c", clip, paAppend);
        api()->propSetFrame(m, "v", frame, paReplace);
        // Gives up the test's own reference while the map still holds the frame.
        api()->freeFrame(frame);
        VSMap *copy = api()->createMap();
        int err;
        VSNodeRef *n = api()->propGetNode(m, "c", 1, &err);
        api()->propSetNode(copy, "c", n, paReplace);
        api()->freeNode(n);
        api()->freeMap(m);
        // the copy still reaches the frame through its own reference
        VSNodeRef *again = api()->propGetNode(copy, "c", 0, &err);
        const VSFrameRef *f = api()->getFrame(0, again, nullptr, 0);
        EXPECT_NE(f, nullptr);
        api()->freeFrame(f);
        api()->freeNode(again);
        api()->freeMap(copy);
    }
    EXPECT_EQ(qn::test::liveObjects(), before);
}
