// The scheduler helper as the daemon runs it: a process id, a policy and a
// priority; status 0 only when the scheduling was set.
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/temp_dir.h"
#include "scheduler.h"

namespace {

const std::string helper = std::string(BST_BINARY_DIR) + "/bin/setScheduler";

// The helper as nobody may run it: the build tree can lie under a private
// directory (a checkout in root's home), so nobody gets a copy of its own.
const std::string &helperForNobody() {
    static testutil::TempDir dir("bstsched", testutil::Reach::everyone);
    static const std::string copy = testutil::copyProgram(helper, dir.path);
    return copy;
}

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs the helper with the given arguments, as the nobody account when
// asked (and we are root, so that we can drop to it).
Outcome runHelper(const std::vector<std::string> &args, bool asNobody = false) {
    const std::string &program = asNobody ? helperForNobody() : helper;
    if (program.empty()) return {-1, "cannot copy " + helper};
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        if (asNobody && getuid() == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(120);
        }
        // "SELF" stands for the helper's own process id (exec keeps it).
        std::string self = std::to_string(getpid());
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a == "SELF" ? self.c_str() : a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(121);
    }
    close(fds[1]);
    Outcome out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.output.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
}

// A child that only waits to be scheduled and killed.
class Sleeper {
  public:
    Sleeper() {
        pid = fork();
        if (pid == 0) {
            pause();
            _exit(0);
        }
    }
    ~Sleeper() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::string text() const { return std::to_string(pid); }
    pid_t pid;
};

TEST(SchedulerTest, RefusesBadArgumentsWithUsage) {
    Sleeper target;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "usage: setScheduler PID RR|FIFO|OTHER PRIORITY"},
        {{target.text(), "RR"}, "usage:"},
        {{"12x", "RR", "97"}, "invalid process id 12x"},
        {{"0", "RR", "97"}, "invalid process id 0"},
        {{target.text(), "BATCHY", "97"}, "unknown policy BATCHY"},
        {{target.text(), "RR", "100"}, "priority 100 is not in 1..99 for RR"},
        {{target.text(), "RR", "high"}, "priority high is not in"},
    };
    for (const Case &c : cases) {
        Outcome out = runHelper(c.args);
        EXPECT_EQ(out.status, 2) << out.output;
        EXPECT_NE(out.output.find(c.message), std::string::npos) << out.output;
    }
}

TEST(SchedulerTest, OrdinaryUserIsRefusedWithAMessage) {
    // The helper aims at itself: a process of the calling user, so that it
    // is the system that refuses real-time scheduling to an ordinary user.
    Outcome own = runHelper({"SELF", "RR", "97"}, true);
    if (own.status == 0) GTEST_SKIP() << "this account may use real-time scheduling";
    EXPECT_EQ(own.status, 1) << own.output;
    EXPECT_NE(own.output.find("setScheduler: cannot set scheduler of "), std::string::npos)
        << own.output;
    EXPECT_NE(own.output.find(" to RR 97: "), std::string::npos) << own.output;
}

TEST(SchedulerTest, OrdinaryUserMayNotTouchOtherUsersProcesses) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
    Sleeper target;  // a process of root
    Outcome out = runHelper({target.text(), "RR", "97"}, true);
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_NE(out.output.find("setScheduler: process " + target.text() +
                              " does not belong to user 65534"),
              std::string::npos)
        << out.output;
    EXPECT_EQ(sched_getscheduler(target.pid), SCHED_OTHER);
}

TEST(SchedulerTest, MissingProcessFails) {
    Outcome out = runHelper({"2147483646", "RR", "10"});
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_NE(out.output.find("2147483646"), std::string::npos) << out.output;
}

TEST(SchedulerTest, RootSetsRoundRobin) {
    if (getuid() != 0) GTEST_SKIP() << "setting real-time scheduling needs root";
    Sleeper target;
    Outcome out = runHelper({target.text(), "RR", "10"});
    if (out.status == 1 && out.output.find("Operation not permitted") != std::string::npos) {
        GTEST_SKIP() << "this machine refuses real-time scheduling even to root: " << out.output;
    }
    ASSERT_EQ(out.status, 0) << out.output;
    EXPECT_EQ(out.output, "");
    EXPECT_EQ(sched_getscheduler(target.pid), SCHED_RR);
    struct sched_param param;
    ASSERT_EQ(sched_getparam(target.pid, &param), 0);
    EXPECT_EQ(param.sched_priority, 10);
}

// The real user id /proc shows for a process, -1 when it cannot be read.
long realUid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 4, "Uid:") == 0) return strtol(line.c_str() + 4, nullptr, 10);
    }
    return -1;
}

// A process of root that takes the given number (which must be free), as a
// newcomer does when numbers wrap around; -1 when the system does not let
// us choose.
pid_t processWithNumber(pid_t number) {
    struct clone_args args;
    memset(&args, 0, sizeof args);
    args.exit_signal = SIGCHLD;
    args.set_tid = (uint64_t)(uintptr_t)&number;
    args.set_tid_size = 1;
    long got = syscall(SYS_clone3, &args, sizeof args);
    if (got == 0) {
        pause();
        _exit(0);
    }
    return (pid_t)got;
}

// The check and the change concern one process: when the checked process
// ends between them and its number goes to another user's process, that
// one keeps its scheduling and the helper says so.
TEST(SchedulerTest, ANumberTakenOverBetweenCheckAndChangeKeepsItsScheduling) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as the set-user-id helper";
    Sleeper probe;
    struct sched_param rr = {10};
    if (sched_setscheduler(probe.pid, SCHED_RR, &rr) != 0)
        GTEST_SKIP() << "this machine refuses real-time scheduling even to root";

    pid_t target = fork();
    if (target == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(120);
        pause();
        _exit(0);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (realUid(target) != 65534 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(realUid(target), 65534) << "the target never became nobody's";

    int toTest[2], toHelper[2];
    ASSERT_EQ(pipe(toTest), 0);
    ASSERT_EQ(pipe(toHelper), 0);
    pid_t helper = fork();
    if (helper == 0) {
        // As the installed helper runs for nobody: real ids nobody's,
        // effective ones root's.
        if (setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0) _exit(120);
        std::string number = std::to_string(target);
        std::string name = "setScheduler", policy = "RR", priority = "10";
        char *argv[] = {name.data(), number.data(), policy.data(), priority.data(), nullptr};
        int status = setSchedulerMain(4, argv, [&] {
            char c = 'c';
            if (write(toTest[1], &c, 1) != 1 || read(toHelper[0], &c, 1) != 1) _exit(121);
        });
        _exit(status);
    }
    char c;
    bool paused = read(toTest[0], &c, 1) == 1;
    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
    pid_t newcomer = paused ? processWithNumber(target) : -1;
    c = 'g';
    EXPECT_EQ(write(toHelper[1], &c, 1), 1);
    int status = 0;
    waitpid(helper, &status, 0);
    for (int fd : {toTest[0], toTest[1], toHelper[0], toHelper[1]}) close(fd);
    ASSERT_TRUE(paused) << "the helper never reached its change";
    if (newcomer < 0) GTEST_SKIP() << "cannot give a new process a chosen number";
    EXPECT_EQ(newcomer, target);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
    EXPECT_EQ(sched_getscheduler(newcomer), SCHED_OTHER) << "the newcomer was changed";
    kill(newcomer, SIGKILL);
    waitpid(newcomer, nullptr, 0);
}

}  // namespace
