// Tests of the process runner: output lines, time-outs, results and the children's descriptors.
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/tests/test_log.h"
#include "base/tests/test_util.h"

namespace fs = std::filesystem;

namespace {

// What a child left behind: its lines in the order they were read, and the value of getResult. The
// tests below pin that value down: the exit status, 1000 plus the number of the signal that ended
// the child, 128 when the program could not be started and 129 when its working directory could
// not be entered.
struct Output {
    std::vector<std::string> lines;
    int result;
};

// Reads to the end before asking for the result, since getResult drops the reader and with it
// every line not yet read. The lines are copied into strings at once, so they do not depend on the
// returned pointer staying valid.
Output collectLines(Process &p, int timeout = 0) {
    Output o;
    while (const char *l = p.readLine(timeout)) o.lines.push_back(l);
    EXPECT_EQ(p.readLine(timeout), nullptr) << "the end is sticky";
    o.result = p.getResult();
    return o;
}

// The script goes in through addArgText because addArg treats its text as a printf format: the
// "%%" meant for the shell's own printf would arrive there as a single "%". An argument is cut
// after 1023 bytes, so scripts must stay shorter.
Output runSh(const std::string &script, int timeout = 0) {
    Process p("/bin/sh");
    p.addArg("-c");
    p.addArgText(script.c_str());
    p.start();
    return collectLines(p, timeout);
}

// A file that cannot be opened reads as an empty string, which then fails the comparison with the
// expected text.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Value of one "Key:\tvalue" line of a /proc status text, without the leading blanks. A missing
// key gives an empty string, which cannot be mistaken for a signal mask of sixteen zeros.
std::string fieldOf(const std::string &status, const std::string &key) {
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) {
            std::string v = line.substr(key.size() + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
    return "";
}

// A pipe whose write end the test controls, so that the exact chunking of
// the child's output can be reproduced.
struct Pipe {
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void put(const std::string &s) {
        ASSERT_EQ(write(fd[1], s.data(), s.size()), (ssize_t)s.size());
    }
    // The reader meets the end of the stream only once the write end is closed. The -1 keeps the
    // destructor from closing the number a second time, when it may already belong to another
    // descriptor.
    void closeWrite() {
        close(fd[1]);
        fd[1] = -1;
    }
    int fd[2];
};

// CR, LF and CR LF each end a line, and a second line end right after the first is swallowed, so
// two give no empty line and three give one. The text before a backspace is delivered as a line of
// its own; then each backspace takes one character off and the new text is appended: "copy 12%"
// less three is "copy ", which becomes "copy 13%". Surplus backspaces stop at the empty line.
TEST(ProcessLines, LineEndsBackspacesAndStderr) {
    struct Case {
        const char *script;
        std::vector<std::string> lines;
    } cases[] = {
        {"printf 'a\\r\\nb\\n'", {"a", "b"}},
        {"printf 'a\\nb'", {"a", "b"}},
        {"printf 'a\\rb\\r'", {"a", "b"}},
        {"printf 'a\\n\\nb\\n'", {"a", "b"}},
        {"printf 'a\\n\\n\\nb\\n'", {"a", "", "b"}},
        {"printf 'copy 12%%\\010\\010\\01013%%\\n'", {"copy 12%", "copy 13%"}},
        {"printf 'ab\\010\\010\\010\\010cd\\n'", {"ab", "cd"}},
        {"echo out; echo err >&2", {"out", "err"}},
        {"true", {}},
    };
    for (auto &c : cases) {
        Output o = runSh(c.script);
        EXPECT_EQ(o.lines, c.lines) << c.script;
        EXPECT_EQ(o.result, 0) << c.script;
    }
}

// The 5000 bytes hold no line end: the first 4096 are handed out as a line when the buffer is
// full, and the other 904 when the stream ends.
TEST(ProcessLines, FullBufferWithoutLineEndIsOneLine) {
    Output o = runSh("head -c 5000 /dev/zero | tr '\\0' x");
    ASSERT_EQ(o.lines.size(), 2u);
    EXPECT_EQ(o.lines[0], std::string(4096, 'x'));
    EXPECT_EQ(o.lines[1], std::string(904, 'x'));
}

// The backspace leaves 3999 of the 4000 a's to continue from, so only 97 of the 300 b's fit into
// 4096 characters. The other 203 are dropped rather than delivered as another line, and "next"
// starts fresh.
TEST(ProcessLines, BackspaceContinuationIsCutAtTheLineBuffer) {
    Output o = runSh(
        "head -c 4000 /dev/zero | tr '\\0' a; printf '\\010';"
        "head -c 300 /dev/zero | tr '\\0' b; echo; echo next");
    ASSERT_EQ(o.lines.size(), 3u);
    EXPECT_EQ(o.lines[0], std::string(4000, 'a'));
    EXPECT_EQ(o.lines[1], std::string(3999, 'a') + std::string(97, 'b'));
    EXPECT_EQ(o.lines[2], "next");
}

TEST(ProcessLines, ChunkingDoesNotChangeTheLines) {
    Pipe p;
    LineReader r(p.fd[0]);
    // CR and LF arriving in separate reads still make one line end.
    p.put("a\r");
    // The line is delivered on the CR alone, without waiting for a possible LF. The reader has to
    // remember that CR, or the LF of the next chunk would count as a line end of its own.
    EXPECT_STREQ(r.readLine(0), "a");
    p.put("\nb\n");
    EXPECT_STREQ(r.readLine(0), "b");
    // Backspaces split from their text.
    p.put("10%");
    p.put("\b\b\b");
    // The backspaces end "10%" as a line and take back all three of its characters, so the next
    // line is "11%" and not "10%11%".
    EXPECT_STREQ(r.readLine(0), "10%");
    p.put("11%\n");
    EXPECT_STREQ(r.readLine(0), "11%");
    // What is buffered decides hasPendingLine, without any reading.
    p.put("c\nd\npart");
    EXPECT_STREQ(r.readLine(0), "c");
    EXPECT_TRUE(r.hasPendingLine());
    EXPECT_STREQ(r.readLine(0), "d");
    // "part" came in with the same write but has no line end yet, so it does not count as a
    // pending line. Only the closed write end below turns it into one.
    EXPECT_FALSE(r.hasPendingLine());
    p.closeWrite();
    EXPECT_STREQ(r.readLine(0), "part");
    EXPECT_EQ(r.readLine(0), nullptr);
    EXPECT_FALSE(r.hasPendingLine());
}

TEST(ProcessLines, TimeoutOnASilentDescriptor) {
    Pipe p;
    LineReader r(p.fd[0]);
    p.put("partial");
    // The time-out is thrown as an Exception, but the text read so far stays in the reader: the
    // next call returns "partial line" in one piece.
    EXPECT_EQ(testutil::thrownMessage([&] { r.readLine(1); }), "timeout");
    p.put(" line\n");
    EXPECT_STREQ(r.readLine(1), "partial line");
}

TEST(ProcessTimeout, FiresOnASilentChildAndTheChildCanBeEnded) {
    Process p("/bin/sh");
    p.addArg("-c");
    // With exec the sleep takes the shell's place, so the signal of terminate reaches the sleeping
    // process itself and no grandchild is left behind. The result is 1000 + 15 for SIGTERM.
    p.addArg("exec sleep 20");
    p.start();
    EXPECT_EQ(testutil::thrownMessage([&] { p.readLine(1); }), "timeout");
    EXPECT_EQ(p.terminate(), 1015);
}

TEST(ProcessTimeout, NeverFiresWhileOutputKeepsComing) {
    // Partial lines every fifth of a second against a two-second time-out:
    // each gap alone is far below it, all of them together are above it.
    Output o = runSh("for i in 1 2 3 4 5 6 7 8 9 10 11 12; do printf x; sleep 0.2; done; echo", 2);
    // The twelve pieces take about 2.4 seconds and still make one line: each arrival starts the
    // time-out anew, and none of them ends the line.
    EXPECT_EQ(o.lines, std::vector<std::string>{"xxxxxxxxxxxx"});
    EXPECT_EQ(o.result, 0);
}

TEST(ProcessResult, ExitStatusesSignalsAndStartFailures) {
    struct Case {
        const char *script;
        int result;
    } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -KILL $$", 1009}, {"kill -TERM $$", 1015}};
    // "$$" is the shell's own pid, so the kill scripts end the child itself: SIGKILL is 9 and
    // gives 1009, SIGTERM is 15 and gives 1015.
    for (auto &c : cases) EXPECT_EQ(runSh(c.script).result, c.result) << c.script;

    Process missing("/nonexistent/bst-tool");
    // A program that cannot be executed does not make run throw; the failure shows only in the
    // result.
    EXPECT_EQ(missing.run(), 128);

    Process noDir("/bin/sh");
    noDir.addArg("-c");
    noDir.addArg("exit 0");
    noDir.start("/nonexistent/dir");
    // The shell would have exited with 0, so 129 can only come from the failed change of
    // directory, which must keep the program from running at all.
    EXPECT_EQ(collectLines(noDir).result, 129);

    // A bare name is looked up along PATH.
    Process bare("sh");
    bare.addArg("-c");
    bare.addArg("exit 3");
    // The 3 proves that a shell was found and ran, as a failed lookup would give 128.
    EXPECT_EQ(bare.run(), 3);
}

TEST(ProcessResult, CollectedOnceAndNotBeforeStart) {
    Process idle("/bin/true");
    // Before start every call has a harmless answer: -1 for the result, no line and nothing
    // pending.
    EXPECT_EQ(idle.getResult(), -1);
    EXPECT_EQ(idle.terminate(), -1);
    EXPECT_EQ(idle.readLine(0), nullptr);
    EXPECT_FALSE(idle.hasPendingLine());

    Process p("/bin/sh");
    p.addArg("-c");
    p.addArg("echo one; echo two; exit 5");
    p.start();
    EXPECT_STREQ(p.readLine(0), "one");
    // Collected while "two" is still unread. The result is kept, so later calls of getResult and
    // terminate repeat the 5, while the unread line is lost with the reader.
    EXPECT_EQ(p.getResult(), 5);
    EXPECT_EQ(p.getResult(), 5);
    EXPECT_EQ(p.terminate(), 5);
    EXPECT_EQ(p.readLine(0), nullptr) << "the reader is gone after collecting";
}

TEST(ProcessResult, WorkingDirectoryIsUsed) {
    // pwd prints the path with symbolic links resolved, so a temporary directory reached through a
    // link would not compare equal without canonical.
    fs::path dir = fs::canonical(fs::temp_directory_path());
    Process p("/bin/pwd");
    p.start(dir.c_str());
    EXPECT_EQ(collectLines(p).lines, std::vector<std::string>{dir.string()});
}

TEST(ProcessResult, EnvironmentSetForTheChildAlone) {
    // HOME stands for a variable the daemon has: set, it is replaced, never
    // doubled; a name set twice keeps its last value; the daemon's own
    // environment is left as it was.
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    Process p("/bin/sh");
    p.addArg("-c");
    // The count catches a HOME that was added next to the inherited one: it would be 2, even if
    // the shell then showed the right value.
    p.addArg("env | grep -c '^HOME='; echo \"$HOME|$BST_TEST_TOOL\"");
    p.setEnv("HOME", "/nowhere");
    p.setEnv("BST_TEST_TOOL", "first");
    p.setEnv("BST_TEST_TOOL", "/usr/bin/xorrisofs");
    p.start();
    EXPECT_EQ(collectLines(p).lines,
              (std::vector<std::string>{"1", "/nowhere|/usr/bin/xorrisofs"}));
    EXPECT_EQ(getenv("BST_TEST_TOOL"), nullptr);
    EXPECT_EQ(std::string(getenv("HOME") ? getenv("HOME") : ""), home);
}

TEST(ProcessLifecycle, DestructorKillsAndCollectsARunningChild) {
    pid_t pid;
    {
        Process p("/bin/sleep");
        p.addArg("20");
        p.start();
        // Kept outside the block because the Process is gone when the pid is probed. Signal 0
        // sends nothing and would still succeed on a zombie, so the ESRCH below shows that the
        // destructor waited for the child.
        pid = p.getPid();
        ASSERT_GT(pid, 0);
    }
    // Collected, not a zombie: the pid is gone.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessArgs, LimitVerbatimTextsAndLength) {
    Process p("/bin/sh");
    p.addArg("-c");
    p.addArg("echo $#");
    p.addArg("x");
    for (int i = 0; i < 251; i++) p.addArg("%d", i);
    // The program itself is argument 0, so the count is 1 + 3 + 251 = 255 and the last number,
    // 250, has index 254. The refused argument leaves the list as it was, and the process can
    // still be started.
    EXPECT_EQ(p.getArgc(), 255);
    EXPECT_EQ(testutil::thrownMessage([&] { p.addArg("one more"); }),
              "Process::addArg: to many args");
    EXPECT_EQ(p.getArgc(), 255);
    EXPECT_STREQ(p.getArg(254), "250");
    EXPECT_EQ(p.getArg(255), nullptr);
    p.start();
    // After "-c" and the script the shell takes "x" as $0, which $# does not count; the numbers 0
    // to 250 remain.
    EXPECT_EQ(collectLines(p).lines, std::vector<std::string>{"251"});

    Process q("/bin/echo");
    q.addArgText("100%d");
    q.addArg("dev=%s", "1,0,0");
    q.addArgText(std::string(2000, 'z').c_str());
    EXPECT_STREQ(q.getArg(1), "100%d");
    EXPECT_STREQ(q.getArg(2), "dev=1,0,0");
    // The 2000 characters are cut to 1023 without an error.
    EXPECT_EQ(strlen(q.getArg(3)), 1023u);
}

TEST(ProcessIO, StdinFdFeedsTheChildAndIsClosedByStart) {
    testutil::TempDir dir("bstproc");
    std::string path = dir / "input";
    int w = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, "one\ntwo\n", 8), 8);
    close(w);
    int fd = open(path.c_str(), O_RDONLY);
    // The file lives on while the descriptor is open, so nothing is left to remove if a later
    // check ends the test.
    unlink(path.c_str());
    ASSERT_GE(fd, 0);

