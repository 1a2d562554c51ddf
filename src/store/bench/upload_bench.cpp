// Upload throughput of the daemon over loopback against a plain receiver
// in a process of its own (upload_reference: a thread per connection, a
// 1 MiB buffer, the same file system), each timed from the first byte of
// the first upload command to the last final reply, with the clients
// connected and in their sessions beforehand. Two loads: one upload of
// MBYTES, and eight at once of MBYTES/4 each. Also the daemon's peak memory
// over its idle size.
//
// With --tls the daemon is measured on both its ports as well, the plain
// one against the encrypted one (a certificate made with openssl for the
// run), rounds alternated: the ratio is the cost of TLS alone, everything
// else (daemon, spool, clients, bytes) being the same.
//
//   upload_bench [--tls] [MBYTES [RUNS]]        (default 1024 MB, 5 runs)
//
// Uses the daemon of the build tree it was built in; build that tree without
// sanitizers for figures that mean something. Not run by ctest.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/socket.h"
#include "base/tests/test_certs.h"
#include "base/tls.h"
#include "daemon/tests/bench.h"
#include "daemon/tests/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::fail;
using bench::Figures;

// The same 1 MB of pattern, sent again and again.
const std::vector<char> &pattern() {
    static std::vector<char> block = [] {
        std::vector<char> b(1 << 20);
        uint32_t x = 2463534242u;
        for (char &c : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = (char)x;
        }
        return b;
    }();
    return block;
}

bool sendAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool sendBytes(int fd, long long total) {
    const std::vector<char> &block = pattern();
    while (total > 0) {
        size_t n = total < (long long)block.size() ? (size_t)total : block.size();
        if (!sendAll(fd, block.data(), n)) return false;
        total -= (long long)n;
    }
    return true;
}

// Clients that get ready one by one and then start together; the span runs
// from the start to the last one done.
class Race {
  public:
    explicit Race(int clients) : waiting(clients) {}
    void ready() {
        std::unique_lock<std::mutex> hold(lock);
        if (--waiting == 0) {
            begin = Clock::now();
            go.notify_all();
        }
        go.wait(hold, [this] { return waiting == 0; });
    }
    void done() {
        std::lock_guard<std::mutex> hold(lock);
        end = std::max(end, Clock::now());
    }
    double seconds() const { return std::chrono::duration<double>(end - begin).count(); }

  private:
    std::mutex lock;
    std::condition_variable go;
    int waiting;
    Clock::time_point begin, end;
};

double raceOf(int clients, const std::function<void(int, Race &)> &client) {
    // What the last upload left dirty in the page cache goes to the disk
    // first, before the clock runs: otherwise whichever goes second pays
    // for the first one's writeback.
    sync();
    Race race(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) threads.emplace_back([&, i] { client(i, race); });
    for (std::thread &t : threads) t.join();
    return race.seconds();
}

// The reference receiver, started once, on the daemon's cores.
struct Reference {
    std::string dir;
    bench::Child child;
    explicit Reference(const std::string &directory)
        : dir(directory), child({UPLOAD_REFERENCE, dir}, true, dir + ".log") {}
    double upload(int clients, long long bytes) {
        double s = raceOf(clients, [&](int i, Race &race) {
            int fd = e2e::Sandbox::connectTo(child.port);
            if (fd < 0) fail("cannot connect to the reference receiver");
            race.ready();
            std::string header = std::to_string(bytes) + " upload" + std::to_string(i) + "\n";
            char ok[64] = "";
            if (!sendAll(fd, header.data(), header.size()) || !sendBytes(fd, bytes) ||
                recv(fd, ok, sizeof ok - 1, 0) <= 0 || std::string(ok) != "OK file stored\n")
                fail("reference upload failed");
            race.done();
            close(fd);
        });
        for (int i = 0; i < clients; i++) unlink((dir + "/upload" + std::to_string(i)).c_str());
        return s;
    }
};

// Connections the daemon still counts as open, from its status document
// (this request's own included), or -1 when it cannot be read.
int openConnections(int port) {
    std::string answer = e2e::httpGet(port, "/status.json");
    size_t at = answer.find("\"open\":");
    return at == std::string::npos ? -1 : atoi(answer.c_str() + at + 7);
}

// The daemon's connections end after their final reply, once their
// temporary sessions are removed (a quarter of a gigabyte each): every round,
// the reference's or the daemon's, starts when they are gone, so that none
// pays for the removal, and the daemon's next round does not meet its limit
// of connections from one address.
void settle(e2e::Sandbox &box) {
    for (int i = 0; i < 3000 && openConnections(box.port) > 1; i++) usleep(10000);
}

