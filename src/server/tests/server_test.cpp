// The protocol connection on socket pairs: framing, replies, the command
// set and what reaches the log and the saved lines.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <dirent.h>
#include <ftw.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/test_log.h"
#include "base/tests/test_util.h"
#include "config/config.h"
#include "server/accounts.h"
#include "server/context.h"
#include "server/dvdplusrw.h"
#include "server/server.h"
#include "server/slots.h"
#include "store/session.h"
#include "store/store.h"

namespace {

// The server with the disc look and the CD write that the jobs use, for
// the tests that run them alone.
class TestedServer : public Server {
  public:
    using Server::noDisc;
    using Server::Server;
    using Server::writeCD;
    // Holds the first writer as a job does, through a line of the test's
    // own that nobody else waits in.
    void holdWriter() {
        context.writerQueue = &line;
        devices.acquire(HeldDevices::kWriter, "test@peer");
    }
    void releaseWriter() {
        devices.release(HeldDevices::kWriter);
        context.writerQueue = nullptr;
    }

  private:
    ServiceQueue line{10};
};

// A configuration of the test's own, in a temporary directory.
class ServerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        dir = tmp.path;
        writeConfig("");
    }
    void TearDown() override {
        client.reset();
        if (peer >= 0) close(peer);
        store.reset();
    }
    void writeConfig(const std::string &extra) {
        std::ofstream f(dir + "/config");
        f << "logDir " << dir << "/log\n" << extra;
        f.close();
        config.reset(new Config((dir + "/config").c_str()));
        context.reset(new ServerContext(*config));
    }
    // A spool of the test's own behind the connection's sessions.
    void useStore(const std::string &extra = "") {
        mkdir((dir + "/spool").c_str(), 0700);
        writeConfig("spoolDir " + dir + "/spool\nmaxOpenSessions 4\nreservedMBytes 0\n" + extra);
        store.reset(new Store(*config, context->writerStatus));
        context->setStore(store.get());
    }
    void writeGreeting(const std::string &text) {
        std::ofstream f(dir + "/greeting");
        f << text;
    }
    // Builds a Server on one end of a socket pair; the test speaks on the other.
    void connect(int type = SOCK_STREAM) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
        peer = sv[1];
        serverFd = sv[0];
        client.reset(new TestedServer(serverFd, *context));
    }
    void send(const std::string &text) {
        ASSERT_EQ(write(peer, text.data(), text.size()), (ssize_t)text.size());
    }
    // Reads what the server wrote so far, as lines.
    std::vector<std::string> lines() { return readLines(nullptr); }
    // Reads what the server wrote, as lines: until nothing more comes, and
    // with a flag, not before the flag is set.
    std::vector<std::string> readLines(const std::atomic<bool> *until) {
        std::string all;
        char buf[4096];
        while (true) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(peer, &set);
            struct timeval tv = {0, 50000};
            if (select(peer + 1, &set, nullptr, nullptr, &tv) <= 0) {
                if (until == nullptr || until->load()) break;
                continue;
            }
            ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, n);
        }
        std::vector<std::string> out;
        size_t start = 0, nl;
        while ((nl = all.find('\n', start)) != std::string::npos) {
            out.push_back(all.substr(start, nl - start));
            start = nl + 1;
        }
        if (start < all.size()) out.push_back("<partial>" + all.substr(start));
        return out;
    }
    // Sends the input, runs the command loop over it and returns the replies
    // it gave; a "quit" after the input ends the loop. The loop runs beside
    // the reader, so that many replies cannot fill the socket.
    std::vector<std::string> talk(const std::string &input) {
        std::atomic<bool> done{false};
        std::thread loop([&] {
            client->run();
            done = true;
        });
        send(input + "quit\n");
        std::vector<std::string> got = readLines(&done);
        loop.join();
        client->quitRequested = false;
        EXPECT_FALSE(got.empty());
        if (!got.empty()) {
            EXPECT_EQ(got.back(), "OK ") << "the quit after " << input.substr(0, 40);
            got.pop_back();
        }
        EXPECT_EQ(client->connection().awaitingReplies(), 0) << input.substr(0, 40);
        return got;
    }

    // Like talk, for input after which the server must end the connection:
    // the quit behind it goes unanswered. A fresh connection takes its place.
    std::vector<std::string> talkClosing(const std::string &input) {
        std::atomic<bool> done{false};
        std::thread loop([&] {
            client->run();
            done = true;
        });
        send(input + "quit\n");
        std::vector<std::string> got = readLines(&done);
        loop.join();
        EXPECT_TRUE(client->quitRequested) << input.substr(0, 40);
        EXPECT_EQ(client->connection().awaitingReplies(), 0) << input.substr(0, 40);
        connect();
        lines();
        return got;
    }

    testutil::TempDir tmp{"bstsrv"};
    std::string dir;
    std::unique_ptr<Config> config;
    std::unique_ptr<ServerContext> context;
    std::unique_ptr<Store> store;
    std::unique_ptr<TestedServer> client;
    int peer = -1;
    int serverFd = -1;
};

