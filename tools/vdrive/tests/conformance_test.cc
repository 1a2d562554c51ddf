// The stand-ins held to transcripts of the real Debian tools: each case of
// transcripts/ is run through its stand-in, which must print the recorded
// standard output and error byte for byte and exit with the recorded status
// (or with what the case's stand-in.* files give, for the differences its
// "deliberate" file explains); where the real tool is installed it is run the
// same way and must still print what was recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "run.h"

using namespace vdrive::test;
namespace fs = std::filesystem;

namespace {

const std::string kCases = std::string(BST_SOURCE_DIR) + "/tools/vdrive/tests/transcripts";
const char *const kPath = "/usr/sbin:/usr/bin:/sbin:/bin";

struct Output {
    std::string out, err;
    int status = -1;
};

struct Case {
    std::string name, dir;
    std::vector<std::string> argv;  // the program's name, then its arguments
    std::string standIn;            // empty: the daemon runs the real tool only
    Output recorded;
    bool exists(const std::string &file) const { return fs::exists(dir + "/" + file); }
    std::string file(const std::string &name) const { return readFile(dir + "/" + name); }
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const auto &entry : fs::directory_iterator(kCases)) {
        if (!entry.is_directory()) continue;
        Case c;
        c.dir = entry.path();
        c.name = entry.path().filename();
        for (const std::string &a : lines(c.file("argv")))
            if (!a.empty()) c.argv.push_back(a);
        if (c.exists("stand-in")) c.standIn = lines(c.file("stand-in")).front();
        c.recorded = {c.file("stdout"), c.file("stderr"), std::stoi(c.file("status"))};
        all.push_back(c);
    }
    std::sort(all.begin(), all.end(), [](const Case &a, const Case &b) { return a.name < b.name; });
    return all;
}

// The directory every case runs in, as capture.sh makes it.
void scratch(const std::string &dir) {
    for (const char *d : {"tree", "empty", "vdrive"}) fs::create_directories(dir + "/" + d);
    writeFile(dir + "/tree/hello.txt", "hello\n");
    writeFile(dir + "/image.iso", std::string(32768, '\0'));
}

// A run of program as argv[0] says, in dir, with only the environment given.
struct ToolRun {
    pid_t pid = -1;
    std::string out, err;
};

ToolRun startIn(const std::string &program, const Case &c, const std::string &dir,
                const std::vector<std::string> &env) {
    ToolRun run{-1, dir + "/.stdout", dir + "/.stderr"};
    std::string input = c.exists("stdin") ? c.dir + "/stdin" : "/dev/null";
    run.pid = fork();
    if (run.pid == 0) {
        int in = open(input.c_str(), O_RDONLY);
        int o = open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> args, vars;
        for (const std::string &a : c.argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string &v : env) vars.push_back(const_cast<char *>(v.c_str()));
        vars.push_back(nullptr);
        execve(program.c_str(), args.data(), vars.data());
        _exit(127);
    }
    return run;
}

Output finish(const ToolRun &run) {
    int status = 0;
    waitpid(run.pid, &status, 0);
    Output r{readFile(run.out), readFile(run.err),
             WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    fs::remove(run.out);
    fs::remove(run.err);
    return r;
}

std::string onPath(const std::string &name) {
    std::string path = kPath;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

void expectSame(const Output &got, const Output &want) {
    EXPECT_EQ(got.out, want.out) << "standard output";
    EXPECT_EQ(got.err, want.err) << "standard error";
    EXPECT_EQ(got.status, want.status) << "exit status";
}

TEST(Conformance, TheCasesAreWhole) {
    std::vector<Case> all = cases();
    EXPECT_GE(all.size(), 30u);
    for (const Case &c : all) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.argv.empty());
        EXPECT_TRUE(c.exists("version"));
        // A difference is never silent: every stand-in.* file has its reason,
        // and every reason a difference.
        bool differs = c.exists("stand-in.stdout") || c.exists("stand-in.stderr") ||
                       c.exists("stand-in.status");
        EXPECT_EQ(differs, c.exists("deliberate"));
        if (differs) {
            EXPECT_FALSE(c.standIn.empty());
        }
    }
}

TEST(Conformance, StandInsPrintWhatTheRealToolsPrint) {
    for (const Case &c : cases()) {
        if (c.standIn.empty()) continue;
        SCOPED_TRACE(c.name + " (" + c.file("version").substr(0, c.file("version").size() - 1) +
                     ")");
        TempDir tmp;
        scratch(tmp.path());
        Output want = c.recorded;
        if (c.exists("stand-in.stdout")) want.out = c.file("stand-in.stdout");
        if (c.exists("stand-in.stderr")) want.err = c.file("stand-in.stderr");
        if (c.exists("stand-in.status")) want.status = std::stoi(c.file("stand-in.status"));
        std::string program = std::string(BST_BINARY_DIR) + "/libexec/vdrive/" + c.standIn;
        expectSame(finish(startIn(program, c, tmp.path(),
                                  {std::string("PATH=") + kPath, "HOME=" + tmp.path(), "LC_ALL=C",
                                   "VDRIVE_DIR=" + tmp.path() + "/vdrive"})),
                   want);
    }
}

TEST(Conformance, InstalledRealToolsStillPrintTheTranscripts) {
    // wodim looks for a missing bus,target,lun device for seconds: the real
    // tools all run at once.
    std::vector<Case> all = cases();
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::pair<const Case *, ToolRun>> runs;
    std::vector<std::string> missing;
    for (const Case &c : all) {
        std::string program = onPath(c.argv.front());
        if (program.empty()) {
            missing.push_back(c.name);
            continue;
        }
        dirs.push_back(std::make_unique<TempDir>());
        const std::string &dir = dirs.back()->path();
        scratch(dir);
        runs.push_back({&c, startIn(program, c, dir,
                                    {std::string("PATH=") + kPath, "HOME=" + dir, "LC_ALL=C"})});
    }
    for (const auto &[c, run] : runs) {
        std::string version = c->file("version");
        SCOPED_TRACE(c->name + " (recorded with " + version.substr(0, version.size() - 1) + ")");
        expectSame(finish(run), c->recorded);
    }
    for (const std::string &m : missing) std::printf("real tool not installed: %s\n", m.c_str());
    if (runs.empty()) GTEST_SKIP() << "none of the real tools is installed";
}

}  // namespace
