// The frame-request protocol across filters: chains, temporal requests, the
// filter modes, errors from frames and from creation, getFrame at creation,
// getFrameAsync and the cache.
#include "qn_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using qn::test::Core;
using qn::test::Frame;

namespace {

// Makes every sample depend on position, frame and plane, so a frame delivered under the wrong
// number changes the hashes. Values wrap at 256, but n * 7 stays distinct for any 256 frames in a
// row because 7 is odd. It writes single bytes, so it suits 8-bit formats only. The first sample
// of frame 3 in plane 0 is 21.
void ramp(int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            p[y * stride + x] = uint8_t(x * 3 + y * 5 + n * 7 + plane * 11);
}

// A core with the test plugin loaded, whose filters are called through the "qntest" namespace. The
// checks in it are EXPECT because the ASSERT macros return void, which neither a constructor nor
// invokeClip can do. A failed call is therefore recorded and the test runs on with the clip it
// got.
struct Fixture {
    Core core;
    explicit Fixture(int threads) : core(threads) {
        std::string err = core.loadPlugin(QN_TEST_PLUGIN_PATH);
        EXPECT_EQ(err, "");
    }
    VSNodeRef *invokeClip(const char *name, const qn::test::Args &args) {
        auto r = core.invoke("qntest", name, args);
        EXPECT_TRUE(r.ok()) << name << ": " << r.error;
        return r.clip;
    }
};

// Hashes of every frame of a clip, fetched in a scrambled order.
std::vector<uint64_t> clipHashes(Core &core, VSNodeRef *clip) {
    int frames = core.videoInfo(clip).numFrames;
    std::vector<uint64_t> h(size_t(frames), 0);
    for (int i = 0; i < frames; i++) {
        // Steps of 7 reach each frame exactly once as long as the length isn't a multiple of 7.
        // With 12 frames the order is 0, 7, 2, 9, 4, 11, 6, 1, 8, 3, 10, 5. Hashes are stored by
        // frame number, so the order of fetching doesn't show in the result.
        int n = (i * 7) % frames;
        Frame f = core.getFrame(clip, n);
        EXPECT_TRUE(f) << core.frameError(clip, n);
        if (f)
            h[size_t(n)] = qn::test::frameHash(f);
    }
    return h;
}

} // namespace

// Builds the same chain of 20 filters in a new core for each thread count. The round with one
// thread comes first and supplies the hashes that the others must match.
TEST(HostFrames, DeepChainGivesTheSameFramesWhateverTheThreadCount) {
    std::vector<uint64_t> reference;
    for (int threads : {1, 3, 8}) {
        Fixture fx(threads);
        VSNodeRef *clip = fx.core.makeClip(pfYUV420P8, 40, 30, 12, ramp);
        VSNodeRef *node = clip;
        for (int i = 0; i < 20; i++) {
            if (i % 2)
                node = fx.invokeClip("Add", {{"clip", node}, {"value", i}});
            else
                node = fx.invokeClip("Temporal", {{"clip", node}, {"radius", 1}});
        }
        std::vector<uint64_t> h = clipHashes(fx.core, node);
        if (reference.empty()) {
            reference = h;
        } else {
            EXPECT_EQ(h, reference) << "threads " << threads;
        }
    }
}

// 1000 + 1 + 2 + 3 + 4 + 5 = 1015, a sum that no longer fits in 8 bits, so it also needs real
// 16-bit arithmetic.
TEST(HostFrames, ChainAddsUp) {
    Fixture fx(4);
    VSNodeRef *node = fx.core.makeClip(pfGray16, 16, 8, 3, qn::test::constantFill(1000, 16));
    for (int i = 1; i <= 5; i++)
        node = fx.invokeClip("Add", {{"clip", node}, {"value", i}});
    Frame f = fx.core.getFrame(node, 2);
    ASSERT_TRUE(f);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(f.sample(0, x, y), 1015u);
}

