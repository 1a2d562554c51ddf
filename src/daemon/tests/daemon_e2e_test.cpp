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
// and the signal thread.
const int kOwnThreads = 2;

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

// Waits up to ms for each connection to become readable (an end of stream
// or data); the connect loops of the flood tests pace themselves with it,
// since the daemon's listen backlog is short.
void waitForAnswer(const Client &c, int ms) {
    struct pollfd p = {c.fd, POLLIN, 0};
    poll(&p, 1, ms);
}

// How many of the connections the daemon closes within ms; anything they
// are sent meanwhile is read and dropped.
int closedWithin(std::vector<std::unique_ptr<Client>> &clients, int ms) {
    std::vector<struct pollfd> open;
    for (auto &c : clients) open.push_back({c->fd, POLLIN, 0});
    int closed = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!open.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || poll(open.data(), open.size(), (int)left) <= 0) break;
        for (size_t i = open.size(); i-- > 0;) {
            if (open[i].revents == 0) continue;
            char buf[4096];
            if (recv(open[i].fd, buf, sizeof buf, 0) <= 0) {
                closed++;
                open.erase(open.begin() + i);
            }
        }
    }
    return closed;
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

// Each client from an address of its own: the slots are the protocol's
// limit, not the one on a single address.
TEST(Daemon, RefusesTheConnectionAboveTheMaximum) {
    Sandbox box({"maxOpenConnections 10"});
    ASSERT_TRUE(box.start()) << box.logText();
    auto from = [](int i) { return "127.0.2." + std::to_string(i); };
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 1; i <= 10; i++) {
        clients.emplace_back(new Client(box.port, true, from(i).c_str()));
        EXPECT_EQ(clients.back()->reply().back(), "OK connected");
    }
    Client eleventh(box.port, true, from(11).c_str());
    EXPECT_EQ(eleventh.reply().back(), "ERR 11 users (the maximum) are already connected");
    EXPECT_EQ(eleventh.line(), "<eof>");
    clients.pop_back();
    // The count goes down once the closed connection's server is gone.
    for (int i = 0; i < 100; i++) {
        Client again(box.port, true, from(12).c_str());
        if (again.reply().back() == "OK connected") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "a freed slot was never given to a new connection";
}

// Silent peers are legitimate, but those of one address get only part of
// the slots: the rest are closed at once, and another address still gets in.
TEST(Daemon, SilentPeersOfOneAddressLeaveSlotsForOthers) {
    Sandbox box({"logLevel 2"});
    ASSERT_TRUE(box.start()) << box.logText();
    std::vector<std::unique_ptr<Client>> silent;
    int greeted = 0, closed = 0;
    for (int i = 0; i < 10; i++) {
        silent.emplace_back(new Client(box.port, true, "127.0.3.1"));
        std::string last = silent.back()->reply(5000).back();
        if (last == "OK connected") greeted++;
        if (last == "<eof>") closed++;
    }
    EXPECT_EQ(greeted, 5);
    EXPECT_EQ(closed, 5);
    Client other(box.port, true, "127.0.3.2");
    EXPECT_EQ(other.reply().back(), "OK connected");
    EXPECT_NE(box.logText().find("BSTserver: connection from 127.0.3.1 refused: 5 connections (the "
                                 "maximum) from that address are open"),
              std::string::npos)
        << box.logText();
}

// However they stay idle (silent, an unfinished request head, a protocol
// client that sends no command), 500 connections from one address cost
// only the threads that address may have, and nobody else is locked out.
TEST(Daemon, FiveHundredIdleConnectionsLeaveOthersServed) {
    Sandbox box;
    ASSERT_TRUE(box.start()) << box.logText();
    std::string tasks = "/proc/" + std::to_string(box.pid) + "/task";
    ASSERT_TRUE(onlyOwnThreads(box.pid));
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 500; i++) {
        idle.emplace_back(new Client(box.port, i % 3 == 2, "127.0.3.1"));
        ASSERT_TRUE(idle.back()->ok()) << i;
        if (i % 3 == 1) idle.back()->send("GET / HTTP/1.0\r\nHost: x\r\n");
        waitForAnswer(*idle.back(), 50);
    }
    // The refused ones are closed at once, not after some wait.
    EXPECT_EQ(closedWithin(idle, 1000), 495);
    EXPECT_LE(countEntries(tasks), kOwnThreads + 5);

    Client web(box.port, false, "127.0.3.2");
    web.send("GET /nothing.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(web.line().rfind("HTTP/1.0 404", 0), 0u);
    Client protocol(box.port, true, "127.0.3.3");
    EXPECT_EQ(protocol.reply().back(), "OK connected");
}

// Peers of many addresses fill the connections in all; past that bound a
// connection is closed at once, and one closed makes room again.
TEST(Daemon, ConnectionsInAllAreBounded) {
    Sandbox box({"maxOpenConnections 4"});
    ASSERT_TRUE(box.start()) << box.logText();
    const int bound = 2 * 4 + 10;
    std::string tasks = "/proc/" + std::to_string(box.pid) + "/task";
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 1; i <= bound + 5; i++) {
        std::string from = "127.0.4." + std::to_string(i);
        idle.emplace_back(new Client(box.port, false, from.c_str()));
        idle.back()->send("GET / HTTP/1.0\r\n");
        waitForAnswer(*idle.back(), 50);
    }
    EXPECT_EQ(closedWithin(idle, 1000), 5);
    EXPECT_LE(countEntries(tasks), kOwnThreads + bound);
    EXPECT_NE(box.logText().find("refused: 18 connections (the maximum) are open"),
              std::string::npos)
        << box.logText();

    idle.clear();
    for (int i = 0; i < 100; i++) {
        Client again(box.port, true, "127.0.4.200");
        if (again.reply().back() == "OK connected") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "closed connections never made room";
}

// A protocol client gives its slot back once it has sent nothing for
// idleTimeout seconds, also in the middle of a line; one that keeps sending
// stays.
TEST(Daemon, IdleProtocolConnectionsAreClosed) {
    Sandbox box({"idleTimeout 1", "logLevel 2"});
    ASSERT_TRUE(box.start()) << box.logText();
    Client silent(box.port), halfLine(box.port), busy(box.port);
    for (auto *c : {&silent, &halfLine, &busy}) EXPECT_EQ(c->reply().back(), "OK connected");
    halfLine.send("noo");
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(busy.command("noop"), std::vector<std::string>{"OK "}) << i;
    }
    EXPECT_EQ(silent.line(3000), "<eof>");
    EXPECT_EQ(halfLine.line(3000), "<eof>");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    EXPECT_EQ(busy.command("quit"), std::vector<std::string>{"OK "});
    EXPECT_NE(box.logText().find("Server::readCommand: nothing received for 1 seconds, closing"),
              std::string::npos)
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