// "setMedium" asks the connection's own writer check: a model text that the
// writer did not give of itself is no DVD+RW writer.
TEST_F(ServerFixture, DVDMediaNeedAWriterThatNamedItself) {
    using L = std::vector<std::string>;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer = sv[1];
    config->update([&](ConfigSettings &s) { config->setText(s.writers[0].model, "unknown"); });
    DVDplusRW dvd(sv[0], *context);
    lines();
    auto ask = [&](const std::string &command) {
        std::atomic<bool> done{false};
        std::thread loop([&] {
            dvd.run();
            done = true;
        });
        send(command + "\nquit\n");
        std::vector<std::string> got = readLines(&done);
        loop.join();
        dvd.quitRequested = false;
        return got;
    };
    for (const char *medium : {"DVD+RW", "DVD+R"}) {
        EXPECT_EQ(ask(std::string("setMedium ") + medium),
                  (L{"ERR unknown does not seem to be a DVD+RW writer", "OK "}));
        EXPECT_EQ(dvd.options.medium, kMediumCDR);
    }
    config->update([&](ConfigSettings &s) {
        config->setText(s.writers[0].model, "VDRIVE DVD+-RW VD-1640 1.00");
        s.writers[0].modelFromInquiry = true;
    });
    EXPECT_EQ(ask("setMedium DVD+RW"), (L{"OK ", "OK "}));
    EXPECT_EQ(dvd.options.medium, kMediumDVDplusRW);
    EXPECT_EQ(ask("setMedium DVD+R"), (L{"OK ", "OK "}));
    EXPECT_EQ(dvd.options.medium, kMediumDVDplusR);
    EXPECT_EQ(ask("setMedium CD-R"), (L{"OK ", "OK "}));
    EXPECT_EQ(dvd.options.medium, kMediumCDR);
}

TEST_F(ServerFixture, DefaultGreeting) {
    // Loading created the default greeting file; without one there are no
    // INFO lines from it.
    unlink((dir + "/greeting").c_str());
    connect();
    std::vector<std::string> want = {
        "INFO BSTserver 2.5.1b", "HINT anonymousUse", "HINT audioCDSupport", "HINT defaultSpeed 4",
        "HINT DVDplusRWSupport", "HINT maxCopies 10", "HINT maxSpeed 8",     "HINT mp3",
        "HINT verify",           "OK connected"};
    EXPECT_EQ(lines(), want);
    EXPECT_EQ(context->connectedCount.load(), 1);
    client.reset();
    EXPECT_EQ(context->connectedCount.load(), 0);
}

TEST_F(ServerFixture, GreetingFollowsSettingsAndGreetingFile) {
    writeConfig(
        "anonymousUse off\nMP3decoding off\nverify off\nmaxCopies 1\ncdrdao on\n"
        "overburnSupport on\nDVDSupport off\naudioCDSupport off\ndefaultSpeed 2\n"
        "CDROM 1,0,0\n");
    writeGreeting("Welcome\nlast line without end");
    connect();
    std::vector<std::string> want = {"INFO BSTserver 2.5.1b", "HINT cdrdao",
                                     "HINT copySupport",      "HINT defaultSpeed 2",
                                     "HINT maxSpeed 8",       "HINT overburnSupport",
                                     "INFO Welcome",          "INFO last line without end",
                                     "OK connected"};
    EXPECT_EQ(lines(), want);
}

// A packet socket keeps the writes apart: the whole greeting, the greeting
// file and the final line included, must come as one.
TEST_F(ServerFixture, GreetingLeavesInOneWrite) {
    writeGreeting("Welcome\nsecond line\n");
    connect(SOCK_SEQPACKET);
    char packet[65536];
    ssize_t n = recv(peer, packet, sizeof packet, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    std::string first(packet, (size_t)n);
    EXPECT_EQ(first.substr(0, first.find('\n')), "INFO BSTserver 2.5.1b");
    EXPECT_NE(first.find("INFO second line\n"), std::string::npos);
    EXPECT_EQ(first.substr(first.size() - 13), "OK connected\n");
    EXPECT_LT(recv(peer, packet, sizeof packet, MSG_DONTWAIT), 0);
}

TEST_F(ServerFixture, RefusalsForConfigurationErrorAndTooManyConnections) {
    context->configError = true;
    connect();
    auto got = lines();
    ASSERT_FALSE(got.empty());
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(got.back(), std::string("ERR server configuration error - see http://") + host +
                              ":12411/ for details");
    EXPECT_TRUE(client->quitRequested);
    client.reset();
    close(peer);
    peer = -1;

    // Every slot taken by a connection that runs a command: the refusal
    // names the configured maximum, whatever the count of live servers.
    writeConfig("maxOpenConnections 1\n");
    ProtocolSlots::Slot busy;
    ASSERT_TRUE(context->slots.take(busy, -1, 1));
    ASSERT_TRUE(context->slots.startCommand(busy));
    context->connectedCount = 10;
    connect();
    EXPECT_EQ(lines().back(), "ERR 1 users (the maximum) are already connected");
    EXPECT_TRUE(client->quitRequested);
    client.reset();
    EXPECT_EQ(context->connectedCount.load(), 10);
    EXPECT_EQ(context->slots.taken(), 1);
    context->slots.give(busy);
}

// Which connection gives way to a newcomer when every slot is taken: the
// one idle longest among those that hold nothing, and none while each is
// busy or holds something. The one closed is shut down at once and may
// run no line that arrives after.
TEST(ProtocolSlotsTest, TheConnectionIdleLongestThatHoldsNothingGivesWay) {
    enum State { IDLE, BUSY, HOLDING };
    struct Case {
        const char *name;
        std::vector<State> states;  // the oldest-idle first
        int closed;                 // which of them gives way, -1 none
    } cases[] = {
        {"all idle: the oldest", {IDLE, IDLE, IDLE}, 0},
        {"the oldest busy", {BUSY, IDLE, IDLE}, 1},
        {"the oldest two holding", {HOLDING, HOLDING, IDLE}, 2},
        {"busy and holding", {BUSY, HOLDING, BUSY}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProtocolSlots slots;
        int n = (int)c.states.size();
        std::vector<std::array<int, 2>> pairs(n);
        std::vector<ProtocolSlots::Slot> held(n);
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[i].data()), 0);
            ASSERT_TRUE(slots.take(held[i], pairs[i][0], n));
            slots.startCommand(held[i]);
            if (c.states[i] != BUSY) slots.endCommand(held[i], c.states[i] == HOLDING);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ProtocolSlots::Slot newcomer;
        EXPECT_EQ(slots.take(newcomer, -1, n), c.closed >= 0);
        EXPECT_EQ(slots.taken(), n);
        for (int i = 0; i < n; i++) {
            char byte;
            // The one closed reads the end of its input at once; the others
            // have nothing to read.
            ssize_t r = recv(pairs[i][0], &byte, 1, MSG_DONTWAIT);
            EXPECT_EQ(r == 0, i == c.closed) << i;
            if (i == c.closed) {
                EXPECT_FALSE(slots.startCommand(held[i]));
            }
            slots.give(held[i]);
            close(pairs[i][0]);
            close(pairs[i][1]);
        }
        slots.give(newcomer);
        EXPECT_EQ(slots.taken(), 0);
    }
}