// Runs the same filter in each mode under a load of 32 requests at once and compares the peak
// counts it reports in frame properties with what the mode allows. The limits get tighter down the
// table, and fmSerial is the only mode with a bound on maxOpen.
TEST(HostFrames, FilterModesBoundConcurrency) {
    // -1: no bound asserted; 0: must exceed 1 (parallel work really overlaps)
    struct Case {
        int mode;
        int maxActive, maxFinal, maxOpen;
    } cases[] = {
        {fmParallel, 0, -1, -1},
        {fmParallelRequests, -1, 1, -1},
        {fmUnordered, 1, 1, -1},
        {fmSerial, 1, 1, 1},
    };
    for (const Case &c : cases) {
        Fixture fx(8);
        VSNodeRef *clip = fx.core.makeClip(pfGray8, 8, 8, 32, ramp);
        // a slow parallel input keeps frames of the filter under test waiting for their inputs
        VSNodeRef *slow = fx.invokeClip("Add", {{"clip", clip}, {"value", 1}, {"sleepus", 1000}});
        // The sleep stretches each call, so that calls which may overlap do so and a broken limit
        // becomes visible.
        VSNodeRef *add = fx.invokeClip("Add", {{"clip", slow}, {"value", 1}, {"mode", c.mode}, {"sleepus", 1000}, {"probe", 1}});
        // request every frame at once so that the pool could run them together
        struct Sink {
            std::mutex m;
            std::condition_variable cv;
            int done = 0;
            int errors = 0;
            int maxActive = 0, maxFinal = 0, maxOpen = 0;
        } sink;
        auto cb = [](void *ud, const VSFrameRef *f, int, VSNodeRef *, const char *err) {
            Sink *s = static_cast<Sink *>(ud);
            const VSAPI *api = getVapourSynthAPI(VAPOURSYNTH_API_VERSION);
            // The lock guards all the counters, and the test reads them only after done has
            // reached 32.
            std::lock_guard<std::mutex> lock(s->m);
            if (f) {
                int e = 0;
                const VSMap *p = api->getFramePropsRO(f);
                s->maxActive = std::max(s->maxActive, int(api->propGetInt(p, "AddMaxActive", 0, &e)));
                s->maxFinal = std::max(s->maxFinal, int(api->propGetInt(p, "AddMaxFinal", 0, &e)));
                s->maxOpen = std::max(s->maxOpen, int(api->propGetInt(p, "AddMaxOpen", 0, &e)));
                api->freeFrame(f);
            }
            s->errors += err != nullptr;
            s->done++;
            s->cv.notify_all();
        };
        for (int n = 0; n < 32; n++)
            fx.core.api()->getFrameAsync(n, add, cb, &sink);
        std::unique_lock<std::mutex> lock(sink.m);
        sink.cv.wait(lock, [&] { return sink.done == 32; });
        EXPECT_EQ(sink.errors, 0);
        // The parallel mode is checked from below, since a host that ran everything one at a time
        // would meet any upper limit. The other modes are checked from above.
        if (c.maxActive == 0) {
            EXPECT_GT(sink.maxActive, 1) << "mode " << c.mode;
        } else if (c.maxActive > 0) {
            EXPECT_LE(sink.maxActive, c.maxActive) << "mode " << c.mode;
        }
        if (c.maxFinal > 0) {
            EXPECT_LE(sink.maxFinal, c.maxFinal) << "mode " << c.mode;
        }
        if (c.maxOpen > 0) {
            EXPECT_LE(sink.maxOpen, c.maxOpen) << "mode " << c.mode;
        }
    }
}

