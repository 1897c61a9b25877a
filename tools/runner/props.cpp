/*
 * Turns the VapourSynth property map of one frame into a line of text. formatFrameProps picks the
 * keys and hands each to appendValue, which asks the map for the key's type and element count and
 * appends the elements to the caller's string. Floats go through appendFloat; isText decides
 * whether data is quoted by appendText or shown only by its size. No state is kept between calls.
 */
#include "props.h"

#include <charconv>
#include <cstdint>

namespace qn::run {

namespace {

void appendFloat(std::string &out, double v) {
    char buf[64];
    // to_chars writes no terminating zero, so the end is taken from res.ptr. The shortest form of
    // a double fits well within 64 characters. 2.0 comes out as "2" and is appended as "2.0",
    // while 1e30 comes out as "1e+30" and stays so.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    // An integral double keeps a mark of its type; inf and nan need none.
    if (s.find_first_of(".en") == std::string::npos)
        s += ".0";
    out += s;
}

// Valid UTF-8 with no control characters but tab, CR and newline.
bool isText(const char *p, int size) {
    const auto *s = reinterpret_cast<const unsigned char *>(p);
    for (int i = 0; i < size;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
                return false;
            ++i;
            continue;
        }
        // Counts the continuation bytes the lead byte calls for. 0x80 to 0xbf cannot lead, and
        // 0xc0 and 0xc1 could only start overlong forms, so they give -1.
        int extra = c >= 0xc2 && c <= 0xdf ? 1 : c >= 0xe0 && c <= 0xef ? 2 : c >= 0xf0 && c <= 0xf4 ? 3 : -1;
        if (extra < 0 || size - i <= extra)
            return false;
        // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for 1, 2 or 3 extra
        // bytes. For C3 A9, 0xc3 gives 3, and (3 << 6) | 0x29 is U+00E9.
        uint32_t cp = c & (0x3f >> extra);
        for (int k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

void appendText(std::string &out, const char *p, int size) {
    out += '"';
    for (int i = 0; i < size; ++i) {
        char c = p[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    out += '"';
}

void appendValue(std::string &out, const VSMap *props, const char *key, const VSAPI *vsapi) {
    char type = vsapi->propGetType(props, key);
    int count = vsapi->propNumElements(props, key);
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            out += ',';
        int err = 0;
        switch (type) {
        case ptInt: out += std::to_string(vsapi->propGetInt(props, key, i, &err)); break;
        case ptFloat: appendFloat(out, vsapi->propGetFloat(props, key, i, &err)); break;
        case ptData: {
            const char *data = vsapi->propGetData(props, key, i, &err);
            int size = vsapi->propGetDataSize(props, key, i, &err);
            if (isText(data, size))
                appendText(out, data, size);
            else
                out += "<data " + std::to_string(size) + " bytes>";
            break;
        }
        case ptNode: out += "<clip>"; break;
        case ptFrame: out += "<frame>"; break;
        case ptFunction: out += "<function>"; break;
        default: out += "<unknown>";
        }
    }
}

} // namespace

std::string formatFrameProps(int n, const VSMap *props, const std::vector<std::string> &keys, const VSAPI *vsapi) {
    std::string line = "frame " + std::to_string(n) + ":";
    auto add = [&](const char *key) {
        line += ' ';
        line += key;
        line += '=';
        appendValue(line, props, key, vsapi);
    };
    if (keys.empty()) {
        for (int i = 0; i < vsapi->propNumKeys(props); ++i)
            add(vsapi->propGetKey(props, i));
    } else {
        // A key listed twice is printed twice.
        for (const std::string &key : keys)
            if (vsapi->propGetType(props, key.c_str()) != ptUnset)
                add(key.c_str());
    }
    return line + "\n";
}

} // namespace qn::run
