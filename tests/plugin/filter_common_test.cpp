// The host boundary helpers, against a hand-made API table that records what
// the plugin hands to the host.
#include "plugin/filter_common.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace {

using namespace qn;

// Checks the argument readers, the init and free callbacks and the exception guards without a
// running host. fakeApi builds an API table whose functions write what they receive into a
// Recorder, or answer argument lookups from its maps. The table's functions reach the Recorder
// through the global g_rec, which the FilterCommon fixture sets before each test and clears
// afterwards. A test fills the maps, calls a helper with the fake table, then reads the Recorder.
struct Recorder {
    std::string error;
    std::string filterError;
    VSFrameContext *filterErrorCtx = nullptr;
    const VSVideoInfo *vi = nullptr;
    int numOutputs = 0;
    VSNode *node = nullptr;
    std::vector<VSNodeRef *> freed;
    std::map<std::string, int64_t> ints;
    std::map<std::string, double> floats;
    std::map<std::string, VSNodeRef *> nodes;
};
// API entries are plain function pointers, so their lambdas cannot capture a Recorder and go
// through this pointer. It is null outside a running FilterCommon test, when calling most of the
// table would crash.
Recorder *g_rec = nullptr;

VSAPI fakeApi() {
    // Zeroes the table, so an entry not assigned below stays null and a helper that starts calling
    // it crashes instead of passing unnoticed.
    VSAPI api{};
    // Copies the text, because the caller's buffer may be gone by the time the test compares it.
    api.setError = [](VSMap *, const char *msg) { g_rec->error = msg; };
    api.setFilterError = [](const char *msg, VSFrameContext *ctx) {
        g_rec->filterError = msg;
        g_rec->filterErrorCtx = ctx;
    };
    // Keeps the pointer rather than a copy, which lets tests check whose video info was handed
    // over.
    api.setVideoInfo = [](const VSVideoInfo *vi, int n, VSNode *node) {
        g_rec->vi = vi;
        g_rec->numOutputs = n;
        g_rec->node = node;
    };
    api.freeNode = [](VSNodeRef *n) { g_rec->freed.push_back(n); };
    // Ignores the index and writes *err without a null check, so helpers have to pass an error
    // pointer. An absent key gives peUnset.
    api.propGetInt = [](const VSMap *, const char *key, int, int *err) -> int64_t {
        auto it = g_rec->ints.find(key);
        *err = it == g_rec->ints.end() ? peUnset : 0;
        // Tests *err first, since it is the end iterator for an absent key.
        return *err ? 0 : it->second;
    };
    api.propGetFloat = [](const VSMap *, const char *key, int, int *err) -> double {
        auto it = g_rec->floats.find(key);
        *err = it == g_rec->floats.end() ? peUnset : 0;
        return *err ? 0.0 : it->second;
    };
    api.propGetNode = [](const VSMap *, const char *key, int, int *err) -> VSNodeRef * {
        auto it = g_rec->nodes.find(key);
        *err = it == g_rec->nodes.end() ? peUnset : 0;
        return *err ? nullptr : it->second;
    };
    return api;
}

class FilterCommon : public testing::Test {
protected:
    Recorder rec;
    // Can be built before SetUp sets g_rec, because the lambdas read that pointer only when
    // called.
    VSAPI api = fakeApi();
    void SetUp() override { g_rec = &rec; }
    void TearDown() override { g_rec = nullptr; }
};

// The result is an identity to compare, never a node to dereference.
VSNodeRef *fakeNode(uintptr_t n) {
    return reinterpret_cast<VSNodeRef *>(n);
}

TEST_F(FilterCommon, IntegerArgumentsSaturateTo32Bits) {
    struct Case {
        const char *key;
        bool set;
        int64_t value;
        int32_t expected;
    };
    // Covers both limits by one step and by far: INT32_MAX + 1 and 2^40 both become INT32_MAX,
    // where plain truncation would give INT32_MIN and 0.
    const Case cases[] = {
        {"a", true, 5, 5},
        {"b", true, -7, -7},
        {"c", true, int64_t(1) << 40, INT32_MAX},
        {"d", true, -(int64_t(1) << 40), INT32_MIN},
        {"e", true, int64_t(INT32_MAX) + 1, INT32_MAX},
        {"f", true, int64_t(INT32_MIN) - 1, INT32_MIN},
        {"g", true, INT64_MIN, INT32_MIN},
        {"absent", false, 0, 42},
    };
    for (const Case &c : cases)
        if (c.set)
            rec.ints[c.key] = c.value;
    for (const Case &c : cases) {
        // Starts with the opposite of the expected answer, so the check fails if argInt leaves the
        // flag untouched.
        bool present = !c.set;
        EXPECT_EQ(argInt(&api, nullptr, c.key, 42, &present), c.expected) << c.key;
        EXPECT_EQ(present, c.set) << c.key;
    }
    rec.ints["on"] = int64_t(1) << 33; // non-zero even though its low 32 bits are 0
    rec.ints["off"] = 0;
    // For the stored keys the default is the opposite of the expected result, so falling back to
    // it would show.
    EXPECT_TRUE(argBool(&api, nullptr, "on", false));
    EXPECT_FALSE(argBool(&api, nullptr, "off", true));
    EXPECT_TRUE(argBool(&api, nullptr, "none", true));
    rec.floats["t"] = 0.25;
    EXPECT_EQ(argFloat(&api, nullptr, "t", 1.0), 0.25);
    EXPECT_EQ(argFloat(&api, nullptr, "u", 1.5), 1.5);
    rec.nodes["clip"] = fakeNode(0x10);
    EXPECT_EQ(argNode(&api, nullptr, "clip"), fakeNode(0x10));
    EXPECT_EQ(argNode(&api, nullptr, "other"), nullptr);
}

