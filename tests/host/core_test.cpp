// Message handlers, function references, and the one-at-a-time rule of
// frame-done callbacks.
#include "qn_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
const VSAPI *api() { return getVapourSynthAPI(VAPOURSYNTH_API_VERSION); }
} // namespace

// The handler and its free callback both get the address of log, which lives on this test's stack,
// so removal has to come before the test returns.
TEST(HostCore, MessageHandlersReceiveAndAreFreed) {
    struct Log {
        std::vector<std::pair<int, std::string>> got;
        bool freed = false;
    } log;
    int id = api()->addMessageHandler(
        [](int type, const char *msg, void *ud) { static_cast<Log *>(ud)->got.emplace_back(type, msg); },
        [](void *ud) { static_cast<Log *>(ud)->freed = true; }, &log);
    ASSERT_GT(id, 0);
    api()->logMessage(mtWarning, "first");
    api()->logMessage(mtDebug, "second");
    ASSERT_EQ(log.got.size(), 2u);
    EXPECT_EQ(log.got[0], std::make_pair(int(mtWarning), std::string("first")));
    EXPECT_EQ(log.got[1].first, mtDebug);
    // Removing a known id gives a nonzero result and has already run the free callback on return,
    // as the next check reads freed at once. The same id is unknown the second time, so that call
    // gives 0, and a later message leaves the log at two entries.
    EXPECT_NE(api()->removeMessageHandler(id), 0);
    EXPECT_TRUE(log.freed);
    EXPECT_EQ(api()->removeMessageHandler(id), 0);
    api()->logMessage(mtDebug, "after");
    EXPECT_EQ(log.got.size(), 2u);
}

// Follows one function through three owners: fn, its clone and the property "f" in the map. They
// let go in that order, and freed may turn true only with the last, when freeMap(in) drops the
// map's reference.
TEST(HostCore, FunctionReferencesCallAndFree) {
    qn::test::Core core(1);
    struct Data {
        int calls = 0;
        bool freed = false;
    } data;
    VSFuncRef *fn = api()->createFunc(
        [](const VSMap *in, VSMap *out, void *ud, VSCore *, const VSAPI *vsapi) {
            int err;
            static_cast<Data *>(ud)->calls++;
            // With x = 21 this stores 42, which the caller reads back from out.
            vsapi->propSetInt(out, "twice", 2 * vsapi->propGetInt(in, "x", 0, &err), paReplace);
        },
        &data, [](void *ud) { static_cast<Data *>(ud)->freed = true; }, core.core(), api());
    VSFuncRef *clone = api()->cloneFuncRef(fn);
    VSMap *in = api()->createMap();
    VSMap *out = api()->createMap();
    api()->propSetInt(in, "x", 21, paReplace);
    api()->callFunc(clone, in, out, core.core(), api());
    int err;
    EXPECT_EQ(api()->propGetInt(out, "twice", 0, &err), 42);
    EXPECT_EQ(data.calls, 1);
    api()->freeFunc(fn);
    EXPECT_FALSE(data.freed) << "a clone keeps the function alive";
    // a map holds its own reference too
    api()->propSetFunc(in, "f", clone, paReplace);
    api()->freeFunc(clone);
    EXPECT_FALSE(data.freed);
    api()->freeMap(in);
    EXPECT_TRUE(data.freed);
    api()->freeMap(out);
}

// Eight threads and 48 requests give callbacks plenty of chances to overlap, and maxInside keeps
// the highest number ever seen running together.
TEST(HostCore, FrameDoneCallbacksRunOneAtATime) {
    qn::test::Core core(8);
    VSNodeRef *clip = core.makeClip(pfGray8, 8, 8, 48);
    struct Sink {
        std::atomic<int> inside{0};
        std::atomic<int> maxInside{0};
        std::mutex m;
        std::condition_variable cv;
        int done = 0;
    } sink;
    auto cb = [](void *ud, const VSFrameRef *f, int, VSNodeRef *, const char *) {
        Sink *s = static_cast<Sink *>(ud);
        int now = ++s->inside;
        int prev = s->maxInside.load();
        // Raises maxInside to now without a lock. A failed exchange reloads prev, so the loop ends
        // once now is stored or another thread has stored a value at least as large.
        while (now > prev && !s->maxInside.compare_exchange_weak(prev, now)) {
        }
        // Staying inside for a while makes an overlap likely to be seen if the host allowed one.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        --s->inside;
        getVapourSynthAPI(VAPOURSYNTH_API_VERSION)->freeFrame(f);
        // Notifying under the lock keeps sink alive long enough: the waiting test can't leave
        // wait() and destroy it until this callback lets go of the mutex.
        std::lock_guard<std::mutex> lock(s->m);
        s->done++;
        s->cv.notify_all();
    };
    for (int n = 0; n < 48; n++)
        api()->getFrameAsync(n, clip, cb, &sink);
    std::unique_lock<std::mutex> lock(sink.m);
    sink.cv.wait(lock, [&] { return sink.done == 48; });
    EXPECT_EQ(sink.maxInside.load(), 1);
}

TEST(HostCore, AsyncCallbacksNeverRunInsideGetFrameAsync) {
    qn::test::Core core(2);
    VSNodeRef *clip = core.makeClip(pfGray8, 8, 8, 3);
    ASSERT_EQ(core.frameError(clip, 1), "");  // frame 1 is cached now
    struct Out {
        std::mutex m;
        std::condition_variable cv;
        int calls = 0;
        bool onCaller = false;
        std::vector<std::string> errors;
        std::thread::id caller;
    } out;
    out.caller = std::this_thread::get_id();
    auto cb = [](void *ud, const VSFrameRef *f, int, VSNodeRef *, const char *err) {
        Out *o = static_cast<Out *>(ud);
        getVapourSynthAPI(VAPOURSYNTH_API_VERSION)->freeFrame(f);
        std::lock_guard<std::mutex> lock(o->m);
        o->onCaller = o->onCaller || std::this_thread::get_id() == o->caller;
        o->errors.push_back(err ? err : "");
        o->calls++;
        o->cv.notify_all();
    };
    {
        // a callback run inside getFrameAsync would deadlock on this lock
        std::lock_guard<std::mutex> lock(out.m);
        api()->getFrameAsync(1, clip, cb, &out);  // cached
        api()->getFrameAsync(3, clip, cb, &out);  // outside the clip
    }
    std::unique_lock<std::mutex> lock(out.m);
    // The time limit turns a lost callback into a failed test instead of a hang.
    ASSERT_TRUE(out.cv.wait_for(lock, std::chrono::seconds(20), [&] { return out.calls == 2; }));
    EXPECT_FALSE(out.onCaller);
    // The clip has frames 0 to 2, so request 1 adds an empty string and request 3 an error text.
    // Counting the empty ones works in whichever order the two arrive.
    EXPECT_EQ(std::count(out.errors.begin(), out.errors.end(), ""), 1) << "one frame, one error";
}
