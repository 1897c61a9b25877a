/*
 * Reads and writes uncompressed YUV4MPEG2 video: a text header line, then frames made of a FRAME
 * line and raw planes. Opening a reader first secures a source that can be read at any offset: a
 * memory buffer, a regular file in place, or a temporary copy of a pipe. openIndexed then parses
 * the header and walks the stream once, noting where the samples of each frame begin, so that
 * y4mReaderReadFrame can fetch frames in any order through readAt. The reader owns its descriptor
 * until y4mReaderDeinit, which the open functions also call before they start and when indexing
 * fails. Writing needs no reader, just a header and plane pointers.
 */
#include "y4m.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

namespace qn::run {

namespace {

constexpr std::string_view kMagic = "YUV4MPEG2";
constexpr std::string_view kFrameMagic = "FRAME";
constexpr int kMaxDimension = 65536;
// Frames are handed to the host as int-sized planes; stay well inside that.
constexpr uint64_t kMaxFrameBytes = uint64_t(1) << 30;

// Accepts digits alone, with no sign or spaces; leading zeros pass. The limit of 18 digits keeps v
// below 10^18, so the int64_t sum cannot overflow before it is compared with maxValue. out is left
// alone on failure.
bool parseDecimal(std::string_view s, int64_t maxValue, int64_t &out) {
    if (s.empty() || s.size() > 18)
        return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v > maxValue)
        return false;
    out = v;
    return true;
}

// Splits at the first colon, so "30:1:2" fails on the second part. Zero is accepted on either
// side, and callers that need positive numbers must check for themselves. num may already be set
// when den turns out to be bad.
bool parseRatio(std::string_view s, int64_t &num, int64_t &den) {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos)
        return false;
    return parseDecimal(s.substr(0, colon), INT32_MAX, num) && parseDecimal(s.substr(colon + 1), INT32_MAX, den);
}

// Makes stream bytes fit for an error message: what is not printable ASCII becomes '?', and text
// beyond 40 bytes is cut and marked with dots.
std::string quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s.substr(0, 40)) {
        if (c >= 0x20 && c < 0x7f)
            out += c;
        else
            out += '?';
    }
    if (s.size() > 40)
        out += "...";
    return out + "'";
}

