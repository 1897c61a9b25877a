// The example scripts of docs/filters.md, each run through qnrun on a sample
// clip with noise of sigma 8 (the footage they are written for), must do what
// their text says: the denoisers raise the PSNR against the clean clip, the
// rate converters double the rate with motion-compensated frames rather than
// the blends they fall back to at a scene change, and so on. With thresholds
// below the noise every frame is a scene change and each check fails. The
// table of Noise and the thresholds must be what the commands above it give,
// and the README's --props sample must print what it shows.
#include <gtest/gtest.h>

#include "spawn.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace qn::runtest;

constexpr int kWidth = 320, kHeight = 192, kFrames = 12;

// An 8-bit 4:2:0 Y4M stream: its header line and each frame's bytes.
struct Clip {
    std::string header;
    std::vector<std::string> frames;
    int width = 0, height = 0;
    size_t lumaSize() const { return size_t(width) * size_t(height); }
};

int headerNumber(const std::string &header, char tag) {
    size_t at = header.find(std::string(" ") + tag);
    return at == std::string::npos ? 0 : std::atoi(header.c_str() + at + 2);
}

Clip parseY4m(const std::string &bytes) {
    Clip c;
    size_t end = bytes.find('\n');
    if (end == std::string::npos)
        return c;
    c.header = bytes.substr(0, end);
    c.width = headerNumber(c.header, 'W');
    c.height = headerNumber(c.header, 'H');
    const size_t frameSize = c.lumaSize() * 3 / 2;
    for (size_t at = end + 1; at < bytes.size();) {
        size_t data = bytes.find('\n', at);
        if (data == std::string::npos || data + 1 + frameSize > bytes.size())
            break;
        c.frames.push_back(bytes.substr(data + 1, frameSize));
        at = data + 1 + frameSize;
    }
    return c;
}

std::string serialise(const Clip &c) {
    std::string out = c.header + "\n";
    for (const std::string &f : c.frames)
        out += "FRAME\n" + f;
    return out;
}

// Mean absolute difference of the luma of two frames, every sample or only
// the centre (away from the borders a warp fills in).
double lumaMad(const Clip &c, const std::string &a, const std::string &b, bool centre = false) {
    const int mx = centre ? c.width / 5 : 0, my = centre ? c.height / 4 : 0;
    double sum = 0;
    size_t count = 0;
    for (int y = my; y < c.height - my; ++y)
        for (int x = mx; x < c.width - mx; ++x, ++count)
            sum += std::abs(int(uint8_t(a[size_t(y) * c.width + x])) - int(uint8_t(b[size_t(y) * c.width + x])));
    return count ? sum / double(count) : 0;
}

double psnr(const Clip &test, const Clip &ref) {
    double se = 0;
    size_t count = 0;
    for (size_t n = 0; n < ref.frames.size() && n < test.frames.size(); ++n)
        for (size_t i = 0; i < ref.frames[n].size(); ++i, ++count) {
            const double d = double(uint8_t(test.frames[n][i])) - double(uint8_t(ref.frames[n][i]));
            se += d * d;
        }
    return count ? 10 * std::log10(255.0 * 255.0 * double(count) / (se > 0 ? se : 1e-9)) : 0;
}

// How much the picture moves from frame to frame: the mean luma change of the centre.
double unsteadiness(const Clip &c) {
    double sum = 0;
    for (size_t n = 1; n < c.frames.size(); ++n)
        sum += lumaMad(c, c.frames[n], c.frames[n - 1], true);
    return c.frames.size() > 1 ? sum / double(c.frames.size() - 1) : 0;
}

struct Example {
    int line = 0;     // of the output line in docs/filters.md
    std::string script, function;
};

