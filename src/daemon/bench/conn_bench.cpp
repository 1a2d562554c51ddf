// Connections of the daemon against references in processes of their own:
// connect, greeting and quit with 20 clients against greet_reference, which
// sends the daemon's own greeting in one write; GET of the status page with
// 50 clients (wrk) against nginx serving a file of the page's bytes, for
// the status document and the status page, each with "Connection: close" on
// every request and with connections kept alive; the memory of 1000 idle protocol connections
// and what stays of it when they close; the depth the connection threads'
// stacks reached.
//
//   conn_bench [SECONDS [RUNS]]        (default 3 s a run, 5 runs)
//
// BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS ("2,3", "4-7") pin the daemon and
// the references, and the clients, to cores of their own.
// Needs nginx and wrk (scripts/install-bench-deps.sh). Uses the daemon of
// the build tree it was built in; build that tree without sanitizers for
// figures that mean something. Not run by ctest.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/tests/bench.h"
#include "daemon/tests/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::Child;
using bench::fail;
using bench::Figures;
using bench::pin;

// Reads until a line that begins with "OK " or "ERR " has come: last.
bool finalLine(int fd, std::string &buffer, std::string &last) {
    for (;;) {
        size_t start = 0, nl;
        while ((nl = buffer.find('\n', start)) != std::string::npos) {
            if (buffer.compare(start, 3, "OK ") == 0 || buffer.compare(start, 4, "ERR ") == 0) {
                last = buffer.substr(start, nl - start);
                buffer.erase(0, nl + 1);
                return true;
            }
            start = nl + 1;
        }
        char b[4096];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) return false;
        buffer.append(b, (size_t)n);
    }
}

struct GreetCounters {
    std::atomic<long long> done{0};
    std::atomic<long long> slowestUs{0};
    std::atomic<bool> failed{false};
};

// One connection: connect, enter the protocol, wait for the greeting, quit
// and wait for the answer. 0, or the step that failed with errno kept.
int greetOnce(int port, const std::string &from, std::string &greeting) {
    int fd = e2e::Sandbox::connectTo(port, from.c_str());
    std::string buffer, farewell;
    int step = fd < 0                                     ? 1
               : send(fd, "BSTP\n", 5, MSG_NOSIGNAL) != 5 ? 2
               : !finalLine(fd, buffer, greeting)         ? 3
               : send(fd, "quit\n", 5, MSG_NOSIGNAL) != 5 ? 4
               : !finalLine(fd, buffer, farewell)         ? 5
                                                          : 0;
    int err = errno;
    if (fd >= 0) close(fd);
    errno = err;
    return step;
}

// A client's connections one after the other until end.
void greetClient(int port, const std::string &from, Clock::time_point end, GreetCounters &c) {
    while (Clock::now() < end && !c.failed) {
        auto t0 = Clock::now();
        std::string greeting;
        int step = greetOnce(port, from, greeting);
        if (step != 0) {
            fprintf(stderr, "conn_bench: step %d: %s, greeting ended <%s>\n", step, strerror(errno),
                    greeting.c_str());
            c.failed = true;
            break;
        }
        long long us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        long long seen = c.slowestUs.load();
        while (us > seen && !c.slowestUs.compare_exchange_weak(seen, us)) {
        }
        c.done++;
    }
}

// Connections per second of 20 clients that each connect, enter the
// protocol, wait for the greeting, quit and wait for the answer; and the
// slowest of them in milliseconds.
std::pair<double, double> greetRate(int port, double seconds) {
    const int kClients = 20;
    GreetCounters counters;
    auto end = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; i++) {
        // An address of its own for each client: the connections that end
        // wait a minute before their port is free again, and one address
        // has too few ports for all of them.
        std::string from = "127.0.0." + std::to_string(2 + i);
        threads.emplace_back([&, from] { greetClient(port, from, end, counters); });
    }
    for (std::thread &t : threads) t.join();
    if (counters.failed) fail("a connection failed on port " + std::to_string(port));
    double span = std::chrono::duration<double>(Clock::now() - begin).count();
    return {counters.done / span, counters.slowestUs / 1000.0};
}

struct WrkResult {
    double requests = 0;
    double maxMs = 0;
    double p99Ms = 0;
    std::string errors;
};

// The words after the first occurrence of key, from the line it is in.
std::vector<std::string> wordsAfter(const std::string &text, const std::string &key) {
    std::vector<std::string> words;
    size_t p = text.find(key);
    if (p == std::string::npos) return words;
    size_t end = text.find('\n', p);
    std::istringstream line(text.substr(p + key.size(), end - p - key.size()));
    std::string w;
    while (line >> w) words.push_back(w);
    return words;
}