bool readAt(const Y4mReader &r, uint64_t offset, void *dst, size_t n) {
    // Subtracting from r.size after the first test avoids offset + n, which could wrap around.
    if (offset > r.size || n > r.size - offset)
        return false;
    if (n == 0)
        return true;  // an empty stream has no buffer to copy from
    if (r.fd < 0) {
        std::memcpy(dst, r.memory.data() + offset, n);
        return true;
    }
    auto *p = static_cast<uint8_t *>(dst);
    // pread may return less than asked, so the loop carries on from where it stopped. It takes its
    // own offset and leaves the descriptor's position alone. A result of 0 means that the file now
    // ends before the recorded size, which counts as a failure.
    while (n > 0) {
        ssize_t got = ::pread(r.fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        offset += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The header line of frame n, which starts at byte pos of the stream; view
// holds the stream from there, at most kY4mMaxLine bytes. Gives the line's
// length with its newline.
bool checkFrameLine(std::string_view view, int64_t n, uint64_t pos, size_t &lineLen, std::string &error) {
    // A missing newline is reported here when the line does begin with FRAME. Without that
    // beginning, the next test refuses the whole view instead, so eol is a real position by the
    // time lineLen is computed from it.
    size_t eol = view.find('\n');
    if (eol == std::string_view::npos && view.substr(0, kFrameMagic.size()) == kFrameMagic) {
        error = "frame " + std::to_string(n) + ": frame header at byte " + std::to_string(pos) +
                (view.size() < kY4mMaxLine ? " has no end of line" : " is too long");
        return false;
    }
    std::string_view line = view.substr(0, eol);
    if (line.substr(0, kFrameMagic.size()) != kFrameMagic) {
        error = "frame " + std::to_string(n) + ": expected FRAME at byte " + std::to_string(pos) + ", found " +
                quoted(line);
        return false;
    }
    // Parameters may follow FRAME after a space; "FRAMES" or "FRAME1" is refused.
    if (line.size() != kFrameMagic.size() && line[kFrameMagic.size()] != ' ') {
        error = "frame " + std::to_string(n) + ": malformed frame header " + quoted(line);
        return false;
    }
    lineLen = eol + 1;
    return true;
}

// Finds every frame of the stream after its header.
bool indexFrames(Y4mReader &r, uint64_t headerLen, std::string &error) {
    // The header check has already capped this at kMaxFrameBytes. Every frame has the same size,
    // so each next FRAME line is found by skipping, without reading the samples: with a 40-byte
    // header and 16x16 4:2:0 frames of 8 bits (384 bytes), the first samples start at 46 and the
    // second FRAME line at 430.
    r.frameBytes = static_cast<size_t>(y4mFrameBytes(r.header));
    uint64_t pos = headerLen;
    char line[kY4mMaxLine];
    while (pos < r.size) {
        int n = static_cast<int>(r.frameOffsets.size());
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof line, r.size - pos));
        if (!readAt(r, pos, line, want)) {
            error = "read error at byte " + std::to_string(pos);
            return false;
        }
        size_t lineLen = 0;
        if (!checkFrameLine(std::string_view(line, want), n, pos, lineLen, error))
            return false;
        uint64_t payload = pos + lineLen;
        // payload cannot pass r.size, because the line was found within the bytes left, so the
        // subtraction does not wrap. A last frame that is cut short fails the whole stream.
        if (r.size - payload < r.frameBytes) {
            error = "frame " + std::to_string(n) + " is truncated: " + std::to_string(r.size - payload) + " of " +
                    std::to_string(r.frameBytes) + " bytes";
            return false;
        }
        // Frame numbers are ints here and in y4mReaderReadFrame, so the index must not outgrow
        // one.
        if (r.frameOffsets.size() >= static_cast<size_t>(INT32_MAX)) {
            error = "too many frames";
            return false;
        }
        r.frameOffsets.push_back(payload);
        pos = payload + r.frameBytes;
    }
    if (r.frameOffsets.empty()) {
        error = "the stream holds no frames";
        return false;
    }
    return true;
}

// What the first bytes of a stream, all that has come of it so far, show:
// 1 a good stream header and first frame line, 0 not yet known, -1 a stream
// that a file of these bytes fails with, with error as for that file.
int checkStart(std::string_view s, std::string &error) {
    // Compares as many bytes as have come, so "YUV4" may still become a header and waits for more,
    // while "RIFF" goes on to y4mParseHeader and is refused at once.
    const size_t magic = std::min(s.size(), kMagic.size());
    const bool maybeMagic = s.substr(0, magic) == kMagic.substr(0, magic) &&
                            (s.size() <= kMagic.size() || s[kMagic.size()] == ' ' || s[kMagic.size()] == '\n');
    if (maybeMagic && s.substr(0, kY4mMaxLine).find('\n') == std::string_view::npos && s.size() < kY4mMaxLine)
        return 0;
    Y4mHeader h;
    size_t headerLen = 0, lineLen = 0;
    if (!y4mParseHeader(s, h, headerLen, error))
        return -1;
    // After a good header the same wait applies to the first frame line: 0 until it has a newline
    // or reaches kY4mMaxLine bytes. A stream that ends right after its header thus stays undecided
    // here and is refused by indexFrames for having no frames.
    std::string_view frame = s.substr(headerLen, kY4mMaxLine);
    if (frame.find('\n') == std::string_view::npos && frame.size() < kY4mMaxLine)
        return 0;
    return checkFrameLine(frame, 0, headerLen, lineLen, error) ? 1 : -1;
}

// read() past EINTR; -1 with error on a failure.
ssize_t readSome(int in, uint8_t *p, size_t n, const std::string &what, std::string &error) {
    for (;;) {
        ssize_t got = ::read(in, p, n);
        // A result of 0, the end of the stream, is passed on without an error text.
        if (got >= 0 || errno != EINTR) {
            if (got < 0)
                error = "cannot read " + what + ": " + std::strerror(errno);
            return got;
        }
    }
}

// Reads the first bytes of a stream until they show whether it is one
// (checkStart), or it ends; false with error when it is not, or on a read error.
bool readStart(int in, const std::string &what, std::string &start, std::string &error) {
    uint8_t chunk[4096];
    for (;;) {
        ssize_t got = readSome(in, chunk, sizeof chunk, what, error);
        if (got < 0)
            return false;
        if (got == 0)
            return true;  // the whole stream: the index says what is wrong, as for a file
        // A pipe may deliver a few bytes at a time, so the whole beginning is judged again after
        // each read. These bytes are gone from the pipe, which is why start must be handed on to
        // y4mSpool.
        start.append(reinterpret_cast<const char *>(chunk), static_cast<size_t>(got));
        if (int known = checkStart(start, error))
            return known > 0;
    }
}

// Shared by file and memory readers; r.size and either r.fd or r.memory must be set before the
// call. On failure r may be partly filled, and the callers clear it.
bool openIndexed(Y4mReader &r, std::string &error) {
    char head[kY4mMaxLine];
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof head, r.size));
    if (!readAt(r, 0, head, want)) {
        error = "read error";
        return false;
    }
    size_t headerLen = 0;
    if (!y4mParseHeader(std::string_view(head, want), r.header, headerLen, error))
        return false;
    return indexFrames(r, headerLen, error);
}

} // namespace