double daemonUpload(e2e::Sandbox &box, int clients, long long bytes) {
    settle(box);
    return raceOf(clients, [&](int i, Race &race) {
        e2e::Client c(box.port);
        c.reply();
        // A session of the same name replaces the last round's, before
        // the clock runs.
        std::string opened = c.command("newSession upload" + std::to_string(i)).back();
        if (opened.rfind("OK", 0) != 0) fail("newSession failed: " + opened);
        race.ready();
        c.send("putFile big " + std::to_string(bytes) + " 644 0\n");
        if (!sendBytes(c.fd, bytes)) fail("the daemon stopped reading");
        std::vector<std::string> reply = c.reply(600000);
        race.done();
        if (reply.back() != "OK file stored") fail("upload failed: " + reply.back());
        c.command("quit");
    });
}

// The same upload through the encrypted port: the client's side of TLS
// as bstburn speaks it, the session's writer taking the same 1 MB blocks.
class TlsUploader {
  public:
    TlsUploader(int port, const std::string &caFile) : fd(e2e::Sandbox::connectTo(port)) {
        if (fd < 0) fail("cannot connect to the encrypted port");
        session =
            std::make_unique<TlsSession>(fd, TlsCredentials::client(caFile), "localhost", true);
        std::string error;
        if (!session->handshake(60000, error)) fail("TLS: " + error);
    }
    ~TlsUploader() {
        session.reset();
        close(fd);
    }
    void send(const char *p, size_t n) {
        PrintWriter(PrintWriter::borrowed, fd, session.get(), 600000).write(p, 0, (int)n);
    }
    std::string line() {
        while (true) {
            size_t nl = buffer.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return l;
            }
            char chunk[4096];
            ssize_t n = session->read(chunk, sizeof chunk);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) fail("the encrypted connection closed");
            buffer.append(chunk, (size_t)n);
        }
    }
    std::string reply() {
        while (true) {
            std::string l = line();
            if (l.rfind("OK", 0) == 0 || l.rfind("ERR", 0) == 0) return l;
        }
    }

  private:
    int fd;
    std::unique_ptr<TlsSession> session;
    std::string buffer;
};

double daemonUploadTls(e2e::Sandbox &box, int port, const std::string &caFile, int clients,
                       long long bytes) {
    settle(box);
    return raceOf(clients, [&](int i, Race &race) {
        TlsUploader c(port, caFile);
        c.send("BSTP\n", 5);
        c.reply();
        std::string session = "newSession upload" + std::to_string(i) + "\n";
        c.send(session.data(), session.size());
        std::string opened = c.reply();
        if (opened.rfind("OK", 0) != 0) fail("newSession failed: " + opened);
        race.ready();
        std::string put = "putFile big " + std::to_string(bytes) + " 644 0\n";
        c.send(put.data(), put.size());
        const std::vector<char> &block = pattern();
        for (long long left = bytes; left > 0;) {
            size_t n = left < (long long)block.size() ? (size_t)left : block.size();
            c.send(block.data(), n);
            left -= (long long)n;
        }
        std::string reply = c.reply();
        race.done();
        if (reply != "OK file stored") fail("upload failed: " + reply);
        c.send("quit\n", 5);
        c.reply();
    });
}

long long statusKB(pid_t pid, const char *field) {
    std::string status = e2e::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t p = status.find(field);
    return p == std::string::npos ? -1 : atoll(status.c_str() + p + strlen(field));
}

void report(const char *what, double mb, Figures &reference, Figures &daemon, Figures &ratio) {
    printf("%s, %.0f MB in all:\n", what, mb);
    printf(
        "  reference receiver  s  min %7.2f  median %7.2f  max %7.2f   (%.0f MB/s at the "
        "median)\n",
        reference.min(), reference.median(), reference.max(), mb / reference.median());
    printf(
        "  daemon putFile      s  min %7.2f  median %7.2f  max %7.2f   (%.0f MB/s at the "
        "median)\n",
        daemon.min(), daemon.median(), daemon.max(), mb / daemon.median());
    printf("  ratio (reference s / daemon s, per run)  min %.2f  median %.2f  max %.2f\n",
           ratio.min(), ratio.median(), ratio.max());
}

}  // namespace

