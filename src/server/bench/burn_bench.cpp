// Throughput of a burn on the fly through the daemon (from "burnSession" to
// its final reply: genisoimage piped into the emulated writer at unlimited
// speed) against genisoimage with the same arguments piped into
// "cat > file" on the same file system, in one run.
//
//   burn_bench [MBYTES [ROUNDS]]      (default 1024 MB, 5 rounds)
//
// The tree is uploaded once; every round burns it onto a new blank DVD+R
// and then runs the plain pipeline, or the other way round. Uses the daemon
// and emulator of the build tree it was built in; build that tree without
// sanitizers for figures that mean something. Not run by ctest.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/tests/harness.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

constexpr long long kFileBytes = 64LL << 20;

[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "burn_bench: %s\n", what.c_str());
    exit(1);
}

// Data that does not compress, a file's worth at a time.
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

void expect(e2e::Client &c, const std::string &command, const std::string &last) {
    Lines reply = c.command(command);
    if (reply.back() != last) fail(command + ": " + reply.back());
}

// The last genisoimage command line the daemon logged that made an image
// (not the one that only measured it).
std::vector<std::string> loggedImageCommand(const std::string &log) {
    std::vector<std::string> found, current;
    bool in = false;
    size_t start = 0;
    for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = log.substr(start, nl - start);
        size_t open = line.find("Process: <");
        if (open != std::string::npos) {
            if (in && std::find(current.begin(), current.end(), "-print-size") == current.end())
                found = current;
            std::string program = line.substr(open + 10, line.size() - open - 11);
            in = program.find("genisoimage") != std::string::npos ||
                 program.find("mkisofs") != std::string::npos;
            current = {program};
            continue;
        }
        size_t arg = line.find(": <");
        if (in && arg != std::string::npos && line.back() == '>')
            current.push_back(line.substr(arg + 3, line.size() - arg - 4));
    }
    if (in && std::find(current.begin(), current.end(), "-print-size") == current.end())
        found = current;
    return found;
}