TEST_F(ServerFixture, LineFraming) {
    connect();
    lines();
    struct Case {
        std::string input;
        std::vector<std::string> replies;
        bool quits;
    } cases[] = {
        {"noop\r\n", {"OK "}, false},
        {"noop\n", {"OK "}, false},
        {std::string("noop\0junk\n", 10), {"OK "}, false},
        {"NOOP extra words\n", {"OK "}, false},
        {"\n", {"ERR empty command"}, false},
        {"   \n", {"ERR empty command"}, false},
        {"bogus\n", {"ERR unknown command"}, false},
        {"no\top\n", {"ERR command contains control-characters"}, true},
    };
    for (auto &c : cases) {
        client->quitRequested = false;
        send(c.input);
        client->readCommand();
        EXPECT_EQ(lines(), c.replies) << c.input;
        EXPECT_EQ(client->quitRequested, c.quits) << c.input;
        EXPECT_EQ(client->connection().awaitingReplies(), 0) << c.input;
    }
}

// At most kLineLength - 1 characters make a line: a longer one is answered
// once, no piece of it is run, logged or saved, and the connection ends.
TEST_F(ServerFixture, OverLongLinesAreRefusedWhole) {
    CapturedLog log(4);
    std::string logDir = dir + "/log";
    log.dirText = logDir.data();
    connect();
    lines();
    using L = std::vector<std::string>;
    const std::string tooLong = "ERR command line too long";
    const size_t most = ClientConnection::kLineLength - 1;
    struct Case {
        std::string input;
        L replies;
        bool closes;
    } cases[] = {
        {std::string(most, 'x') + "\n", {"ERR unknown command"}, false},
        {std::string(most, 'x') + "\r\n", {"ERR unknown command"}, false},
        {std::string(most, 'x') + std::string("\0tail\n", 6), {"ERR unknown command"}, false},
        {"noop\r" + std::string(1500, 'y') + "\n", {"OK "}, false},
        {std::string("noop\0", 5) + std::string(1500, 'y') + "\n", {"OK "}, false},
        {std::string(most + 1, 'x') + "\n", {tooLong}, true},
        {std::string(most, 'x') + "noop\n", {tooLong}, true},
        {std::string(100000, 'x') + "\nnoop\n", {tooLong}, true},
        {"noop\r" + std::string(most, 'y') + "\n", {tooLong}, true},
        {"login bob " + std::string(most, 'P') + "\n", {tooLong}, true},
        {"setSpeed 2 " + std::string(most, ' ') + "setCopies 5\n", {tooLong}, true},
    };
    for (auto &c : cases) {
        if (c.closes) {
            EXPECT_EQ(talkClosing(c.input), c.replies) << c.input.substr(0, 20);
        } else {
            EXPECT_EQ(talk(c.input), c.replies) << c.input.substr(0, 20);
            EXPECT_FALSE(client->quitRequested);
        }
    }
    EXPECT_EQ(client->options.speed, 4);
    EXPECT_EQ(client->options.copies, 1);
    // Only the three unknown lines of the longest length were saved.
    int saved = 0;
    if (DIR *d = opendir((logDir + "/lineStr").c_str())) {
        while (struct dirent *e = readdir(d)) saved += e->d_name[0] != '.';
        closedir(d);
    }
    EXPECT_EQ(saved, 3);
    std::string logged = log.text();
    EXPECT_EQ(logged.find("PPPP"), std::string::npos);
    EXPECT_EQ(logged.find("yyyy"), std::string::npos);
}

// The line buffer costs memory only as far as lines reach: after a long
// line and a short one, one page of it is resident, and nothing of the
// long line is left behind the short one.
TEST_F(ServerFixture, TheLineBufferKeepsOnlyWhatItsLinesReach) {
    connect();
    lines();
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    auto resident = [&] {
        auto at = (uintptr_t)client->connection().line();
        uintptr_t start = at / page * page;
        size_t length = at + ClientConnection::kLineLength - start;
        std::vector<unsigned char> pages((length + page - 1) / page);
        if (mincore((void *)start, length, pages.data()) != 0) return -1;
        int n = 0;
        for (unsigned char p : pages) n += p & 1;
        return n;
    };
    using L = std::vector<std::string>;
    EXPECT_EQ(talk("noop\n"), L{"OK "});
    EXPECT_EQ(resident(), 1);
    for (size_t length : {(size_t)5000, (size_t)20000, ClientConnection::kLineLength - 1}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(talk(std::string(length, 'x') + "\n"), L{"ERR unknown command"});
        EXPECT_EQ(talk("noop\n"), L{"OK "});
        EXPECT_EQ(resident(), 1);
        const char *line = client->connection().line();
        std::string behind(line + strlen(line), ClientConnection::kLineLength - strlen(line));
        EXPECT_EQ(behind.find_first_not_of('\0'), std::string::npos);
    }
}

