// The multi-level search alone on 1080p 8-bit super frames (made once by
// Super through the host), without the host's frame handling: the part of
// Analyse that its frame rate is made of. Rates are per CPU second of the
// benchmark thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/block_search_pyramid.h"
#include "analysis/vector_field.h"
#include "analysis/vectors_format.h"
#include "CPU/cpu.h"
#include "qn_test.h"
#include "super/super_frame.h"

namespace {

using qn::test::Core;
using qn::test::Frame;

constexpr int kWidth = 1920, kHeight = 1080, kHpad = 16, kVpad = 16, kPel = 2;

void fillSource(int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
    const double scale = plane ? 2.0 : 1.0;
    const double sx = 3.5 * n, sy = -1.25 * n;
    uint32_t seed = 12345u + uint32_t(n) * 977u + uint32_t(plane) * 131u;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double X = x * scale - sx, Y = y * scale - sy;
            double v = 128 + 40 * std::sin(0.11 * X + 0.07 * Y + plane) + 30 * std::sin(0.31 * X - 0.23 * Y) +
                       20 * std::sin(0.0265 * X + 0.19 * Y + 2);
            seed = seed * 1664525u + 1013904223u;
            v += double(seed >> 29) - 3.5;
            p[y * stride + x] = uint8_t(std::min(255.0, std::max(0.0, v)));
        }
    }
}

struct Frames {
    std::vector<uint8_t> planes[2][3];
    int strides[3] = {};
    int levels = 0;
    bool ok = false;
};

Frames &storedFrames() {
    static Frames frames = [] {
        Frames f;
        Core core(1);
        if (!core.loadPlugin(QN_PLUGIN_PATH).empty())
            return f;
        VSNodeRef *src = core.makeClip(pfYUV420P8, kWidth, kHeight, 2, fillSource);
        auto super = core.invoke("qn", "Super", {{"clip", src}, {"pel", kPel}, {"hpad", kHpad}, {"vpad", kVpad}});
        if (!super.ok())
            return f;
        for (int n = 0; n < 2; ++n) {
            Frame fr = core.getFrame(super.clip, n);
            if (!fr)
                return f;
            if (n == 0)
                f.levels = int(fr.propInt("Super_levels").value_or(0));
            for (int p = 0; p < 3; ++p) {
                f.strides[p] = int(fr.stride(p));
                f.planes[n][p].assign(fr.read(p), fr.read(p) + fr.stride(p) * fr.height(p));
            }
        }
        f.ok = true;
        return f;
    }();
    return frames;
}

