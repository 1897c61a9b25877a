// The kernelbench executable: each kernel row timed next to its portable row.
#include "kernelcheck/kernelcheck.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

void timeRow(benchmark::State &state, const qn::kc::Family *family, const qn::kc::Row *row) {
    // A row whose instruction set is absent is still registered, so it shows up as skipped instead
    // of running unsupported instructions.
    if (!qn::kc::cpuHasIsa(row->isa)) {
        state.SkipWithError((std::string("skipped: this processor has no ") + qn::kc::isaName(row->isa)).c_str());
        return;
    }
    qn::kc::BenchCase c(*family, *row);
    for (auto _ : state) {
        c.runOnce();
        // Makes the compiler treat the kernel's stores as observed, so they are not dropped.
        benchmark::ClobberMemory();
    }
}

} // namespace

int main(int argc, char **argv) {
    qn::kc::initSeed(&argc, argv);
    benchmark::Initialize(&argc, argv);
    for (const qn::kc::Family &f : qn::kc::families()) {
        for (const qn::kc::Row &r : f.rows) {
            if (r.isa == qn::kc::Isa::None)
                continue;
            const qn::kc::Row *ref = qn::kc::referenceRow(f, r);
            // Without the row's own instruction set there is nothing to compare, so the portable
            // timing is left out too.
            if (ref && qn::kc::cpuHasIsa(r.isa))
                benchmark::RegisterBenchmark((f.name + "/" + r.name + "/portable").c_str(), timeRow, &f, ref);
            // The pointers are used only in RunSpecifiedBenchmarks, so the families must outlive
            // this loop.
            benchmark::RegisterBenchmark((f.name + "/" + r.name).c_str(), timeRow, &f, &r);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