bool y4mParseColour(std::string_view tag, Y4mLayout &layout) {
    Y4mLayout l;
    std::string_view rest;
    auto starts = [&](std::string_view p) {
        if (tag.substr(0, p.size()) != p)
            return false;
        rest = tag.substr(p.size());
        return true;
    };
    // The plain names come first because "420paldv" also begins with "420p" and would fail below,
    // where only a bit depth may follow the p. They leave l.bits at its default.
    if (tag == "420jpeg" || tag == "420paldv" || tag == "420mpeg2" || tag == "420") {
        l.ssW = 1, l.ssH = 1;
    } else if (tag == "422") {
        l.ssW = 1, l.ssH = 0;
    } else if (tag == "444") {
        l.ssW = 0, l.ssH = 0;
    } else if (tag == "440") {
        l.ssW = 0, l.ssH = 1;
    } else if (tag == "mono") {
        l.gray = true, l.ssW = 0, l.ssH = 0;
    } else {
        if (starts("420p"))
            l.ssW = 1, l.ssH = 1;
        else if (starts("422p"))
            l.ssW = 1, l.ssH = 0;
        else if (starts("444p"))
            l.ssW = 0, l.ssH = 0;
        else if (starts("440p"))
            l.ssW = 0, l.ssH = 1;
        else if (starts("mono"))
            l.gray = true, l.ssW = 0, l.ssH = 0;
        else
            return false;
        int64_t bits = 0;
        // "420p10" gives 10 bits. Depths outside 8 to 16 are refused, as is a leading zero in
        // "420p010".
        if (!parseDecimal(rest, 99, bits) || bits < 8 || bits > 16 || (rest.size() > 1 && rest[0] == '0'))
            return false;
        l.bits = static_cast<int>(bits);
    }
    // Assigned at the end, so a refused tag leaves the caller's layout unchanged.
    layout = l;
    return true;
}

// Gives one tag for each layout, so different spellings merge: "420p8", "420" and "420mpeg2" all
// come back as "420jpeg".
std::string y4mColourTag(const Y4mLayout &l) {
    if (l.gray)
        return l.bits == 8 ? "mono" : "mono" + std::to_string(l.bits);
    std::string base = l.ssW == 1 ? (l.ssH == 1 ? "420" : "422") : (l.ssH == 1 ? "440" : "444");
    if (l.bits == 8)
        return base == "420" ? "420jpeg" : base;
    return base + "p" + std::to_string(l.bits);
}