int main(int argc, char **argv) {
    bench::programName() = "upload_bench";
    bool tls = argc > 1 && std::string(argv[1]) == "--tls";
    if (tls) {
        argv++;
        argc--;
    }
    long long mbytes = argc > 1 ? atoll(argv[1]) : 1024;
    int runs = argc > 2 ? atoi(argv[2]) : 5;
    if (mbytes < 4 || runs < 1) fail("usage: upload_bench [--tls] [MBYTES [RUNS]]");
    const int kConcurrent = 8;
    long long total = mbytes << 20;
    std::vector<std::string> settings = {
        "logLevel 1", "maxMBytesPerSession " + std::to_string(mbytes + 100),
        "maxMBytesInSpoolDir " + std::to_string(3 * mbytes + 300),
        "maxOpenSessions " + std::to_string(kConcurrent), "maxOpenConnections 20"};
    std::string certs = testutil::makeTempDir("upload-bench-tls-");
    // Held bound for the whole run (nobody else is handed it) and bound
    // again by the daemon.
    e2e::HeldPort heldTls(e2e::HeldPort::bound);
    int tlsPort = heldTls.port;
    if (tls) {
        if (!testcerts::makeAuthority(certs, "ca") ||
            !testcerts::makeServer(certs, "station", "ca", "DNS:localhost"))
            fail("cannot make the test certificate with openssl in " + certs);
        settings.push_back("tlsPort " + std::to_string(tlsPort));
        settings.push_back("tlsCertificateFile " + certs + "/station.pem");
        settings.push_back("tlsKeyFile " + certs + "/station.key");
    }
    e2e::Sandbox box(settings);
    if (!box.made || !box.start({"--fg", "--stdout"}, [] { bench::pin("BENCH_SERVER_CPUS"); }))
        fail("cannot start the daemon in " + box.dir);
    if (tls && !e2e::waitForText(box.outputPath(), "TLS: certificate")) fail("no TLS port");
    bench::started().push_back(box.pid);
    bench::pin("BENCH_CLIENT_CPUS");
    std::string referenceDir = box.dir + "/reference";
    mkdir(referenceDir.c_str(), 0700);
    Reference reference(referenceDir);

    // Once through, so that the daemon's threads and buffers exist.
    daemonUpload(box, kConcurrent, 16 << 20);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long long idle = statusKB(box.pid, "VmRSS:");
    // Peak memory from here on.
    std::ofstream("/proc/" + std::to_string(box.pid) + "/clear_refs") << "5\n";

    struct Load {
        const char *name;
        int clients;
        long long bytes;
    } loads[] = {{"one upload", 1, total}, {"eight uploads at once", kConcurrent, total / 4}};
    for (Load &load : loads) {
        Figures ref, served, ratio;
        for (int run = 0; run < runs; run++) {
            double r, d;
            if (run % 2 == 0) {
                settle(box);
                r = reference.upload(load.clients, load.bytes);
                d = daemonUpload(box, load.clients, load.bytes);
            } else {
                d = daemonUpload(box, load.clients, load.bytes);
                settle(box);
                r = reference.upload(load.clients, load.bytes);
            }
            ref.values.push_back(r);
            served.values.push_back(d);
            ratio.values.push_back(r / d);
        }
        report(load.name, (double)load.clients * load.bytes / (1 << 20), ref, served, ratio);
    }
    for (Load &load : loads) {
        if (!tls) break;
        Figures plain, encrypted, ratio;
        for (int run = 0; run < runs; run++) {
            double p, t;
            if (run % 2 == 0) {
                p = daemonUpload(box, load.clients, load.bytes);
                t = daemonUploadTls(box, tlsPort, certs + "/ca.pem", load.clients, load.bytes);
            } else {
                t = daemonUploadTls(box, tlsPort, certs + "/ca.pem", load.clients, load.bytes);
                p = daemonUpload(box, load.clients, load.bytes);
            }
            plain.values.push_back(p);
            encrypted.values.push_back(t);
            ratio.values.push_back(p / t);
        }
        double mb = (double)load.clients * load.bytes / (1 << 20);
        printf("%s over TLS, %.0f MB in all:\n", load.name, mb);
        printf("  daemon, plain port   s  min %7.2f  median %7.2f  max %7.2f   (%.0f MB/s)\n",
               plain.min(), plain.median(), plain.max(), mb / plain.median());
        printf("  daemon, TLS port     s  min %7.2f  median %7.2f  max %7.2f   (%.0f MB/s)\n",
               encrypted.min(), encrypted.median(), encrypted.max(), mb / encrypted.median());
        printf("  ratio (plain s / TLS s, per run)  min %.2f  median %.2f  max %.2f\n", ratio.min(),
               ratio.median(), ratio.max());
    }
    testutil::removeTree(certs);
    long long peak = statusKB(box.pid, "VmHWM:");
    printf("daemon memory: idle %lld KB, peak %lld KB, %lld KB above idle (%d runs of each load)\n",
           idle, peak, peak - idle, runs);
    return 0;
}
