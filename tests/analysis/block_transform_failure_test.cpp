// A block transform that cannot be set up fails the frame with the filter's
// message instead of searching without it. This binary stands in for the
// transform library's buffer allocator (the plugin's calls bind to the
// executable's exported definition first) and fails it on demand.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include "qn_test.h"

namespace {

std::atomic<bool> g_failTransformBuffers{false};

} // namespace

extern "C" void *fftwf_malloc(size_t n) {
    if (g_failTransformBuffers.load())
        return nullptr;
    using Allocate = void *(*)(size_t);
    // The library is already loaded: it is the plugin's dependency.
    static const Allocate real = [] {
        void *library = dlopen("libfftw3f.so.3", RTLD_LAZY | RTLD_NOLOAD);
        return library ? reinterpret_cast<Allocate>(dlsym(library, "fftwf_malloc")) : nullptr;
    }();
    return real ? real(n) : nullptr;
}

namespace qn::test {
namespace {

struct FailingBuffers {
    FailingBuffers() { g_failTransformBuffers = true; }
    ~FailingBuffers() { g_failTransformBuffers = false; }
};

TEST(BlockTransformFailure, IsTheFramesErrorInBothFilters) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 6, [](int n, int, uint8_t *p, ptrdiff_t stride, int w, int h) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                p[y * stride + x] = uint8_t((x * 7 + y * 3 + n * 5) & 255);
    });
    Result super = core.invoke("qn", "Super", {{"clip", clip}});
    ASSERT_TRUE(super.ok()) << super.error;
    Result plain = core.invoke("qn", "Analyse", {{"super", super.clip}});
    ASSERT_TRUE(plain.ok()) << plain.error;
    for (int dct : {1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "dct " << dct);
        Result analysed = core.invoke("qn", "Analyse", {{"super", super.clip}, {"dct", dct}});
        ASSERT_TRUE(analysed.ok()) << analysed.error;
        Result recalculated =
            core.invoke("qn", "Recalculate", {{"super", super.clip}, {"vectors", plain.clip}, {"dct", dct}});
        ASSERT_TRUE(recalculated.ok()) << recalculated.error;
        {
            FailingBuffers failing;
            EXPECT_EQ(core.frameError(analysed.clip, 1), "Analyse: the block transform could not be set up.");
            EXPECT_EQ(core.frameError(recalculated.clip, 1), "Recalculate: the block transform could not be set up.");
        }
        // The next frames are searched as usual.
        EXPECT_EQ(core.frameError(analysed.clip, 2), "");
        EXPECT_EQ(core.frameError(recalculated.clip, 2), "");
    }
}

} // namespace
} // namespace qn::test