// A wrk time ("812.00us", "3.25ms", "1.02s") in milliseconds.
double msOf(const std::string &value) {
    size_t unit = value.find_first_not_of("0123456789.");
    double v = atof(value.c_str());
    std::string u = unit == std::string::npos ? "" : value.substr(unit);
    if (u == "us") return v / 1000;
    if (u == "s") return v * 1000;
    if (u == "m") return v * 60000;
    return v;
}

// close: every request with "Connection: close", so that each is a
// connection of its own; else wrk's HTTP/1.1 connections persist.
WrkResult wrk(const std::string &dir, const std::string &url, double seconds, bool close) {
    std::string out = dir + "/wrk.out";
    char duration[32];
    snprintf(duration, sizeof duration, "%lds", lround(seconds));
    std::vector<std::string> argv = {"/usr/bin/wrk", "-t4", "-c50", "-d", duration, "--latency"};
    if (close) argv.insert(argv.end(), {"-H", "Connection: close"});
    argv.push_back(url);
    if (e2e::runProgram(argv, out) != 0) fail("wrk failed: " + e2e::readFile(out));
    std::string text = e2e::readFile(out);
    WrkResult r;
    std::vector<std::string> w = wordsAfter(text, "Requests/sec:");
    if (!w.empty()) r.requests = atof(w[0].c_str());
    // Latency   avg stdev max +/- stdev
    w = wordsAfter(text, "    Latency ");
    if (w.size() >= 3) r.maxMs = msOf(w[2]);
    w = wordsAfter(text, "     99%");
    if (!w.empty()) r.p99Ms = msOf(w[0]);
    size_t p = text.find("Socket errors:");
    if (p != std::string::npos) r.errors = text.substr(p, text.find('\n', p) - p);
    p = text.find("Non-2xx");
    if (p != std::string::npos) r.errors += " " + text.substr(p, text.find('\n', p) - p);
    return r;
}

long long statusValue(pid_t pid, const char *field) {
    std::string status = e2e::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t p = status.find(field);
    return p == std::string::npos ? -1 : atoll(status.c_str() + p + strlen(field));
}

// The resident kilobytes of the thread stacks: writable mappings right
// above a one-page guard.
std::vector<long long> stackKB(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    std::vector<long long> out;
    unsigned long guardEnd = 0, start = 0, end = 0;
    bool guard = false, candidate = false;
    char perms[8];
    while (std::getline(smaps, line)) {
        if (sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) == 3 &&
            line.find(':') > line.find(' ')) {
            candidate = !guard ? false : (start == guardEnd && strcmp(perms, "rw-p") == 0);
            guard = strcmp(perms, "---p") == 0 && end - start == 4096;
            if (guard) guardEnd = end;
            continue;
        }
        if (candidate && line.rfind("Rss:", 0) == 0) out.push_back(atoll(line.c_str() + 4));
    }
    return out;
}

// The daemon's greeting and its reply to quit, in a file for the reference.
std::string greetingFile(e2e::Sandbox &box) {
    std::string path = box.dir + "/greeting.txt";
    e2e::Client c(box.port);
    std::string text;
    for (const std::string &l : c.reply()) text += l + "\n";
    text += c.command("quit").back() + "\n";
    std::ofstream(path) << text;
    return path;
}

void greetRounds(int daemonPort, int referencePort, double seconds, int runs) {
    printf("connect, greeting and quit, 20 clients, %.0f s a run, %d runs:\n", seconds, runs);
    Figures daemonRate, referenceRate, ratio, daemonSlowest, referenceSlowest;
    for (int run = 0; run < runs; run++) {
        std::pair<double, double> d, r;
        if (run % 2 == 0) {
            d = greetRate(daemonPort, seconds);
            r = greetRate(referencePort, seconds);
        } else {
            r = greetRate(referencePort, seconds);
            d = greetRate(daemonPort, seconds);
        }
        daemonRate.values.push_back(d.first);
        referenceRate.values.push_back(r.first);
        ratio.values.push_back(d.first / r.first);
        daemonSlowest.values.push_back(d.second);
        referenceSlowest.values.push_back(r.second);
    }
    printf("  reference    connections/s  %s   slowest ms  %s\n", referenceRate.text().c_str(),
           referenceSlowest.text("%.1f").c_str());
    printf("  daemon       connections/s  %s   slowest ms  %s\n", daemonRate.text().c_str(),
           daemonSlowest.text("%.1f").c_str());
    printf("  ratio (daemon / reference, per run)  %s\n", ratio.text("%.2f").c_str());
}

