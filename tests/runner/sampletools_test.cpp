// The main job's measuring tools: the sample clip is reproducible and carries
// noise of the asked strength; the PSNR tool reports known errors exactly.
#include "spawn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

using namespace qn::runtest;

// The "Y 30.066 dB" figure of a y4mpsnr report.
double planePsnr(const std::string &report, const char *plane) {
    // The spaces on both sides keep a letter inside another word from matching. The offset of 3
    // below steps over space, plane letter and space, so plane must be a single letter.
    size_t at = report.find(std::string(" ") + plane + " ");
    if (at == std::string::npos)
        return NAN;
    // strtod stops at the first character after the number, so the trailing " dB" needs no
    // trimming. The NAN returned above makes the comparisons in the callers false, so a report
    // that lacks the plane fails the test.
    return std::strtod(report.c_str() + at + 3, nullptr);
}

TEST(SampleClip, SameSeedSameClipAndNoiseOfTheAskedStrength) {
    ScratchDir d;
    const std::vector<std::string> size{"--width", "96", "--height", "64", "--frames", "4"};
    // Each call writes a clean and a noisy clip named after the tag. The captured stdout and
    // stderr share one name in d and are overwritten by the next spawn.
    auto make = [&](const std::string &tag, const std::string &seed) {
        std::vector<std::string> args = size;
        args.insert(args.end(), {"--seed", seed, d / (tag + "clean.y4m"), d / (tag + "noisy.y4m")});
        return spawn(QN_SAMPLECLIP_PATH, args, d);
    };
    // a and b share seed 5 and must match; c has seed 6 and must differ.
    ASSERT_EQ(make("a", "5").status, 0);
    ASSERT_EQ(make("b", "5").status, 0);
    ASSERT_EQ(make("c", "6").status, 0);
    std::string clean = readAll(d / "aclean.y4m");
    EXPECT_EQ(clean.substr(0, clean.find('\n')), "YUV4MPEG2 W96 H64 F30:1 Ip A1:1 C420jpeg");
    // The header with its newline, then 4 frames, each with the 6 bytes of "FRAME\n" and 9216
    // bytes of 4:2:0 samples (6144 luma, 3072 chroma): 36888 bytes after the header.
    EXPECT_EQ(clean.size(), clean.find('\n') + 1 + 4 * (6 + 96 * 64 * 3 / 2));
    EXPECT_TRUE(clean == readAll(d / "bclean.y4m"));
    EXPECT_TRUE(readAll(d / "anoisy.y4m") == readAll(d / "bnoisy.y4m"));
    EXPECT_FALSE(clean == readAll(d / "cclean.y4m"));

    // Consecutive frames differ: the picture moves.
    size_t frameBytes = 6 + 96 * 64 * 3 / 2, first = clean.find('\n') + 1;
    // Compares the 6144 luma bytes of frames 0 and 1, stepping over each frame's 6-byte marker.
    EXPECT_NE(clean.compare(first + 6, 96 * 64, clean, first + frameBytes + 6, 96 * 64), 0);

    // Sigma 8 gives 20 log10(255 / 8) = 30.07 dB, a little more where clipping trims the noise.
    RunResult r = spawn(QN_Y4MPSNR_PATH, {d / "aclean.y4m", d / "anoisy.y4m"}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *plane : {"Y", "U", "V"}) {
        EXPECT_GT(planePsnr(r.out, plane), 29.8) << r.out;
        EXPECT_LT(planePsnr(r.out, plane), 30.6) << r.out;
    }
}

TEST(Y4mPsnr, KnownErrorsPerPlaneAndDepth) {
    ScratchDir d;
    // 8-bit: luma off by 1 (48.131 dB), chroma off by 4 (36.090 dB).
    std::string a = "YUV4MPEG2 W4 H2 F1:1 C420jpeg\n", frame8a, frame8b;
    // A 4x2 frame in 4:2:0 is 8 luma bytes, then 2 bytes each of U and V.
    frame8a = std::string(8, char(100)) + std::string(4, char(128));
    frame8b = std::string(8, char(101)) + std::string(4, char(124));
    writeAll(d / "a.y4m", a + "FRAME\n" + frame8a + "FRAME\n" + frame8a);
    writeAll(d / "b.y4m", a + "FRAME\n" + frame8b + "FRAME\n" + frame8b);
    RunResult r = spawn(QN_Y4MPSNR_PATH, {d / "a.y4m", d / "b.y4m"}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(planePsnr(r.out, "Y"), 48.131, 0.001) << r.out;
    EXPECT_NEAR(planePsnr(r.out, "U"), 36.090, 0.001) << r.out;
    EXPECT_NE(r.out.find("over 2 frames"), std::string::npos) << r.out;

    // 10-bit gray, little-endian samples: off by 1 of 1023 everywhere is 60.198 dB.
    std::string g = "YUV4MPEG2 W2 H2 F1:1 Cmono10\n";
    // The explicit length of 8 is needed because the data starts with a zero byte, which would
    // otherwise end the string at once. Each sample is 0x0200 = 512.
    writeAll(d / "g1.y4m", g + "FRAME\n" + std::string("\x00\x02\x00\x02\x00\x02\x00\x02", 8));
    // The samples alternate between 513 and 511, so the errors are +1 and -1. Their squares are
    // all 1, while a signed mean would cancel to 0.
    writeAll(d / "g2.y4m", g + "FRAME\n" + std::string("\x01\x02\xff\x01\x01\x02\xff\x01", 8));
    r = spawn(QN_Y4MPSNR_PATH, {d / "g1.y4m", d / "g2.y4m"}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(planePsnr(r.out, "Y"), 60.198, 0.001) << r.out;

    // A clip against itself has zero squared error, so the ratio has no finite value and the
    // report must print inf.
    r = spawn(QN_Y4MPSNR_PATH, {d / "a.y4m", d / "a.y4m"}, d);
    EXPECT_NE(r.out.find("Y inf dB"), std::string::npos) << r.out;

    // One frame against the two of a.y4m, with the same header, so that length is the sole
    // difference.
    writeAll(d / "short.y4m", a + "FRAME\n" + frame8a);
    r = spawn(QN_Y4MPSNR_PATH, {d / "a.y4m", d / "short.y4m"}, d);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("differ in length"), std::string::npos) << r.err;
    r = spawn(QN_Y4MPSNR_PATH, {d / "a.y4m", d / "g1.y4m"}, d);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("differ in size or format"), std::string::npos) << r.err;
    // A header alone is enough here, as the colour space must be refused before the lack of frames
    // matters.
    writeAll(d / "bad.y4m", "YUV4MPEG2 W4 H2 F1:1 C411\n");
    r = spawn(QN_Y4MPSNR_PATH, {d / "a.y4m", d / "bad.y4m"}, d);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unsupported colour space"), std::string::npos) << r.err;
}

} // namespace