// Fields may come in any order, and a repeated one replaces the earlier value, except X, which
// collects. out and headerLen are set only when the whole header is good. headerLen counts the
// newline, so it is also the offset of the first FRAME line.
bool y4mParseHeader(std::string_view data, Y4mHeader &out, size_t &headerLen, std::string &error) {
    if (data.substr(0, kMagic.size()) != kMagic ||
        (data.size() > kMagic.size() && data[kMagic.size()] != ' ' && data[kMagic.size()] != '\n')) {
        error = "not a YUV4MPEG2 stream (it must begin with \"YUV4MPEG2 \")";
        return false;
    }
    size_t eol = data.substr(0, kY4mMaxLine).find('\n');
    if (eol == std::string_view::npos) {
        error = data.size() < kY4mMaxLine ? "the stream header has no end of line" : "the stream header is too long";
        return false;
    }
    Y4mHeader h;
    bool haveW = false, haveH = false, haveF = false;
    std::string_view line = data.substr(kMagic.size(), eol - kMagic.size());
    size_t pos = 0;
    while (pos < line.size()) {
        // Skipping spaces one by one allows runs of them and ensures that tok has at least one
        // character for tok[0] and substr(1).
        if (line[pos] == ' ') {
            ++pos;
            continue;
        }
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos)
            end = line.size();
        std::string_view tok = line.substr(pos, end - pos);
        pos = end;
        std::string_view val = tok.substr(1);
        int64_t v = 0;
        switch (tok[0]) {
        case 'W':
        case 'H':
            if (!parseDecimal(val, kMaxDimension, v) || v <= 0) {
                error = std::string(tok[0] == 'W' ? "width" : "height") + " " + quoted(val) +
                        " is not a whole number from 1 to " + std::to_string(kMaxDimension);
                return false;
            }
            (tok[0] == 'W' ? h.width : h.height) = static_cast<int>(v);
            (tok[0] == 'W' ? haveW : haveH) = true;
            break;
        case 'F':
            // parseRatio lets zero through, so it is refused here; this also keeps the divisor
            // from gcd below nonzero.
            if (!parseRatio(val, h.fpsNum, h.fpsDen) || h.fpsNum <= 0 || h.fpsDen <= 0) {
                error = "frame rate " + quoted(val) + " is not a ratio of two positive numbers";
                return false;
            }
            haveF = true;
            break;
        case 'I':
            if (val.size() != 1 || std::string_view("ptbm?").find(val[0]) == std::string_view::npos) {
                error = "interlacing " + quoted(val) + " is not one of p, t, b, m or ?";
                return false;
            }
            h.interlace = val[0];
            break;
        case 'A':
            // Unlike the frame rate, a zero is allowed here, so "A0:0" passes.
            if (!parseRatio(val, h.aspectNum, h.aspectDen)) {
                error = "pixel aspect " + quoted(val) + " is not a ratio of two numbers";
                return false;
            }
            break;
        case 'C':
            if (!y4mParseColour(val, h.layout)) {
                error = "unsupported colour space " + quoted(tok) +
                        " (GRAY and YUV 4:2:0, 4:2:2, 4:4:0, 4:4:4 of 8 to 16 bits are supported)";
                return false;
            }
            // The tag is kept as written, so y4mHeaderLine can repeat "420mpeg2", which the layout
            // alone would turn into "420jpeg".
            h.colour = std::string(val);
            break;
        case 'X':
            h.extensions.emplace_back(val);
            break;
        default:
            error = "unknown header field " + quoted(tok);
            return false;
        }
    }
    if (!haveW || !haveH || !haveF) {
        error = std::string("the stream header lacks the ") + (!haveW ? "width (W)" : !haveH ? "height (H)" : "frame rate (F)");
        return false;
    }
    // Reduces the rate to lowest terms: 50:2 becomes 25:1, while 30000:1001 stays as it is.
    int64_t g = std::gcd(h.fpsNum, h.fpsDen);
    h.fpsNum /= g;
    h.fpsDen /= g;
    // The mask is 1 for a halved direction and 0 otherwise, so 4:2:0 refuses an odd width or
    // height and 4:4:4 accepts both. y4mPlaneWidth and y4mPlaneHeight rely on this to halve
    // without a remainder.
    if ((h.width & ((1 << h.layout.ssW) - 1)) || (h.height & ((1 << h.layout.ssH) - 1))) {
        error = "size " + std::to_string(h.width) + "x" + std::to_string(h.height) + " is not a multiple of the chroma subsampling of " +
                y4mColourTag(h.layout);
        return false;
    }
    // The product can be taken before it is checked: even 65536x65536 with three full planes of 2
    // bytes is about 25.8 billion, far within 64 bits.
    if (y4mFrameBytes(h) > kMaxFrameBytes) {
        error = "frames of " + std::to_string(h.width) + "x" + std::to_string(h.height) + " are too large";
        return false;
    }
    out = std::move(h);
    headerLen = eol + 1;
    return true;
}