    Process p("/bin/cat");
    p.setStdinFd(fd);
    p.start();
    // setStdinFd hands the descriptor over and the test must not close it again. Numbers are
    // reused, so this is checked before the test opens anything else.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the parent's copy is closed";
    EXPECT_EQ(collectLines(p).lines, (std::vector<std::string>{"one", "two"}));
}

TEST(ProcessIO, OneChildsOutputFeedsAnother) {
    Process producer("/bin/sh");
    producer.addArg("-c");
    producer.addArg("printf 'x\\ny\\n'; echo diagnostics >&2");
    // With true as the second argument standard output stays out of readLine and is reached
    // through stdoutFd or readRaw; readLine then delivers only standard error.
    producer.start(nullptr, true);
    Process consumer("/bin/cat");
    // A duplicate, because start closes the descriptor it was given while the producer still holds
    // its own.
    consumer.setStdinFd(dup(producer.stdoutFd()));
    consumer.start();
    EXPECT_EQ(collectLines(consumer).lines, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(collectLines(producer).lines, std::vector<std::string>{"diagnostics"});
}

TEST(ProcessIO, RawRoundTripThroughAFilter) {
    // More than a pipe holds by default, so sending everything before reading anything would get
    // stuck: cat stops reading once its own output is full. Hence the loop writes and reads in
    // turn.
    std::string data(300 * 1024, '\0');
    // The i / 4096 shifts the pattern by one from block to block: byte 0 is 0, byte 4096 is 1. A
    // lost or swapped block therefore changes the data and not just its length.
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 + i / 4096);
    Process p("/bin/cat");
    p.start(nullptr, true);
    size_t sent = 0;
    std::string got;
    char buf[4096];
    for (;;) {
        p.waitIO();
        if (sent < data.size()) {
            ssize_t n = p.writeRaw(data.data() + sent, data.size() - sent);
            if (n > 0) sent += (size_t)n;
            // cat ends only when its input does; without this readRaw would never return 0 and the
            // loop would not finish. It runs once, as the branch is not entered again after the
            // last byte.
            if (sent == data.size()) p.closeStdin();
        }
        ssize_t n = p.readRaw(buf, sizeof buf);
        if (n == 0) break;
        if (n > 0) got.append(buf, (size_t)n);
        if (n < 0) {
            // EAGAIN only means that nothing has arrived yet, so the loop goes back to waiting.
            // Any other error ends the test.
            ASSERT_EQ(errno, EAGAIN);
        }
    }
    EXPECT_EQ(got.size(), data.size());
    // Compared as a bool so that a failure does not print the binary data.
    EXPECT_TRUE(got == data);
    EXPECT_EQ(p.getResult(), 0);
}