// Every indented block under "## Examples" is a script; each "# or: out = ..."
// line in it is another script with that output line instead.
std::vector<Example> readExamples(const std::string &path) {
    std::ifstream f(path);
    std::vector<Example> out;
    std::string line, setup;
    std::vector<std::pair<int, std::string>> outs;
    bool inside = false;
    int number = 0;
    auto flush = [&] {
        for (const auto &[at, o] : outs) {
            Example e{at, setup + o + "\n", ""};
            size_t p = o.find("qn.");
            e.function = o.substr(p + 3, o.find('(', p) - p - 3);
            out.push_back(e);
        }
        setup.clear();
        outs.clear();
    };
    while (std::getline(f, line)) {
        ++number;
        if (line.rfind("## ", 0) == 0) {
            flush();
            inside = line == "## Examples";
            continue;
        }
        if (!inside)
            continue;
        if (line.rfind("    ", 0) != 0) {
            flush();
            continue;
        }
        std::string code = line.substr(4);
        if (code.rfind("# or: ", 0) == 0)
            code = code.substr(6);
        if (code.rfind("out = ", 0) == 0)
            outs.emplace_back(number, code.substr(0, code.find("  #")));
        else
            setup += code + "\n";
    }
    flush();
    return out;
}

struct Clips {
    Clip clean, noisy, shaky;
};

using Check = std::function<std::string(const Clips &, const Clip &in, const Clip &out)>;

std::string degrainCheck(const Clips &c, const Clip &, const Clip &out) {
    const double before = psnr(c.noisy, c.clean), after = psnr(out, c.clean);
    if (after < before + 3)
        return "PSNR against the clean clip " + std::to_string(before) + " dB before, " + std::to_string(after) +
               " dB after";
    return {};
}

// Doubles 25 fps to 50 fps: every other frame is a source frame, the ones
// between are not the plain blend of their neighbours that a scene change gives.
std::string doublingCheck(const Clips &, const Clip &in, const Clip &out) {
    if (headerNumber(out.header, 'F') != 50 || out.frames.size() != 2 * in.frames.size() - 1)
        return "not 2 x " + std::to_string(in.frames.size()) + " - 1 frames at 50 fps: " + out.header + ", " +
               std::to_string(out.frames.size()) + " frames";
    for (size_t k = 0; k + 1 < in.frames.size(); ++k) {
        std::string blend = in.frames[k];
        for (size_t i = 0; i < blend.size(); ++i)
            blend[i] = char((uint8_t(in.frames[k][i]) + uint8_t(in.frames[k + 1][i]) + 1) >> 1);
        if (out.frames[2 * k] != in.frames[k])
            return "frame " + std::to_string(2 * k) + " is not source frame " + std::to_string(k);
        if (lumaMad(in, out.frames[2 * k + 1], blend) < 1.5)
            return "frame " + std::to_string(2 * k + 1) + " is the blend of its two source frames";
    }
    return {};
}

// The previous frame moved onto this one: not this frame, and nearer to it
// than the previous frame left where it was.
std::string compensateCheck(const Clips &c, const Clip &in, const Clip &out) {
    for (size_t n = 1; n < in.frames.size(); ++n) {
        if (lumaMad(in, out.frames[n], in.frames[n]) < 2)
            return "frame " + std::to_string(n) + " is the input frame";
        if (lumaMad(in, out.frames[n], c.clean.frames[n]) >= lumaMad(in, in.frames[n - 1], c.clean.frames[n]))
            return "frame " + std::to_string(n) + " is no nearer to this frame than the unmoved previous one";
    }
    return {};
}

// A picture of the block costs, not the flat picture of unusable vectors.
std::string maskCheck(const Clips &, const Clip &in, const Clip &out) {
    for (size_t n = 1; n < out.frames.size(); ++n) {
        const std::string &f = out.frames[n];
        bool flat = true;
        for (size_t i = 1; i < in.lumaSize() && flat; ++i)
            flat = f[i] == f[0];
        if (flat)
            return "frame " + std::to_string(n) + " is flat";
    }
    return {};
}

std::string stabiliseCheck(const Clips &, const Clip &in, const Clip &out) {
    const double before = unsteadiness(in), after = unsteadiness(out);
    if (out.frames.size() != in.frames.size() || after > 0.7 * before)
        return "frame-to-frame change " + std::to_string(before) + " before, " + std::to_string(after) + " after";
    return {};
}

const std::map<std::string, Check> &checks() {
    static const std::map<std::string, Check> table = {
        {"Degrain1", degrainCheck},      {"Degrain2", degrainCheck},   {"Degrain3", degrainCheck},
        {"FlowFPS", doublingCheck},      {"BlockFPS", doublingCheck},  {"Compensate", compensateCheck},
        {"Mask", maskCheck},             {"GlomoStabilise", stabiliseCheck},
    };
    return table;
}

