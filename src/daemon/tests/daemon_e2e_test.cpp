// The real daemon in a sandbox: start-up, signals, protocol detection and
// the bounds on the connections it serves.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/tests/test_util.h"
#include "harness.h"

namespace {

using e2e::Client;
using e2e::Sandbox;

// What the sandbox's configuration offers: its reader makes copies possible,
// the build's verify tool verification, the emulator's DVD tools DVD+RW
// writing.
const std::vector<std::string> kSandboxGreeting = {
    "INFO BSTserver 2.5.1b", "HINT anonymousUse",   "HINT audioCDSupport",
    "HINT copySupport",      "HINT defaultSpeed 4", "HINT DVDplusRWSupport",
    "HINT maxCopies 10",     "HINT maxSpeed 8",     "HINT mp3",
    "HINT verify",           "OK connected"};

const std::vector<std::string> kDefaultGreeting = {
    "INFO BSTserver 2.5.1b", "HINT anonymousUse", "HINT audioCDSupport", "HINT defaultSpeed 4",
    "HINT DVDplusRWSupport", "HINT maxCopies 10", "HINT maxSpeed 8",     "HINT mp3",
    "HINT verify",           "OK connected"};

// The daemon's threads besides those of its connections: the accept loop
// and the signal thread, and under ThreadSanitizer (the daemon is built
// as the test is) the sanitizer's own.
#if defined(__SANITIZE_THREAD__)
const int kOwnThreads = 3;
#else
const int kOwnThreads = 2;
#endif

using testutil::countEntries;

// Waits until the daemon's thread and descriptor counts settle back; the
// orderly close of a connection may take a moment after the peer is gone.
bool settlesTo(pid_t pid, int threads, int fds) {
    std::string base = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 400; i++) {
        if (countEntries(base + "/task") == threads && countEntries(base + "/fd") == fds) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "threads " << countEntries(base + "/task") << " (want " << threads << "), fds "
                  << countEntries(base + "/fd") << " (want " << fds << ")";
    return false;
}

// Waits until the daemon runs only its own threads: a connection's thread
// waits a moment for the next connection before it ends.
bool onlyOwnThreads(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int i = 0; i < 200 && countEntries(tasks) != kOwnThreads; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return countEntries(tasks) == kOwnThreads;
}

// Takes the default greeting file away. The daemon takes connections once
// its port is bound, before its start-up reload has made that file again
// where it was missing: a first client is greeted only after the reload.
void withoutGreetingFile(Sandbox &box) {
    Client first(box.port);
    first.reply(60000);
    unlink((box.dir + "/etc/greeting").c_str());
}

// The default configuration, given stand-ins for the DVD and verify tools
// it expects, and a machine without a reader.
TEST(Daemon, GreetsWithTheDefaultCapabilities) {
    testutil::TempDir tools("bsttools");
    auto script = [&](const std::string &name, const std::string &body) {
        std::string p = tools / name;
        std::ofstream(p) << "#!/bin/sh\n" << body;
        chmod(p.c_str(), 0755);
        return p;
    };
    std::string growisofs = script("growisofs", "echo '* growisofs by <x>, version 7.1,'\n");
    std::string format = script("dvd+rw-format", "exit 0\n");
    std::string verify = script("BSTverify", "exit 0\n");
    Sandbox box({"DVDSupport on", "verify on", "growisofsPath " + growisofs,
                 "DVDplusRW_formatPath " + format, "verifyPath " + verify},
                {"--no-reader"});
    ASSERT_TRUE(box.start()) << box.logText();
    withoutGreetingFile(box);
    Client c(box.port);
    EXPECT_EQ(c.reply(), kDefaultGreeting) << box.logText();
}

// The sandbox's emulated drives and the machine's real tools pass every
// check: the log names the tools it resolved and the versions it read.
TEST(Daemon, StartsWithoutErrorOnEmulatedDrivesAndRealTools) {
    Sandbox box({"logLevel 3"});
    ASSERT_TRUE(box.start()) << box.logText();
    withoutGreetingFile(box);
    Client c(box.port);
    EXPECT_EQ(c.reply(), kSandboxGreeting) << box.logText();
    std::string log = box.logText();
    EXPECT_NE(log.find("CDROMs = 1, writers = 1"), std::string::npos) << log;
    // The recording tools run from their private copies.
    EXPECT_NE(log.find("cdrecordPath = " + box.dir + "/home/bin/cdrecord"), std::string::npos);
    if (access("/usr/bin/genisoimage", X_OK) == 0) {
        EXPECT_NE(log.find("mkisofsPath = " + box.dir + "/home/bin/genisoimage"), std::string::npos)
            << log;
        EXPECT_NE(log.find(" L3 genisoimage "), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("configuration error"), std::string::npos);
}

TEST(Daemon, GreetsAndServesCommands) {
    Sandbox box;
    ASSERT_TRUE(box.made);
    ASSERT_TRUE(box.start()) << box.logText();
    // The start created the default greeting; the capabilities alone remain
    // once it is gone.
    withoutGreetingFile(box);
    Client c(box.port);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.reply(), kSandboxGreeting) << box.logText();
    EXPECT_EQ(c.command("noop"), std::vector<std::string>{"OK "});
    EXPECT_EQ(c.command("noop\r"), std::vector<std::string>{"OK "});
    EXPECT_EQ(c.command("frobnicate"), std::vector<std::string>{"ERR unknown command"});
    EXPECT_EQ(c.command(""), std::vector<std::string>{"ERR empty command"});
    EXPECT_EQ(c.command("quit"), std::vector<std::string>{"OK "});
    EXPECT_EQ(c.line(), "<eof>");

    Client lower(box.port, false);
    lower.send("bstp ignored rest of line\n");
    EXPECT_EQ(lower.reply(), kSandboxGreeting);
    lower.send("no\top\n");
    EXPECT_EQ(lower.reply(), std::vector<std::string>{"ERR command contains control-characters"});
    EXPECT_EQ(lower.line(), "<eof>");
    EXPECT_EQ(box.stop(), 0);
}

TEST(Daemon, SilentPeerIsGreetedAfterTheWait) {
    Sandbox box;
    ASSERT_TRUE(box.start()) << box.logText();
    withoutGreetingFile(box);
    Client c(box.port, false);
    EXPECT_EQ(c.reply(15000), kSandboxGreeting);
}

TEST(Daemon, HttpMethodsOtherThanGetAreNotImplemented) {
    Sandbox box;
    ASSERT_TRUE(box.start()) << box.logText();
    {
        Client c(box.port, false);
        c.send("PUT / HTTP/1.0\r\n\r\n");
        std::string status = c.line();
        EXPECT_EQ(status.rfind("HTTP/1.0 501", 0), 0u) << status;
    }
    {
        Client c(box.port, false);
        c.send("GET /nothing.html HTTP/1.0\r\nHost: localhost\r\n\r\n");
        std::string status = c.line();
        EXPECT_EQ(status.rfind("HTTP/1.0 404", 0), 0u) << status;
    }
    // A peer that connects and leaves during the wait only ends its own thread.
    { Client gone(box.port, false); }
    Client after(box.port);
    EXPECT_EQ(after.reply().back(), "OK connected");
}

// The protocol's slots are full only when every greeted connection holds
// something (here an open session) or runs a command: the next one is told
// the configured maximum, from one address or from many alike. One that
// gives its slot back makes room again.
TEST(Daemon, RefusesTheConnectionAboveTheMaximumWithThatMaximum) {
    struct Case {
        int slots;
        bool oneAddress;
    } cases[] = {{3, true}, {10, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slots);
        Sandbox box({"maxOpenConnections " + std::to_string(c.slots), "maxOpenSessions 20"});
        ASSERT_TRUE(box.start()) << box.logText();
        auto from = [&](int i) { return "127.0.2." + std::to_string(c.oneAddress ? 1 : i); };
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 1; i <= c.slots; i++) {
            clients.emplace_back(new Client(box.port, true, from(i).c_str()));
            ASSERT_EQ(clients.back()->reply().back(), "OK connected") << i;
            ASSERT_EQ(clients.back()->command("newSession").back(), "OK ") << i;
        }
        std::string refusal =
            "ERR " + std::to_string(c.slots) + " users (the maximum) are already connected";
        Client over(box.port, true, from(c.slots + 1).c_str());
        EXPECT_EQ(over.reply().back(), refusal);
        EXPECT_EQ(over.line(), "<eof>");
        // Those who hold their slots keep them.
        for (auto &held : clients) EXPECT_EQ(held->command("noop").back(), "OK ");
        // The slot comes back once the daemon has ended that connection's
        // thread, which may be a little after its last answer: the newcomer
        // is refused meanwhile, and greeted then.
        clients.back()->command("quit");
        EXPECT_EQ(clients.back()->line(20000), "<eof>");
        clients.pop_back();
        std::string greeting;
        EXPECT_TRUE(e2e::waitUntil(
            [&] {
                Client again(box.port, true, from(c.slots + 2).c_str());
                greeting = again.reply().back();
                return greeting == "OK connected";
            },
            20))
            << greeting << "\n"
            << box.logText();
    }
}

