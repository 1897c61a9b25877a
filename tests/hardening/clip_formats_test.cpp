// Every registered filter on clips of every format family and of awkward
// sizes, its super and vectors clips made from the same clip: creation is
// refused with the filter's own message, or every frame computes (or fails
// with a filter's message, when an input it needs failed).
#include "filter_table.h"
#include "qn_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qn::hardening::FilterDecl;

struct Shape {
    int format;
    int width, height;
};

const Shape kShapes[] = {
    {pfYUV420P8, 63, 47},  {pfYUV420P8, 1, 1},    {pfYUV420P8, 2, 2},     {pfYUV420P8, 7, 130},
    {pfYUV420P8, 257, 5},  {pfYUV422P10, 33, 17}, {pfYUV444P16, 9, 9},    {pfYUV440P8, 18, 34},
    {pfYUV410P8, 32, 32},  {pfYUV411P8, 32, 32},  {pfGray8, 3, 200},      {pfGray16, 129, 65},
    {pfYUV420P9, 40, 24},  {pfYUV444P12, 24, 40}, {pfRGB24, 32, 32},      {pfGrayS, 32, 32},
    {pfYUV444PH, 32, 32},  {pfYUV444PS, 16, 16},
};

struct ClipFormats : ::testing::TestWithParam<std::string> {};

TEST_P(ClipFormats, RefusedWithItsMessageOrComputed) {
    qn::test::Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    const std::vector<FilterDecl> filters = qn::hardening::registeredFilters(core);
    const FilterDecl *filter = nullptr;
    for (const FilterDecl &f : filters)
        if (f.name == GetParam())
            filter = &f;
    ASSERT_NE(filter, nullptr);
    for (const Shape &s : kShapes) {
        const std::string shape =
            std::to_string(s.format) + " " + std::to_string(s.width) + "x" + std::to_string(s.height);
        SCOPED_TRACE(shape);
        const VSFormat *f = core.format(s.format);
        ASSERT_NE(f, nullptr);
        qn::hardening::BaseClips clips;
        clips.clip = core.makeClip(s.format, s.width, s.height, 4,
                                   f->sampleType == stInteger ? qn::test::noiseFill(f->bitsPerSample, 5)
                                                              : qn::test::PlaneFill{});
        clips.frames = 4;
        qn::test::Result super = core.invoke("qn", "Super", {{"clip", clips.clip}});
        if (!super.ok()) {
            EXPECT_EQ(super.error.rfind("Super: ", 0), 0u) << super.error;
            continue;  // nothing that needs a super clip can be built on this one
        }
        clips.super = super.clip;
        qn::test::Args args;
        const std::string why = qn::hardening::baseArgs(core, clips, *filter, args);
        if (!why.empty()) {
            // Only an input filter's refusal may stop the base set.
            const size_t colon = why.find(": ");
            EXPECT_TRUE(colon != std::string::npos &&
                        qn::hardening::prefixedByFilter(why.substr(colon + 2), filters))
                << why;
            continue;
        }
        qn::test::Result r = core.invoke("qn", filter->name.c_str(), args);
        if (!r.ok()) {
            EXPECT_EQ(r.error.rfind(filter->name + ": ", 0), 0u) << r.error;
            continue;
        }
        const int n = core.videoInfo(r.clip).numFrames;
        std::vector<int> ns;
        for (int i = 0; i < n && i < 4; i++)
            ns.push_back(i);
        std::vector<std::string> errors;
        std::vector<qn::test::Frame> got = core.getFramesAtOnce(r.clip, ns, &errors);
        for (size_t k = 0; k < got.size(); k++)
            EXPECT_TRUE(got[k] || qn::hardening::prefixedByFilter(errors[k], filters))
                << "frame " << ns[k] << ": " << errors[k];
        core.release(r.clip);
    }
}

INSTANTIATE_TEST_SUITE_P(Registered, ClipFormats,
                         ::testing::ValuesIn(qn::hardening::registeredFilterNames(QN_PLUGIN_PATH)),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

} // namespace
