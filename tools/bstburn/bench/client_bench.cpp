// bstburn's upload against the daemon's own upload benchmark: the rate of
// a bstburn upload of one big file from disk, next to a putFile of the same
// size sent from memory by a bare socket client, and bstburn's peak memory
// while it uploads.
//
//   client_bench [MBYTES [ROUNDS]]     (default 2048 MB, 5 rounds)
//
// Uses the daemon and bstburn of the build tree it was built in; build
// that tree without sanitizers for figures that mean something. Not run
// by ctest.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/tests/harness.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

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

// Seconds for an upload of total bytes sent from memory, as the daemon's
// upload benchmark sends them: one putFile, or for more than the protocol's
// sizes hold (2 GiB and more) a file started and continued in pieces of
// 1 GiB.
double bareUpload(e2e::Sandbox &box, long long total) {
    e2e::Client c(box.port);
    c.reply();
    c.command("newSession");
    const std::vector<char> &block = pattern();
    auto sendBytes = [&](long long count) {
        for (long long left = count; left > 0;) {
            size_t n = left < (long long)block.size() ? (size_t)left : block.size();
            c.send(std::string(block.data(), n));
            left -= (long long)n;
        }
    };
    auto expect = [&](const std::string &want) {
        std::vector<std::string> reply = c.reply(600000);
        if (reply.back() != want) {
            fprintf(stderr, "upload failed: %s\n", reply.back().c_str());
            exit(1);
        }
    };
    const long long piece = 1LL << 30;
    auto begin = Clock::now();
    if (total < (1LL << 31)) {
        c.send("putFile big " + std::to_string(total) + " 644 0\n");
        sendBytes(total);
        expect("OK file stored");
    } else {
        c.send("putFileStart big\n");
        expect("OK file created");
        for (long long left = total; left > 0; left -= piece) {
            long long n = std::min(left, piece);
            c.send("putFileContinue " + std::to_string(n) + "\n");
            sendBytes(n);
            expect("OK file continued");
        }
        c.send("putFileEnd 644 0\n");
        expect("OK file closed");
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    c.command("quit");
    return seconds;
}

long long peakKB(pid_t pid) {
    std::string status = e2e::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t p = status.find("VmHWM:");
    return p == std::string::npos ? -1 : atoll(status.c_str() + p + 6);
}

struct ClientRun {
    double seconds = 0;
    long long peakKB = 0;
};

// bstburn --json burn FILE until its "uploaded" event; the writer holds no
// disc, so the job then waits and Ctrl-C ends it.
ClientRun clientUpload(e2e::Sandbox &box, const std::string &file) {
    int out[2];
    if (pipe(out) != 0) exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string program = std::string(BST_BINARY_DIR) + "/bin/bstburn";
    std::string server = "localhost:" + std::to_string(box.port);
    std::vector<std::string> args = {program, "--server", server, "--json", "burn", file};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto begin = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) exit(1);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    ClientRun r;
    std::string text;
    char buf[4096];
    while (text.find("\"event\":\"uploaded\"") == std::string::npos) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            fprintf(stderr, "bstburn ended before its upload was done:\n%s\n", text.c_str());
            exit(1);
        }
        text.append(buf, (size_t)n);
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    r.peakKB = peakKB(pid);
    kill(pid, SIGINT);
    while (read(out[0], buf, sizeof buf) > 0) {
    }
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    return r;
}

struct Spread {
    double min, median, max;
};
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char **argv) {
    long long mbytes = argc > 1 ? atoll(argv[1]) : 2048;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    long long total = mbytes << 20;
    e2e::Sandbox box({"logLevel 1", "maxMBytesPerSession " + std::to_string(mbytes + 100),
                      "maxMBytesInSpoolDir " + std::to_string(2 * mbytes + 300),
                      "ejectOnReservation off", "waitForCD 10"});
    if (!box.made || !box.start()) {
        fprintf(stderr, "cannot start the daemon in %s\n", box.dir.c_str());
        return 1;
    }
    // No disc in the writer: after its upload bstburn waits for one.
    e2e::runProgram({std::string(BST_BINARY_DIR) + "/bin/vdrive", "eject", "0,0,0"}, "/dev/null",
                    {{"VDRIVE_DIR", box.dir + "/vdrive"}});
    std::string file = box.dir + "/big.bin";
    {
        std::ofstream f(file, std::ios::binary);
        for (long long left = total; left > 0; left -= 1 << 20)
            f.write(pattern().data(), std::min<long long>(left, 1 << 20));
    }
    bareUpload(box, std::min(total, 64LL << 20));  // warm-up
    std::vector<double> bare, client;
    long long peak = 0;
    // In turns, each after the data of the one before is on disk: the
    // second of two uploads in a row would otherwise pay for the first's
    // writeback.
    for (int i = 0; i < 2 * rounds; i++) {
        sync();
        if ((i + i / 2) % 2 == 0) {
            bare.push_back((double)mbytes / bareUpload(box, total));
        } else {
            ClientRun r = clientUpload(box, file);
            client.push_back((double)mbytes / r.seconds);
            peak = std::max(peak, r.peakKB);
        }
    }
    Spread b = spread(bare), c = spread(client);
    printf("bytes per upload:            %lld (%lld MB), %d rounds\n", total, mbytes, rounds);
    printf("bare putFile from memory:    min %.1f, median %.1f, max %.1f MB/s\n", b.min, b.median,
           b.max);
    printf("bstburn burn FILE:           min %.1f, median %.1f, max %.1f MB/s\n", c.min, c.median,
           c.max);
    printf("ratio at the median:         %.2f (target at least 0.9)\n", c.median / b.median);
    printf("bstburn peak RSS:            %lld KB (target under 20480 KB)\n", peak);
    return 0;
}