TEST_F(ServerFixture, EndOfInputEndsTheLoop) {
    connect();
    lines();
    send("noop\nquit\n");
    client->run();
    EXPECT_EQ(lines(), (std::vector<std::string>{"OK ", "OK "}));
    connect();
    lines();
    send("noop\n");
    shutdown(peer, SHUT_WR);
    client->run();
    EXPECT_EQ(lines(), std::vector<std::string>{"OK "});
}

TEST_F(ServerFixture, RepliesAreFramedOnceAndNeverFormatted) {
    connect();
    lines();
    client->connection().commandStarted();
    client->connection().replyERR("%s", "file 100%s done\nsecond line");
    client->connection().replyOK("%s", "dropped: no command awaits a reply");
    client->connection().sendLine("HINT", "percentDone %f", 42.5);
    client->connection().sendLine("CDRECORD", "hidden");
    client->connection().setShowCdrecord(true);
    client->connection().sendLine("CDRECORD", "shown");
    client->connection().toClient("MKISOFS", new String("hidden too"));
    client->connection().setShowMkisofs(true);
    client->connection().toClient("MKISOFS", new String("a\nb"));
    client->connection().toClient("MKISOFS", new String("one line"));
    client->connection().setSilent(true);
    client->connection().sendLine("INFO", "silenced");
    std::vector<std::string> want = {"ERR file 100%s done", "HINT percentDone 42.500000",
                                     "CDRECORD shown", "MKISOFS one line"};
    EXPECT_EQ(lines(), want);
}

// Short texts and long ones take different ways to the line; each comes
// whole up to the cut, with its arguments formatted once.
TEST_F(ServerFixture, RepliesOfEveryLengthUpToTheCut) {
    connect();
    lines();
    for (size_t length : {0, 1, 510, 511, 512, 513, 4096, 8190, 8191, 8192, 20000}) {
        std::string text(length, 'x');
        if (length > 2) text[length / 2] = '%';
        client->connection().commandStarted();
        client->connection().replyOK("%s|%d", text.c_str(), 7);
        client->connection().sendLine("INFO", "%d:%s", 3, text.c_str());
        std::string full = text + "|7";
        std::string info = "3:" + text;
        std::vector<std::string> want = {"OK " + full.substr(0, 8191),
                                         "INFO " + info.substr(0, 8191)};
        EXPECT_EQ(lines(), want) << length;
    }
}

TEST_F(ServerFixture, SavedLineAndChildLogPaths) {
    CapturedLog log(1);
    std::string logDir = dir + "/log";
    log.dirText = logDir.data();
    connect();
    lines();
    send("whatever this is\n");
    client->readCommand();
    EXPECT_EQ(lines(), std::vector<std::string>{"ERR unknown command"});
    std::string saved = logDir + "/lineStr";
    struct stat st;
    ASSERT_EQ(stat(saved.c_str(), &st), 0);
    std::string found;
    DIR *d = opendir(saved.c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') found = e->d_name;
    }
    closedir(d);
    ASSERT_EQ(found.rfind("pid", 0), 0u) << found;
    std::string content = testutil::readFile(saved + "/" + found);
    ASSERT_EQ(content.size(), 1024u);
    EXPECT_EQ(content.substr(0, 17), std::string("whatever this is") + '\0');
    EXPECT_EQ(content.find_first_not_of('\0', 16), std::string::npos);

    char path[4096];
    client->childLogPath(path, sizeof path);
    std::string first = path;
    client->childLogPath(path, sizeof path);
    EXPECT_EQ(first.rfind(logDir + "/unknown/", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.size() - 4), ".001");
    EXPECT_EQ(std::string(path).substr(first.size() - 4), ".002");
    EXPECT_EQ(first.size(), logDir.size() + strlen("/unknown/") + 14 + 4);
}

// Unknown commands are saved for inspection, but a client sending many must
// not fill the log directory: the oldest files make room for new ones.
TEST_F(ServerFixture, SavedLinesAreBoundedOldestReplaced) {
    CapturedLog log(1);
    std::string logDir = dir + "/log";
    log.dirText = logDir.data();
    std::string saved = logDir + "/lineStr";
    ASSERT_EQ(system(("mkdir -p " + saved).c_str()), 0);
    // Left by an earlier run, and a file that is none of ours.
    for (const char *old : {"pid0001.000", "pid0001.001", "notes"}) {
        std::ofstream(saved + "/" + old) << "old";
        struct utimbuf t = {1000000000, 1000000000};
        utime((saved + "/" + old).c_str(), &t);
    }
    connect();
    lines();
    const int sent = ClientConnection::kSavedLines + 150;
    std::string input;
    for (int i = 0; i < sent; i++) input += "bogus" + std::to_string(i) + "\n";
    EXPECT_EQ(talk(input).size(), (size_t)sent);
    std::set<std::string> commands;
    int files = 0;
    DIR *d = opendir(saved.c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "notes") continue;
        files++;
        commands.insert(testutil::readFile(saved + "/" + name).c_str());
    }
    closedir(d);
    EXPECT_EQ(files, ClientConnection::kSavedLines);
    std::set<std::string> newest;
    for (int i = sent - ClientConnection::kSavedLines; i < sent; i++)
        newest.insert("bogus" + std::to_string(i));
    EXPECT_EQ(commands, newest);
    EXPECT_EQ(testutil::readFile(saved + "/notes"), "old");
}