// Seconds for argv (run in dir) piped into "cat > out".
double plainPipeline(const std::vector<std::string> &argv, const std::string &dir,
                     const std::string &out) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe");
    auto begin = Clock::now();
    posix_spawn_file_actions_t image;
    posix_spawn_file_actions_init(&image);
    posix_spawn_file_actions_addchdir_np(&image, dir.c_str());
    posix_spawn_file_actions_adddup2(&image, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&image, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> a;
    for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    pid_t maker, cat;
    if (posix_spawnp(&maker, a[0], &image, nullptr, a.data(), environ) != 0) fail("genisoimage");
    posix_spawn_file_actions_destroy(&image);

    posix_spawn_file_actions_t sink;
    posix_spawn_file_actions_init(&sink);
    posix_spawn_file_actions_adddup2(&sink, pipeFds[0], 0);
    posix_spawn_file_actions_addopen(&sink, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char *catArgs[] = {const_cast<char *>("cat"), nullptr};
    if (posix_spawnp(&cat, "cat", &sink, nullptr, catArgs, environ) != 0) fail("cat");
    posix_spawn_file_actions_destroy(&sink);
    close(pipeFds[0]);
    close(pipeFds[1]);
    int status;
    waitpid(maker, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("genisoimage failed");
    waitpid(cat, &status, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    unlink(out.c_str());
    return seconds;
}

int vdrive(e2e::Sandbox &box, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {std::string(BST_BINARY_DIR) + "/bin/vdrive", "--dir",
                                     box.dir + "/vdrive"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::runProgram(argv, box.dir + "/vdrive.out");
}

void report(const char *name, std::vector<double> seconds, double mb) {
    std::sort(seconds.begin(), seconds.end());
    printf("%-34s min %6.2f s  median %6.2f s  max %6.2f s  (%.0f MB/s at the median)\n", name,
           seconds.front(), seconds[seconds.size() / 2], seconds.back(),
           mb / seconds[seconds.size() / 2]);
}

}  // namespace

int main(int argc, char **argv) {
    long long mbytes = argc > 1 ? atoll(argv[1]) : 1024;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    if (mbytes < 64 || rounds < 1) fail("usage: burn_bench [MBYTES >= 64 [ROUNDS]]");
    long long total = mbytes << 20;
    // logLevel 4 only for the command lines: no tool output reaches the log.
    e2e::Sandbox box({"logLevel 4", "imageOnTheFly on", "ejectOnReservation off",
                      "maxMBytesPerSession " + std::to_string(mbytes + 100),
                      "maxMBytesInSpoolDir " + std::to_string(2 * mbytes + 300)},
                     {"--dvd-writer"});
    if (!box.made) fail("cannot make the sandbox in " + box.dir);
    if (!box.start()) fail("cannot start the daemon in " + box.dir);
    if (getenv("BST_KEEP_SANDBOX"))
        printf("sandbox (kept):                    %s\n", box.dir.c_str());

    e2e::Client c(box.port);
    if (c.reply().back() != "OK connected") fail("not greeted");
    expect(c, "newSession", "OK ");
    for (long long done = 0, n = 0; done < total; n++) {
        long long size = std::min(kFileBytes, total - done);
        std::string data = fileData(size, (uint64_t)n + 1);
        c.send("putFile dir" + std::to_string(n % 4) + "/part" + std::to_string(n) + ".bin " +
               std::to_string(size) + " 644 1000000000\n");
        c.send(data);
        if (c.reply(600000).back() != "OK file stored") fail("upload failed");
        done += size;
    }

    std::vector<double> burns, plains;
    std::vector<std::string> command;
    std::string dataDir;
    double mb = 0;
    for (int round = 0; round < rounds; round++) {
        if (vdrive(box, {"insert", "0,0,0", "dvd+r"}) != 0) fail("vdrive insert");
        // The session was closed by the last burn; the same one again.
        expect(c, "openSession", "OK ");
        expect(c, "setMedium DVD+R", "OK ");
        auto burn = [&] {
            auto begin = Clock::now();
            c.send("burnSession\n");
            Lines reply = c.reply(600000);
            if (reply.back() != "OK cdrecord success") fail("burnSession: " + reply.back());
            burns.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
            printf("round %d: burn  %.2f s\n", round, burns.back());
        };
        auto plain = [&] {
            plains.push_back(plainPipeline(command, dataDir, box.dir + "/spool/plain.iso"));
            printf("round %d: plain %.2f s\n", round, plains.back());
        };
        if (round == 0) {
            burn();
            command = loggedImageCommand(box.logText());
            if (command.empty()) fail("no genisoimage command in the log");
            std::string spool = box.dir + "/spool";
            for (auto &e : std::filesystem::directory_iterator(spool)) {
                if (std::filesystem::exists(e.path() / "track001")) dataDir = e.path() / "track001";
            }
            if (dataDir.empty()) fail("no session data in the spool");
            struct stat st;
            std::string disc = box.dir + "/vdrive/media/0,0,0.img";
            if (stat(disc.c_str(), &st) != 0) fail("nothing on the disc");
            mb = (double)st.st_size / (1 << 20);
            plain();
        } else if (round % 2) {
            plain();
            burn();
        } else {
            burn();
            plain();
        }
    }
    c.command("quit");

    printf("image size:                        %.0f MB (%lld MB of files)\n", mb, mbytes);
    printf("rounds:                            %d\n", rounds);
    report("daemon burnSession on the fly:", burns, mb);
    report("genisoimage | cat > file:", plains, mb);
    std::sort(burns.begin(), burns.end());
    std::sort(plains.begin(), plains.end());
    double ratio = plains[plains.size() / 2] / burns[burns.size() / 2];
    printf("throughput ratio daemon/plain:     %.2f at the median (target at least 0.9)\n", ratio);
    return 0;
}