// With radius 1, frame n of the top filter needs frames n - 1 to n + 1. The bad frame 4 therefore
// spoils 3, 4 and 5, while 2 needs only 1 to 3 and 6 needs only 5 to 7. The text must arrive
// unchanged through Add and Temporal.
TEST(HostFrames, ErrorsTravelUpTheChain) {
    Fixture fx(4);
    VSNodeRef *clip = fx.core.makeClip(pfGray8, 8, 8, 10, ramp);
    VSNodeRef *fail = fx.invokeClip("Fail", {{"clip", clip}, {"frame", 4}, {"message", "Fail: frame four is bad"}});
    VSNodeRef *top = fx.invokeClip("Temporal", {{"clip", fx.invokeClip("Add", {{"clip", fail}, {"value", 1}})},
                                                {"radius", 1}});
    EXPECT_EQ(fx.core.frameError(fail, 4), "Fail: frame four is bad");
    for (int n : {3, 4, 5})
        EXPECT_EQ(fx.core.frameError(top, n), "Fail: frame four is bad") << n;
    for (int n : {0, 2, 6, 9})
        EXPECT_EQ(fx.core.frameError(top, n), "") << n;
}

TEST(HostFrames, CreationErrorsAreReported) {
    Fixture fx(2);
    auto r = fx.core.invoke("qntest", "Refuse", {{"message", "Refuse: no"}});
    EXPECT_EQ(r.error, "Refuse: no");
    EXPECT_EQ(r.clip, nullptr);
    VSNodeRef *clip = fx.core.makeClip(pfGray8, 8, 8, 3, ramp);
    VSNodeRef *fail = fx.invokeClip("Fail", {{"clip", clip}, {"frame", 0}, {"message", "Fail: zero"}});
    // Fail is created without trouble and gives its error only when frame 0 is asked for.
    // FirstFrame asks for it while being created, so the frame error becomes a creation error with
    // the filter's name in front.
    auto first = fx.core.invoke("qntest", "FirstFrame", {{"clip", fail}});
    EXPECT_EQ(first.error, "FirstFrame: Fail: zero");
}

// The input is 77 everywhere and Add makes it 80. Temporal must keep that value, as all its input
// frames are alike, and FirstFrame fetches it before it has finished being created.
TEST(HostFrames, GetFrameWorksInsideCreate) {
    Fixture fx(2);
    VSNodeRef *clip = fx.core.makeClip(pfGray8, 8, 8, 3, qn::test::constantFill(77));
    VSNodeRef *chain = fx.invokeClip("Temporal", {{"clip", fx.invokeClip("Add", {{"clip", clip}, {"value", 3}})}});
    VSNodeRef *first = fx.invokeClip("FirstFrame", {{"clip", chain}});
    Frame f = fx.core.getFrame(first, 2);
    ASSERT_TRUE(f);
    EXPECT_EQ(f.propInt("FirstSample"), 80);
}

TEST(HostFrames, FrameNumbersOutsideTheClip) {
    Fixture fx(2);
    VSNodeRef *clip = fx.core.makeClip(pfGray8, 8, 8, 5, ramp);
    // The valid numbers are 0 to 4, so these two lie just outside either end.
    EXPECT_NE(fx.core.frameError(clip, -1), "");
    EXPECT_NE(fx.core.frameError(clip, 5), "");
    // inside a filter, requests past the end are clamped to the last frame
    VSNodeRef *t = fx.invokeClip("Temporal", {{"clip", clip}, {"radius", 3}});
    // Frame 4 with radius 3 reaches up to frame 7, three past the end, and must still come out
    // without an error.
    EXPECT_EQ(fx.core.frameError(t, 4), "");
}

// With radius 2, neighbouring Temporal frames share inputs: frame 2 of Count is needed by frames 0
// to 4. Computed must still be 1 for every frame, also after the direct fetch below.
TEST(HostFrames, SharedInputIsComputedOnceWhileCached) {
    Fixture fx(4);
    VSNodeRef *clip = fx.core.makeClip(pfGray8, 8, 8, 6, ramp);
    VSNodeRef *count = fx.invokeClip("Count", {{"clip", clip}});
    VSNodeRef *t = fx.invokeClip("Temporal", {{"clip", count}, {"radius", 2}});
    for (int n = 0; n < 6; n++)
        ASSERT_EQ(fx.core.frameError(t, n), "");
    for (int n = 0; n < 6; n++)
        EXPECT_EQ(fx.core.getFrame(count, n).propInt("Computed"), 1) << n;
}