class FilterExamples : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        // A sample at 25 fps, and a shaky one: windows of a larger sample at
        // offsets that jump from frame to frame (even, for the chroma).
        const std::string size = " --frames " + std::to_string(kFrames) + " --sigma 8 ";
        RunResult r = shell(quote(QN_SAMPLECLIP_PATH) + " --width " + std::to_string(kWidth) + " --height " +
                            std::to_string(kHeight) + size + "clean.y4m noisy.y4m && " + quote(QN_SAMPLECLIP_PATH) +
                            " --width " + std::to_string(kWidth + 32) + " --height " + std::to_string(kHeight + 32) +
                            size + "/dev/null wide.y4m");
        ASSERT_EQ(r.status, 0) << r.err;
        clips.clean = at25(parseY4m(readAll(scratch / "clean.y4m")));
        clips.noisy = at25(parseY4m(readAll(scratch / "noisy.y4m")));
        ASSERT_EQ(clips.noisy.frames.size(), size_t(kFrames));
        const Clip wide = parseY4m(readAll(scratch / "wide.y4m"));
        clips.shaky = clips.noisy;
        const int jitter[][2] = {{0, 0}, {22, 6}, {4, 28}, {30, 14}, {10, 2}, {26, 26},
                                 {2, 18}, {16, 30}, {28, 0}, {8, 12}, {20, 24}, {6, 8}};
        for (int n = 0; n < kFrames; ++n) {
            std::string &f = clips.shaky.frames[size_t(n)];
            size_t at = 0;
            for (int p = 0; p < 3; ++p) {
                const int div = p ? 2 : 1, w = kWidth / div, h = kHeight / div, ww = wide.width / div;
                const size_t base = p == 0 ? 0 : wide.lumaSize() + size_t(p - 1) * wide.lumaSize() / 4;
                for (int y = 0; y < h; ++y, at += size_t(w))
                    f.replace(at, size_t(w), wide.frames[size_t(n)],
                              base + size_t(y + jitter[n][1] / div) * size_t(ww) + size_t(jitter[n][0] / div), size_t(w));
            }
        }
        writeAll(scratch / "in.y4m", serialise(clips.noisy));
        writeAll(scratch / "shaky.y4m", serialise(clips.shaky));
    }

    static Clip at25(Clip c) {
        c.header.replace(c.header.find(" F"), c.header.find(' ', c.header.find(" F") + 1) - c.header.find(" F"),
                         " F25:1");
        return c;
    }

    RunResult shell(const std::string &line) { return shellIn(scratch, line); }

    ScratchDir scratch;
    Clips clips;
};

TEST_F(FilterExamples, EachExampleDoesWhatItsTextSaysOnNoisyFootage) {
    const std::vector<Example> examples = readExamples(QN_FILTERS_DOC);
    EXPECT_GE(examples.size(), 8u) << "the examples of docs/filters.md were not found";
    for (const Example &e : examples) {
        SCOPED_TRACE("docs/filters.md:" + std::to_string(e.line) + ": qn." + e.function);
        auto check = checks().find(e.function);
        ASSERT_NE(check, checks().end()) << "no check of what an example of qn." << e.function << " should do";
        const bool glomo = e.function.rfind("Glomo", 0) == 0;
        writeAll(scratch / "s.py", e.script);
        RunResult r = shell(quote(QN_RUNNER_PATH) + " --plugin " + quote(QN_PLUGIN_PATH) + " s.py " +
                            (glomo ? "shaky.y4m" : "in.y4m") + " out.y4m");
        ASSERT_EQ(r.status, 0) << e.script << r.err;
        const Clip out = parseY4m(readAll(scratch / "out.y4m"));
        ASSERT_FALSE(out.frames.empty()) << e.script;
        const std::string fault = check->second(clips, glomo ? clips.shaky : clips.noisy, out);
        EXPECT_EQ(fault, "") << e.script;
    }
}