// Optional fields are left out when interlace is zero or aspectNum is negative. A nonempty colour
// wins over the layout, so code that changes h.layout must also clear or update h.colour, or the
// line will describe the old format.
std::string y4mHeaderLine(const Y4mHeader &h) {
    std::string s = "YUV4MPEG2 W" + std::to_string(h.width) + " H" + std::to_string(h.height) + " F" +
                    std::to_string(h.fpsNum) + ":" + std::to_string(h.fpsDen);
    if (h.interlace) {
        s += " I";
        s += h.interlace;
    }
    if (h.aspectNum >= 0)
        s += " A" + std::to_string(h.aspectNum) + ":" + std::to_string(h.aspectDen);
    s += " C" + (h.colour.empty() ? y4mColourTag(h.layout) : h.colour);
    for (const std::string &x : h.extensions)
        s += " X" + x;
    return s + "\n";
}

int y4mPlaneCount(const Y4mHeader &h) { return h.layout.gray ? 1 : 3; }
int y4mBytesPerSample(const Y4mHeader &h) { return h.layout.bits > 8 ? 2 : 1; }
int y4mPlaneWidth(const Y4mHeader &h, int plane) { return plane == 0 ? h.width : h.width >> h.layout.ssW; }
int y4mPlaneHeight(const Y4mHeader &h, int plane) { return plane == 0 ? h.height : h.height >> h.layout.ssH; }

// Planes are counted without row padding. For 1920x1080 4:2:0 of 10 bits this is (2073600 + 2 *
// 518400) * 2 = 6220800 bytes.
uint64_t y4mFrameBytes(const Y4mHeader &h) {
    uint64_t total = 0;
    for (int p = 0; p < y4mPlaneCount(h); ++p)
        total += uint64_t(y4mPlaneWidth(h, p)) * uint64_t(y4mPlaneHeight(h, p)) * uint64_t(y4mBytesPerSample(h));
    return total;
}

// r must be initialised, since a descriptor it still holds is closed first. A path of "-" means
// standard input, whose descriptor 0 is left open on every path through here.
bool y4mReaderOpenFile(Y4mReader &r, const std::string &path, std::string &error) {
    y4mReaderDeinit(r);
    const bool isStdin = path == "-";
    int in = isStdin ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0) {
        // The text is built before close, which could change errno.
        error = isStdin && errno == EBADF ? std::string("standard input is closed")
                                          : "cannot open: " + std::string(std::strerror(errno));
        if (!isStdin && in >= 0)
            ::close(in);
        return false;
    }
    // Opening a directory for reading succeeds, so it has to be caught by its type.
    if (S_ISDIR(st.st_mode)) {
        if (!isStdin)
            ::close(in);
        error = "is a directory";
        return false;
    }
    uint64_t size = 0;
    int fd = -1;
    // Standard input is duplicated because y4mReaderDeinit closes r.fd, which must not close
    // descriptor 0 itself.
    if (S_ISREG(st.st_mode)) {
        // A file (standard input redirected from one included) is read in place.
        fd = isStdin ? ::fcntl(0, F_DUPFD_CLOEXEC, 0) : in;
        if (fd < 0) {
            error = "cannot open: " + std::string(std::strerror(errno));
            return false;
        }
        size = static_cast<uint64_t>(st.st_size);
    } else {
        // A pipe, a FIFO or a device is read once, to its end, into a copy,
        // once its first bytes show a stream: what is not one is refused at
        // once, not after a copy of all of it.
        const std::string what = isStdin ? "standard input" : "the input";
        std::string start;
        // start carries the bytes already taken from the pipe over to y4mSpool, which also sets
        // size. The input is closed afterwards whether or not the copy worked, as the reader works
        // from the copy.
        bool ok = readStart(in, what, start, error);
        fd = ok ? y4mSpool(in, what, start, size, error) : -1;
        if (!isStdin)
            ::close(in);
        if (fd < 0)
            return false;
    }
    // From here r owns the descriptor, so clearing r on failure closes it.
    r.fd = fd;
    r.size = size;
    if (!openIndexed(r, error)) {
        y4mReaderDeinit(r);
        return false;
    }
    return true;
}