TEST(HostFrames, CacheIsBoundedByItsMemoryLimit) {
    Fixture fx(1);
    // A limit of one byte leaves no room for a 64x64 frame, so each fetch has to compute it again
    // and Computed goes up to 1, 2 and 3.
    fx.core.api()->setMaxCacheSize(1, fx.core.core());
    VSNodeRef *clip = fx.core.makeClip(pfGray8, 64, 64, 4, ramp);
    VSNodeRef *count = fx.invokeClip("Count", {{"clip", clip}});
    for (int round = 1; round <= 3; round++)
        EXPECT_EQ(fx.core.getFrame(count, 1).propInt("Computed"), round);
}

TEST(HostFrames, ReferencesReturnToZeroAtFreeCore) {
    // The count is taken before the core exists and compared after the inner block has destroyed
    // it, so whatever the core failed to free shows up as a difference.
    qn::test::Live before = qn::test::liveObjects();
    {
        Fixture fx(4);
        VSNodeRef *clip = fx.core.makeClip(pfYUV444P8, 16, 16, 8, ramp);
        VSNodeRef *t = fx.invokeClip("Temporal", {{"clip", fx.invokeClip("Count", {{"clip", clip}})}, {"radius", 2}});
        for (int n = 0; n < 8; n++)
            fx.core.getFrame(t, n);
        // a node the test forgot: freeCore still frees the filter
        fx.core.api()->cloneNodeRef(t);
    }
    EXPECT_EQ(qn::test::liveObjects(), before);
}

// Each value of how makes the Misbehave filter break one rule of the frame protocol, and the host
// must end the process with a message naming it.
TEST(HostFramesDeathTest, ProtocolBreachesAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int how;
        const char *message;
    } cases[] = {
        {0, "returned frame 0 of size 10x8 instead of the declared 8x8"},
        {1, "returned no frame for frame 0, set no error and requested nothing"},
        {2, "returned a frame after setting an error"},
        {3, "returned frame 0 while it still had frames requested"},
        {4, "getFrame called inside a frame callback"},
    };
    for (const Case &c : cases) {
        // The core is built inside the death statement, so its threads belong to the child
        // process. The message is matched as a pattern against part of what the child writes to
        // stderr.
        EXPECT_DEATH(
            {
                Fixture fx(2);
                VSNodeRef *clip = fx.core.makeClip(pfGray8, 8, 8, 2);
                VSNodeRef *bad = fx.invokeClip("Misbehave", {{"clip", clip}, {"how", c.how}});
                fx.core.getFrame(bad, 0);
            },
            c.message);
    }
}

TEST(HostFrames, GetFrameOnAPoolThreadDoesNotDeadlock) {
    // one pool thread: the callback below runs on it and waits for a frame
    // that only a pool thread can compute
    Fixture fx(1);
    VSNodeRef *clip = fx.core.makeClip(pfGray8, 8, 8, 4, ramp);
    VSNodeRef *add = fx.invokeClip("Add", {{"clip", clip}, {"value", 5}});
    struct Ctx {
        VSNodeRef *add = nullptr;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        uint32_t sample = 0;
    } ctx;
    ctx.add = add;
    auto cb = [](void *ud, const VSFrameRef *f, int, VSNodeRef *, const char *) {
        Ctx *c = static_cast<Ctx *>(ud);
        const VSAPI *api = getVapourSynthAPI(VAPOURSYNTH_API_VERSION);
        api->freeFrame(f);
        // Frame 3 hasn't been asked for before, so it has to be computed now, while this callback
        // occupies the only pool thread. The lock is taken only after the frame has arrived.
        const VSFrameRef *g = api->getFrame(3, c->add, nullptr, 0);
        std::lock_guard<std::mutex> lock(c->m);
        // 9999 can't be an 8-bit sample, so a fetch that gave no frame fails the comparison at the
        // end.
        c->sample = g ? api->getReadPtr(g, 0)[0] : 9999;
        api->freeFrame(g);
        c->done = true;
        c->cv.notify_all();
    };
    fx.core.api()->getFrameAsync(0, add, cb, &ctx);
    std::unique_lock<std::mutex> lock(ctx.m);
    ASSERT_TRUE(ctx.cv.wait_for(lock, std::chrono::seconds(20), [&] { return ctx.done; }));
    // The ramp gives 3 * 7 = 21 at the first sample of frame 3, and Add raises it to 26.
    EXPECT_EQ(ctx.sample, uint32_t(3 * 7 + 5));
}