std::string replaceAll(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The table of Noise and the thresholds: the commands printed above it, run
// for each row's sigma with the denoising example's Degrain2 line set to the
// stated thscd1 and each column's thsad, must give every cell to the places
// it is printed with.
struct NoiseTable {
    std::vector<std::string> commands;    // the indented lines of the section
    int thscd1PerSigma = 0;               // from "thscd1 = N x sigma"
    std::vector<int> thsadPerSigma;       // the columns after "noisy"
    std::vector<std::vector<std::string>> rows; // sigma, noisy, then a cell per column
};

std::vector<std::string> tableCells(const std::string &line) {
    std::vector<std::string> out;
    for (size_t at = 1, bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
        const size_t a = line.find_first_not_of(' ', at), b = line.find_last_not_of(' ', bar - 1);
        out.push_back(a < bar ? line.substr(a, b - a + 1) : "");
    }
    return out;
}

NoiseTable readNoiseTable(const std::string &path) {
    std::ifstream f(path);
    NoiseTable t;
    std::string line;
    bool inside = false;
    while (std::getline(f, line)) {
        if (line.rfind("## ", 0) == 0)
            inside = line == "## Noise and the thresholds";
        if (!inside)
            continue;
        const size_t scd = line.find("thscd1 = ");
        if (scd != std::string::npos && !t.thscd1PerSigma)
            t.thscd1PerSigma = std::atoi(line.c_str() + scd + 9);
        if (line.rfind("    ", 0) == 0) {
            t.commands.push_back(line.substr(4));
        } else if (line.rfind("| sigma |", 0) == 0) {
            const std::vector<std::string> head = tableCells(line);
            for (size_t i = 2; i < head.size(); ++i)
                t.thsadPerSigma.push_back(std::atoi(head[i].c_str() + head[i].find_last_of(' ') + 1));
        } else if (line.rfind("| ", 0) == 0) {
            t.rows.push_back(tableCells(line));
        }
    }
    return t;
}

// name=<digits> in a script set to value; false when the script has no such argument.
bool setIntArgument(std::string &script, const std::string &name, int value) {
    const size_t at = script.find(", " + name + "=");
    if (at == std::string::npos)
        return false;
    const size_t digits = at + name.size() + 3, end = script.find_first_not_of("0123456789", digits);
    script.replace(digits, end - digits, std::to_string(value));
    return true;
}

TEST(NoiseTable, EachCellIsWhatTheCommandsAboveItGive) {
    const NoiseTable table = readNoiseTable(QN_FILTERS_DOC);
    ASSERT_EQ(table.commands.size(), 3u) << "not the three commands of sampleclip, qnrun and y4mpsnr";
    ASSERT_GT(table.thscd1PerSigma, 0) << "no \"thscd1 = N x sigma\"";
    ASSERT_FALSE(table.thsadPerSigma.empty());
    ASSERT_GE(table.rows.size(), 2u);
    std::string script;
    for (const Example &e : readExamples(QN_FILTERS_DOC))
        if (e.function == "Degrain2" && script.empty())
            script = e.script;
    ASSERT_FALSE(script.empty()) << "no Degrain2 example";

    const std::map<std::string, std::string> tools = {
        {"build/sampleclip", quote(QN_SAMPLECLIP_PATH)},
        {"build/qnrun", quote(QN_RUNNER_PATH) + " --plugin " + quote(QN_PLUGIN_PATH)},
        {"build/y4mpsnr", quote(QN_Y4MPSNR_PATH)}};
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path.empty());
    auto run = [&](std::string command) {
        for (const auto &[name, path] : tools)
            command = replaceAll(command, name, path);
        RunResult r = shellIn(scratch, command);
        EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
        return r.out;
    };
    // The PSNR y4mpsnr prints last; NaN when it printed none.
    auto psnrOf = [&](const std::string &command) {
        const std::string out = run(command);
        const size_t all = out.rfind("all ");
        return all == std::string::npos ? std::nan("") : std::strtod(out.c_str() + all + 4, nullptr);
    };
    const std::string &make = table.commands[0], &denoise = table.commands[1], &measure = table.commands[2];
    ASSERT_NE(make.find(" --sigma S "), std::string::npos) << make;
    ASSERT_NE(measure.find("out.y4m"), std::string::npos) << measure;

    std::string faults;
    for (const std::vector<std::string> &row : table.rows) {
        ASSERT_EQ(row.size(), table.thsadPerSigma.size() + 2) << "a row of another width: " << row[0];
        const int sigma = std::atoi(row[0].c_str());
        run(replaceAll(make, " --sigma S ", " --sigma " + std::to_string(sigma) + " "));
        std::vector<double> measured{psnrOf(replaceAll(measure, "out.y4m", "noisy.y4m"))};
        for (int thsad : table.thsadPerSigma) {
            std::string s = script;
            ASSERT_TRUE(setIntArgument(s, "thsad", thsad * sigma) &&
                        setIntArgument(s, "thscd1", table.thscd1PerSigma * sigma))
                << s;
            writeAll(scratch / "denoise.py", s);
            run(denoise);
            measured.push_back(psnrOf(measure));
        }
        std::string line = "| " + row[0];
        bool wrong = false;
        for (size_t i = 0; i < measured.size(); ++i) {
            const std::string &cell = row[i + 1];
            const size_t point = cell.find('.');
            const int places = point == std::string::npos ? 0 : int(cell.size() - point - 1);
            char text[32];
            std::snprintf(text, sizeof text, "%.*f", places, measured[i]);
            line += std::string(" | ") + text;
            // Within half a unit of the last place: either rounding of a tie is right.
            const double off = std::fabs(std::strtod(cell.c_str(), nullptr) - measured[i]);
            wrong |= !(off <= 0.5 * std::pow(10.0, -places) + 1e-9);
        }
        if (wrong)
            faults += line + " |\n";
    }
    EXPECT_EQ(faults, "") << "the rows of docs/filters.md, Noise and the thresholds, that differ, as the "
                             "commands give them";
}

