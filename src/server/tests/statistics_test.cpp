// The statistics files, the failure mail and the session-history ring.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/tests/test_util.h"
#include "burn/medium.h"
#include "config/config.h"
#include "server/context.h"
#include "server/server.h"
#include "server/statistics.h"
#include "server/status_history.h"

namespace {

// Only text that ends in a newline counts as a line, so an unfinished last line is dropped and
// empty text gives an empty vector. The size() checks below therefore count complete records.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// Expected stamps come from the formatter itself, so they follow its format. The tests rely only
// on an eight-character date, one separator and then the clock.
std::string logTime(time_t t) {
    char buffer[64];
    formatTimeLog(t, buffer, sizeof buffer);
    return buffer;
}

// A connection of the test's own on a socket pair, a configuration whose
// logDir is the test's, and a stand-in "mail" first on PATH that appends
// its arguments and input to mails.txt.
class Statistics : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        dir = tmp.path;
        mkdir((dir + "/log").c_str(), 0755);
        mkdir((dir + "/bin").c_str(), 0755);
        // The temporary stream closes at the end of the statement, so the script is complete
        // before it is made executable. It writes each argument followed by "|", then a newline,
        // then its standard input.
        std::ofstream(dir + "/bin/mail")
            << "#!/bin/sh\n{ printf '%s|' \"$@\"; echo; cat; } >> " << dir << "/mails.txt\n";
        chmod((dir + "/bin/mail").c_str(), 0755);
        const char *path = getenv("PATH");
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned.
        oldPath = path ? path : "";
        setenv("PATH", (dir + "/bin:" + oldPath).c_str(), 1);
    }
    void TearDown() override {
        // Ending the server writes a connect line, so it must go while config, context and the log
        // directory still exist.
        server.reset();
        if (peer >= 0) close(peer);
        setenv("PATH", oldPath.c_str(), 1);
    }
    // May be called again within a test. The old server goes first because it refers to the
    // context replaced here. The extra text follows the default logDir line, so a test can
    // override that too.
    void configure(const std::string &extra) {
        server.reset();
        if (peer >= 0) close(peer);
        std::ofstream(dir + "/config") << "logDir " << dir << "/log\n" << extra;
        config = std::make_unique<Config>((dir + "/config").c_str());
        context = std::make_unique<ServerContext>(*config);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // The test keeps and closes just this end; the other descriptor is handed to the Server.
        peer = sv[1];
        server = std::make_unique<Server>(sv[0], *context);
        server->userName = "alice";
    }
    // What the connection would record of a job of its own.
    JobFacts job() const {
        JobFacts facts;
        facts.userName = "alice";
        facts.client = "unknown@unknown";
        return facts;
    }
    std::vector<std::string> file(const std::string &name) {
        return linesOf(testutil::readFile(dir + "/log/" + name));
    }

    // Declared first and so destroyed last, after everything that may still write into the
    // directory.
    testutil::TempDir tmp{"bststats"};
    std::string dir, oldPath;
    std::unique_ptr<Config> config;
    std::unique_ptr<ServerContext> context;
    std::unique_ptr<Server> server;
    int peer = -1;
};

TEST(StatisticsFormat, DurationsAndBytesWritten) {
    struct Duration {
        time_t seconds;
        // 3723 is 1 * 3600 + 2 * 60 + 3. The last case shows that whole days are dropped: 86461
        // seconds print as 00:01:01.
        const char *text;
    } durations[] = {{0, "00:00:00"}, {3723, "01:02:03"}, {86400 + 61, "00:01:01"}};
    for (const Duration &d : durations) EXPECT_EQ(formatDuration(d.seconds), d.text) << d.seconds;

    // The result is the blocks used times the sector size, here 1000 - 400 = 600 blocks. It is 0
    // when nothing was used, or when more blocks remain than the current count, rather than
    // negative.
    struct Bytes {
        int current, remaining, sectorSize;
        long long bytes;
    } bytes[] = {
        {1000, 400, 2048, 600LL * 2048},
        {1000, 400, 2352, 600LL * 4 / 2 * 1024},  // block size 2352 counts as 2048
        {400, 400, 2048, 0},
        {400, 1000, 2048, 0},
    };
    for (const Bytes &b : bytes) {
        MediumState m;
        m.blocksCurrent = b.current;
        m.blocksRemaining = b.remaining;
        m.sectorSize = b.sectorSize;
        EXPECT_EQ(bytesWritten(m), b.bytes) << b.current << " " << b.remaining;
    }
}

