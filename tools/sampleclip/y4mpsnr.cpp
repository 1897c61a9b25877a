// y4mpsnr: the PSNR of one Y4M stream against a reference, per plane and overall,
// from the squared error summed over all frames.
#include "y4m.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// This is 10 log10(peak² / MSE), with the mean squared error being sse / count. At peak 255 an MSE
// of 64 gives about 30.07 dB. No samples gives 0 rather than a division of zero by zero, and
// identical samples give infinity.
double psnr(double sse, double count, double peak) {
    if (count <= 0)
        return 0;
    if (sse == 0)
        return INFINITY;
    return 10.0 * std::log10(peak * peak * count / sse);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: y4mpsnr REFERENCE.y4m TEST.y4m\n");
        return 2;
    }
    qn::run::Y4mReader ref, test;
    std::string err;
    if (!qn::run::y4mReaderOpenFile(ref, argv[1], err)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], err.c_str());
        return 1;
    }
    if (!qn::run::y4mReaderOpenFile(test, argv[2], err)) {
        std::fprintf(stderr, "%s: %s\n", argv[2], err.c_str());
        return 1;
    }
    const qn::run::Y4mHeader &a = ref.header, &b = test.header;
    // Past this check one header describes both payloads, so plane sizes and offsets are worked
    // out from a alone. Frame rate, aspect and interlacing are not compared.
    if (a.width != b.width || a.height != b.height || a.layout.gray != b.layout.gray || a.layout.ssW != b.layout.ssW ||
        a.layout.ssH != b.layout.ssH || a.layout.bits != b.layout.bits) {
        std::fprintf(stderr, "y4mpsnr: the streams differ in size or format (%dx%d %s against %dx%d %s)\n", a.width, a.height,
                     qn::run::y4mColourTag(a.layout).c_str(), b.width, b.height, qn::run::y4mColourTag(b.layout).c_str());
        return 1;
    }
    size_t frames = ref.frameOffsets.size();
    if (test.frameOffsets.size() != frames) {
        std::fprintf(stderr, "y4mpsnr: the streams differ in length (%zu against %zu frames)\n", frames,
                     test.frameOffsets.size());
        return 1;
    }
    const int planes = qn::run::y4mPlaneCount(a);
    const bool wide = qn::run::y4mBytesPerSample(a) == 2;
    // The largest sample value at this depth: 255 for 8 bits, 1023 for 10.
    const double peak = double((1 << a.layout.bits) - 1);
    std::vector<uint8_t> fa(ref.frameBytes), fb(test.frameBytes);
    // Entries for planes a gray stream lacks stay zero, so the overall sum can add all three.
    double sse[3] = {0, 0, 0}, count[3] = {0, 0, 0};
    for (size_t n = 0; n < frames; ++n) {
        if (!qn::run::y4mReaderReadFrame(ref, static_cast<int>(n), fa.data(), err) ||
            !qn::run::y4mReaderReadFrame(test, static_cast<int>(n), fb.data(), err)) {
            std::fprintf(stderr, "y4mpsnr: %s\n", err.c_str());
            return 1;
        }
        // Walks through the packed planes in bytes, in step for both frames.
        size_t offset = 0;
        for (int p = 0; p < planes; ++p) {
            size_t samples = size_t(qn::run::y4mPlaneWidth(a, p)) * size_t(qn::run::y4mPlaneHeight(a, p));
            // Summed as integers, so a plane's total is exact before it joins the running double.
            uint64_t planeSse = 0;
            for (size_t i = 0; i < samples; ++i) {
                int va, vb;
                if (wide) {
                    // The low byte comes first, and the shift binds tighter than the or: bytes
                    // 0x34, 0x02 give 0x234, or 564.
                    va = fa[offset + 2 * i] | fa[offset + 2 * i + 1] << 8;
                    vb = fb[offset + 2 * i] | fb[offset + 2 * i + 1] << 8;
                } else {
                    va = fa[offset + i];
                    vb = fb[offset + i];
                }
                // 64 bits, because a 16-bit difference can reach 65535, whose square does not fit
                // in an int.
                int64_t d = va - vb;
                planeSse += static_cast<uint64_t>(d * d);
            }
            sse[p] += double(planeSse);
            count[p] += double(samples);
            offset += samples * (wide ? 2 : 1);
        }
    }
    const char *names[3] = {"Y", "U", "V"};
    std::printf("PSNR over %zu frames:", frames);
    for (int p = 0; p < planes; ++p)
        std::printf(" %s %.3f dB", names[p], psnr(sse[p], count[p], peak));
    // Pools errors and sample counts instead of averaging the decibel figures, so larger planes
    // weigh more: in 4:2:0, luma supplies four of every six samples.
    std::printf(", all %.3f dB\n", psnr(sse[0] + sse[1] + sse[2], count[0] + count[1] + count[2], peak));
    qn::run::y4mReaderDeinit(ref);
    qn::run::y4mReaderDeinit(test);
    return 0;
}