// With every slot taken, the greeted connection idle longest that holds
// nothing is closed for a newcomer; those that hold something, and idle
// ones that came later, stay.
TEST(Daemon, TheIdleConnectionThatHoldsNothingMakesRoom) {
    Sandbox box({"maxOpenConnections 3", "maxOpenSessions 20", "logLevel 2"});
    ASSERT_TRUE(box.start()) << box.logText();
    Client holder(box.port), idleFirst(box.port), idleLater(box.port);
    for (auto *c : {&holder, &idleFirst, &idleLater}) {
        ASSERT_EQ(c->reply().back(), "OK connected");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The holder came first and was idle longest, but holds a session.
    ASSERT_EQ(holder.command("newSession").back(), "OK ");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(idleLater.command("noop").back(), "OK ");
    Client newcomer(box.port);
    EXPECT_EQ(newcomer.reply().back(), "OK connected") << box.logText();
    EXPECT_EQ(idleFirst.line(5000), "<eof>");
    EXPECT_EQ(holder.command("noop").back(), "OK ");
    EXPECT_EQ(idleLater.command("noop").back(), "OK ");
    EXPECT_TRUE(e2e::waitForText(box.outputPath(), "to make room")) << box.logText();
}

// Peers that connect and never finish, of every kind and from few
// addresses or many: each flood leaves a protocol client of another
// address greeted at once and a browser served, with the threads the
// daemon spends bounded.
TEST(Daemon, IdleAndSilentFloodsLockNobodyOut) {
    enum Kind { GREETED_SILENT, RAW_SILENT, HALF_REQUEST };
    struct Case {
        const char *name;
        int count;
        int addresses;
        std::vector<Kind> kinds;  // taken in turn
    } cases[] = {
        {"30 silent peers from 3 addresses", 30, 3, {GREETED_SILENT, GREETED_SILENT, RAW_SILENT}},
        {"500 unfinished requests from 50 addresses", 500, 50, {HALF_REQUEST}},
        {"500 of every kind from one address", 500, 1, {GREETED_SILENT, RAW_SILENT, HALF_REQUEST}},
    };
    // The bounds of the default configuration (10 slots): all connections,
    // and the threads that wait a moment for the next connection.
    const int bound = 2 * (10 + 42 + 32) + 64;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        ASSERT_TRUE(box.start()) << box.logText();
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < c.count; i++) {
            std::string from = "127.0.3." + std::to_string(1 + i % c.addresses);
            Kind kind = c.kinds[i % c.kinds.size()];
            idle.emplace_back(new Client(box.port, kind == GREETED_SILENT, from.c_str()));
            ASSERT_TRUE(idle.back()->ok()) << i;
            if (kind == HALF_REQUEST) idle.back()->send("GET / HTTP/1.0\r\nHost: x\r\n");
        }
        // The flood is in once the last of it is answered or waits.
        idle.back()->line(500);
        auto started = std::chrono::steady_clock::now();
        Client protocol(box.port, true, "127.0.9.1");
        EXPECT_EQ(protocol.reply().back(), "OK connected") << box.logText();
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::seconds(2));
        EXPECT_EQ(e2e::httpGet(box.port, "/status.html").empty(), false);
        EXPECT_LE(countEntries("/proc/" + std::to_string(box.pid) + "/task"), kOwnThreads + bound);
        EXPECT_EQ(protocol.command("noop").back(), "OK ");
    }
}