// A child that exits without reading its input gives the writer EPIPE; the
// writing process lives on even where SIGPIPE has its default action, as in
// this test program, and no SIGPIPE is left pending for it.
TEST(ProcessIO, WritingToAnExitedChildIsAnErrorNotASignal) {
    // signal returns the previous action, so this also fails when an earlier test in the same
    // process left SIGPIPE changed.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    Process p("/bin/true");
    p.start(nullptr, true);
    // Collecting first makes sure the child is gone, and with it the read end of its input.
    // Otherwise the write could still succeed into the pipe.
    EXPECT_EQ(p.getResult(), 0);
    char block[4096] = {};
    ssize_t n = p.writeRaw(block, sizeof block);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EPIPE);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// The daemon ignores SIGPIPE and blocks the signals its signal thread waits
// for, and holds descriptors of other connections; none of it may reach a tool.
// Puts the test process into the daemon's state for the length of a test.
struct ServerLikeSignals {
    ServerLikeSignals() {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGHUP);
        sigaddset(&blocked, SIGINT);
        // Blocked signals and ignored ones both survive an exec, so a child has them too unless
        // start resets them. The old mask and action are kept for the destructor, because later
        // tests run in the same process.
        pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &oldPipe);
    }
    ~ServerLikeSignals() {
        sigaction(SIGPIPE, &oldPipe, nullptr);
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    }
    sigset_t oldMask;
    struct sigaction oldPipe {};
};

