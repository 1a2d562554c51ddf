// The real daemon at its limits: out of descriptors, and under a flood of
// connections of both kinds, many of them dropped halfway.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/test_util.h"
#include "harness.h"

namespace {

using e2e::Client;
using e2e::Sandbox;
using Clock = std::chrono::steady_clock;

using testutil::countEntries;

int threadsOf(pid_t pid) {
    return countEntries("/proc/" + std::to_string(pid) + "/task");
}

int descriptorsOf(pid_t pid) {
    return countEntries("/proc/" + std::to_string(pid) + "/fd");
}

// User and system time of the process so far, in seconds.
double cpuSeconds(pid_t pid) {
    std::string stat = e2e::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i < 14; i++) fields >> field;
    long long user = 0, system = 0;
    fields >> user >> system;
    return (double)(user + system) / (double)sysconf(_SC_CLK_TCK);
}

// Waits until the counts are back at what they were; closing takes the
// daemon a moment after the peer is gone.
bool settlesTo(pid_t pid, int threads, int fds, int seconds) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (threadsOf(pid) == threads && descriptorsOf(pid) == fds) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "threads " << threadsOf(pid) << " (idle " << threads << "), descriptors "
                  << descriptorsOf(pid) << " (idle " << fds << ")";
    return false;
}

bool greeted(Client &c, int ms) {
    std::vector<std::string> reply = c.reply(ms);
    return !reply.empty() && reply.back() == "OK connected";
}