TEST_F(ServerFixture, OptionCommandsKeepOldValuesOnBadArguments) {
    connect();
    lines();
    auto run = [&](const std::string &line) {
        send(line + "\n");
        client->readCommand();
        return lines();
    };
    using L = std::vector<std::string>;
    EXPECT_EQ(run("setSpeed 2"), L{"OK "});
    EXPECT_EQ(run("setSpeed 60"), L{"ERR missing or invalid argument"});
    EXPECT_EQ(client->options.speed, 2);
    EXPECT_EQ(run("setSpeed 20"), L{"OK "});
    EXPECT_EQ(client->options.speed, 8);  // maxSpeed
    EXPECT_EQ(run("setCopies 3"), L{"OK "});
    EXPECT_EQ(run("setCopies 0"), L{"ERR missing or invalid argument"});
    EXPECT_EQ(run("setCopies 11"), L{"ERR missing or invalid argument"});
    EXPECT_EQ(client->options.copies, 3);
    EXPECT_EQ(run("setVolumeID " + std::string(40, 'v')), L{"OK "});
    EXPECT_EQ(client->options.volumeID, std::string(32, 'v'));
    EXPECT_EQ(run("setBootImage //boot/img"), L{"OK "});
    EXPECT_EQ(client->options.bootImage, "boot/img");
    EXPECT_EQ(run("setMedium DVD+R"), L{"OK "});
    EXPECT_EQ(client->options.medium, kMediumDVDplusR);

    EXPECT_EQ(run("setDAO"), L{"OK "});
    EXPECT_EQ(run("resetOptions"), L{"OK "});
    EXPECT_FALSE(client->options.dao);
    EXPECT_EQ(client->options.copies, 1);
    EXPECT_EQ(client->options.speed, 4);
    EXPECT_TRUE(client->options.closeCD && client->options.joliet && client->options.rockRidge);
    EXPECT_EQ(client->options.volumeID, std::string(32, 'v'));
    EXPECT_FALSE(client->connection().showsCdrecord());
    EXPECT_EQ(run("setProtocol 4"), L{"OK "});
    EXPECT_TRUE(client->connection().showsCdrecord() && client->connection().showsMkisofs());
    EXPECT_EQ(run("resetOptions"), L{"OK "});
    EXPECT_FALSE(client->options.closeCD || client->options.joliet || client->options.rockRidge);
    EXPECT_EQ(client->options.protocol, 4);
}