TEST_F(Statistics, ConnectLine) {
    configure("");
    time_t start = time(nullptr) - 3723;
    ConnectionFacts facts = server->connectionFacts();
    facts.start = start;
    facts.bytesReceived = 1048576;
    facts.port = "tls/12443";
    writeConnectLine(*config, facts);
    std::vector<std::string> lines = file("connects");
    ASSERT_EQ(lines.size(), 1u);
    // The user name is padded to 20 characters and the byte count right-aligned in 10.
    EXPECT_EQ(lines[0], logTime(start) + " alice                01:02:03    1048576 tls/12443");
    // A connection that ends writes its own.
    server.reset();
    EXPECT_EQ(file("connects").size(), 2u);
}

TEST_F(Statistics, SessionEndedWritesItsLinesAndRowAndMailsOnlyFailures) {
    configure("eMailOnError cdadmin@example.org\n");
    time_t now = time(nullptr);
    JobFacts facts = job();
    // The four times are spaced so that each column shows its source. The line is stamped with
    // connectionStart, the first duration runs from sessionStart to burnRequest (300 - 200 = 100
    // seconds, 00:01:40), and the second counts from writerStart.
    facts.connectionStart = now - 600;
    facts.sessionStart = now - 300;
    facts.burnRequest = now - 200;
    facts.writerStart = now - 5;
    // Differs from userName on purpose: the log lines and the mail carry alice, while the live
    // table row shows this client.
    facts.client = "bob@unknown";
    MediumState &m = facts.medium;
    m.manufacturerIndex = 3;
    m.erasable = true;
    m.blocksTotal = 360000;
    m.blocksCurrent = 360000;
    m.blocksRemaining = 359400;
    m.writeSpeed = 4;

    sessionEnded(*context, facts, "S", "medium is not empty");
    std::vector<std::string> sessions = file("sessions");
    ASSERT_EQ(sessions.size(), 1u);
    std::string start = logTime(now - 600);
    // The writer's time is a second or so later when the clock ticks.
    EXPECT_TRUE(sessions[0].starts_with(start + " alice                00:01:40 00:00:0"))
        << sessions[0];
    // 360000 - 359400 = 600 blocks of 2048 bytes make 1228800. Spaces in the message become
    // underscores in the log files, but not in the mail or the live row.
    EXPECT_TRUE(sessions[0].ends_with("    1228800 S medium_is_not_empty")) << sessions[0];
    EXPECT_EQ(file("CDinfos"),
              std::vector<std::string>{
                  "3      -1   -1        unknown RW 360000 360000 359400  4 medium_is_not_empty"});
    // Read right after the call, so the mail command has to be finished when sessionEnded returns.
    EXPECT_EQ(testutil::readFile(dir + "/mails.txt"), "-s|CD-Writer-Error|cdadmin@example.org|\n" +
                                                          start + " alice S medium is not empty\n");
    std::vector<std::string> rows = context->status.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find(">bob@unknown</td>"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find(">medium is not empty</td>"), std::string::npos) << rows[0];
    EXPECT_EQ(context->status.totals().okSessions, 0);

    sessionEnded(*context, facts, "S", "OK");
    EXPECT_EQ(file("sessions").size(), 2u);
    EXPECT_EQ(file("CDinfos").size(), 2u);
    // One mail leaves two lines, its arguments and its body, so two lines still mean one mail.
    EXPECT_EQ(linesOf(testutil::readFile(dir + "/mails.txt")).size(), 2u) << "no second mail";
    EXPECT_EQ(context->status.totals().okSessions, 1);
    // 1228800 bytes are 1.17 megabytes, counted as 1.
    EXPECT_EQ(context->status.totals().okMegabytes, 1);

    // Read back as the next start-up does: the same rows, counted as before.
    Status again(*config);
    again.loadSessionHistory();
    rows = again.rows();
    ASSERT_EQ(rows.size(), 2u);
    std::string date = start.substr(0, 8), clock = start.substr(9);
    const std::string cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
    const std::string colour = "\"<i18n>colorTableCellBackground</i18n>\"";
    // A row read back is built from the sessions file, so it shows the user name instead of the
    // client and keeps the underscores.
    EXPECT_EQ(rows[0], cell + "1</td>" + cell + date + "</td>" + cell + clock + "</td>" +
                           "<td align=\"center\" bgcolor=" + colour + ">alice</td>" +
                           "<td align=\"right\" bgcolor=" + colour + ">1228800</td>" + cell +
                           "medium_is_not_empty</td>");
    EXPECT_NE(rows[1].find(">OK</td>"), std::string::npos) << rows[1];
    Status::Totals totals = again.totals();
    EXPECT_EQ(totals.rowNumber, 2);
    // Sessions read from the file go into the previous totals; the ok totals count only those
    // added since start-up.
    EXPECT_EQ(totals.okSessions, 0);
    EXPECT_EQ(totals.previousOkSessions, 1);
    EXPECT_EQ(totals.previousOkMegabytes, 1);
    again.addSessionRow("20240101", "10:00:00", "x@y", 0, "OK");
    // Numbering carries on from the two rows loaded, so the new one is 3.
    EXPECT_EQ(again.rows().back().substr(0, cell.size() + 1), cell + "3");
}

