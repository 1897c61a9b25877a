// YUV4MPEG2 streams: header parsing, a seekable frame reader and a writer.
// Samples wider than 8 bits are stored as little-endian 16-bit words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qn::run {

// Sample layout of a stream: GRAY or YUV with log2 chroma subsampling.
struct Y4mLayout {
    bool gray = false;
    int ssW = 1;
    int ssH = 1;
    int bits = 8;
};

struct Y4mHeader {
    int width = 0;
    int height = 0;
    int64_t fpsNum = 0;  // reduced fraction
    int64_t fpsDen = 0;
    char interlace = 0;  // 'p', 't', 'b', 'm', '?' or 0 when absent (then not written)
    int64_t aspectNum = -1;  // -1 when absent
    int64_t aspectDen = -1;
    std::string colour;  // the C tag as written, without the 'C'; empty when absent
    std::vector<std::string> extensions;  // X tags as written, without the 'X'
    Y4mLayout layout;
};

// Longest header or frame line accepted; real streams stay far below it.
inline constexpr size_t kY4mMaxLine = 4096;

// Parses the stream header line (up to and including its newline) at the start
// of data. On success fills h and headerLen; on failure writes what is wrong.
bool y4mParseHeader(std::string_view data, Y4mHeader &h, size_t &headerLen, std::string &error);

// Maps a C tag (without the 'C') to a layout; false for a colour space we cannot carry.
bool y4mParseColour(std::string_view tag, Y4mLayout &layout);

// The C tag this writer uses for a layout.
std::string y4mColourTag(const Y4mLayout &layout);

// Header line (with its newline) for h; an empty colour takes the canonical tag.
std::string y4mHeaderLine(const Y4mHeader &h);

// Bytes of one plane row, plane size and whole frame payload.
int y4mPlaneWidth(const Y4mHeader &h, int plane);
int y4mPlaneHeight(const Y4mHeader &h, int plane);
int y4mPlaneCount(const Y4mHeader &h);
int y4mBytesPerSample(const Y4mHeader &h);
uint64_t y4mFrameBytes(const Y4mHeader &h);

// A stream opened for random access: the header and the offset of every frame's
// payload. Reads go through pread (or a memory copy), so they are thread-safe.
struct Y4mReader {
    int fd = -1;
    std::vector<uint8_t> memory;  // the whole stream when not read from a file
    uint64_t size = 0;
    Y4mHeader header;
    size_t frameBytes = 0;
    std::vector<uint64_t> frameOffsets;
};

// Opens a file and indexes its frames. "-" is standard input. A regular file
// is read in place; anything else that can be read (a pipe, a FIFO, a device)
// is first copied whole into a temporary file (see y4mSpool), so that a pipe
// is read exactly as the same bytes in a file. Such a stream is refused from
// its first bytes when they are no stream header and first frame line, with
// the message a file of them gets.
bool y4mReaderOpenFile(Y4mReader &r, const std::string &path, std::string &error);
// Takes the stream from memory (for tests and fuzzing).
bool y4mReaderOpenMemory(Y4mReader &r, std::vector<uint8_t> bytes, std::string &error);
void y4mReaderDeinit(Y4mReader &r);

// Copies start (bytes already read from fd, at most 1 MiB) and everything fd
// gives after them, up to its end, into a new file in TMPDIR (/tmp when unset)
// that has no name, so that it goes with its descriptor however the process
// ends. Copies in bounded chunks. Returns the file's descriptor and size, or -1
// with error filled (naming the directory when the disk is full, and the source
// as what, e.g. "standard input").
int y4mSpool(int fd, const std::string &what, std::string_view start, uint64_t &size, std::string &error);

// Copies the payload of frame n (frameBytes bytes) into dst.
bool y4mReaderReadFrame(const Y4mReader &r, int n, uint8_t *dst, std::string &error);

// Writes a whole frame given per-plane row pointers and strides.
struct Y4mPlaneView {
    const uint8_t *data = nullptr;
    ptrdiff_t stride = 0;
};
bool y4mWriteFrame(std::FILE *f, const Y4mHeader &h, const Y4mPlaneView *planes);

} // namespace qn::run