// Whatever the number of arguments, a word that may be a password reaches
// the log neither in the clear nor in any masked form.
TEST_F(ServerFixture, PasswordsAreMaskedWhateverTheArgumentCount) {
    CapturedLog log(4);
    connect();
    lines();
    using L = std::vector<std::string>;
    struct Case {
        std::string line, reply, logged;
    } cases[] = {
        {"login Single1pw", "ERR error in command", "login *****"},
        {"login bob Two2pw Three3pw", "ERR error in command", "login bob ***** *****"},
        {"LOGIN bob Four4pw", "OK LOGIN completed", "LOGIN bob *****"},
        {"changePassword Five5pw Six6pw", "ERR error in command", "changePassword ***** *****"},
        {"changePassword Seven7pw", "ERR Not logged in.", "changePassword *****"},
        {"login", "ERR error in command", "login"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(talk(c.line + "\n"), L{c.reply}) << c.line;
        EXPECT_NE(log.text().find("command: <" + c.logged + ">"), std::string::npos)
            << c.line << "\n"
            << log.text();
    }
    std::string logged = log.text();
    for (const char *clear :
         {"Single1pw", "Two2pw", "Three3pw", "Four4pw", "Five5pw", "Six6pw", "Seven7pw"}) {
        EXPECT_EQ(logged.find(clear), std::string::npos) << clear;
        EXPECT_EQ(logged.find(maskPassword(clear)), std::string::npos) << clear << " masked";
    }
}

TEST_F(ServerFixture, UserAndSystemBuildTheUserName) {
    connect();
    lines();
    send("system Linux/x86 6.1\nuser 1000 jo/e\n");
    client->readCommand();
    client->readCommand();
    EXPECT_STREQ(client->userName.c_str(), "Linux_x86-1000-jo_e");
    EXPECT_FALSE(client->loggedIn());
}

TEST_F(ServerFixture, FailedConstructionTakesItsCountBack) {
    try {
        Server broken(-1, *context);
        ADD_FAILURE() << "a server without a connection was built";
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
    }
    EXPECT_EQ(context->connectedCount.load(), 0);
}

// Arbitrary command lines: every one that holds no control character gets
// exactly one final reply and leaves no command open; one that holds a
// control character ends the connection after its one reply.
TEST_F(ServerFixture, RandomCommandLinesGetExactlyOneFinalReply) {
    static const char *const words[] = {"noop",
                                        "client",
                                        "vm",
                                        "system",
                                        "user",
                                        "login",
                                        "setProtocol",
                                        "setSpeed",
                                        "setCopies",
                                        "setVolumeID",
                                        "setMedium",
                                        "setBootImage",
                                        "list",
                                        "listProjects",
                                        "loadProject",
                                        "saveProject",
                                        "changePassword",
                                        "newAccount",
                                        "mkdir",
                                        "remove",
                                        "linkFile",
                                        "linkTrack",
                                        "newSession",
                                        "openSession",
                                        "closeSession",
                                        "getSessionInfo",
                                        "listSessions",
                                        "burnSession",
                                        "blank",
                                        "burnCopy",
                                        "resetOptions",
                                        "add",
                                        "type",
                                        "quit",
                                        "xyzzy",
                                        "SETPROTOCOL",
                                        "NoOp",
                                        "%41",
                                        "",
                                        "putFileEnd"};
    const std::string alphabet = "ab%u0123456789ABCDEFzz/._\\- \xe4\xff\x01\t";
    std::mt19937 random(20261220);
    auto pick = [&](size_t n) { return (size_t)(random() % n); };
    auto readReply = [&](std::vector<std::string> &got) {
        std::string buffer;
        char buf[4096];
        while (true) {
            size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                got.push_back(buffer.substr(0, nl));
                buffer.erase(0, nl + 1);
                if (got.back().rfind("OK ", 0) == 0 || got.back().rfind("ERR ", 0) == 0) {
                    EXPECT_TRUE(buffer.empty()) << "more than one reply: " << buffer;
                    return true;
                }
            }
            fd_set set;
            FD_ZERO(&set);
            FD_SET(peer, &set);
            struct timeval tv = {5, 0};
            if (select(peer + 1, &set, nullptr, nullptr, &tv) <= 0) return false;
            ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0) return false;
            buffer.append(buf, n);
        }
    };
    std::vector<std::string> greeting;
    connect();
    ASSERT_TRUE(readReply(greeting));
    for (int i = 0; i < 1500; i++) {
        std::string line = words[pick(sizeof words / sizeof *words)];
        int args = (int)pick(6);
        for (int a = 0; a < args; a++) {
            line += ' ';
            int len = 1 + (int)pick(12);
            for (int k = 0; k < len; k++) line += alphabet[pick(alphabet.size())];
        }
        bool control = false;
        for (unsigned char ch : line) control = control || (ch >= 1 && ch <= 31);
        send(line + "\n");
        client->readCommand();
        std::vector<std::string> got;
        ASSERT_TRUE(readReply(got)) << line;
        EXPECT_EQ(client->connection().awaitingReplies(), 0) << line;
        if (control) {
            EXPECT_EQ(got.back(), "ERR command contains control-characters") << line;
            EXPECT_TRUE(client->quitRequested);
            client.reset();
            close(peer);
            peer = -1;
            connect();
            ASSERT_TRUE(readReply(greeting));
        }
        client->quitRequested = false;
    }
}