// The inner block ends right after the last request, when most of the 40 slow frames are still to
// be computed. Freeing the core must wait until every callback has run.
TEST(HostFrames, FreeCoreWaitsForFramesInFlight) {
    qn::test::Live before = qn::test::liveObjects();
    // Declared outside the block because callbacks still write to it while the core is being
    // freed.
    std::atomic<int> delivered{0};
    {
        Fixture fx(4);
        VSNodeRef *clip = fx.core.makeClip(pfGray8, 8, 8, 40, ramp);
        VSNodeRef *add = fx.invokeClip("Add", {{"clip", clip}, {"value", 1}, {"sleepus", 500}});
        auto cb = [](void *ud, const VSFrameRef *f, int, VSNodeRef *, const char *) {
            getVapourSynthAPI(VAPOURSYNTH_API_VERSION)->freeFrame(f);
            ++*static_cast<std::atomic<int> *>(ud);
        };
        for (int n = 0; n < 40; n++)
            fx.core.api()->getFrameAsync(n, add, cb, &delivered);
    }
    EXPECT_EQ(delivered.load(), 40);
    EXPECT_EQ(qn::test::liveObjects(), before);
}

// One frame of the top filter needs up to 21 frames of wide, and each of those up to 81 frames of
// the clip. All 100 are requested together, last frame first, and must equal those that a single
// thread computes one after another.
TEST(HostFrames, ManyRequestsFromOneFrame) {
    Fixture fx(6);
    VSNodeRef *clip = fx.core.makeClip(pfGray8, 16, 4, 100, ramp);
    VSNodeRef *wide = fx.invokeClip("Temporal", {{"clip", clip}, {"radius", 40}});
    VSNodeRef *top = fx.invokeClip("Temporal", {{"clip", wide}, {"radius", 10}});
    std::vector<int> all;
    for (int n = 99; n >= 0; n--)
        all.push_back(n);
    std::vector<std::string> errors;
    std::vector<Frame> frames = fx.core.getFramesAtOnce(top, all, &errors);
    std::vector<uint64_t> many(100, 0);
    for (size_t i = 0; i < all.size(); i++) {
        ASSERT_TRUE(frames[i]) << errors[i];
        // The frames come back in the order of the request list, so all[i] turns the position into
        // the frame number, as clipHashes stores it.
        many[size_t(all[i])] = qn::test::frameHash(frames[i]);
    }
    Fixture one(1);
    VSNodeRef *c1 = one.core.makeClip(pfGray8, 16, 4, 100, ramp);
    VSNodeRef *t1 = one.invokeClip("Temporal", {{"clip", one.invokeClip("Temporal", {{"clip", c1}, {"radius", 40}})},
                                                {"radius", 10}});
    EXPECT_EQ(clipHashes(one.core, t1), many);
}

// These mistakes in a filter's declaration come back as error texts from invoke and don't end the
// process. The live objects are counted around the whole core to show that a creation given up
// halfway frees what it had made.
TEST(HostFrames, CreationRefusesBadVideoInfoAndFlags) {
    qn::test::Live before = qn::test::liveObjects();
    {
        Fixture fx(2);
        VSNodeRef *clip = fx.core.makeClip(pfGray8, 8, 8, 2);
        struct Case {
            int how;
            const char *error;
        } cases[] = {
            {0, "Filter BadInfo declared 0 frames; the length must be positive"},
            {1, "Filter BadInfo didn't set a video info with a constant format"},
            {2, "createFilter: invalid node flags"},
            {5, "Filter BadInfo didn't set a video info with a constant format"},
        };
        for (const Case &c : cases)
            EXPECT_EQ(fx.core.invoke("qntest", "BadInfo", {{"clip", clip}, {"how", c.how}}).error, c.error) << c.how;
        // The last variant is one the host accepts, which shows that the errors above come from
        // the bad values and not from the filter itself.
        EXPECT_EQ(fx.core.invoke("qntest", "BadInfo", {{"clip", clip}, {"how", 6}}).error, "");
    }
    EXPECT_EQ(qn::test::liveObjects(), before) << "a refused filter leaves nothing behind";
}