TEST_F(Statistics, RingHoldsTheNewestTenAndCountsOnlyOk) {
    configure("showUsers off\n");
    Status &status = context->status;
    for (int i = 1; i <= 12; i++) {
        // Odd rows succeed with 3 << 20 bytes, which is 3 megabytes each.
        status.addSessionRow("20240101", "10:00:00", "x@y", 3 << 20, i % 2 ? "OK" : "write error");
    }
    std::vector<std::string> rows = status.rows();
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_NE(rows.front().find(">3</td>"), std::string::npos) << rows.front();
    EXPECT_NE(rows.back().find(">12</td>"), std::string::npos) << rows.back();
    EXPECT_NE(rows.back().find("<i18n>anonymous</i18n>"), std::string::npos);
    EXPECT_EQ(rows.back().find("x@y"), std::string::npos);
    // Rows 1, 3, 5, 7, 9 and 11 are OK, giving 6 sessions and 18 megabytes. Row 1 has already left
    // the ring, so the totals are kept apart from the rows held.
    EXPECT_EQ(status.totals().okSessions, 6);
    EXPECT_EQ(status.totals().okMegabytes, 18);
}

TEST_F(Statistics, LinesThatAreNoSessionsAreSkippedAndAMissingLogDirWritesNothing) {
    configure("");
    // The first line has no number in the bytes column and the second lacks columns, so both are
    // skipped. In the third, everything after the S column is the message, spaces included, and
    // 2097152 bytes count as 2 megabytes.
    std::ofstream(dir + "/log/sessions")
        << "20240101 10:00:00 carol 00:00:01 00:00:02 many S OK\n"
        << "short line\n"
        << "20240101 10:00:00 carol 00:00:01 00:00:02 2097152 S OK and more\n";
    Status status(*config);
    status.loadSessionHistory();
    std::vector<std::string> rows = status.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find(">OK and more</td>"), std::string::npos) << rows[0];
    EXPECT_EQ(status.totals().previousOkMegabytes, 2);

    // The later logDir line has to win. The first directory still holds a valid session, which
    // would show up in the rows loaded below if it were read.
    configure("logDir " + dir + "/no such dir\n");
    sessionEnded(*context, job(), "S", "write error");
    writeConnectLine(*config, server->connectionFacts());
    // With no directory to log to, sessionEnded adds no table row either, and loading the history
    // simply yields nothing.
    EXPECT_TRUE(context->status.rows().empty());
    Status none(*config);
    none.loadSessionHistory();
    EXPECT_TRUE(none.rows().empty());
}

}  // namespace
