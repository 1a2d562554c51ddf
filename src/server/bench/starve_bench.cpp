// A burn on the fly at emulated 48x while eight clients upload 1 GiB each:
// whether the burn ends without a buffer underrun, the lowest fill of the
// drive's buffer the daemon reports (/status.json, read every 100 ms while
// the writer writes), and how fast the uploads move meanwhile. The drive
// has no burnproof: an empty buffer fails the burn.
//
//   starve_bench [UPLOAD_MB [BURN_MB [RUNS]]]     (default 1024, 300, 3)
//
// Uses the daemon and emulator of the build tree it was built in; build
// that tree without sanitizers for figures that mean something. Not run by
// ctest.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/tests/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the benchmark started, ended also when it fails.
std::vector<pid_t> started;

[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "starve_bench: %s\n", what.c_str());
    for (pid_t pid : started) kill(pid, SIGTERM);
    exit(1);
}

std::string fileData(long long size, uint64_t seed) {
    std::string out((size_t)size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t i = 0; i + 8 <= out.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&out[i], &x, 8);
    }
    return out;
}

int vdrive(e2e::Sandbox &box, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {std::string(BST_BINARY_DIR) + "/bin/vdrive", "--dir",
                                     box.dir + "/vdrive"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::runProgram(argv, box.dir + "/vdrive.out");
}

// The first writer's state and fifo from /status.json; false when the page
// did not come.
bool writerStatus(int port, std::string &state, int &fifo) {
    std::string page = e2e::httpGet(port, "/status.json");
    size_t writers = page.find("\"writers\": [");
    size_t s = page.find("\"state\"", writers);
    size_t f = page.find("\"fifo\"", writers);
    if (writers == std::string::npos || s == std::string::npos || f == std::string::npos)
        return false;
    size_t q1 = page.find('"', page.find(':', s) + 1);
    state = page.substr(q1 + 1, page.find('"', q1 + 1) - q1 - 1);
    fifo = atoi(page.c_str() + page.find(':', f) + 1);
    return true;
}

struct Round {
    std::string burnReply;
    double burnSeconds = 0;
    int lowestFifo = 101;
    int samples = 0;
    double writingSeconds = 0;
    long long bytesWhileWriting = 0;
    double uploadSeconds = 0;
};

constexpr int kUploads = 8;

// What the threads of a round share.
struct Watch {
    std::atomic<long long> sent{0};
    std::atomic<bool> writing{false}, burnDone{false};
    std::atomic<long long> sentAtStart{-1}, sentAtEnd{-1};
    // Written by the poller only, read after it has been joined.
    Clock::time_point writeStart, writeEnd;
};

// Reads the writer's state every 100 ms until the burn is done: when the
// laser starts, the lowest fifo while it writes, and the bytes sent meanwhile.
void pollWriter(int port, Watch &w, Round &r) {
    bool seen = false;
    while (!w.burnDone) {
        std::string state;
        int fifo = 0;
        if (writerStatus(port, state, fifo) && state == "writing") {
            if (!seen) {
                seen = true;
                w.writeStart = Clock::now();
                w.sentAtStart = w.sent.load();
                w.writing = true;
            }
            r.lowestFifo = std::min(r.lowestFifo, fifo);
            r.samples++;
            w.writeEnd = Clock::now();
            w.sentAtEnd = w.sent.load();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Eight connections, each with a session of its own.
std::vector<std::unique_ptr<e2e::Client>> openUploaders(e2e::Sandbox &box, int number) {
    std::vector<std::unique_ptr<e2e::Client>> uploaders;
    for (int i = 0; i < kUploads; i++) {
        uploaders.emplace_back(new e2e::Client(box.port));
        uploaders.back()->reply();
        std::string name = "newSession up" + std::to_string(number) + "_" + std::to_string(i);
        if (uploaders.back()->command(name).back().rfind("OK", 0) != 0) fail(name);
    }
    return uploaders;
}

void upload(e2e::Client &c, long long bytes, const std::string &block,
            std::atomic<long long> &sent) {
    c.send("putFile big " + std::to_string(bytes) + " 644 0\n");
    for (long long left = bytes; left > 0;) {
        size_t n = left < (long long)block.size() ? (size_t)left : block.size();
        for (size_t done = 0; done < n;) {
            ssize_t w = ::send(c.fd, block.data() + done, n - done, MSG_NOSIGNAL);
            if (w <= 0) fail("the daemon stopped reading an upload");
            done += (size_t)w;
            sent += w;
        }
        left -= (long long)n;
    }
    if (c.reply(900000).back() != "OK file stored") fail("an upload failed");
}

// The uploads' bytes over the part of the burn's writing that they took.
void whileWriting(Round &r, const Watch &w, Clock::time_point uploadEnd,
                  long long sentAtUploadEnd) {
    if (w.sentAtStart < 0) return;
    bool uploadsFirst = uploadEnd < w.writeEnd;
    r.writingSeconds =
        std::chrono::duration<double>((uploadsFirst ? uploadEnd : w.writeEnd) - w.writeStart)
            .count();
    r.bytesWhileWriting = (uploadsFirst ? sentAtUploadEnd : w.sentAtEnd.load()) - w.sentAtStart;
}

// burner: the connection that holds the session to burn (a session without
// login lasts as long as its connection).
Round round(e2e::Sandbox &box, e2e::Client &burner, int number, long long uploadBytes) {
    Round r;
    // The last burn closed the session; the same one again.
    if (number > 0 && burner.command("openSession").back().rfind("OK", 0) != 0) fail("openSession");
    if (vdrive(box, {"insert", "0,0,0", "cd-r"}) != 0) fail("vdrive insert");
    std::vector<std::unique_ptr<e2e::Client>> uploaders = openUploaders(box, number);

    Watch w;
    std::thread poller([&] { pollWriter(box.port, w, r); });
    auto burnBegin = Clock::now();
    std::thread burn([&] {
        burner.send("burnSession\n");
        r.burnReply = burner.reply(900000).back();
        r.burnSeconds = std::chrono::duration<double>(Clock::now() - burnBegin).count();
        w.burnDone = true;
    });
    // The uploads start once the laser does.
    while (!w.writing && !w.burnDone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto uploadBegin = Clock::now();
    std::vector<std::thread> uploads;
    const std::string block = fileData(1 << 20, 99);
    for (int i = 0; i < kUploads; i++)
        uploads.emplace_back([&, i] { upload(*uploaders[i], uploadBytes, block, w.sent); });
    for (std::thread &t : uploads) t.join();
    auto uploadEnd = Clock::now();
    long long sentAtUploadEnd = w.sent.load();
    r.uploadSeconds = std::chrono::duration<double>(uploadEnd - uploadBegin).count();
    burn.join();
    poller.join();
    whileWriting(r, w, uploadEnd, sentAtUploadEnd);
    for (auto &c : uploaders) c->command("quit");
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    long long uploadMB = argc > 1 ? atoll(argv[1]) : 1024;
    long long burnMB = argc > 2 ? atoll(argv[2]) : 300;
    int runs = argc > 3 ? atoi(argv[3]) : 3;
    if (uploadMB < 1 || burnMB < 8 || burnMB > 650 || runs < 1)
        fail("usage: starve_bench [UPLOAD_MB [BURN_MB (8..650) [RUNS]]]");
    e2e::Sandbox box({"logLevel 1", "imageOnTheFly on", "ejectOnReservation off", "burnProof off",
                      "maxMBytesPerSession " + std::to_string(std::max(uploadMB, burnMB) + 100),
                      "maxMBytesInSpoolDir " + std::to_string(10 * (uploadMB + 100) + burnMB),
                      "maxOpenSessions 10", "maxOpenConnections 20"});
    if (!box.made || !box.start()) fail("cannot start the daemon in " + box.dir);
    started.push_back(box.pid);

    // The session to burn, uploaded beforehand.
    e2e::Client c(box.port);
    c.reply();
    if (c.command("newSession").back().rfind("OK", 0) != 0) fail("newSession");
    {
        long long total = burnMB << 20;
        for (long long done = 0, n = 0; done < total; n++) {
            long long size = std::min(64LL << 20, total - done);
            c.send("putFile part" + std::to_string(n) + ".bin " + std::to_string(size) +
                   " 644 1000000000\n");
            c.send(fileData(size, (uint64_t)n + 1));
            if (c.reply(600000).back() != "OK file stored") fail("upload of the burn tree failed");
            done += size;
        }
    }
    if (vdrive(box, {"speed", "0,0,0", "48"}) != 0) fail("vdrive speed");

    printf("burn of %lld MB on the fly at emulated 48x, 8 uploads of %lld MB at once, %d runs:\n",
           burnMB, uploadMB, runs);
    std::vector<int> lows;
    std::vector<double> rates;
    for (int run = 0; run < runs; run++) {
        Round r = round(box, c, run, uploadMB << 20);
        double rate = r.writingSeconds > 0 ? r.bytesWhileWriting / r.writingSeconds / (1 << 20) : 0;
        printf(
            "  run %d: burn %s in %.1f s; lowest fifo %d %% of %d readings; uploads moved "
            "%.0f MB/s while the laser wrote (%.0f MB in %.1f s), all done in %.1f s\n",
            run + 1, r.burnReply.c_str(), r.burnSeconds, r.lowestFifo, r.samples, rate,
            r.bytesWhileWriting / 1048576.0, r.writingSeconds, r.uploadSeconds);
        lows.push_back(r.lowestFifo);
        rates.push_back(rate);
        if (r.burnReply != "OK cdrecord success")
            printf("    the burn failed: %s\n", r.burnReply.c_str());
    }
    std::sort(lows.begin(), lows.end());
    std::sort(rates.begin(), rates.end());
    printf("lowest fifo    min %d  median %d  max %d %%\n", lows.front(), lows[lows.size() / 2],
           lows.back());
    c.command("quit");
    printf("uploads while writing  min %.0f  median %.0f  max %.0f MB/s\n", rates.front(),
           rates[rates.size() / 2], rates.back());
    return 0;
}