// An address may be bounded: past that, its peer is told why, whichever
// protocol it meant to speak, while other addresses still get in.
TEST(Daemon, ConnectionsOfOneAddressAreBoundedWhenSet) {
    Sandbox box({"maxConnectionsPerPeer 2"});
    ASSERT_TRUE(box.start()) << box.logText();
    Client a(box.port, true, "127.0.5.1"), b(box.port, true, "127.0.5.1");
    ASSERT_EQ(a.reply().back(), "OK connected");
    ASSERT_EQ(b.reply().back(), "OK connected");
    const std::string refusal = "ERR too many connections from 127.0.5.1 (the maximum is 2)";
    for (bool bstp : {true, false}) {
        SCOPED_TRACE(bstp ? "BSTP" : "silent");
        Client third(box.port, bstp, "127.0.5.1");
        // At once, not after the wait for a silent peer.
        EXPECT_EQ(third.reply(3000), std::vector<std::string>{refusal});
        EXPECT_EQ(third.line(3000), "<eof>");
    }
    Client other(box.port, true, "127.0.5.2");
    EXPECT_EQ(other.reply().back(), "OK connected");
    EXPECT_NE(box.logText().find("BSTserver: connection from 127.0.5.1 refused: 2 connections (the "
                                 "maximum) from that address are open"),
              std::string::npos)
        << box.logText();
}

