// Tests of the log: line format, levels, folding of repeats, topics and reopening.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/log.h"
#include "test_log.h"

namespace {

// "HHMMSS Tnnnnn L<level> <message>"; a message of "*" matches any text.
bool isLine(const std::string &l, const std::string &level, const std::string &msg) {
    // The checks below read up to index 12 and substr(13) throws on a shorter string, so short
    // lines are turned away first.
    if (l.size() < 16) return false;
    for (int i = 0; i < 6; i++)
        if (!isdigit((unsigned char)l[i])) return false;
    if (l[6] != ' ' || l[7] != 'T') return false;
    for (int i = 8; i < 13; i++)
        if (!isdigit((unsigned char)l[i])) return false;
    std::string rest = l.substr(13);
    // The level is compared literally: "*" is a wildcard for the message only, and as a level it
    // matches a line that really contains " L* ".
    std::string head = " L" + level + " ";
    if (rest.compare(0, head.size(), head) != 0) return false;
    return msg == "*" || rest.substr(head.size()) == msg;
}

TEST(Log, LineFormatAndLevelFilter) {
    CapturedLog log(2);
    logger().log(2, String::empty + "event " + 1);
    logger().log(3, String::empty + "request");  // above the level: dropped, freed
    logger().log(1, "error");
    auto lines = log.lines();
    // The limit is inclusive: with level 2, messages of levels 1 and 2 are written and the one of
    // level 3 is not.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(isLine(lines[0], "2", "event 1")) << lines[0];
    EXPECT_TRUE(isLine(lines[1], "1", "error")) << lines[1];
}

TEST(Log, RepetitionsAreFolded) {
    CapturedLog log(5);
    for (int i = 0; i < 3; i++) logger().log(1, "a");
    logger().log(2, "a");  // another level still counts as a repetition
    logger().log(1, "b");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(CapturedLog::message(lines[0]), "a");
    // The first "a" is written at once; the two after it and the one at level 2 make three
    // repetitions. The count appears only when "b" arrives, and its line has no time or thread
    // prefix, hence the exact comparison.
    EXPECT_EQ(lines[1], "repeated 3 times");
    EXPECT_EQ(CapturedLog::message(lines[2]), "b");
}

TEST(Log, NewlinesBecomeBreaks) {
    CapturedLog log;
    logger().log(1, "first\nsecond");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"first<br>second"});
}

TEST(Log, RequestAndVerboseLevels) {
    CapturedLog log(3);
    logger().logRequest("cmd %s", "noop");
    logger().logVerbose("verbose %d", 1);
    std::string longArg(2000, 'z');
    logger().logRequest("%s", longArg.c_str());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" L3 cmd noop"), std::string::npos);
    // A formatted request is cut, not dropped: of the 2000 characters 1023 remain, and the cut
    // does not count the line's prefix.
    EXPECT_EQ(CapturedLog::message(lines[1]).size(), 1023u);
}

TEST(Log, DebugTopicFilter) {
    struct Case {
        int level;
        const char *topics;
        // A listed topic is written even at level 1, whether commas or spaces separate the list.
        // With no topics it takes level 9; 8 is not enough.
        bool written;
    } cases[] = {{1, "HTTPServer,Process", true},
                 {1, "HTTPServer Process", true},
                 {1, "", false},
                 {9, "", true},
                 {8, "", false},
                 {1, "Server", false}};
    for (auto &c : cases) {
        // Made anew for each case, so that the count of lines starts from zero.
        CapturedLog log(c.level, c.topics);
        logger().debug("Process", String::empty + "started");
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), c.written ? 1u : 0u) << c.level << " " << c.topics;
        if (c.written) {
            EXPECT_NE(lines[0].find(" L9 Process started"), std::string::npos);
        }
    }
}

TEST(Log, TraceDoesNotBreakFolding) {
    CapturedLog log(1, "String");
    logger().log(1, "same");
    logger().trace("String", "between %d", 1);
    logger().log(1, "same");
    logger().log(1, "other");
    auto lines = log.lines();
    // The four lines are "same", the trace, the repeat count and "other". The second "same" is
    // still folded into the first although a trace line was written between them.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(isLine(lines[1], "*", "between 1")) << lines[1];
    EXPECT_EQ(lines[2], "repeated 1 times");
}

TEST(Log, TrailingSlashInLogDirNamesSameFile) {
    CapturedLog log;
    std::string withSlash = log.dir + "/";
    // The log is given the address of this atomic, which itself holds only a pointer into
    // withSlash, so both are declared before the second log and outlive it.
    std::atomic<const char *> d{withSlash.c_str()};
    Log second;
    second.bindSettings(&log.level, &log.topicText, &d);
    // The directory and "/log" are joined without tidying the slash; the system treats a doubled
    // slash as one, so both logs share a file.
    EXPECT_STREQ(second.filePath().c_str(), (log.dir + "//log").c_str());
    second.open(false);
    second.log(1, "via second");
    second.close();
    EXPECT_EQ(log.messages(), std::vector<std::string>{"via second"});
}

TEST(Log, ReopenAfterRename) {
    CapturedLog log;
    logger().log(1, "before");
    std::string old = log.dir + "/log.1";
    ASSERT_EQ(rename((log.dir + "/log").c_str(), old.c_str()), 0);
    // An open stream follows a renamed file, so without this call "after" would land in log.1 and
    // no new log would appear.
    logger().reopen();
    logger().log(1, "after");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"after"});
    unlink(old.c_str());
}

TEST(Log, StdoutModeIgnoresReopen) {
    Log l;
    l.open(true);
    // The capture redirects the descriptor beneath stdout, so it also catches a log that was
    // opened before it began.
    testing::internal::CaptureStdout();
    l.reopen();
    l.log(1, "to stdout");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" L1 to stdout\n"), std::string::npos);
    l.close();
}

TEST(Log, UnopenedLogDiscardsAndOpenFailureIsSilent) {
    // Declared before the log because it is given their addresses and must not outlive them.
    std::atomic<int> level{9};
    std::atomic<const char *> topics{nullptr};
    std::atomic<const char *> dir{"/nonexistent/dir"};
    Log l;
    l.bindSettings(&level, &topics, &dir);
    // Nothing is asserted in this test: it passes if logging without a stream, both before opening
    // and after a failed open, returns normally.
    l.log(1, String::empty + "dropped");
    l.open(false);
    l.log(1, "still dropped");
    l.trace("x", "no file");
}

TEST(Log, ConcurrentWritersNeverInterleave) {
    CapturedLog log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // The thread number is captured by value, since the loop changes t while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++)
                logger().log(1, String::empty + "thread " + t + " line " + i);
        });
    }
    for (auto &t : threads) t.join();
    auto lines = log.lines();
    // Thread and line number make each of the 4 times 200 messages unique, so none can be folded
    // and all 800 must appear.
    EXPECT_EQ(lines.size(), 800u);
    for (auto &l : lines) {
        // A line broken into by another thread would lose its prefix or its text, and so fail one
        // of these two checks.
        EXPECT_TRUE(isLine(l, "1", "*") && l.find(" thread ") != std::string::npos) << l;
    }
}

}  // namespace
