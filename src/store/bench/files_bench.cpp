// Uploads of many small files, the daemon against upload_reference (a
// process of its own doing open/write/close per file, the same 1 MiB
// buffer, no fsync as the daemon, the files in a directory on the same file
// system as the spool). Both get the same bytes the same way: FILES files
// of 4 KiB in directories of 1000, sent by one client without waiting for
// the answers (a second thread reads them), timed from the first byte sent
// to the last answer. The daemon's session is opened before the clock runs;
// the last round's files are removed and the page cache written back before
// each round; the order alternates.
//
//   files_bench [FILES [ROUNDS]]        (default 20000 files, 5 rounds)
//
// Prints the time per file of each side and the ratio reference/daemon of
// each round (min, median, max), and how the daemon's time per file in the
// last tenth of the files compares with its first tenth (1.0: flat).
// BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS ("2,3" or "2-3") pin the daemon
// and the reference, and the clients, to cores of their own. Not run by
// ctest; build without sanitizers for figures that mean something.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "daemon/tests/bench.h"
#include "daemon/tests/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFileBytes = 4096;
constexpr int kPerDirectory = 1000;

using bench::fail;
using bench::Figures;
using bench::pin;

std::string nameOf(int n) {
    return "d" + std::to_string(n / kPerDirectory) + "/f" + std::to_string(n);
}

std::string fileData(int n) {
    std::string data(kFileBytes, 0);
    uint32_t x = 2463534242u ^ (uint32_t)n;
    for (char &c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = (char)x;
    }
    return data;
}

bool sendAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

struct Span {
    double seconds = 0;
    // Seconds per file over the first and the last tenth of the answers.
    double firstTenth = 0, lastTenth = 0;
};

// Sends the requests that header() makes for every file from one thread and
// counts the answers that begin "OK file stored" in this one.
Span race(int fd, int files, const std::function<std::string(int)> &header,
          const std::string &pending = "") {
    std::vector<std::string> data(16);
    for (size_t i = 0; i < data.size(); i++) data[i] = fileData((int)i);
    std::vector<Clock::time_point> at(files);
    sync();
    Clock::time_point begin = Clock::now();
    std::thread sender([&] {
        std::string batch;
        for (int n = 0; n < files; n++) {
            batch += header(n);
            batch += data[n % data.size()];
            if (batch.size() >= 65536 || n == files - 1) {
                if (!sendAll(fd, batch)) fail("the receiver stopped reading");
                batch.clear();
            }
        }
    });
    std::string buffer = pending;
    int answered = 0;
    char block[65536];
    while (answered < files) {
        size_t nl;
        while (answered < files && (nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (line.rfind("ERR", 0) == 0) fail("upload refused: " + line);
            if (line == "OK file stored") at[answered++] = Clock::now();
        }
        if (answered == files) break;
        ssize_t n = recv(fd, block, sizeof block, 0);
        if (n <= 0) fail("the receiver ended the connection");
        buffer.append(block, (size_t)n);
    }
    sender.join();
    Span s;
    s.seconds = std::chrono::duration<double>(at[files - 1] - begin).count();
    int tenth = std::max(1, files / 10);
    s.firstTenth = std::chrono::duration<double>(at[tenth - 1] - begin).count() / tenth;
    s.lastTenth =
        std::chrono::duration<double>(at[files - 1] - at[files - 1 - tenth]).count() / tenth;
    return s;
}

// The reference receiver, started once, on the daemon's cores.
struct Reference {
    std::string dir;
    bench::Child child;
    explicit Reference(const std::string &directory)
        : dir(directory), child({UPLOAD_REFERENCE, dir}, true, dir + ".log") {}
    Span upload(int files) {
        e2e::runProgram({"/bin/rm", "-rf", dir + "/tree"}, "/dev/null");
        mkdir((dir + "/tree").c_str(), 0700);
        int fd = e2e::Sandbox::connectTo(child.port);
        if (fd < 0) fail("cannot connect to the reference receiver");
        Span s = race(fd, files, [](int n) {
            return std::to_string(kFileBytes) + " tree/" + nameOf(n) + "\n";
        });
        close(fd);
        return s;
    }
};

// One connection for all rounds: a temporary session goes with its
// connection, in the background, where it would slow the next round down;
// "newSession" of the same name removes the last round's files before it
// answers, before the clock runs.
Span daemonUpload(e2e::Client &c, int files) {
    c.command("closeSession");
    std::string opened = c.command("newSession files").back();
    if (opened.rfind("OK", 0) != 0) fail("newSession failed: " + opened);
    std::string pending;
    pending.swap(c.buffer);
    return race(
        c.fd, files,
        [](int n) {
            return "putFile " + nameOf(n) + " " + std::to_string(kFileBytes) + " 644 1000000000\n";
        },
        pending);
}

}  // namespace

int main(int argc, char **argv) {
    bench::programName() = "files_bench";
    int files = argc > 1 ? atoi(argv[1]) : 20000;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    if (files < 10 || rounds < 1) fail("usage: files_bench [FILES [ROUNDS]]");
    long long mb = (long long)files * (kFileBytes + 4096) / (1 << 20) + 100;
    e2e::Sandbox box({"logLevel 1", "maxMBytesPerSession " + std::to_string(mb),
                      "maxMBytesInSpoolDir " + std::to_string(2 * mb), "removeSessions off"});
    if (!box.made || !box.start({"--fg", "--stdout"}, [] { pin("BENCH_SERVER_CPUS"); }))
        fail("cannot start the daemon in " + box.dir);
    bench::started().push_back(box.pid);
    pin("BENCH_CLIENT_CPUS");
    std::string referenceDir = box.dir + "/reference";
    mkdir(referenceDir.c_str(), 0700);
    Reference reference(referenceDir);

    e2e::Client c(box.port);
    if (c.reply().back() != "OK connected") fail("not greeted");
    Figures ref, served, ratio, flat;
    for (int round = 0; round < rounds; round++) {
        Span r, d;
        if (round % 2 == 0) {
            r = reference.upload(files);
            d = daemonUpload(c, files);
        } else {
            d = daemonUpload(c, files);
            r = reference.upload(files);
        }
        printf(
            "round %d: reference %.2f us/file, daemon %.2f us/file (first tenth %.2f, last "
            "tenth %.2f)\n",
            round, r.seconds * 1e6 / files, d.seconds * 1e6 / files, d.firstTenth * 1e6,
            d.lastTenth * 1e6);
        fflush(stdout);
        ref.values.push_back(r.seconds * 1e6 / files);
        served.values.push_back(d.seconds * 1e6 / files);
        ratio.values.push_back(r.seconds / d.seconds);
        flat.values.push_back(d.lastTenth / d.firstTenth);
    }
    c.command("quit");
    printf("%d files of %d bytes, %d rounds:\n", files, kFileBytes, rounds);
    printf("  reference open/write/close  us/file  min %7.2f  median %7.2f  max %7.2f\n", ref.min(),
           ref.median(), ref.max());
    printf("  daemon putFile              us/file  min %7.2f  median %7.2f  max %7.2f\n",
           served.min(), served.median(), served.max());
    printf("  ratio (reference / daemon, per round)  min %.2f  median %.2f  max %.2f\n",
           ratio.min(), ratio.median(), ratio.max());
    printf("  daemon last tenth / first tenth        min %.2f  median %.2f  max %.2f\n", flat.min(),
           flat.median(), flat.max());
    return 0;
}
