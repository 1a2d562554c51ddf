// Upload throughput of the daemon over loopback against a plain
// socket-to-file copy of the same bytes in the same run, and the daemon's
// peak memory after a small and after a large upload.
//
//   upload_bench [MBYTES]        (default 1024)
//
// Uses the daemon of the build tree it was built in; build that tree without
// sanitizers for figures that mean something. Not run by ctest.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "daemon/tests/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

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

void sendBytes(int fd, long long total) {
    const std::vector<char> &block = pattern();
    while (total > 0) {
        size_t n = total < (long long)block.size() ? (size_t)total : block.size();
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::send(fd, block.data() + done, n - done, MSG_NOSIGNAL);
            if (w <= 0) return;
            done += (size_t)w;
        }
        total -= (long long)n;
    }
}

// Seconds for a plain receiver that writes what it reads to a file.
double plainCopy(const std::string &file, long long total) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, (struct sockaddr *)&addr, sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener, (struct sockaddr *)&addr, &len);
    listen(listener, 1);
    auto begin = Clock::now();
    std::thread receiver([&] {
        int fd = accept(listener, nullptr, nullptr);
        int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<char> buf(16384);
        long long left = total;
        while (left > 0) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            if (write(out, buf.data(), (size_t)n) != n) break;
            left -= n;
        }
        close(out);
        // The answer a client waits for, as the daemon's "OK".
        ::send(fd, "OK\n", 3, MSG_NOSIGNAL);
        close(fd);
    });
    int fd = e2e::Sandbox::connectTo(ntohs(addr.sin_port));
    sendBytes(fd, total);
    char ok[4];
    recv(fd, ok, sizeof ok, 0);
    receiver.join();
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    close(fd);
    close(listener);
    unlink(file.c_str());
    return seconds;
}

// Seconds for a putFile of total bytes into a new session of the daemon.
double daemonUpload(e2e::Sandbox &box, const std::string &session, long long total) {
    e2e::Client c(box.port);
    c.reply();
    c.command("newSession " + session);
    auto begin = Clock::now();
    c.send("putFile big " + std::to_string(total) + " 644 0\n");
    sendBytes(c.fd, total);
    std::vector<std::string> reply = c.reply(600000);
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (reply.back() != "OK file stored") {
        fprintf(stderr, "upload failed: %s\n", reply.back().c_str());
        exit(1);
    }
    c.command("quit");
    return seconds;
}

long long peakKB(pid_t pid) {
    std::string status = e2e::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t p = status.find("VmHWM:");
    return p == std::string::npos ? -1 : atoll(status.c_str() + p + 6);
}

}  // namespace

int main(int argc, char **argv) {
    long long mbytes = argc > 1 ? atoll(argv[1]) : 1024;
    long long total = mbytes << 20;
    e2e::Sandbox box({"logLevel 1", "maxMBytesPerSession " + std::to_string(mbytes + 100),
                      "maxMBytesInSpoolDir " + std::to_string(2 * mbytes + 300),
                      "maxOpenSessions 2"});
    if (!box.made || !box.start()) {
        fprintf(stderr, "cannot start the daemon in %s\n", box.dir.c_str());
        return 1;
    }
    long long small = 64LL << 20;
    daemonUpload(box, "warmup", small < total ? small : total);
    long long peakSmall = peakKB(box.pid);

    std::string plainFile = box.dir + "/spool/plain-copy";
    double plain = 1e9, served = 1e9;
    for (int round = 0; round < 2; round++) {
        double p = plainCopy(plainFile, total);
        double d = daemonUpload(box, "round" + std::to_string(round), total);
        if (p < plain) plain = p;
        if (d < served) served = d;
    }
    long long peakLarge = peakKB(box.pid);

    double mb = (double)total / (1 << 20);
    printf("bytes per upload:       %lld (%.0f MB)\n", total, mb);
    printf("plain socket-to-file:   %.1f MB/s\n", mb / plain);
    printf("daemon putFile:         %.1f MB/s\n", mb / served);
    printf("ratio:                  %.0f %% (target at least 70 %%)\n", 100.0 * plain / served);
    printf("daemon peak RSS:        %lld KB after 64 MB, %lld KB after %.0f MB\n", peakSmall,
           peakLarge, mb);
    return 0;
}