TEST(ProcessChild, StartsCleanWhateverTheServerHolds) {
    int leak = open("/dev/null", O_RDONLY);  // deliberately inheritable
    ASSERT_GE(leak, 0);
    // dup2 never sets close-on-exec on the copy, so descriptor 100 would reach the child unless
    // start sees to it.
    ASSERT_EQ(dup2(leak, 100), 100);
    close(leak);
    ServerLikeSignals serverState;

    Process status("/bin/cat");
    status.addArg("/proc/self/status");
    status.start();
    std::string text;
    for (auto &l : collectLines(status).lines) text += l + "\n";
    // The masks are hexadecimal with signal n at bit n - 1: an inherited ignored SIGPIPE, number
    // 13, would show as 0000000000001000.
    EXPECT_EQ(fieldOf(text, "SigIgn"), "0000000000000000");
    // Checked before terminate below, which could not end a child that
    // kept SIGTERM blocked.
    ASSERT_EQ(fieldOf(text, "SigBlk"), "0000000000000000");

    Process sh("/bin/sh");
    sh.addArg("-c");
    sh.addArg("echo ready; read x");
    sh.start();
    // Only the running shell can print this, so the exec is over and the listing shows what the
    // program really holds. The read then keeps it alive while /proc is searched.
    ASSERT_STREQ(sh.readLine(5), "ready");
    std::set<std::string> fds;
    for (auto &e : fs::directory_iterator("/proc/" + std::to_string(sh.getPid()) + "/fd"))
        fds.insert(e.path().filename().string());
    close(100);
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(sh.terminate(), 1015);
}