// With its descriptors used up by connections, the daemon leaves the next
// one queued without burning CPU, and serves it as soon as one closes.
TEST(DaemonLimits, OutOfDescriptorsWaitsAndServesAgainOnceOneCloses) {
    Sandbox box({"maxOpenConnections 100", "maxConnectionsPerPeer 200", "logLevel 1"});
    ASSERT_TRUE(box.start()) << box.logText();
    {
        Client warm(box.port);
        ASSERT_TRUE(greeted(warm, 20000));
        warm.command("quit");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int idle = descriptorsOf(box.pid);
    std::vector<std::unique_ptr<Client>> served;
    served.push_back(std::make_unique<Client>(box.port));
    ASSERT_TRUE(greeted(*served.back(), 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int each = descriptorsOf(box.pid) - idle;
    ASSERT_GT(each, 0);
    // Room for about three connections. The limit bounds descriptor
    // numbers, not their count: a connection accepted into a gap below it
    // may find no descriptor for the rest and be closed, until every number
    // is in use and accept itself fails.
    struct rlimit low = {(rlim_t)(idle + 3 * each), (rlim_t)(idle + 3 * each)};
    ASSERT_EQ(prlimit(box.pid, RLIMIT_NOFILE, &low, nullptr), 0) << strerror(errno);
    std::unique_ptr<Client> waiting;
    for (int i = 0; i < 40 && !waiting; i++) {
        auto c = std::make_unique<Client>(box.port);
        std::string last = c->reply(2000).back();
        if (last == "OK connected") served.push_back(std::move(c));
        if (last == "<timeout>") waiting = std::move(c);
    }
    ASSERT_TRUE(waiting)
        << "no connection stayed queued at the limit: each was accepted and closed";
    ASSERT_GE(served.size(), 2u);
    ASSERT_TRUE(e2e::waitForText(box.outputPath(), "Too many open files")) << box.logText();

    // At the limit with a connection queued: no spinning.
    double before = cpuSeconds(box.pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double spent = cpuSeconds(box.pid) - before;
    EXPECT_LT(spent, 0.2) << "CPU seconds spent in 2 s at the limit";

    // Each connection closed lets the queued one in, at once rather than at
    // the next retry: it is greeted in much less than the longest wait.
    int rounds = 0;
    while (rounds < 5) {
        served.erase(served.begin());
        auto closed = Clock::now();
        ASSERT_TRUE(greeted(*waiting, 5000)) << "round " << rounds;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
        EXPECT_LT(ms.count(), 500) << "round " << rounds;
        served.push_back(std::move(waiting));
        waiting = std::make_unique<Client>(box.port);
        // The next one waits again: the descriptors are all in use.
        ASSERT_EQ(waiting->reply(1000).back(), "<timeout>") << "round " << rounds;
        rounds++;
    }

    // All closed, the daemon serves as before.
    served.clear();
    EXPECT_TRUE(greeted(*waiting, 5000));
    waiting.reset();
    Client after(box.port);
    EXPECT_TRUE(greeted(after, 5000));
}

// Every path below dir (relative), links not followed.
std::set<std::string> treeBelow(const std::string &dir, const std::string &prefix = "") {
    std::set<std::string> out;
    DIR *d = opendir((dir + "/" + prefix).c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string rel = prefix.empty() ? name : prefix + "/" + name;
        out.insert(rel);
        struct stat st;
        if (lstat((dir + "/" + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            for (const std::string &below : treeBelow(dir, rel)) out.insert(below);
        }
    }
    closedir(d);
    return out;
}

// Resets the connection instead of closing it in order: the daemon sees
// the peer vanish in the middle of whatever it was reading.
void dropAbruptly(Client &c) {
    struct linger reset = {1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(c.fd);
    c.fd = -1;
}

// Reads what the daemon sends until it closes the connection.
std::string untilClosed(Client &c) {
    std::string all;
    for (std::string l = c.line(); l != "<eof>" && l != "<timeout>"; l = c.line()) all += l + "\n";
    return all;
}

// The flood's connection number i: nine in ten end in order (protocol
// sessions with and without an upload, status pages and HEAD requests),
// one in ten is dropped halfway through a command line, an upload or a
// request head. False when it did not go as it should.
bool oneConnection(int port, const char *from, int i) {
    bool web = i % 10 >= 6;
    Client c(port, !web, from);
    if (!c.ok()) return false;
    if (i % 10 == 0) {
        switch (i / 10 % 4) {
            case 0:
                if (!greeted(c, 20000)) return false;
                c.send("noo");
                break;
            case 1:
                if (!greeted(c, 20000) || c.command("newSession").back() != "OK ") return false;
                c.send("putFile big 1000000 644 0\n" + std::string(30000, 'x'));
                break;
            case 2:
                if (!greeted(c, 20000)) return false;
                c.send("putFile half");
                break;
            case 3:
                c.send("GET / HTTP/1.0\r\nAccept-Lang");
                break;
        }
        dropAbruptly(c);
        return true;
    }
    if (!web) {
        if (!greeted(c, 20000)) return false;
        if (i % 10 <= 2) {
            if (c.command("newSession").back() != "OK ") return false;
            c.send("putFile dir/f" + std::to_string(i) + " 5000 644 0\n" + std::string(5000, 'd'));
            if (c.reply() != std::vector<std::string>{"OK file stored"}) return false;
        } else if (c.command("noop") != std::vector<std::string>{"OK "}) {
            return false;
        }
        return c.command("quit") == std::vector<std::string>{"OK "};
    }
    c.send(i % 10 == 6 ? "GET / HTTP/1.0\r\n\r\n" : "HEAD / HTTP/1.0\r\n\r\n");
    return untilClosed(c).rfind("HTTP/1.0 200", 0) == 0;
}

// 10,000 connections, a tenth of them dropped halfway, leave the daemon
// with the threads and descriptors it had before, and nothing in the spool
// that was not there: every temporary session and half-received file gone.
TEST(DaemonLimits, TenThousandConnectionsLeaveNothingBehind) {
    Sandbox box(
        {"maxOpenConnections 100", "maxConnectionsPerPeer 50", "maxOpenSessions 20", "logLevel 1"});
    ASSERT_TRUE(box.start()) << box.logText();
    {
        Client warm(box.port);
        ASSERT_TRUE(greeted(warm, 20000));
        warm.command("quit");
        Client page(box.port, false);
        page.send("GET / HTTP/1.0\r\n\r\n");
        untilClosed(page);
    }
    // A connection's thread waits a moment for the next connection before
    // it ends: idle is the count once it has held for longer than that.
    int threads = threadsOf(box.pid);
    for (auto held = Clock::now(); Clock::now() - held < std::chrono::seconds(3);) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (threadsOf(box.pid) != threads) {
            threads = threadsOf(box.pid);
            held = Clock::now();
        }
    }
    int fds = descriptorsOf(box.pid);
    std::string spool = box.dir + "/spool";
    std::set<std::string> spoolBefore = treeBelow(spool);

    const int kConnections = 10000;
    const int kPeers = 4;
    std::atomic<int> failed{0};
    std::vector<std::thread> peers;
    auto started = Clock::now();
    for (int p = 0; p < kPeers; p++) {
        peers.emplace_back([&, p] {
            std::string from = "127.0.7." + std::to_string(p + 1);
            for (int i = p; i < kConnections; i += kPeers) {
                if (!oneConnection(box.port, from.c_str(), i)) failed++;
            }
        });
    }
    for (auto &t : peers) t.join();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    EXPECT_EQ(failed.load(), 0);
    RecordProperty("flood_seconds", (int)seconds.count());

    EXPECT_TRUE(settlesTo(box.pid, threads, fds, 60));
    EXPECT_EQ(treeBelow(spool), spoolBefore);
    Client after(box.port);
    EXPECT_TRUE(greeted(after, 5000));
}

}  // namespace
