// Runs a program with its standard streams on files, for end-to-end tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qn::runtest {

struct RunResult {
    int status = -1;  // exit status; -1 when killed by a signal
    std::string out, err;
};

inline std::string readAll(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void writeAll(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// A scratch directory, removed with everything in it.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char tmpl[] = "/tmp/qn_runner_test_XXXXXX";
        if (mkdtemp(tmpl))
            path = tmpl;
    }
    ~ScratchDir() {
        if (!path.empty())
            (void)std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Runs exe with args; standard output and error are captured through files in dir.
inline RunResult spawn(const std::string &exe, const std::vector<std::string> &args, const ScratchDir &dir,
                       const std::string &stdinPath = "/dev/null") {
    RunResult r;
    std::string outPath = dir / "stdout", errPath = dir / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(stdinPath.c_str(), O_RDONLY);
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<std::string> all = args;
        std::vector<char *> argv{const_cast<char *>(exe.c_str())};
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = readAll(outPath);
    r.err = readAll(errPath);
    return r;
}

// A word quoted for /bin/sh (paths without a single quote).
inline std::string quote(const std::string &s) { return "'" + s + "'"; }

// Runs a shell command line in dir, for pipelines.
inline RunResult shellIn(const ScratchDir &dir, const std::string &line) {
    return spawn("/bin/sh", {"-c", "cd " + quote(dir.path) + " && " + line}, dir);
}

} // namespace qn::runtest