// args: blksize, search.
void search1080p(benchmark::State &state) {
    Frames &f = storedFrames();
    if (!f.ok) {
        state.SkipWithError("could not make the super frames");
        return;
    }
    const int bw = int(state.range(0)), search = int(state.range(1));
    const int overlap = bw / 2;
    const int blocksX = (kWidth - overlap) / (bw - overlap), blocksY = (kHeight - overlap) / (bw - overlap);
    int levelCount = 0;
    {
        const int w = overlap + blocksX * (bw - overlap), h = overlap + blocksY * (bw - overlap);
        while (((w >> levelCount) - overlap) / (bw - overlap) > 0 && ((h >> levelCount) - overlap) / (bw - overlap) > 0)
            ++levelCount;
    }
    levelCount = std::min(levelCount, f.levels);
    state.counters["levels"] = levelCount;

    qn::SuperFramePyramid pyr[2];
    for (int n = 0; n < 2; ++n) {
        qn::superFramePyramidInit(&pyr[n], f.levels, kWidth, kHeight, kPel, kHpad, kVpad, 7, 1, 2, 2, 8);
        const uint8_t *starts[3] = {f.planes[n][0].data(), f.planes[n][1].data(), f.planes[n][2].data()};
        qn::updatePyramid(&pyr[n], starts, f.strides);
    }
    const int flags = qn::ANALYSIS_CHROMA | qn::ANALYSIS_OPT;
    // Analyse's defaults for 8-bit video: truemotion on, lambda, lsad and badsad scaled by the block area.
    const int lambda = 1000 * bw * bw / 64, lsad = 1200 * bw * bw / 64;
    const int64_t badsad = int64_t(10000) * bw * bw / 64;
    std::vector<uint8_t> blob;
    for (auto _ : state) {
        qn::BlockSearchPyramid bsp;
        qn::blockSearchPyramidInit(bsp, bw, bw, levelCount, kPel, flags, qn::g_cpuFeatures, overlap, overlap,
                                   blocksX, blocksY, 2, 2, 0, 8);
        blob.resize(size_t(qn::vectorsBlobSize(bsp)));
        qn::searchAllLevels(bsp, pyr[1], pyr[0], search, 2, kPel, lambda, lsad, 50, 1, 1, blob.data(), 0, nullptr, 0,
                            50, 0, badsad, 24, 1, 0, 3);
        qn::blockSearchPyramidDeinit(bsp);
        benchmark::DoNotOptimize(blob.data());
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    for (auto &p : pyr)
        qn::superFramePyramidDeinit(&p);
}

// The level re-search of 16x16 vectors at 8x8 (overlap 4, search 4, thsad
// 10000 scaled as Recalculate scales it, smooth 1). The 16x16 vectors are
// searched once before timing.
void recalculate16To8(benchmark::State &state) {
    Frames &f = storedFrames();
    if (!f.ok) {
        state.SkipWithError("could not make the super frames");
        return;
    }
    qn::SuperFramePyramid pyr[2];
    for (int n = 0; n < 2; ++n) {
        qn::superFramePyramidInit(&pyr[n], f.levels, kWidth, kHeight, kPel, kHpad, kVpad, 7, 1, 2, 2, 8);
        const uint8_t *starts[3] = {f.planes[n][0].data(), f.planes[n][1].data(), f.planes[n][2].data()};
        qn::updatePyramid(&pyr[n], starts, f.strides);
    }
    const int flags = qn::ANALYSIS_CHROMA | qn::ANALYSIS_OPT;

    // 16x16 vectors, no overlap, every level the super frames have room for.
    qn::MVAnalysisData old{};
    old.blockWidth = old.blockHeight = 16;
    old.pel = kPel;
    old.width = kWidth;
    old.height = kHeight;
    old.blocksX = kWidth / 16;
    old.blocksY = kHeight / 16;
    old.bitsPerSample = 8;
    old.chromaRatioX = old.chromaRatioY = 2;
    old.hpad = kHpad;
    old.vpad = kVpad;
    old.levelCount = std::min(f.levels, 6);
    qn::VectorFieldPyramid field;
    {
        qn::BlockSearchPyramid bsp;
        qn::blockSearchPyramidInit(bsp, 16, 16, old.levelCount, kPel, flags, qn::g_cpuFeatures, 0, 0, old.blocksX,
                                   old.blocksY, 2, 2, 0, 8);
        std::vector<uint8_t> blob(size_t(qn::vectorsBlobSize(bsp)));
        qn::searchAllLevels(bsp, pyr[1], pyr[0], 4, 2, kPel, 4000, 4800, 50, 1, 1, blob.data(), 0, nullptr, 0, 50, 0,
                            40000, 24, 1, 0, 3);
        qn::blockSearchPyramidDeinit(bsp);
        std::string error;
        if (!qn::vectorFieldPyramidInit(field, old) ||
            !qn::updateFromBlob(field, blob.data(), int64_t(blob.size()), error)) {
            state.SkipWithError("could not read the 16x16 vectors back");
            return;
        }
    }
    const int bw = 8, overlap = 4;
    const int blocksX = (kWidth - overlap) / (bw - overlap), blocksY = (kHeight - overlap) / (bw - overlap);
    const int64_t thsad = int64_t(10000) * bw * bw / 64 * 3 / 2; // with 4:2:0 chroma, as Recalculate scales it
    std::vector<uint8_t> blob;
    for (auto _ : state) {
        qn::BlockSearchPyramid bsp;
        qn::blockSearchPyramidInit(bsp, bw, bw, 1, kPel, flags, qn::g_cpuFeatures, overlap, overlap, blocksX, blocksY,
                                   2, 2, 0, 8);
        blob.resize(size_t(qn::vectorsBlobSize(bsp)));
        qn::LevelRecalculateSettings settings;
        settings.inputVectors = &field;
        settings.srcFrame = pyr[1].frames[0].get();
        settings.refFrame = pyr[0].frames[0].get();
        settings.levelRecord = blob.data() + 8;
        settings.searchType = 4;
        settings.searchParam = 2;
        settings.lambda = 1000;
        settings.pnew = 50;
        settings.thsad = thsad;
        settings.smooth = 1;
        settings.meander = 1;
        qn::levelRecalculateTable[1](*bsp.planes[0], settings);
        qn::blockSearchPyramidDeinit(bsp);
        benchmark::DoNotOptimize(blob.data());
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    qn::vectorFieldPyramidDeinit(field);
    for (auto &p : pyr)
        qn::superFramePyramidDeinit(&p);
}

BENCHMARK(recalculate16To8)->Unit(benchmark::kMillisecond);

BENCHMARK(search1080p)->ArgNames({"blksize", "search"})->ArgsProduct({{8, 16}, {4, 5}})->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Kernel selection reads the processor's features, as the plugin's entry does.
    qn::g_cpuFeatures = qn::detectCpuFeatures();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