// The body of a page as the daemon serves it.
std::string fetched(int port, const std::string &uri) {
    std::string page;
    int fd = e2e::Sandbox::connectTo(port);
    std::string request = "GET " + uri + " HTTP/1.0\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char b[4096];
    ssize_t n;
    while ((n = recv(fd, b, sizeof b, 0)) > 0) page.append(b, (size_t)n);
    close(fd);
    size_t body = page.find("\r\n\r\n");
    if (page.compare(0, 12, "HTTP/1.0 200") != 0 || body == std::string::npos)
        fail(uri + " did not come");
    return page.substr(body + 4);
}

// nginx serving files of the status document's and the status page's
// bytes, with connections that persist unless the request says close, as
// the daemon's do, and an access line per request in its log, as the
// daemon writes one.
void writeNginxFiles(int daemonPort, const std::string &web, int nginxPort) {
    mkdir(web.c_str(), 0700);
    mkdir((web + "/www").c_str(), 0700);
    std::ofstream(web + "/www/status.html") << fetched(daemonPort, "/status.html");
    std::ofstream(web + "/www/status.json") << fetched(daemonPort, "/status.json");
    std::ofstream(web + "/nginx.conf")
        << "daemon off;\nuser root;\nworker_processes auto;\npid " << web << "/nginx.pid;\n"
        << "error_log " << web
        << "/error.log;\nevents { worker_connections 1024; }\n"
        // An access line for every request, as the daemon writes one.
        << "http {\n  access_log " << web << "/access.log;\n  keepalive_timeout 15;\n"
        << "  keepalive_requests 1000000;\n"
        << "  client_body_temp_path " << web << "/body;\n  proxy_temp_path " << web
        << "/proxy;\n  fastcgi_temp_path " << web << "/fastcgi;\n  uwsgi_temp_path " << web
        << "/uwsgi;\n  scgi_temp_path " << web << "/scgi;\n"
        << "  types { text/html html; application/json json; }\n"
        << "  server { listen 127.0.0.1:" << nginxPort << "; root " << web << "/www; }\n}\n";
}

// One page, closed or kept alive, against nginx, the order alternated.
void httpRounds(const std::string &dir, int daemonPort, int nginxPort, const std::string &web,
                const char *uri, bool close, double seconds, int runs) {
    std::string daemonUrl = "http://127.0.0.1:" + std::to_string(daemonPort) + uri;
    std::string nginxUrl = "http://127.0.0.1:" + std::to_string(nginxPort) + uri;
    printf("GET %s (%zu bytes), 50 clients (wrk -t4 -c50), %s, %.0f s a run:\n", uri,
           e2e::readFile(web + "/www" + uri).size(), close ? "Connection: close" : "kept alive",
           seconds);
    Figures dReq, nReq, hRatio, dMax, nMax, dP99, nP99;
    std::string errors;
    for (int run = 0; run < runs; run++) {
        WrkResult d, n;
        if (run % 2 == 0) {
            d = wrk(dir, daemonUrl, seconds, close);
            n = wrk(dir, nginxUrl, seconds, close);
        } else {
            n = wrk(dir, nginxUrl, seconds, close);
            d = wrk(dir, daemonUrl, seconds, close);
        }
        dReq.values.push_back(d.requests);
        nReq.values.push_back(n.requests);
        hRatio.values.push_back(d.requests / n.requests);
        dMax.values.push_back(d.maxMs);
        nMax.values.push_back(n.maxMs);
        dP99.values.push_back(d.p99Ms);
        nP99.values.push_back(n.p99Ms);
        if (!d.errors.empty())
            errors += "  daemon run " + std::to_string(run) + ": " + d.errors + "\n";
        if (!n.errors.empty())
            errors += "  nginx run " + std::to_string(run) + ": " + n.errors + "\n";
    }
    printf("  nginx    requests/s  %s   p99 ms  %s   slowest ms  %s\n", nReq.text().c_str(),
           nP99.text("%.1f").c_str(), nMax.text("%.1f").c_str());
    printf("  daemon   requests/s  %s   p99 ms  %s   slowest ms  %s\n", dReq.text().c_str(),
           dP99.text("%.1f").c_str(), dMax.text("%.1f").c_str());
    printf("  ratio (daemon / nginx, per run)  %s\n", hRatio.text("%.2f").c_str());
    if (!errors.empty()) printf("%s", errors.c_str());
    fflush(stdout);
}

