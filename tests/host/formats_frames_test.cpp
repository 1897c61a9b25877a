// Formats (presets and registration) and frames (plane geometry, alignment,
// copy-on-write sharing, properties).
#include "qn_test.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {
const VSAPI *api() { return getVapourSynthAPI(VAPOURSYNTH_API_VERSION); }
} // namespace

// Checks a sample of presets field by field, then that ids without a format give null.
TEST(HostFormats, PresetsDescribeThemselves) {
    qn::test::Core core(1);
    // ssw and ssh are shifts, not divisors: YUV411P8 with 2 and 0 has chroma a quarter as wide and
    // of full height. Samples of 9 to 16 bits take 2 bytes, so RGB27 with 9 bits per sample has
    // bytes = 2.
    struct Case {
        int id;
        const char *name;
        int family, sampleType, bits, bytes, ssw, ssh, planes;
    } cases[] = {
        {pfGray8, "Gray8", cmGray, stInteger, 8, 1, 0, 0, 1},
        {pfGrayS, "GrayS", cmGray, stFloat, 32, 4, 0, 0, 1},
        {pfYUV420P8, "YUV420P8", cmYUV, stInteger, 8, 1, 1, 1, 3},
        {pfYUV411P8, "YUV411P8", cmYUV, stInteger, 8, 1, 2, 0, 3},
        {pfYUV440P8, "YUV440P8", cmYUV, stInteger, 8, 1, 0, 1, 3},
        {pfYUV422P10, "YUV422P10", cmYUV, stInteger, 10, 2, 1, 0, 3},
        {pfYUV444P16, "YUV444P16", cmYUV, stInteger, 16, 2, 0, 0, 3},
        {pfYUV444PH, "YUV444PH", cmYUV, stFloat, 16, 2, 0, 0, 3},
        {pfYUV420P12, "YUV420P12", cmYUV, stInteger, 12, 2, 1, 1, 3},
        {pfYUV444P14, "YUV444P14", cmYUV, stInteger, 14, 2, 0, 0, 3},
        {pfRGB27, "RGB27", cmRGB, stInteger, 9, 2, 0, 0, 3},
        {pfCompatYUY2, "CompatYUY2", cmCompat, stInteger, 16, 2, 1, 0, 1},
    };
    for (const Case &c : cases) {
        const VSFormat *f = api()->getFormatPreset(c.id, core.core());
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_STREQ(f->name, c.name);
        EXPECT_EQ(f->id, c.id);
        EXPECT_EQ(f->colorFamily, c.family) << c.name;
        EXPECT_EQ(f->sampleType, c.sampleType) << c.name;
        EXPECT_EQ(f->bitsPerSample, c.bits) << c.name;
        EXPECT_EQ(f->bytesPerSample, c.bytes) << c.name;
        EXPECT_EQ(f->subSamplingW, c.ssw) << c.name;
        EXPECT_EQ(f->subSamplingH, c.ssh) << c.name;
        EXPECT_EQ(f->numPlanes, c.planes) << c.name;
    }
    EXPECT_EQ(api()->getFormatPreset(pfNone, core.core()), nullptr);
    EXPECT_EQ(api()->getFormatPreset(3000033, core.core()), nullptr);
}

// Registration is keyed by the whole combination of family, sample type, depth and subsampling. A
// known combination gives back the existing object, an unsupported one null, and a new one gets
// the next free id.
TEST(HostFormats, RegistrationRules) {
    qn::test::Core core(1);
    VSCore *c = core.core();
    // an existing combination gives the preset object itself
    EXPECT_EQ(api()->registerFormat(cmYUV, stInteger, 10, 1, 1, c), api()->getFormatPreset(pfYUV420P10, c));
    EXPECT_EQ(api()->registerFormat(cmGray, stInteger, 16, 0, 0, c), api()->getFormatPreset(pfGray16, c));
    // Each row breaks one rule: subsampling too large, negative subsampling, unknown sample type,
    // a float depth other than 16 or 32, too few bits, too many bits, subsampled RGB, a compat
    // format, and an unknown family.
    struct Bad {
        int cf, st, bits, ssw, ssh;
    } bad[] = {
        {cmYUV, stInteger, 8, 5, 0},  {cmYUV, stInteger, 8, 0, -1}, {cmYUV, 2, 8, 0, 0},
        {cmYUV, stFloat, 24, 0, 0},   {cmYUV, stInteger, 7, 0, 0},  {cmYUV, stInteger, 33, 0, 0},
        {cmRGB, stInteger, 8, 1, 0},  {cmCompat, stInteger, 8, 0, 0}, {12345, stInteger, 8, 0, 0},
    };
    for (const Bad &b : bad)
        EXPECT_EQ(api()->registerFormat(b.cf, b.st, b.bits, b.ssw, b.ssh, c), nullptr)
            << b.cf << " " << b.st << " " << b.bits << " " << b.ssw << "/" << b.ssh;
    // No preset has 11 bits, so this makes a new format. Its id is the family plus a counter that
    // starts at 1000 in a new core.
    const VSFormat *custom = api()->registerFormat(cmYUV, stInteger, 11, 2, 1, c);
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->id, cmYUV + 1000);
    EXPECT_EQ(custom->bytesPerSample, 2);
    EXPECT_EQ(custom->numPlanes, 3);
    // Asking again gives the same pointer and uses up no id, which is why the gray format below
    // gets 1001 and not 1002.
    EXPECT_EQ(api()->registerFormat(cmYUV, stInteger, 11, 2, 1, c), custom);
    EXPECT_EQ(api()->getFormatPreset(custom->id, c), custom);
    // the counter is shared by all families
    const VSFormat *gray = api()->registerFormat(cmGray, stInteger, 24, 0, 0, c);
    ASSERT_NE(gray, nullptr);
    EXPECT_EQ(gray->id, cmGray + 1001);
    // 24 bits would fit in 3 bytes, but sample sizes go from 2 straight to 4.
    EXPECT_EQ(gray->bytesPerSample, 4);
}