// A name that is empty or names the track itself would have the whole data
// track deleted or overwritten.
TEST_F(ServerFixture, SessionFileNamesMustNameAFile) {
    useStore();
    connect();
    lines();
    using L = std::vector<std::string>;
    EXPECT_EQ(talk("setProtocol 4\nnewSession\nputFile keep 4 644 0\nkeep"),
              (L{"OK ", "OK ", "OK file stored"}));
    ASSERT_NE(client->currentSession, nullptr);
    std::string kept = client->currentSession->getCurrentTrack() + "/keep";
    struct Case {
        std::string input;
    } cases[] = {
        {"putFile / 5 644 0\nabcde"},
        {"putFile . 5 644 0\nabcde"},
        {"putFile % 5 644 0\nabcde"},
        {"putFile ./ 5 644 0\nabcde"},
        {"putFileStart /\n"},
        {"putFileStart %2F.\n"},
        {"remove /\n"},
        {"remove .\n"},
        {"mkdir / 755 0\n"},
        {"linkFile x /\n"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(talk(c.input), L{"ERR file name is empty"}) << c.input;
        EXPECT_EQ(testutil::readFile(kept), "keep") << c.input;
    }
}

// When a line breaks several rules, the reply names the first one the
// command checks: its argument count, its numbers (for the uploads), the
// login, the open session, then its names in argument order.
TEST_F(ServerFixture, CommandsCheckTheirRulesInOrder) {
    useStore();
    connect();
    lines();
    using L = std::vector<std::string>;
    const char *const count = "ERR error in command";
    const char *const session = "ERR no open session";
    const char *const name = "ERR file name contains /../";
    // closes: the line is a data command without a size, and the
    // connection ends after its reply. job: a writer job, numbered by its
    // first line before it fails.
    struct Case {
        std::string line, reply;
        bool closes = false;
        const char *job = nullptr;
    } withoutSession[] =
        {
            {"putFile a x3 644 0", count, true},
            {"putFile a 5 644 0\nabcde", session},
            {"putFileEnd x 0", count},
            {"putFileEnd 644 0", session},
            {"putFileContinue x", count, true},
            {"putTrack wav x", count, true},
            {"putTrack wav 4\nabcd", session},
            {"mkdir a x 0", session},
            {"mkdir a 755", count},
            {"linkFile .. /", session},
            {"remove", count},
            {"remove ..", session},
            {"putFileStart ..", session},
            {"changePassword", count},
            {"changePassword a b", count},
            {"changePassword x", "ERR Not logged in."},
            {"loadProject ..", "ERR Not logged in."},
            {"saveProject", count},
            {"list", count},
            {"list ../x", name},
            {"listProjects x", count},
            {"newSession a b", count},
            {"getSessionInfo", "ERR in command getSessionInfo"},
            {"GETSESSIONINFO a b", "ERR in command GETSESSIONINFO"},
            {"setBootImage", "ERR setBootImage <filename>"},
            {"setBootImage a/..", name},
            {"setProtocol 4x", "ERR invalid"},
            {"setProtocol", "ERR invalid"},
            {"setMedium a b", "ERR setMedium [CD-R | DVD+RW | DVD+R]"},
            {"setVolumeID", "ERR setVolumeID <ID>"},
            {"setSpeed", "ERR missing or invalid argument"},
            {"burnSession x y z", session},
            {"burnCopy", "ERR not supported"},
            {"blank now", "ERR no free writer", false, "HINT job 1 /job/1"},
            {"login a", count},
            {"newAccount a", count},
            {"linkTrack a", count},
            {"add x", "ERR unknown command"},
        },
      withSession[] = {
          {"putFile .. x 644 0", count, true},
          {"putFile .. 5 644 0\nabcde", name},
          {"putFile a 5 644\nabcde", count, true},
          {"mkdir .. x 0", name},
          {"mkdir a x 0", count},
          {"mkdir a 755 x", count},
          {"linkFile .. /", name},
          {"linkFile a /", "ERR file name is empty"},
          {"linkTrack .. wav", name},
          {"linkTrack a wav", "ERR Track a does not exist on the server"},
          {"putFileEnd 644", count},
          {"putFileEnd 644 0", "OK file closed"},
          {"putTrack MP3 4 x\nabcd", count, true},
      };
    // An upload's data follows its line.
    auto input = [](const std::string &line) {
        return line.find('\n') == std::string::npos ? line + "\n" : line;
    };
    for (auto &c : withoutSession) {
        auto replies = c.closes ? talkClosing(input(c.line)) : talk(input(c.line));
        EXPECT_EQ(replies, (c.job ? L{c.job, c.reply} : L{c.reply})) << c.line;
    }
    EXPECT_EQ(talk("newSession\n"), L{"OK "});
    for (auto &c : withSession) {
        if (c.closes) {
            EXPECT_EQ(talkClosing(input(c.line)), L{c.reply}) << c.line;
            EXPECT_EQ(talk("newSession\n"), L{"OK "});
        } else {
            EXPECT_EQ(talk(input(c.line)), L{c.reply}) << c.line;
        }
    }
}

// Once an upload's size is known its data follows the line whatever becomes
// of the command; run as commands, these ten bytes would give two replies.
const std::string kTenBytes = "bogus1\nxy\n";

TEST_F(ServerFixture, RefusedUploadsDropTheirData) {
    useStore();
    connect();
    lines();
    using L = std::vector<std::string>;
    EXPECT_EQ(talk("newSession\n"), L{"OK "});
    struct Case {
        std::string line, reply;
    } cases[] = {
        {"putFile m 10 999 0", "ERR error in command"},  // not octal
        {"putFile m 10 644 x", "ERR error in command"},
        {"putFile .. 10 644 0", "ERR file name contains /../"},
        {"putFileContinue 10", "ERR no open file"},
        {"putTrack continue 10", "ERR cannot store track"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(talk(c.line + "\n" + kTenBytes), L{c.reply}) << c.line;
    }
    long long announced = client->connectionFacts().bytesReceived;
    EXPECT_EQ(talk("closeSession\nputFile m 10 644 0\n" + kTenBytes),
              (L{"OK ", "ERR no open session"}));
    EXPECT_EQ(client->connectionFacts().bytesReceived, announced + 10);
    // An argument too few or too many, or no size: how much data follows
    // is not known, so nothing after the refusal is read.
    for (const char *line : {"putFile m 10 644", "putFile m 10", "putFileContinue 10 x",
                             "putTrack wav 10 x", "putFile m x 644 0"}) {
        EXPECT_EQ(talkClosing(std::string(line) + "\n" + kTenBytes), L{"ERR error in command"})
            << line;
    }
}

TEST_F(ServerFixture, UploadsRefusedByTheAnonymousGateDropTheirData) {
    writeConfig("anonymousUse off\n");
    using L = std::vector<std::string>;
    // Not even "quit" passes the gate: each case ends with the input.
    for (const char *line : {"putFile m 10 644 0", "putFileContinue 10", "putTrack wav 10"}) {
        connect();
        lines();
        send(std::string(line) + "\n" + kTenBytes + "vm\n");
        shutdown(peer, SHUT_WR);
        client->run();
        EXPECT_EQ(lines(), (L{"ERR Anonymous use is not permitted.", "OK "})) << line;
        client.reset();
        close(peer);
        peer = -1;
    }
}

TEST(TimeFormats, LocalTimeTexts) {
    struct tm tm = {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    char buf[64];
    formatTimeCompact(t, buf, sizeof buf);
    EXPECT_STREQ(buf, "20260102030405");
    formatTimeName(t, buf, sizeof buf);
    EXPECT_STREQ(buf, "20260102_0304");
    formatTimeLog(t, buf, sizeof buf);
    EXPECT_STREQ(buf, "20260102 03:04:05");
}

}  // namespace

namespace {

// The queue lets a job through when its place says a writer is free; one
// whose record is still taken (a connection that has not let go) is not
// burnt on.
TEST_F(ServerFixture, NoWriterIsUsedThatAnotherConnectionHolds) {
    using L = std::vector<std::string>;
    writeConfig("CDwriters 0,0,0\n");
    ServiceQueue queue(10);
    context->writerQueue = &queue;
    WriterStatus &record = context->writerStatus.records[0];
    record.state = WriterStatus::kWriting;
    connect();
    lines();
    EXPECT_EQ(talk("blank fast\n"), (L{"HINT job 1 /job/1", "ERR no free writer"}));
    EXPECT_EQ(queue.size(), 0) << "the job left the queue";
    EXPECT_EQ(record.state.load(), WriterStatus::kWriting) << "and the holder's record is its own";
    EXPECT_EQ(client->writerIndex(), -1);
    context->writerQueue = nullptr;
}

}  // namespace

namespace {

// writeCD's two special failures, on a stand-in cdrecord: a disc without
// room for a further session is written closed in the same call, a disc
// without ATIP is no medium to write on.
TEST_F(ServerFixture, WriteCDRestartsWithoutMultiAndRefusesADvd) {
    std::string tool = dir + "/cdrecord";
    std::ofstream(tool) << "#!/bin/sh\n"
                        << "echo \"$@\" >> " << dir << "/cdrecord.runs\n"
                        << "if [ -e " << dir << "/dvd ]; then echo 'Manuf. index: -1'; exit 1; fi\n"
                        << "case \" $* \" in *' -multi '*)\n"
                        << "  echo 'Blocks total: 20000 Blocks current: 20000 Blocks remaining: "
                           "11249'\n"
                        << "  echo 'Starting to write CD/DVD at speed 4.0 in real TAO mode for "
                           "multi session.'\n"
                        << "  echo 'Last chance to quit, starting real write in 2 seconds.'\n"
                        << "  exec sleep 30;;\n"
                        << "esac\n"
                        << "echo 'Starting to write CD/DVD at speed 4.0 in real TAO mode for "
                           "single session.'\n";
    chmod(tool.c_str(), 0755);
    mkdir((dir + "/track001").c_str(), 0755);
    writeConfig("CDwriters 0,0,0\nimageOnTheFly off\ncdrecordPath " + tool + "\n");
    config->update([&](ConfigSettings &s) {
        config->setText(s.writers[0].imageFile, (dir + "/cdimage0.iso").c_str());
    });
    connect();
    lines();
    client->holdWriter();
    client->options.closeCD = false;
    BurnSource source;
    source.tracks = {dir + "/track001"};
    EXPECT_EQ(testutil::thrownMessage([&] { client->writeCD(source); }), "");
    EXPECT_TRUE(client->options.closeCD);
    std::vector<std::string> runs;
    std::istringstream text(testutil::readFile(dir + "/cdrecord.runs"));
    for (std::string line; std::getline(text, line);) runs.push_back(line);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0].find(" -multi "), std::string::npos) << runs[0];
    EXPECT_EQ(runs[1].find(" -multi "), std::string::npos) << runs[1];
    std::vector<std::string> sent = lines();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "HINT CD was closed");

    std::ofstream(dir + "/dvd") << "";
    EXPECT_EQ(testutil::thrownMessage([&] { client->writeCD(source); }), "Invalid medium!");
    client->releaseWriter();
}

}  // namespace