// Memory: idle, with idleCount idle protocol connections (and one that
// went deep), and after they closed; the depth the thread stacks reached.
void memoryRound(e2e::Sandbox &box, int idleCount) {
    std::this_thread::sleep_for(std::chrono::seconds(12));
    long long threadsIdle = statusValue(box.pid, "Threads:");
    long long idle = statusValue(box.pid, "VmRSS:");
    std::vector<std::unique_ptr<e2e::Client>> clients;
    for (int i = 0; i < idleCount; i++) {
        clients.emplace_back(new e2e::Client(box.port));
        if (clients.back()->reply().back() != "OK connected") fail("an idle connection failed");
    }
    // A connection that went deep: a session, an upload, a directory tree,
    // and a page whose thread waits for its client to close.
    e2e::Client deep(box.port);
    deep.reply();
    deep.command("newSession deep");
    std::string data(4 << 20, 'x');
    deep.send("putFile big " + std::to_string(data.size()) + " 644 0\n" + data);
    deep.reply();
    std::string path = "d";
    while (path.size() < 900) path += "/d";
    deep.command("mkdir " + path + " 755 0");
    int pageClient = e2e::Sandbox::connectTo(box.port);
    send(pageClient, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long long busy = statusValue(box.pid, "VmRSS:");
    std::vector<long long> stacks = stackKB(box.pid);
    long long deepest = stacks.empty() ? 0 : *std::max_element(stacks.begin(), stacks.end());
    clients.clear();
    close(pageClient);
    deep.command("quit");
    for (int i = 0; i < 200 && statusValue(box.pid, "Threads:") > threadsIdle; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long long after = statusValue(box.pid, "VmRSS:");
    if (const char *dump = getenv("CONN_BENCH_SMAPS"))
        std::ofstream(dump) << e2e::readFile("/proc/" + std::to_string(box.pid) + "/smaps");
    printf(
        "memory: idle %lld KB; with %d idle protocol connections %lld KB, %.1f KB each;\n"
        "        after they closed %lld KB, %lld KB above idle (threads %lld, idle %lld)\n",
        idle, idleCount, busy, (double)(busy - idle) / idleCount, after, after - idle,
        statusValue(box.pid, "Threads:"), threadsIdle);
    long long stackTotal = 0;
    for (long long kb : stacks) stackTotal += kb;
    printf("thread stacks: %zu seen, %lld KB resident in all, the deepest %lld KB\n", stacks.size(),
           stackTotal, deepest);
}

}  // namespace

int main(int argc, char **argv) {
    bench::programName() = "conn_bench";
    double seconds = argc > 1 ? atof(argv[1]) : 3;
    int runs = argc > 2 ? atoi(argv[2]) : 5;
    if (seconds <= 0 || runs < 1) fail("usage: conn_bench [SECONDS [RUNS]]");
    const int kIdle = 1000;
    // The daemon inherits the limit: 1000 connections and their duplicates.
    struct rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4 * kIdle) fail("the descriptor limit is too low for the idle test");

    e2e::Sandbox box({"logLevel 1", "maxOpenConnections " + std::to_string(kIdle + 100),
                      "maxConnectionsPerPeer " + std::to_string(3 * kIdle)});
    if (!box.made || !box.start({"--fg", "--stdout"}, [] { pin("BENCH_SERVER_CPUS"); }))
        fail("cannot start the daemon in " + box.dir);
    bench::started().push_back(box.pid);
    pin("BENCH_CLIENT_CPUS");

    {
        Child greeter({GREET_REFERENCE, greetingFile(box)}, true, box.dir + "/greet_reference.log");
        greetRounds(box.port, greeter.port, seconds, runs);
    }

    std::string web = box.dir + "/nginx";
    // Held bound until the bench ends; nginx binds it too, as its
    // listening sockets are made with SO_REUSEADDR.
    e2e::HeldPort nginxHeld(e2e::HeldPort::bound);
    int nginxPort = nginxHeld.port;
    writeNginxFiles(box.port, web, nginxPort);
    Child nginx({"/usr/sbin/nginx", "-p", web, "-c", web + "/nginx.conf"}, false,
                web + "/nginx.log");
    for (int i = 0; i < 100 && e2e::Sandbox::connectTo(nginxPort) < 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const char *uri : {"/status.json", "/status.html"}) {
        for (bool close : {true, false})
            httpRounds(box.dir, box.port, nginxPort, web, uri, close, seconds, runs);
    }

    memoryRound(box, kIdle);
    return 0;
}
