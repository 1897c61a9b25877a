// Y4M header parsing, frame indexing of good and damaged streams, and the writer.
#include "y4m.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

using namespace qn::run;

namespace {

// Copies by iterator, so zero bytes inside the stream are kept. The result is the byte vector that
// y4mReaderOpenMemory takes.
std::vector<uint8_t> bytesOf(const std::string &s) { return {s.begin(), s.end()}; }

// A header and the values it must parse to. ssW and ssH are the chroma subsampling as powers of
// two: 1 halves the width or height, 0 keeps it.
struct GoodHeader {
    const char *text;
    int width, height;
    int64_t fpsNum, fpsDen;
    bool gray;
    int ssW, ssH, bits;
};

// The rate is stored in lowest terms, so 50:2 becomes 25:1, while 30000:1001 has no common factor
// and stays. C440 halves only the height, which is why an odd width of 7 passes there.
const GoodHeader kGood[] = {
    {"YUV4MPEG2 W16 H8 F25:1\n", 16, 8, 25, 1, false, 1, 1, 8},  // no C: 4:2:0 8-bit
    {"YUV4MPEG2 W16 H8 F50:2 Ip A1:1 C422p10\n", 16, 8, 25, 1, false, 1, 0, 10},
    {"YUV4MPEG2 W7 H3 F30000:1001 C444p16\n", 7, 3, 30000, 1001, false, 0, 0, 16},
    {"YUV4MPEG2 W7 H4 F1:1 C440\n", 7, 4, 1, 1, false, 0, 1, 8},
    {"YUV4MPEG2 W5 H3 F1:1 Cmono\n", 5, 3, 1, 1, true, 0, 0, 8},
    {"YUV4MPEG2 W5 H3 F1:1 Cmono16\n", 5, 3, 1, 1, true, 0, 0, 16},
    {"YUV4MPEG2 W4 H2 F24:1 C420mpeg2 XYSCSS=420MPEG2\n", 4, 2, 24, 1, false, 1, 1, 8},
    {"YUV4MPEG2 W4 H2 F24:1 It C420paldv A128:117\n", 4, 2, 24, 1, false, 1, 1, 8},
    {"YUV4MPEG2  W4  H2 F24:1 C420p12 \n", 4, 2, 24, 1, false, 1, 1, 12},  // stray spaces
};

TEST(Y4mHeader, ParsesEveryCarriedLayout) {
    for (const GoodHeader &c : kGood) {
        SCOPED_TRACE(c.text);
        Y4mHeader h;
        size_t len = 0;
        std::string err;
        // The frame marker after the header shows that the reported length ends just past the
        // header's own newline and takes in nothing of the first frame.
        std::string text = std::string(c.text) + "FRAME\n";
        ASSERT_TRUE(y4mParseHeader(text, h, len, err)) << err;
        EXPECT_EQ(len, std::string(c.text).size());
        EXPECT_EQ(h.width, c.width);
        EXPECT_EQ(h.height, c.height);
        EXPECT_EQ(h.fpsNum, c.fpsNum);
        EXPECT_EQ(h.fpsDen, c.fpsDen);
        EXPECT_EQ(h.layout.gray, c.gray);
        EXPECT_EQ(h.layout.ssW, c.ssW);
        EXPECT_EQ(h.layout.ssH, c.ssH);
        EXPECT_EQ(h.layout.bits, c.bits);
    }
}

TEST(Y4mHeader, KeepsTheFieldsItDoesNotInterpret) {
    Y4mHeader h;
    size_t len = 0;
    std::string err;
    ASSERT_TRUE(y4mParseHeader("YUV4MPEG2 W4 H2 F24:1 It A128:117 C420paldv XYSCSS=420PALDV XCOLORRANGE=FULL\n", h, len, err));
    EXPECT_EQ(h.interlace, 't');
    EXPECT_EQ(h.aspectNum, 128);
    EXPECT_EQ(h.aspectDen, 117);
    EXPECT_EQ(h.colour, "420paldv");
    ASSERT_EQ(h.extensions.size(), 2u);
    // An extension is stored without its leading X, which y4mHeaderLine puts back.
    EXPECT_EQ(h.extensions[1], "COLORRANGE=FULL");
    // The line comes back unchanged because the input already has its fields in the order the
    // writer uses: W, H, F, I, A, C, then the extensions in their original order.
    EXPECT_EQ(y4mHeaderLine(h), "YUV4MPEG2 W4 H2 F24:1 It A128:117 C420paldv XYSCSS=420PALDV XCOLORRANGE=FULL\n");
}

// An input that must be refused and a part of the expected message. The reader test below uses it
// too, with a whole stream as the text.
struct BadHeader {
    std::string text;
    std::string message;
};

TEST(Y4mHeader, RejectsMalformedHeadersWithTheReason) {
    // The magic word must be followed by a separator, so YUV4MPEG2X fails. Depths just outside 8
    // to 16 bits, such as p7 and p17, are refused. The last case has valid fields, but one frame
    // would take 65536 * 65536 * 3 samples of 2 bytes, about 25.8 GB.
    const BadHeader cases[] = {
        {"YUV4MPEG W4 H2 F1:1\n", "not a YUV4MPEG2 stream"},
        {"YUV4MPEG2X W4 H2 F1:1\n", "not a YUV4MPEG2 stream"},
        {"", "not a YUV4MPEG2 stream"},
        {"YUV4MPEG2 W4 H2 F1:1", "no end of line"},
        {"YUV4MPEG2 W4 H2 F1:1 X" + std::string(5000, 'a') + "\n", "too long"},
        {"YUV4MPEG2 W0 H2 F1:1\n", "width '0'"},
        {"YUV4MPEG2 Wabc H2 F1:1\n", "width 'abc'"},
        {"YUV4MPEG2 W99999999999999999999 H2 F1:1\n", "width"},
        {"YUV4MPEG2 W4 H-2 F1:1\n", "height '-2'"},
        {"YUV4MPEG2 W4 F1:1\n", "lacks the height (H)"},
        {"YUV4MPEG2 W4 H2\n", "lacks the frame rate (F)"},
        {"YUV4MPEG2 W4 H2 F25\n", "frame rate '25'"},
        {"YUV4MPEG2 W4 H2 F0:1\n", "frame rate '0:1'"},
        {"YUV4MPEG2 W4 H2 F1:0\n", "frame rate '1:0'"},
        {"YUV4MPEG2 W4 H2 F1:1 Ix\n", "interlacing 'x'"},
        {"YUV4MPEG2 W4 H2 F1:1 A1\n", "pixel aspect '1'"},
        {"YUV4MPEG2 W4 H2 F1:1 Zfoo\n", "unknown header field 'Zfoo'"},
        {"YUV4MPEG2 W4 H2 F1:1 C411\n", "unsupported colour space 'C411'"},
        {"YUV4MPEG2 W4 H2 F1:1 C444alpha\n", "unsupported colour space 'C444alpha'"},
        {"YUV4MPEG2 W4 H2 F1:1 C420p7\n", "unsupported colour space 'C420p7'"},
        {"YUV4MPEG2 W4 H2 F1:1 C420p17\n", "unsupported colour space 'C420p17'"},
        {"YUV4MPEG2 W4 H2 F1:1 Cmono32\n", "unsupported colour space 'Cmono32'"},
        {"YUV4MPEG2 W15 H2 F1:1 C420jpeg\n", "not a multiple of the chroma subsampling"},
        {"YUV4MPEG2 W4 H3 F1:1 C420jpeg\n", "not a multiple of the chroma subsampling"},
        {"YUV4MPEG2 W4 H3 F1:1 C440\n", "not a multiple of the chroma subsampling"},
        {"YUV4MPEG2 W65536 H65536 F1:1 C444p16\n", "too large"},
    };
    for (const BadHeader &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        Y4mHeader h;
        size_t len = 0;
        std::string err;
        EXPECT_FALSE(y4mParseHeader(c.text, h, len, err));
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

// Only a subsampled direction needs an even size: 4:2:2 takes an odd height, 4:4:0 an odd width,
// and 4:4:4 and gray take both odd.
TEST(Y4mHeader, OddSizesAreFineWhereTheLayoutDoesNotSubsample) {
    const char *cases[] = {"YUV4MPEG2 W5 H3 F1:1 C444\n", "YUV4MPEG2 W6 H3 F1:1 C422\n", "YUV4MPEG2 W5 H4 F1:1 C440\n",
                           "YUV4MPEG2 W5 H3 F1:1 Cmono\n"};
    for (const char *text : cases) {
        Y4mHeader h;
        size_t len = 0;
        std::string err;
        EXPECT_TRUE(y4mParseHeader(text, h, len, err)) << text << ": " << err;
    }
}

TEST(Y4mColour, TagsRoundTripForEveryLayoutAndDepth) {
    // Kinds 0 to 4 are 4:2:0, 4:2:2, 4:4:4, 4:4:0 and gray. With the 9 depths this makes 45
    // layouts.
    for (int kind = 0; kind < 5; ++kind) {
        for (int bits = 8; bits <= 16; ++bits) {
            Y4mLayout l;
            l.gray = kind == 4;
            l.ssW = kind == 0 || kind == 1;
            l.ssH = kind == 0 || kind == 3;
            if (l.gray)
                l.ssW = l.ssH = 0;
            l.bits = bits;
            std::string tag = y4mColourTag(l);
            SCOPED_TRACE(tag);
            Y4mLayout back;
            // The tag is parsed into a fresh layout, so a field that the tag fails to carry is not
            // hidden by the value it was made from.
            ASSERT_TRUE(y4mParseColour(tag, back));
            EXPECT_EQ(back.gray, l.gray);
            EXPECT_EQ(back.ssW, l.ssW);
            EXPECT_EQ(back.ssH, l.ssH);
            EXPECT_EQ(back.bits, l.bits);
        }
    }
}

// A stream of frames whose bytes count up from a per-frame seed.
std::string makeStream(const std::string &header, size_t frameBytes, int frames) {
    std::string s = header;
    // Frame f starts at f * 37 modulo 256 (0, 37, 74, 111), so reading the wrong frame or starting
    // at a wrong offset shows up in the first byte.
    for (int f = 0; f < frames; ++f) {
        s += "FRAME\n";
        for (size_t i = 0; i < frameBytes; ++i)
            s += static_cast<char>((f * 37 + i) & 0xff);
    }
    return s;
}

TEST(Y4mReader, IndexesFramesAndReadsEachOne) {
    // 6x4 4:2:0 10-bit: (24 + 2 * 6) samples of 2 bytes = 72 bytes per frame.
    std::string s = makeStream("YUV4MPEG2 W6 H4 F25:1 C420p10\n", 72, 2);
    // This marker line is longer than the plain 6 bytes, so a frame's position cannot be computed
    // from its number and the index must come from scanning the stream.
    s += "FRAME Ixyz Afoo\n" + std::string(72, '\x5a');  // frame parameters are allowed and ignored
    Y4mReader r;
    std::string err;
    ASSERT_TRUE(y4mReaderOpenMemory(r, bytesOf(s), err)) << err;
    EXPECT_EQ(r.frameBytes, 72u);
    ASSERT_EQ(r.frameOffsets.size(), 3u);
    std::vector<uint8_t> buf(72);
    ASSERT_TRUE(y4mReaderReadFrame(r, 1, buf.data(), err)) << err;
    // Frame 1 runs from 37 to 108, so neither a shifted read nor frame 0 would match.
    for (size_t i = 0; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], (37 + i) & 0xff) << i;
    ASSERT_TRUE(y4mReaderReadFrame(r, 2, buf.data(), err)) << err;
    // The last byte of the last frame shows that all 72 bytes were read after the longer marker.
    EXPECT_EQ(buf[71], 0x5a);
    // Valid indexes are 0 to 2, and both sides of the range are refused. The message checked below
    // is the one from the call with -1.
    EXPECT_FALSE(y4mReaderReadFrame(r, 3, buf.data(), err));
    EXPECT_FALSE(y4mReaderReadFrame(r, -1, buf.data(), err));
    EXPECT_NE(err.find("outside"), std::string::npos);
    y4mReaderDeinit(r);
}

TEST(Y4mReader, RejectsDamagedStreamsWithTheReason) {
    const std::string head = "YUV4MPEG2 W4 H2 F25:1 C420jpeg\n";  // 12 bytes per frame
    // Two frames of 6 + 12 bytes after the header. Most of the cases are made by cutting this
    // stream short or by adding to its end.
    const std::string good = makeStream(head, 12, 2);
    // Frames are numbered from 0. Cutting 5 bytes off leaves frame 1 with 7 of its 12. A partial
    // FRAM is not a marker at all, whereas a full FRAME without a line end is reported as a bad
    // frame header. The last case keeps only the 10 characters of the magic word and its space,
    // then gives a header without a rate.
    const BadHeader cases[] = {
        {"", "not a YUV4MPEG2 stream"},
        {head, "no frames"},
        {good.substr(0, good.size() - 5), "frame 1 is truncated: 7 of 12 bytes"},
        {head + "FRAME\n", "frame 0 is truncated: 0 of 12 bytes"},
        {good + "FRAM", "frame 2: expected FRAME"},
        {good + "garbage\n", "frame 2: expected FRAME at byte " + std::to_string(good.size())},
        {good + "FRAME", "frame 2: frame header at byte"},
        {good + "FRAMEX\n" + std::string(12, 'a'), "malformed frame header 'FRAMEX'"},
        {good + "FRAME " + std::string(5000, 'a'), "too long"},
        {head.substr(0, 10) + "W4 H2\n", "lacks the frame rate"},
    };
    for (const BadHeader &c : cases) {
        SCOPED_TRACE(c.message);
        Y4mReader r;
        std::string err;
        EXPECT_FALSE(y4mReaderOpenMemory(r, bytesOf(c.text), err));
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // A failed open must leave no index behind, even where two good frames come before the
        // damage.
        EXPECT_TRUE(r.frameOffsets.empty());
    }
}

TEST(Y4mReader, ReadsFilesThroughPositionedReads) {
    std::string s = makeStream("YUV4MPEG2 W4 H2 F25:1 Cmono\n", 8, 4);
    // mkstemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/qn_y4m_reader_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    // The file is complete and closed before the reader opens it by name.
    close(fd);
    Y4mReader r;
    std::string err;
    ASSERT_TRUE(y4mReaderOpenFile(r, path, err)) << err;
    ASSERT_EQ(r.frameOffsets.size(), 4u);
    std::vector<uint8_t> buf(8);
    ASSERT_TRUE(y4mReaderReadFrame(r, 3, buf.data(), err));
    // Frame 3 starts at 111. Reading it first, with no earlier frame read, shows that access need
    // not be in order.
    EXPECT_EQ(buf[0], (3 * 37) & 0xff);
    y4mReaderDeinit(r);
    // Deinit resets the descriptor to -1, and the same reader is then used for the failing opens
    // below.
    EXPECT_EQ(r.fd, -1);
    std::remove(path);

    EXPECT_FALSE(y4mReaderOpenFile(r, "/nonexistent/qn.y4m", err));
    EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
    // A directory can be opened for reading on Linux, so a successful open alone would not reveal
    // it. The reader must give its own reason.
    EXPECT_FALSE(y4mReaderOpenFile(r, "/tmp", err));
    EXPECT_EQ(err, "is a directory");
}

TEST(Y4mWriter, WritesStridedPlanesAsPackedRowsThatReadBack) {
    // 4:2:2 16-bit 6x3: planes 6x3, 3x3, 3x3, two bytes a sample, rows padded to 32 bytes.
    Y4mHeader h;
    h.width = 6;
    h.height = 3;
    h.fpsNum = 24;
    h.fpsDen = 1;
    h.interlace = 'p';
    // In order: not gray, chroma width halved, chroma height kept, 16 bits.
    h.layout = {false, 1, 0, 16};
    // Wider than the longest row, which is 12 bytes, so that each row has padding after it.
    const ptrdiff_t stride = 32;
    std::vector<uint8_t> planes[3];
    Y4mPlaneView views[3];
    std::string expected;
    for (int p = 0; p < 3; ++p) {
        planes[p].assign(size_t(stride) * 3, 0xee);  // padding must never reach the file
        // 12 bytes for luma and 6 for each chroma plane. Each plane has 3 rows because 4:2:2 keeps
        // the full height.
        int rowBytes = y4mPlaneWidth(h, p) * 2;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < rowBytes; ++x) {
                // Each position gets its own value, from 0 up to 2 * 64 + 2 * 16 + 5 = 165. A
                // swapped plane, row or byte therefore shows up, and the padding value 0xee (238)
                // never occurs in the picture.
                uint8_t v = static_cast<uint8_t>(p * 64 + y * 16 + x);
                planes[p][size_t(y * stride + x)] = v;
                // Collects the same bytes without padding, in plane and row order: 3 * (12 + 6 +
                // 6) = 72 bytes.
                expected += static_cast<char>(v);
            }
        // The view points into the vector's storage, so the planes must stay alive and must not be
        // resized until the frames are written.
        views[p] = {planes[p].data(), stride};
    }
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::string line = y4mHeaderLine(h);
    EXPECT_EQ(line, "YUV4MPEG2 W6 H3 F24:1 Ip C422p16\n");
    // The header is written here once, since y4mWriteFrame adds only a frame.
    std::fwrite(line.data(), 1, line.size(), f);
    ASSERT_TRUE(y4mWriteFrame(f, h, views));
    ASSERT_TRUE(y4mWriteFrame(f, h, views));
    // The position after the last write is the file size. The rewind that follows is also needed
    // because C requires a repositioning between writing to a stream and reading from it.
    long size = std::ftell(f);
    std::rewind(f);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    // The frame size counts the 72 sample bytes but not the FRAME marker.
    EXPECT_EQ(y4mFrameBytes(h), expected.size());

    Y4mReader r;
    std::string err;
    ASSERT_TRUE(y4mReaderOpenMemory(r, bytes, err)) << err;
    ASSERT_EQ(r.frameOffsets.size(), 2u);
    std::vector<uint8_t> frame(r.frameBytes);
    // Reading the second frame also proves the length of the first: one padding byte too many
    // there would have broken the index or shifted this data.
    ASSERT_TRUE(y4mReaderReadFrame(r, 1, frame.data(), err));
    EXPECT_EQ(std::string(frame.begin(), frame.end()), expected);
}

} // namespace