TEST(ProcessLog, LinesGoToTheMainLogWithThePidPrefix) {
    CapturedLog log(5);
    Process p("/bin/sh");
    p.addArg("-c");
    p.addArg("printf 'a\\nb\\n'");
    p.logCommand();
    // At this level the lines go to the main log, so a path that could not be opened does no harm.
    p.setOutputLog("/nonexistent/not/used.001");
    p.start();
    collectLines(p);
    char prefix[16];
    snprintf(prefix, sizeof prefix, "S%05d ", (int)p.getPid());
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Process: </bin/sh>", "       1: <-c>",
                                        "       2: <printf 'a\\nb\\n'>", std::string(prefix) + "a",
                                        std::string(prefix) + "b"}));
}

TEST(ProcessLog, LinesGoToTheirOwnFileAboveLevelEight) {
    CapturedLog log(9);
    std::string path = log.dir + "/user/20240102030405.001";
    {
        Process p("/bin/sh");
        p.addArg("-c");
        p.addArg("printf 'a\\r\\nb'");
        p.setOutputLog(path.c_str());
        p.start();
        collectLines(p);
    }
    // Read after the block, when the Process is destroyed. The file gets one LF per line whatever
    // the child sent: CR LF is reduced, and the unfinished "b" is completed.
    EXPECT_EQ(readFile(path), "a\nb\n");
    {
        // An output file that cannot be opened costs nothing but the copy.
        Process p("/bin/echo");
        p.addArg("still read");
        p.setOutputLog("/proc/self/no/such/file");
        p.start();
        EXPECT_EQ(collectLines(p).lines, std::vector<std::string>{"still read"});
    }
    // rfind with position 0 finds the "S" only at the very start, so this fails for a message
    // carrying the pid prefix of a child's line.
    for (auto &m : log.messages()) EXPECT_NE(m.rfind("S", 0), 0u) << m;
    fs::remove_all(log.dir + "/user");
}