// A protocol client gives its slot back once it has sent nothing for
// idleTimeout seconds, also in the middle of a line; one that keeps sending
// stays. The busy client's gaps are a tenth of the time-out, so that a
// loaded machine's scheduling delays cannot make it look idle.
TEST(Daemon, IdleProtocolConnectionsAreClosed) {
    Sandbox box({"idleTimeout 3", "logLevel 2"});
    ASSERT_TRUE(box.start()) << box.logText();
    Client silent(box.port), halfLine(box.port), busy(box.port);
    for (auto *c : {&silent, &halfLine, &busy}) EXPECT_EQ(c->reply().back(), "OK connected");
    halfLine.send("noo");
    auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(4500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(busy.command("noop"), std::vector<std::string>{"OK "});
    }
    EXPECT_EQ(silent.line(20000), "<eof>");
    EXPECT_EQ(halfLine.line(20000), "<eof>");
    EXPECT_EQ(busy.command("quit"), std::vector<std::string>{"OK "});
    EXPECT_NE(box.logText().find("Server::readCommand: nothing received for 3 seconds, closing"),
              std::string::npos)
        << box.logText();
}

// A greeted client that sends no command at all is closed after
// firstCommandTimeout, long before idleTimeout; one that has sent a
// command is then bounded by idleTimeout alone.
TEST(Daemon, AGreetedPeerWithoutACommandIsClosedAfterTheGraceTime) {
    Sandbox box({"firstCommandTimeout 1", "idleTimeout 3600", "logLevel 2"});
    ASSERT_TRUE(box.start()) << box.logText();
    Client silent(box.port), working(box.port);
    ASSERT_EQ(silent.reply().back(), "OK connected");
    ASSERT_EQ(working.reply().back(), "OK connected");
    EXPECT_EQ(working.command("noop").back(), "OK ");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.line(10000), "<eof>");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(working.command("noop").back(), "OK ");
    EXPECT_TRUE(e2e::waitForText(box.outputPath(), "no command within 1 seconds of the greeting"))
        << box.logText();
}

TEST(Daemon, ConfigurationErrorStillServesWithARefusal) {
    Sandbox box({"speed 4"});
    ASSERT_TRUE(box.start()) << box.logText();
    Client c(box.port);
    auto reply = c.reply();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back().rfind("ERR server configuration error - see http://", 0), 0u)
        << reply.back();
    EXPECT_NE(reply.back().find(":" + std::to_string(box.port) + "/ for details"),
              std::string::npos);
    EXPECT_NE(box.logText().find("use defaultSpeed and maxSpeed"), std::string::npos);
}

TEST(Daemon, ManyConnectionsLeaveNoThreadOrDescriptorBehind) {
    Sandbox box({"maxOpenConnections 200", "maxConnectionsPerPeer 400"});
    ASSERT_TRUE(box.start()) << box.logText();
    {
        Client warm(box.port);
        warm.reply();
        warm.command("quit");
    }
    std::string base = "/proc/" + std::to_string(box.pid);
    ASSERT_TRUE(onlyOwnThreads(box.pid));
    int threads = countEntries(base + "/task");
    int fds = countEntries(base + "/fd");

    for (int i = 0; i < 1000; i++) {
        Client c(box.port);
        if (i % 3 == 0) {
            c.reply();
            c.command("quit");
        } else if (i % 3 == 1) {
            c.line();  // closed by us in the middle of the greeting
        } else {
            Client http(box.port, false);
            http.send("HEAD / HTTP/1.0\r\n\r\n");
            http.line();
        }
    }
    std::vector<std::thread> parallel;
    std::atomic<int> greeted{0};
    for (int i = 0; i < 100; i++) {
        parallel.emplace_back([&, i] {
            if (i % 2 == 0) {
                Client c(box.port);
                if (c.reply().back() == "OK connected") greeted++;
                c.command("quit");
            } else {
                Client http(box.port, false);
                http.send("GET / HTTP/1.0\r\n\r\n");
                http.line();
            }
        });
    }
    for (auto &t : parallel) t.join();
    EXPECT_EQ(greeted.load(), 50);
    EXPECT_TRUE(settlesTo(box.pid, threads, fds));
    Client still(box.port);
    EXPECT_EQ(still.reply().back(), "OK connected");
}