namespace {

// An empty TMPDIR counts as unset.
std::string tempDir() {
    const char *dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// A new file in dir that no name refers to.
int openNameless(const std::string &dir) {
#ifdef O_TMPFILE
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These errors can mean that the kernel or file system lacks O_TMPFILE, so the named file is
    // tried. Others, such as a missing directory, are returned with errno intact for the caller's
    // message.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
#endif
    // Where the file system has no nameless files: a named one, unlinked at once.
    std::string path = dir + "/qnrun-XXXXXX";
    // mkostemp writes the chosen name over the X's in path, so unlink gets the real one. The open
    // descriptor keeps the data alive until it is closed.
    int named = ::mkostemp(path.data(), O_CLOEXEC);
    if (named >= 0)
        ::unlink(path.c_str());
    return named;
}

bool writeAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A write of nothing sets no errno, so one is supplied for the caller to report.
            if (put == 0)
                errno = ENOSPC;
            return false;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

} // namespace

// Returns a descriptor that the caller must close, or -1 with error set. Its position is left at
// the end of the data, which does not matter to readAt.
int y4mSpool(int in, const std::string &what, std::string_view start, uint64_t &size, std::string &error) {
    const std::string dir = tempDir();
    int fd = openNameless(dir);
    if (fd < 0) {
        error = "cannot make a temporary file in TMPDIR '" + dir + "' to hold " + what + ": " + std::strerror(errno);
        return -1;
    }
    std::vector<uint8_t> chunk(size_t(1) << 20);
    size = 0;
    for (;;) {
        // The first pass writes the bytes from readStart, if there are any. start is then emptied,
        // so later passes read from in until it ends.
        ssize_t got = static_cast<ssize_t>(start.size());
        if (!start.empty())
            std::memcpy(chunk.data(), start.data(), start.size());  // never more than a chunk: see readStart
        else
            got = readSome(in, chunk.data(), chunk.size(), what, error);
        start = {};
        if (got < 0)
            break;
        if (got == 0)
            return fd;
        if (!writeAll(fd, chunk.data(), static_cast<size_t>(got))) {
            // errno is saved before the string work below can change it.
            int e = errno;
            if (e == ENOSPC || e == EDQUOT)
                error = what + " does not fit in TMPDIR '" + dir + "': the disk is full (" + std::strerror(e) +
                        "); free space there or point TMPDIR at a larger disk";
            else
                error = "cannot write the copy of " + what + " in TMPDIR '" + dir + "' after " + std::to_string(size) +
                        " bytes: " + std::strerror(e);
            break;
        }
        size += static_cast<uint64_t>(got);
    }
    ::close(fd);
    return -1;
}

// Takes over the buffer without a copy when the caller moves it in. readAt uses r.memory as long
// as r.fd is negative.
bool y4mReaderOpenMemory(Y4mReader &r, std::vector<uint8_t> bytes, std::string &error) {
    y4mReaderDeinit(r);
    r.memory = std::move(bytes);
    r.size = r.memory.size();
    if (!openIndexed(r, error)) {
        y4mReaderDeinit(r);
        return false;
    }
    return true;
}

// Besides closing the descriptor, this drops the header, the frame index and any memory buffer, so
// the reader can be opened again.
void y4mReaderDeinit(Y4mReader &r) {
    if (r.fd >= 0)
        ::close(r.fd);
    r = Y4mReader{};
}

// dst must have room for r.frameBytes bytes and receives the planes one after another with no row
// padding. After a read error it may be partly overwritten.
bool y4mReaderReadFrame(const Y4mReader &r, int n, uint8_t *dst, std::string &error) {
    if (n < 0 || static_cast<size_t>(n) >= r.frameOffsets.size()) {
        error = "frame " + std::to_string(n) + " is outside the stream";
        return false;
    }
    if (!readAt(r, r.frameOffsets[static_cast<size_t>(n)], dst, r.frameBytes)) {
        error = "read error in frame " + std::to_string(n);
        return false;
    }
    return true;
}

// planes needs y4mPlaneCount(h) entries. Rows are stride bytes apart in memory, but only their
// samples are written, so padding stays out of the stream. The header line must have been written
// before the first frame. Output goes through the buffer of f, so a write error may first show
// when the caller flushes or closes it.
bool y4mWriteFrame(std::FILE *f, const Y4mHeader &h, const Y4mPlaneView *planes) {
    if (std::fwrite("FRAME\n", 1, 6, f) != 6)
        return false;
    for (int p = 0; p < y4mPlaneCount(h); ++p) {
        size_t rowBytes = size_t(y4mPlaneWidth(h, p)) * size_t(y4mBytesPerSample(h));
        const uint8_t *row = planes[p].data;
        for (int y = 0; y < y4mPlaneHeight(h, p); ++y, row += planes[p].stride)
            if (std::fwrite(row, 1, rowBytes, f) != rowBytes)
                return false;
    }
    return true;
}

} // namespace qn::run