// The README's --props sample: its set-up lines, the scripts it names and
// each "$ build/qnrun ..." line with the lines that follow it, which must be
// what that command prints (the closing line up to its timings).
struct PropsSample {
    std::vector<std::string> setup;
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
};

PropsSample readPropsSample(const std::string &path) {
    std::ifstream f(path);
    PropsSample s;
    std::string line, lastText, block;
    bool inside = false;
    auto endBlock = [&] {
        const size_t with = lastText.rfind("With `");
        if (!block.empty() && with != std::string::npos && lastText.back() == '`')
            s.files[lastText.substr(with + 6, lastText.size() - with - 7)] = block;
        block.clear();
    };
    while (std::getline(f, line)) {
        if (line.rfind("`--props` prints", 0) == 0)
            inside = true;
        if (!inside)
            continue;
        if (line.rfind("(the closing line", 0) == 0)
            break;
        if (line.rfind("    ", 0) != 0) {
            endBlock();
            if (!line.empty())
                lastText = line;
            const size_t holding = line.find("` holding `");
            if (holding != std::string::npos) {
                const size_t name = line.rfind('`', holding - 1) + 1, code = holding + 11;
                s.files[line.substr(name, holding - name)] = line.substr(code, line.find('`', code) - code) + "\n";
            }
            continue;
        }
        const std::string code = line.substr(4);
        if (code.rfind("$ ", 0) == 0)
            s.runs.push_back({code.substr(2), {}});
        else if (!s.runs.empty())
            s.runs.back().second.push_back(code);
        else if (code.rfind("build/", 0) == 0 || code.rfind("(", 0) == 0)
            s.setup.push_back(code);
        else
            block += code + "\n";
    }
    return s;
}

TEST(ReadmeSample, PropsPrintsTheLinesShown) {
    const PropsSample sample = readPropsSample(QN_README);
    ASSERT_FALSE(sample.setup.empty()) << "no set-up lines in the README's --props sample";
    ASSERT_EQ(sample.runs.size(), 2u) << "the README's --props sample has not two commands";
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path.empty());
    for (const auto &[name, text] : sample.files)
        writeAll(scratch / name, text);
    for (const std::string &line : sample.setup) {
        RunResult r = shellIn(scratch, replaceAll(line, "build/sampleclip", quote(QN_SAMPLECLIP_PATH)));
        ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
    }
    for (const auto &[command, shown] : sample.runs) {
        SCOPED_TRACE(command);
        ASSERT_FALSE(shown.empty());
        RunResult r = shellIn(scratch, replaceAll(command, "build/qnrun",
                                                  quote(QN_RUNNER_PATH) + " --plugin " + quote(QN_PLUGIN_PATH)));
        ASSERT_EQ(r.status, 0) << r.err;
        std::string want;
        for (size_t i = 0; i + 1 < shown.size(); ++i)
            want += shown[i] + "\n";
        const std::string closing = shown.back().substr(0, shown.back().find(" in "));
        EXPECT_EQ(r.err.substr(0, want.size() + closing.size()), want + closing);
    }
}

} // namespace