namespace {

// noDisc on a stand-in cdrecord whose TEST UNIT READY answers as the case
// says: how often it asks, and when it opens the tray.
TEST_F(ServerFixture, NoDiscAsksUntilItKnows) {
    std::string tool = dir + "/cdrecord";
    std::ofstream(tool) << "#!/bin/sh\n"
                        << "echo \"$@\" >> " << dir << "/cdrecord.runs\n"
                        << "case \" $* \" in *' -eject '*) exit 0;; esac\n"
                        << "echo 'CDB:  00 00 00 00 00 00'\n"
                        << "sense() { echo \"Sense Key: 0x2 Not Ready, Segment 0\"\n"
                        << "  echo \"Sense Code: $1 Qual $2 (not ready) Fru 0x0\"; }\n"
                        << "case $(cat " << dir << "/unit) in\n"
                        << "  becoming) sense 0x04 0x01;;\n"
                        << "  closed) sense 0x3A 0x01;;\n"
                        << "  open) sense 0x3A 0x02;;\n"
                        << "esac\n"
                        << "echo 'cmd finished after 0.001s timeout 40s'\n";
    chmod(tool.c_str(), 0755);
    writeConfig("CDwriters 0,0,0\ndiscWaitPercent 0\ncdrecordPath " + tool + "\n");
    connect();
    lines();
    client->holdWriter();
    struct Case {
        const char *unit;
        bool openTray;
        bool noDisc;
        int inquiries, ejects;
    } cases[] = {
        {"ready", true, false, 1, 0},
        // A closed empty tray is asked once more, then opened for a disc.
        {"closed", true, true, 2, 1},
        {"closed", false, true, 2, 0},
        {"open", true, true, 1, 0},
        // A drive that keeps becoming ready is given 20 tries.
        {"becoming", false, true, 20, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.unit) + (c.openTray ? " openTray" : ""));
        std::ofstream(dir + "/unit") << c.unit;
        unlink((dir + "/cdrecord.runs").c_str());
        EXPECT_EQ(client->noDisc(c.openTray), c.noDisc);
        std::istringstream runs(testutil::readFile(dir + "/cdrecord.runs"));
        int inquiries = 0, ejects = 0;
        for (std::string line; std::getline(runs, line);) {
            if (line == "dev=0,0,0 -inq -V") inquiries++;
            if (line == "dev=0,0,0 -eject") ejects++;
        }
        EXPECT_EQ(inquiries, c.inquiries);
        EXPECT_EQ(ejects, c.ejects);
    }
    client->releaseWriter();
}

}  // namespace
