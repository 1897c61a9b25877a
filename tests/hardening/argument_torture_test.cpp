// Every registered filter, every integer argument at the extremes of its
// 64-bit range and around zero, every float at NaN and the infinities, one
// at a time on the filter's base argument set: creation either fails with
// the filter's own message or the whole clip computes.
#include "filter_table.h"
#include "qn_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using qn::hardening::ArgDecl;
using qn::hardening::FilterDecl;

const int64_t kInts[] = {std::numeric_limits<int64_t>::min(), -1, 0, 1, std::numeric_limits<int64_t>::max()};
const double kFloats[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::infinity()};

std::string valueText(const ArgDecl &a, int64_t i, double f) {
    return a.name + "=" + (a.type == 'i' ? std::to_string(i) : std::to_string(f));
}

// One case: base set plus one argument replaced; returns "" when sound.
std::string runCase(qn::test::Core &core, const std::vector<FilterDecl> &filters, const FilterDecl &filter,
                    const qn::test::Args &base, const qn::test::Arg &changed, int frames) {
    qn::test::Args args;
    for (const qn::test::Arg &b : base)
        if (b.key != changed.key)
            args.push_back(b);
    args.push_back(changed);
    qn::test::Result r = core.invoke("qn", filter.name.c_str(), args);
    if (!r.ok()) {
        if (r.error.rfind(filter.name + ":", 0) != 0)
            return "creation failed with a message not its own: \"" + r.error + "\"";
        return "";
    }
    const VSVideoInfo &vi = core.videoInfo(r.clip);
    if (vi.numFrames < 1)
        return "created a clip of " + std::to_string(vi.numFrames) + " frames";
    std::vector<int> ns;
    for (int n = 0; n < vi.numFrames && n < frames; n++)
        ns.push_back(n);
    std::vector<std::string> errors;
    std::vector<qn::test::Frame> got = core.getFramesAtOnce(r.clip, ns, &errors);
    for (size_t k = 0; k < got.size(); k++)
        if (!got[k] && !qn::hardening::prefixedByFilter(errors[k], filters))
            return "frame " + std::to_string(ns[k]) + " failed with \"" + errors[k] + "\"";
    core.release(r.clip);
    return "";
}

struct ArgumentTorture : ::testing::TestWithParam<std::string> {};

void tortureAll(const std::string &name) {
    qn::test::Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    const std::vector<FilterDecl> filters = qn::hardening::registeredFilters(core);
    const FilterDecl *found = nullptr;
    for (const FilterDecl &f : filters)
        if (f.name == name)
            found = &f;
    ASSERT_NE(found, nullptr);
    const FilterDecl &filter = *found;
    // 16 bits too: thresholds scaled to the clip's depth overflow first there.
    const struct {
        int format, width, height;
    } formats[] = {{pfYUV420P8, 64, 48}, {pfYUV444P16, 40, 32}};
    for (const auto &format : formats) {
        SCOPED_TRACE("format " + std::to_string(format.format));
        if (!qn::hardening::filterTakesFormat(filter.name, core.format(format.format)))
            continue;
        qn::hardening::BaseClips clips;
        ASSERT_EQ(qn::hardening::baseClipsInit(core, clips, format.format, format.width, format.height, 6), "");

        qn::test::Args base;
        const std::string why = qn::hardening::baseArgs(core, clips, filter, base);
        ASSERT_EQ(why, "") << "no base argument set for " << filter.name;
        {
            // The base set itself must work, or every case below proves nothing.
            qn::test::Result r = core.invoke("qn", filter.name.c_str(), base);
            ASSERT_TRUE(r.ok()) << r.error;
            EXPECT_EQ(core.frameError(r.clip, 0), "");
            core.release(r.clip);
        }
        for (const ArgDecl &a : filter.args) {
            if (a.type == 'i') {
                for (int64_t v : kInts) {
                    std::string fault = runCase(core, filters, filter, base, {a.name, v}, clips.frames);
                    EXPECT_EQ(fault, "") << filter.name << " " << valueText(a, v, 0);
                }
            } else if (a.type == 'f') {
                for (double v : kFloats) {
                    std::string fault = runCase(core, filters, filter, base, {a.name, v}, clips.frames);
                    EXPECT_EQ(fault, "") << filter.name << " " << valueText(a, 0, v);
                }
            }
        }
    }
}

TEST_P(ArgumentTorture, NumbersAtTheirExtremes) {
    const qn::test::Live before = qn::test::liveObjects();
    tortureAll(GetParam());
    // Refused creations and failed frames must release what they held.
    EXPECT_TRUE(qn::test::liveObjects() == before) << "host objects outlived their core";
}

// Without this an unloadable plugin would leave the table above empty and silent.
TEST(ArgumentTortureTable, PluginListsItsFilters) {
    EXPECT_FALSE(qn::hardening::registeredFilterNames(QN_PLUGIN_PATH).empty());
}

INSTANTIATE_TEST_SUITE_P(Registered, ArgumentTorture,
                         ::testing::ValuesIn(qn::hardening::registeredFilterNames(QN_PLUGIN_PATH)),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

} // namespace
