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

// The process's resident memory in kilobytes.
long residentKilobytes(pid_t pid) {
    std::istringstream status(e2e::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    }
    return -1;
}

bool greeted(Client &c, int ms) {
    std::vector<std::string> reply = c.reply(ms);
    return !reply.empty() && reply.back() == "OK connected";
}

// An idle protocol connection holds one descriptor, its socket. With
// them used up, the next client is told so at once instead of waiting
// unanswered, the daemon does not spin, and each connection closed lets
// the next client in.
TEST(DaemonLimits, OutOfDescriptorsTellsTheClientAndServesAgainOnceOneCloses) {
    Sandbox box({"maxOpenConnections 100", "logLevel 1"});
    ASSERT_TRUE(box.start()) << box.logText();
    {
        Client warm(box.port);
        ASSERT_TRUE(greeted(warm, 20000));
        warm.command("quit");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int idle = descriptorsOf(box.pid);
    std::vector<std::unique_ptr<Client>> served;
    for (int i = 0; i < 3; i++) {
        served.push_back(std::make_unique<Client>(box.port));
        ASSERT_TRUE(greeted(*served.back(), 20000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(descriptorsOf(box.pid) - idle, 3) << "descriptors of three idle connections";
    // Room for three more; the limit bounds descriptor numbers, and the
    // numbers below idle + 3 are those in use, and three free ones.
    struct rlimit low = {(rlim_t)(idle + 6), (rlim_t)(idle + 6)};
    ASSERT_EQ(prlimit(box.pid, RLIMIT_NOFILE, &low, nullptr), 0) << strerror(errno);
    const std::string noRoom = "ERR no room for another connection now (too many open files)";
    std::unique_ptr<Client> refused;
    for (int i = 0; i < 10 && !refused; i++) {
        auto c = std::make_unique<Client>(box.port);
        auto started = Clock::now();
        std::string last = c->reply(5000).back();
        if (last == "OK connected") {
            served.push_back(std::move(c));
            continue;
        }
        EXPECT_EQ(last, noRoom);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(c->line(2000), "<eof>");
        refused = std::move(c);
    }
    ASSERT_TRUE(refused) << "every connection was served at the limit";
    EXPECT_GE(served.size(), 4u);
    EXPECT_TRUE(e2e::waitForText(box.outputPath(), "Too many open files")) << box.logText();

    // At the limit: no spinning.
    double before = cpuSeconds(box.pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double spent = cpuSeconds(box.pid) - before;
    EXPECT_LT(spent, 0.2) << "CPU seconds spent in 2 s at the limit";

    // Each connection closed lets the next client in; the one after is told
    // again that there is no room.
    for (int round = 0; round < 3; round++) {
        served.erase(served.begin());
        std::unique_ptr<Client> next;
        auto end = Clock::now() + std::chrono::seconds(20);
        while (!next && Clock::now() < end) {
            auto c = std::make_unique<Client>(box.port);
            if (greeted(*c, 5000)) {
                next = std::move(c);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ASSERT_TRUE(next) << "round " << round << ": no client greeted in 20 s after one closed";
        served.push_back(std::move(next));
        // Answered at once either way: a descriptor that the daemon's own
        // work gave back meanwhile may let it in.
        Client over(box.port);
        std::string last = over.reply(5000).back();
        EXPECT_TRUE(last == noRoom || last == "OK connected") << "round " << round << ": " << last;
    }
    // All closed, the daemon serves as before once their descriptors are
    // given back.
    served.clear();
    bool servedAgain = false;
    for (auto end = Clock::now() + std::chrono::seconds(20); !servedAgain && Clock::now() < end;) {
        Client after(box.port);
        servedAgain = greeted(after, 5000);
        if (!servedAgain) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(servedAgain) << "no client greeted in 20 s after all had closed";
}

// Started with the usual soft limit of 1,024 descriptors, the daemon
// raises it to the hard one and greets more idle connections than the
// soft limit would have allowed, each holding one descriptor.
// BST_IDLE_CONNECTIONS sets how many (the suite keeps it small).
TEST(DaemonLimits, IdleConnectionsBeyondTheSoftLimitAreAllGreeted) {
    int count = 1500;
    if (const char *n = getenv("BST_IDLE_CONNECTIONS")) count = atoi(n);
    struct rlimit own;
    getrlimit(RLIMIT_NOFILE, &own);
    rlim_t need = (rlim_t)count + 200;
    if (own.rlim_max < need) GTEST_SKIP() << "the hard descriptor limit is below " << need;
    own.rlim_cur = own.rlim_max;
    setrlimit(RLIMIT_NOFILE, &own);
    Sandbox box({"maxOpenConnections " + std::to_string(count + 2000), "logLevel 1"});
    rlim_t hard = own.rlim_max;
    ASSERT_TRUE(box.start({"--fg", "--stdout"}, [hard] {
        struct rlimit usual = {1024, hard};
        setrlimit(RLIMIT_NOFILE, &usual);
    })) << box.logText();
    EXPECT_NE(box.logText().find("descriptor limit raised from 1024 to " + std::to_string(hard)),
              std::string::npos)
        << box.logText();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int before = descriptorsOf(box.pid);
    long rssBefore = residentKilobytes(box.pid);
    std::vector<std::unique_ptr<Client>> clients;
    int greetedCount = 0;
    auto started = Clock::now();
    for (int i = 0; i < count; i++) {
        std::string from = "127.0.8." + std::to_string(1 + i % 200);
        clients.push_back(std::make_unique<Client>(box.port, true, from.c_str()));
        if (!greeted(*clients.back(), 20000)) {
            ADD_FAILURE() << "connection " << i + 1 << " was not greeted within 20 s";
            break;
        }
        greetedCount++;
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    EXPECT_EQ(greetedCount, count) << box.logText().substr(0, 4000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int each = (descriptorsOf(box.pid) - before) / count;
    long rssEach = (residentKilobytes(box.pid) - rssBefore) / count;
    EXPECT_EQ(each, 1);
    RecordProperty("idle_connections", count);
    RecordProperty("seconds_to_greet_all", (int)seconds.count());
    RecordProperty("descriptors_per_connection", each);
    RecordProperty("resident_kb_per_connection", (int)rssEach);
    printf("%d idle connections greeted in %d s: %d descriptor(s) and %ld kB resident each\n",
           greetedCount, (int)seconds.count(), each, rssEach);
    EXPECT_EQ(clients.back()->command("noop").back(), "OK ");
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