// The odd sizes matter here: they show how chroma sizes round and how rows are padded.
TEST(HostFrames, PlaneGeometryAndAlignment) {
    qn::test::Core core(1);
    struct Case {
        int format, w, h;
    } cases[] = {
        {pfGray8, 1, 1}, {pfYUV420P8, 65, 33}, {pfYUV422P16, 100, 7}, {pfYUV410P8, 33, 17},
        {pfYUV444PS, 17, 3}, {pfYUV440P8, 64, 64},
    };
    for (const Case &c : cases) {
        const VSFormat *fi = api()->getFormatPreset(c.format, core.core());
        VSFrameRef *f = api()->newVideoFrame(fi, c.w, c.h, nullptr, core.core());
        for (int p = 0; p < fi->numPlanes; p++) {
            // Chroma sizes round down: 65x33 in YUV420P8 gives planes of 32x16, and 33x17 in
            // YUV410P8 gives 8x4.
            int pw = p ? c.w >> fi->subSamplingW : c.w;
            int ph = p ? c.h >> fi->subSamplingH : c.h;
            EXPECT_EQ(api()->getFrameWidth(f, p), pw) << fi->name << " plane " << p;
            EXPECT_EQ(api()->getFrameHeight(f, p), ph) << fi->name << " plane " << p;
            int stride = api()->getStride(f, p);
            // Together the three stride checks allow one value only, the row's bytes rounded up to
            // a multiple of 64. A row of 65 bytes gives 128, 17 float samples (68 bytes) also give
            // 128, and 64 bytes stay 64.
            EXPECT_EQ(stride % 64, 0) << fi->name;
            EXPECT_GE(stride, pw * fi->bytesPerSample) << fi->name;
            EXPECT_LT(stride, pw * fi->bytesPerSample + 64) << fi->name;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(api()->getReadPtr(f, p)) % 64, 0u) << fi->name;
            // every byte of every row is writable
            std::memset(api()->getWritePtr(f, p), 0x5a, size_t(stride) * size_t(ph));
        }
        if (fi->numPlanes == 3) {
            EXPECT_EQ(api()->getStride(f, 1), api()->getStride(f, 2));
        }
        api()->freeFrame(f);
    }
}

