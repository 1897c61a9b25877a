// Every registered filter on its base argument set gives the same frames,
// samples and properties, with one thread and with all cores, with frames
// requested one by one in order and all at once in reverse.
#include "filter_table.h"
#include "qn_test.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using qn::hardening::FilterDecl;

// A second set of settings for the paths the defaults leave out, applied to
// whichever filter declares the argument.
const std::pair<const char *, int> kOtherSettings[] = {
    {"pel", 4},      {"sharp", 0},     {"rfilter", 4},  {"overlap", 4}, {"overlapv", 4},  {"divide", 1},
    {"search", 3},   {"searchparam", 3}, {"global", 1}, {"truemotion", 1}, {"meander", 0}, {"limit", 40},
    {"thsad", 900},  {"plane", 3},     {"smooth", 0},
};

struct Format {
    int id;
    int width, height;
};
// Every size is a multiple of 8; the 4:2:0 entry has 48x32 chroma planes, and the gray one has no
// chroma at all.
const Format kFormats[] = {{pfYUV420P8, 96, 64}, {pfYUV444P16, 72, 40}, {pfGray8, 40, 56}};
constexpr int kFrames = 7;

// Digests of every frame of filter's output on a core of `threads` threads.
std::vector<std::string> outputDigests(int threads, const std::string &name, const Format &format, bool reverse,
                                       bool other, std::string &error) {
    // Each call builds its own core, clips and filter instance, so no frame cached by one run can
    // satisfy another.
    qn::test::Core core(threads);
    std::vector<std::string> digests;
    if (!(error = core.loadPlugin(QN_PLUGIN_PATH)).empty())
        return digests;
    const std::vector<FilterDecl> filters = qn::hardening::registeredFilters(core);
    const FilterDecl *filter = nullptr;
    // filter points into filters, which therefore has to stay unchanged while the pointer is in
    // use.
    for (const FilterDecl &f : filters)
        if (f.name == name)
            filter = &f;
    if (!filter) {
        error = "not registered";
        return digests;
    }
    // An unsuitable format returns no digests and no error. For Mask on pfYUV444P16 all four runs
    // come back empty and the comparisons have nothing to do.
    if (!qn::hardening::filterTakesFormat(name, core.format(format.id))) {
        error = ""; // a format the filter does not take: no frames to compare
        return digests;
    }
    qn::hardening::BaseClips clips;
    if (!(error = qn::hardening::baseClipsInit(core, clips, format.id, format.width, format.height, kFrames)).empty())
        return digests;
    qn::test::Args base;
    if (!(error = qn::hardening::baseArgs(core, clips, *filter, base)).empty())
        return digests;
    // Only arguments the filter declares as int are added; naming an undeclared one would make the
    // call fail.
    if (other)
        for (const auto &[key, value] : kOtherSettings)
            for (const qn::hardening::ArgDecl &a : filter->args)
                if (a.name == key && a.type == 'i')
                    base.push_back({key, value});
    qn::test::Result r = core.invoke("qn", name.c_str(), base);
    if (!r.ok()) {
        error = r.error;
        return digests;
    }
    const int n = core.videoInfo(r.clip).numFrames;
    // Results are stored by frame number, not by order of request, so runs in either order can be
    // compared index by index.
    digests.resize(size_t(n));
    if (!reverse) {
        for (int i = 0; i < n; i++) {
            qn::test::Frame f = core.getFrame(r.clip, i);
            digests[size_t(i)] = f ? qn::hardening::frameDigest(f, core.api()) : "failed: " + core.frameError(r.clip, i);
        }
    } else {
        std::vector<int> ns;
        for (int i = n - 1; i >= 0; i--)
            ns.push_back(i);
        std::vector<std::string> errors;
        // got and errors run parallel to ns: with 7 frames ns[0] is 6, so got[0] fills digests[6].
        std::vector<qn::test::Frame> got = core.getFramesAtOnce(r.clip, ns, &errors);
        for (size_t k = 0; k < ns.size(); k++)
            digests[size_t(ns[k])] =
                got[k] ? qn::hardening::frameDigest(got[k], core.api()) : "failed: " + errors[k];
    }
    return digests;
}

struct ThreadDeterminism : ::testing::TestWithParam<std::string> {};

TEST_P(ThreadDeterminism, OneThreadAndAllCoresInOrderAndReverse) {
    for (const bool other : {false, true})
        for (const Format &format : kFormats) {
            SCOPED_TRACE("format " + std::to_string(format.id) + (other ? ", other settings" : ", defaults"));
            std::string error;
            // One thread in order is the reference for the three other runs.
            const std::vector<std::string> serial = outputDigests(1, GetParam(), format, false, other, error);
            ASSERT_EQ(error, "");
            // Two runs failing with the same message would otherwise compare as equal. Checking
            // the reference is enough: a good digest begins with hexadecimal digits, so a failure
            // in a later run cannot match it.
            for (size_t i = 0; i < serial.size(); i++)
                ASSERT_NE(serial[i].rfind("failed: ", 0), 0u) << "frame " << i << " " << serial[i];
            const std::vector<std::string> parallelReverse = outputDigests(0, GetParam(), format, true, other, error);
            ASSERT_EQ(error, "");
            const std::vector<std::string> serialReverse = outputDigests(1, GetParam(), format, true, other, error);
            ASSERT_EQ(error, "");
            const std::vector<std::string> parallelInOrder = outputDigests(0, GetParam(), format, false, other, error);
            ASSERT_EQ(error, "");
            ASSERT_EQ(parallelReverse.size(), serial.size());
            for (size_t i = 0; i < serial.size(); i++) {
                // Comparing to a bool keeps the digests, which can hold raw property bytes, out of
                // the failure message.
                EXPECT_TRUE(parallelReverse[i] == serial[i]) << "frame " << i << ": all cores, reverse";
                EXPECT_TRUE(serialReverse[i] == serial[i]) << "frame " << i << ": one thread, reverse";
                EXPECT_TRUE(parallelInOrder[i] == serial[i]) << "frame " << i << ": all cores, in order";
            }
        }
}

// The names are needed while the tests are being registered, before any of them runs, so the
// plugin is loaded there in a separate core. They double as test name suffixes and must therefore
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Registered, ThreadDeterminism,
                         ::testing::ValuesIn(qn::hardening::registeredFilterNames(QN_PLUGIN_PATH)),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

} // namespace
