// Super (pel 2) + Analyse backward and forward + FlowFPS at twice the rate on
// the shared 720p pan (pan_clip.h). After the timing, the PSNR-Y of rebuilt
// frames against the texture at the middle times, and of the plain time
// blend, is reported.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "pan_clip.h"
#include "qn_bench.h"
#include "qn_test.h"

namespace {

using qn::test::Args;
using qn::test::Core;

using namespace qn::bench::pan;

// args: blksize (overlap half of it), mask, threads (0: all).
void flowFpsChain720p(benchmark::State &state) {
    const int blksize = int(state.range(0)), mask = int(state.range(1)), threads = int(state.range(2));
    auto core = qn::bench::coreWithPlugin(state, threads);
    if (!core)
        return;
    VSNodeRef *clip = sourceClip(*core);
    auto super = core->invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
    if (!super.ok()) {
        state.SkipWithError(super.error.c_str());
        return;
    }
    Args flowArgs = {{"clip", clip}, {"super", super.clip}, {"num", 50}, {"den", 1}, {"mask", mask}};
    for (int isb : {1, 0}) {
        auto v = core->invoke("qn", "Analyse",
                              {{"super", super.clip}, {"isb", isb}, {"blksize", blksize}, {"overlap", blksize / 2}});
        if (!v.ok()) {
            state.SkipWithError(v.error.c_str());
            return;
        }
        flowArgs.push_back({isb ? "mvbw" : "mvfw", v.clip});
    }
    auto out = core->invoke("qn", "FlowFPS", flowArgs);
    if (!out.ok()) {
        state.SkipWithError(out.error.c_str());
        return;
    }
    const int64_t frames = qn::bench::fetchInBatches(state, core->api(), out.clip, 20, threads == 1 ? 4 : 60);
    if (frames < 0)
        return;
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    reportPsnr(state, *core, clip, out.clip);
}

BENCHMARK(flowFpsChain720p)
    ->ArgNames({"blksize", "mask", "threads"})
    ->ArgsProduct({{16, 8}, {2}, {1, 0}})
    ->Args({16, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(2.0)
    ->MinTime(5.0);

} // namespace

BENCHMARK_MAIN();