TEST_F(FilterCommon, InitCallbacksHandOverTheRecordsVideoInfo) {
    VSVideoInfo input{};
    // The callback receives only an untyped pointer to the record, so the head has to be the first
    // member; extra stands for the fields a filter adds behind it.
    struct ViRecord {
        FilterHeadVi head;
        int extra;
    } a{{fakeNode(1), &input}, 0};
    void *data = &a;
    VSNode *node = reinterpret_cast<VSNode *>(0x99);
    filterInitVi(nullptr, nullptr, &data, node, nullptr, &api);
    EXPECT_EQ(rec.vi, &input);
    EXPECT_EQ(rec.numOutputs, 1);
    EXPECT_EQ(rec.node, node);

    struct EmbeddedRecord {
        FilterHeadEmbeddedVi head;
        int extra;
    } b{{fakeNode(2), input}, 0};
    // Changes the record's own copy after it was made from input, whose width stays 0. Reading 640
    // back shows that the embedded info was handed over.
    b.head.vi.width = 640;
    data = &b;
    filterInitEmbeddedVi(nullptr, nullptr, &data, node, nullptr, &api);
    EXPECT_EQ(rec.vi, &b.head.vi);
    EXPECT_EQ(rec.vi->width, 640);
    EXPECT_EQ(rec.numOutputs, 1);
}

int g_destroyed = 0;
struct OwnedRecord {
    FilterHeadVi head;
    ~OwnedRecord() { g_destroyed++; }
};

TEST_F(FilterCommon, FreeReleasesTheNodeAndDestroysTheRecord) {
    g_destroyed = 0;
    // The record has to come from new, since the callback deletes it; nothing may touch it
    // afterwards.
    filterFreeNode<OwnedRecord>(new OwnedRecord{{fakeNode(7), nullptr}}, nullptr, &api);
    // Fatal on purpose, because the next line reads freed[0].
    ASSERT_EQ(rec.freed.size(), 1u);
    EXPECT_EQ(rec.freed[0], fakeNode(7));
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(FilterCommon, GuardsTurnExceptionsIntoHostErrors) {
    struct Case {
        void (*raise)();
        const char *message;
    };
    // std::bad_alloc is itself a std::exception, so its own message appears only if it is caught
    // before the general case. The thrown 17 has no what() and needs a catch-all.
    const Case cases[] = {
        {[] { throw std::bad_alloc(); }, "Degrain1: out of memory."},
        {[] { throw std::out_of_range("invalid key"); }, "Degrain1: internal error: invalid key"},
        {[] { throw 17; }, "Degrain1: internal error."},
    };
    for (const Case &c : cases) {
        rec.error.clear();
        guardedCreate(nullptr, &api, "Degrain1", c.raise);
        EXPECT_EQ(rec.error, c.message);

        rec.filterError.clear();
        VSFrameContext *ctx = reinterpret_cast<VSFrameContext *>(0x55);
        // The frame 0x1 is never reached because raise() throws first, so the null result has to
        // come from the guard. A creation error goes to setError, a frame error to setFilterError
        // together with its context.
        const VSFrameRef *f = guardedGetFrame(ctx, &api, "Degrain1", [&]() -> const VSFrameRef * {
            c.raise();
            return reinterpret_cast<const VSFrameRef *>(0x1);
        });
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(rec.filterError, c.message);
        EXPECT_EQ(rec.filterErrorCtx, ctx);
    }
    // No exception: the body's frame comes through and nothing is reported.
    rec.error.clear();
    rec.filterError.clear();
    guardedCreate(nullptr, &api, "Super", [] {});
    const VSFrameRef *f =
        guardedGetFrame(nullptr, &api, "Super", [] { return reinterpret_cast<const VSFrameRef *>(0x2); });
    EXPECT_EQ(f, reinterpret_cast<const VSFrameRef *>(0x2));
    EXPECT_TRUE(rec.error.empty());
    EXPECT_TRUE(rec.filterError.empty());
}

} // namespace