TEST(Daemon, HangupReopensTheLogAndTermEndsCleanly) {
    Sandbox box({"logLevel 2"});
    ASSERT_TRUE(box.start({"--fg"})) << box.logText();
    std::string log = box.dir + "/log/log";
    ASSERT_TRUE(e2e::waitForText(log, "*** BSTserver 2.5.1b"));
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    kill(box.pid, SIGHUP);
    // The handler's line is the last one of the old file; once the new file
    // of the old name exists, the next connection is logged there. The
    // signal waits until start-up has made the signal thread, which on a
    // loaded machine may take a while.
    EXPECT_TRUE(e2e::waitForText(log + ".1", "sigHupHandler: reopening the log file", 60));
    EXPECT_TRUE(e2e::waitUntil([&] { return access(log.c_str(), F_OK) == 0; }, 60))
        << "no new " << log << " after 60 s";
    {
        Client c(box.port);
        c.reply();
        c.command("quit");
    }
    EXPECT_TRUE(e2e::waitForText(log, "Server::Server started"));
    EXPECT_EQ(e2e::readFile(log + ".1").find("Server::Server started"), std::string::npos);
    EXPECT_EQ(box.stop(SIGTERM), 0);
    EXPECT_NE(e2e::readFile(log).find("sigTermHandler: preparing for termination"),
              std::string::npos);
}

// The sandbox hands its listening socket over as a service manager does:
// the port is held for the sandbox's whole life, so no other sandbox can be
// given it, and a daemon started again serves the connections that came
// while none ran.
TEST(Daemon, ServesOnTheSocketItIsHanded) {
    Sandbox box;
    ASSERT_TRUE(box.start()) << box.logText();
    std::string line = "listening on port " + std::to_string(box.port) + " (inherited socket)";
    EXPECT_NE(box.logText().find(line), std::string::npos) << box.logText();
    EXPECT_EQ(box.stop(), 0);
    Client early(box.port);
    ASSERT_TRUE(early.ok()) << "the held socket took no connection while no daemon ran";
    ASSERT_TRUE(box.start()) << box.logText();
    EXPECT_EQ(early.reply(60000).back(), "OK connected") << box.logText();
}

// What is not a listening socket meant for this process is left alone, and
// the daemon binds its port itself.
TEST(Daemon, BindsItsPortWhenNoFitSocketIsHanded) {
    e2e::HeldPort listening(e2e::HeldPort::listening), bound(e2e::HeldPort::bound);
    struct Case {
        const char *what;
        int fd;
        bool forThisProcess;
        std::string why;
    } cases[] = {
        {"meant for another process", listening.fd, false, "LISTEN_PID 1 is not this process"},
        {"bound, not listening", bound.fd, true, "fd 3 is not listening"},
        {"no socket", -1, true, "fd 3 is no socket: Socket operation on non-socket"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.listener.release();
        ASSERT_TRUE(box.start({"--fg", "--stdout"}, [&c] {
            int given = c.fd >= 0 ? c.fd : open("/dev/null", O_RDONLY);
            dup2(given, Sandbox::kFirstFd);
            setenv("LISTEN_FDS", "1", 1);
            setenv("LISTEN_PID", c.forThisProcess ? std::to_string(getpid()).c_str() : "1", 1);
        })) << box.logText();
        std::string line =
            "listening on port " + std::to_string(box.port) + " (bound itself, " + c.why + ")";
        EXPECT_NE(box.logText().find(line), std::string::npos) << box.logText();
        Client client(box.port);
        EXPECT_EQ(client.reply(60000).back(), "OK connected");
    }
    // Nobody served the socket meant for another process.
    Client unserved(listening.port);
    EXPECT_EQ(unserved.line(1000), "<timeout>");
}

// Whether the daemon (not the test's child that is still to become it)
// has a socket open.
bool holdsASocket(pid_t pid) {
    std::string proc = "/proc/" + std::to_string(pid);
    char exe[4096];
    ssize_t length = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (length <= 0 || !std::string(exe, length).ends_with("/sbin/BSTserver")) return false;
    std::string fds = proc + "/fd";
    DIR *d = opendir(fds.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        char target[256];
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, n).rfind("socket:", 0) == 0) found = true;
    }
    closedir(d);
    return found;
}