// Sharing works plane by plane: a copy points at the same memory until one side asks for a write
// pointer, and then only that plane is split off.
TEST(HostFrames, CopiesShareUntilWritten) {
    qn::test::Core core(1);
    const VSFormat *fi = api()->getFormatPreset(pfYUV420P8, core.core());
    VSFrameRef *a = api()->newVideoFrame(fi, 16, 16, nullptr, core.core());
    // Plane p is filled with 10 + p, so the value 11 in the checks below marks data that came from
    // plane 1.
    for (int p = 0; p < 3; p++)
        std::memset(api()->getWritePtr(a, p), 10 + p, size_t(api()->getStride(a, p)) * api()->getFrameHeight(a, p));
    api()->propSetInt(api()->getFramePropsRW(a), "P", 1, paReplace);
    VSFrameRef *b = api()->copyFrame(a, core.core());
    EXPECT_EQ(api()->getReadPtr(a, 1), api()->getReadPtr(b, 1)) << "a copy shares its planes";
    // Asking for the write pointer is what gives b its own plane 1, with the old contents copied
    // in. Only byte 0 changes to 99, so byte 1 still reads 11, and plane 0 stays shared.
    api()->getWritePtr(b, 1)[0] = 99;
    EXPECT_NE(api()->getReadPtr(a, 1), api()->getReadPtr(b, 1));
    EXPECT_EQ(api()->getReadPtr(a, 1)[0], 11) << "writing a copy leaves the original alone";
    EXPECT_EQ(api()->getReadPtr(b, 1)[1], 11) << "the unshared plane keeps its contents";
    EXPECT_EQ(api()->getReadPtr(a, 0), api()->getReadPtr(b, 0));
    // properties are copied, not shared
    api()->propSetInt(api()->getFramePropsRW(b), "P", 2, paReplace);
    int err;
    EXPECT_EQ(api()->propGetInt(api()->getFramePropsRO(a), "P", 0, &err), 1);

    // newVideoFrame2 takes planes from other frames by reference
    const VSFrameRef *srcs[3] = {b, nullptr, a};
    // planes[i] names the plane to take from srcs[i]. Plane 0 of c is plane 0 of b, plane 1 has no
    // source and is newly allocated, and plane 2 is plane 1 of a, which has the same 8x8 size.
    const int planes[3] = {0, 0, 1};
    // The frame after the plane list supplies the properties. Here it is a, so P is 1 although
    // plane 0 comes from b, whose P is 2.
    VSFrameRef *c = api()->newVideoFrame2(fi, 16, 16, srcs, planes, a, core.core());
    EXPECT_EQ(api()->getReadPtr(c, 0), api()->getReadPtr(b, 0));
    EXPECT_EQ(api()->getReadPtr(c, 2), api()->getReadPtr(a, 1));
    EXPECT_NE(api()->getReadPtr(c, 1), api()->getReadPtr(a, 1));
    EXPECT_EQ(api()->propGetInt(api()->getFramePropsRO(c), "P", 0, &err), 1);
    // copyFrameProps overwrites
    api()->copyFrameProps(b, c, core.core());
    EXPECT_EQ(api()->propGetInt(api()->getFramePropsRO(c), "P", 0, &err), 2);
    api()->freeFrame(a);
    api()->freeFrame(b);
    api()->freeFrame(c);
}

// Misuse of a frame ends the process with a message rather than returning an error, so each case
// has to run in a child process.
TEST(HostFramesDeathTest, BadFrameRequestsAreFatal) {
    // The threadsafe style starts the test binary again for each death check instead of only
    // forking, which matters because the core runs threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qn::test::Core core(1);
    const VSFormat *fi = api()->getFormatPreset(pfGray8, core.core());
    EXPECT_DEATH(api()->newVideoFrame(fi, 0, 16, nullptr, core.core()), "invalid frame size");
    VSFrameRef *f = api()->newVideoFrame(fi, 8, 8, nullptr, core.core());
    EXPECT_DEATH(api()->getReadPtr(f, 1), "plane 1 does not exist");
    // a frame that someone else also holds is read-only
    const VSFrameRef *shared = api()->cloneFrameRef(f);
    EXPECT_DEATH(api()->getWritePtr(f, 0), "only a frame of one's own");
    EXPECT_DEATH(api()->getFramePropsRW(f), "only a frame of one's own");
    // With the clone gone f has a single owner again, so the same getWritePtr call that was fatal
    // above must now succeed.
    api()->freeFrame(shared);
    EXPECT_NE(api()->getWritePtr(f, 0), nullptr);
    api()->freeFrame(f);
    VSNodeRef *clip = core.makeClip(pfGray8, 8, 8, 1);
    // The host still holds a frame it has delivered from a clip, so casting the const away doesn't
    // make it writable.
    const VSFrameRef *cached = api()->getFrame(0, clip, nullptr, 0);
    EXPECT_DEATH(api()->getWritePtr(const_cast<VSFrameRef *>(cached), 0), "only a frame of one's own");
    api()->freeFrame(cached);
}

// A version number holds the major part in the upper 16 bits and the minor part in the lower. The
// plain major 3 is accepted too, while minor 7 of version 3 and major 4 give null.
TEST(HostCore, InfoAndApiVersions) {
    EXPECT_NE(getVapourSynthAPI(VAPOURSYNTH_API_VERSION), nullptr);
    EXPECT_NE(getVapourSynthAPI(3), nullptr);
    EXPECT_EQ(getVapourSynthAPI((3 << 16) | 7), nullptr);
    EXPECT_EQ(getVapourSynthAPI(4 << 16), nullptr);
    qn::test::Core core(3);
    VSCoreInfo info;
    api()->getCoreInfo2(core.core(), &info);
    EXPECT_EQ(info.numThreads, 3);
    EXPECT_EQ(info.api, VAPOURSYNTH_API_VERSION);
    // The setters return the value now in force, and a later getCoreInfo shows the new thread
    // count.
    EXPECT_EQ(api()->setThreadCount(5, core.core()), 5);
    EXPECT_EQ(api()->getCoreInfo(core.core())->numThreads, 5);
    EXPECT_EQ(api()->setMaxCacheSize(1 << 20, core.core()), 1 << 20);
}