// Unlike the mistakes in the test above, these two end the process. 50/2 is refused because it
// reduces to 25/1.
TEST(HostFramesDeathTest, BadVideoInfoIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int how;
        const char *message;
    } cases[] = {
        {3, "frame rate 50/2, which is not a reduced fraction"},
        {4, "declared a size of 0x8"},
    };
    for (const Case &c : cases) {
        EXPECT_DEATH(
            {
                Fixture fx(1);
                VSNodeRef *clip = fx.core.makeClip(pfGray8, 8, 8, 2);
                fx.core.invoke("qntest", "BadInfo", {{"clip", clip}, {"how", c.how}});
            },
            c.message);
    }
}

// Changes the size of the pool between rounds on one living core, both up and down, and expects
// the same hashes each time.
TEST(HostFrames, ThreadCountChangesWhileRunning) {
    Fixture fx(4);
    VSNodeRef *clip = fx.core.makeClip(pfGray8, 24, 8, 30, ramp);
    VSNodeRef *node = clip;
    for (int i = 0; i < 6; i++)
        node = fx.invokeClip("Temporal", {{"clip", node}, {"radius", 1}});
    std::vector<int> ns;
    for (int n = 0; n < 30; n++)
        ns.push_back(n);
    std::vector<uint64_t> reference;
    for (int threads : {4, 1, 6, 2}) {
        EXPECT_EQ(fx.core.api()->setThreadCount(threads, fx.core.core()), threads);
        // a fresh chain each round, so nothing comes from the cache
        VSNodeRef *top = fx.invokeClip("Add", {{"clip", node}, {"value", 0}});
        std::vector<Frame> frames = fx.core.getFramesAtOnce(top, ns);
        std::vector<uint64_t> h;
        for (const Frame &f : frames)
            h.push_back(f ? qn::test::frameHash(f) : 0);
        if (reference.empty()) {
            reference = h;
        } else {
            EXPECT_EQ(h, reference) << threads << " threads";
        }
        // Only the Add on top is new in each round, and the six Temporal filters below are shared.
        // Cutting the cache to one byte after the first round keeps their old frames from being
        // reused, so later rounds compute them again.
        fx.core.api()->setMaxCacheSize(1, fx.core.core());
    }
}

TEST(HostFrames, NodesAreGoneAsSoonAsTheLastReferenceIsFreed) {
    // getFrame returns only after the host let go of its own references, so a
    // node freed right after is destroyed at once, not later on a pool thread
    Fixture fx(4);
    // Taken after the fixture is built, so it includes any node that exists before the rounds
    // begin.
    int64_t before = qn::test::liveObjects().nodes;
    int late = 0;
    // A late release would depend on timing, so the check is repeated 200 times and the misses are
    // added up.
    for (int round = 0; round < 200; round++) {
        VSNodeRef *clip = fx.core.makeClip(pfGray8, 8, 8, 3, ramp);
        VSNodeRef *add = fx.invokeClip("Add", {{"clip", clip}, {"value", 1}});
        VSNodeRef *t = fx.invokeClip("Temporal", {{"clip", add}, {"radius", 1}});
        // Called only to have a frame computed through the whole chain just before the release.
        // round % 3 goes through all three frames.
        fx.core.frameError(t, round % 3);
        fx.core.release(t);
        late += qn::test::liveObjects().nodes != before + 2;  // the clip and Add are still owned
        fx.core.release(add);
        fx.core.release(clip);
    }
    EXPECT_EQ(late, 0);
}