// SIGTERM and SIGINT end the daemon at any step of its start-up, with their
// log line and the status of a clean stop: a service manager would wait out
// its time-out and kill a daemon that is still waiting for its port or for
// a tool check.
TEST(Daemon, StopsCleanlyWhileStartUpWaits) {
    struct Case {
        const char *what;
        bool portTaken;
        int sig;
        const char *line;
    } cases[] = {
        {"waiting for its port, SIGTERM", true, SIGTERM,
         "sigTermHandler: preparing for termination"},
        {"waiting for its port, SIGINT", true, SIGINT, "sigIntHandler: preparing for termination"},
        {"in a tool check that hangs, SIGTERM", false, SIGTERM,
         "sigTermHandler: preparing for termination"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        // A stand-in mpg123 that never answers its check.
        std::string hanging = box.dir + "/hanging-mpg123", started = box.dir + "/hanging.pid";
        std::ofstream(hanging) << "#!/bin/sh\necho $$ > " << started << "\nexec sleep 300\n";
        chmod(hanging.c_str(), 0755);
        std::string config = e2e::readFile(box.configPath()), kept;
        std::istringstream lines(config);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("mpg123Path", 0) != 0 && line.rfind("MP3decoding", 0) != 0)
                kept += line + "\n";
        }
        if (!c.portTaken) kept += "mpg123Path " + hanging + "\n";
        std::ofstream(box.configPath()) << kept;
        // With the port taken the daemon is given no socket and must wait
        // for the one the sandbox holds.
        box.launch({"--fg", "--stdout"}, [&c] {
            if (!c.portTaken) return;
            close(Sandbox::kFirstFd);
            unsetenv("LISTEN_FDS");
            unsetenv("LISTEN_PID");
        });
        pid_t daemon = box.pid;
        ASSERT_TRUE(e2e::waitUntil(
            [&] { return c.portTaken ? holdsASocket(daemon) : !e2e::readFile(started).empty(); },
            60))
            << (c.portTaken ? "the daemon made no socket in 60 s"
                            : "the daemon ran no mpg123 check in 60 s")
            << "\n"
            << box.logText();
        auto signalled = std::chrono::steady_clock::now();
        kill(daemon, c.sig);
        int raw = 0;
        bool ended = e2e::waitUntil([&] { return waitpid(daemon, &raw, WNOHANG) == daemon; }, 20);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        int hung = atoi(e2e::readFile(started).c_str());
        if (hung > 0) kill(hung, SIGKILL);
        if (!ended) {
            box.stop(SIGKILL);
            FAIL() << "the daemon still ran 20 s after the signal\n" << box.logText();
        }
        box.pid = -1;
        printf("%s: ended %.2f s after the signal\n", c.what, seconds);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "status " << raw;
        EXPECT_NE(box.logText().find(c.line), std::string::npos) << box.logText();
    }
}

// Without its signal thread the daemon could not be stopped: SIGTERM and
// SIGHUP stay blocked everywhere else. A stack limit no thread's stack can
// be mapped with (larger than any address space) makes every thread
// creation fail.
TEST(Daemon, StartUpFailsWhenTheSignalThreadCannotStart) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot lay out its memory under such a stack limit";
#endif
    Sandbox box;
    // The signal thread is the first thing started: the daemon ends before
    // it takes any connection, and start() says how.
    box.start({"--fg", "--stdout"}, [] {
        struct rlimit huge = {1ull << 60, 1ull << 60};
        setrlimit(RLIMIT_STACK, &huge);
    });
    int status = box.exitStatus;
    e2e::waitUntil(
        [&] {
            int raw;
            if (box.pid > 0 && waitpid(box.pid, &raw, WNOHANG) == box.pid) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                box.pid = -1;
            }
            return box.pid <= 0;
        },
        60);
    if (box.pid > 0) {
        kill(box.pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        int raw;
        bool ended = waitpid(box.pid, &raw, WNOHANG) == box.pid;
        if (ended) box.pid = -1;
        box.stop(SIGKILL);
        FAIL() << (ended ? "kept running without a signal thread" : "SIGTERM went unanswered");
    }
    EXPECT_EQ(status, 1) << box.logText();
    EXPECT_NE(box.logText().find("start-up failed: installSignalHandlers: cannot start the signal "
                                 "thread: Resource temporarily unavailable"),
              std::string::npos)
        << box.logText();
}