TEST(ProcessLog, ChildTraceFileShowsHowFarTheChildGot) {
    struct Case {
        const char *program;
        const char *workDir;
        int result;
        // Marker 3 is the last one before the change of directory and 4 the last before the exec;
        // 5 appears only when the exec has failed and returned.
        const char *markers;
    } cases[] = {
        {"/bin/true", nullptr, 0, "1\n2\n3\n4\n"},
        {"/nonexistent/bst-tool", nullptr, 128, "1\n2\n3\n4\n5\n"},
        {"/bin/true", "/nonexistent/dir", 129, "1\n2\n3\n"},
    };
    CapturedLog log(1, "Process::start");
    for (auto &c : cases) {
        Process p(c.program);
        p.start(c.workDir);
        EXPECT_EQ(collectLines(p).result, c.result) << c.program;
        EXPECT_EQ(readFile(log.dir + "/childs/" + std::to_string(p.getPid())), c.markers)
            << c.program;
    }
    // The directory is open to its owner alone, mode 0700.
    EXPECT_EQ(fs::status(log.dir + "/childs").permissions() & fs::perms::all, fs::perms::owner_all);
    fs::remove_all(log.dir + "/childs");
}

// The counterpart of the test above: there level 1 with the name "Process::start" wrote the trace,
// here level 9 without a name must not.
TEST(ProcessLog, HighLevelAloneWritesNoTraceFile) {
    CapturedLog log(9, "");
    Process p("/bin/true");
    p.start();
    EXPECT_EQ(collectLines(p).result, 0);
    EXPECT_FALSE(fs::exists(log.dir + "/childs"));
    fs::remove_all(log.dir + "/user");
}

}  // namespace