TEST(Daemon, FatalSignalsAreLoggedBeforeTheEnd) {
    struct Case {
        int sig;
        const char *line;
    } cases[] = {{SIGSEGV, "sigSegvHandler: preparing for termination"},
                 {SIGBUS, "sigBusHandler: preparing for termination"},
                 {SIGABRT, "sigAbrtHandler: preparing for termination"}};
    for (auto &c : cases) {
        Sandbox box({"logLevel 4"});
        // The daemon dies by the signal: no core file for the test's sake.
        ASSERT_TRUE(box.start({"--fg", "--stdout"}, [] {
            struct rlimit none = {0, 0};
            setrlimit(RLIMIT_CORE, &none);
        })) << box.logText();
        // The handlers stand once the accept loop runs.
        EXPECT_TRUE(e2e::waitForText(box.outputPath(), "waiting for request..."));
        // Ended by the signal, not with the status of a clean stop.
        EXPECT_EQ(box.stop(c.sig), 128 + c.sig) << c.line;
        EXPECT_NE(box.logText().find(std::string(" L1 ") + c.line), std::string::npos)
            << box.logText();
    }
}

TEST(Daemon, BackgroundModeWritesTheChildsPid) {
    Sandbox box;
    std::map<std::string, std::string> env = box.env;
    std::string server = std::string(BST_BINARY_DIR) + "/sbin/BSTserver";
    // The socket is handed to the process started; the child it leaves
    // in the background serves on it.
    EXPECT_EQ(
        e2e::runProgram({server, "--stdout"}, box.dir + "/bg.out", env, [&box] { box.handOver(); }),
        0);
    std::string pidFile = env["pidFile"];
    int pid = 0;
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            pid = atoi(e2e::readFile(pidFile).c_str());
            return pid > 0;
        },
        60))
        << "no pid in " << pidFile << " after 60 s";
    EXPECT_EQ(kill(pid, 0), 0);
    {
        Client c(box.port);
        EXPECT_EQ(c.reply(60000).back(), "OK connected") << e2e::readFile(box.dir + "/bg.out");
    }
    kill(pid, SIGTERM);
    EXPECT_TRUE(e2e::waitUntil([&] { return kill(pid, 0) != 0; }, 60))
        << "the daemon in the background still ran 60 s after SIGTERM";
    EXPECT_NE(e2e::readFile(box.dir + "/bg.out").find("(inherited socket)"), std::string::npos)
        << e2e::readFile(box.dir + "/bg.out");
}

// Started as root, the daemon serves as the configured user and group only,
// with no supplementary group left over.
TEST(Daemon, DropsToTheConfiguredUserAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (getpwnam("nobody") == nullptr || getgrnam("nogroup") == nullptr)
        GTEST_SKIP() << "no nobody/nogroup on this machine";
    int uid = getpwnam("nobody")->pw_uid, gid = getgrnam("nogroup")->gr_gid;
    Sandbox box({"user nobody", "group nogroup"}, {}, testutil::Reach::everyone);
    ASSERT_TRUE(box.start()) << box.logText();
    std::string ids = "uid = " + std::to_string(uid) + ", euid = " + std::to_string(uid) +
                      ", gid = " + std::to_string(gid) + ", egid = " + std::to_string(gid);
    EXPECT_TRUE(e2e::waitForText(box.outputPath(), ids)) << box.logText();
    std::string status = e2e::readFile("/proc/" + std::to_string(box.pid) + "/status");
    std::string u = std::to_string(uid), g = std::to_string(gid);
    EXPECT_NE(status.find("Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n"), std::string::npos)
        << status;
    EXPECT_NE(status.find("Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g + "\n"), std::string::npos);
    EXPECT_NE(status.find("Groups:\t" + g + " \n"), std::string::npos) << status;
}

}  // namespace
