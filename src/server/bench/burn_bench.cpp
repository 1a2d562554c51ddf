// Time of a burn on the fly through the daemon (from "burnSession" to its
// final reply: the image measured, then genisoimage piped into the emulated
// writer at unlimited speed) against two references in the same run:
//  - genisoimage with the daemon's arguments piped into the same emulated
//    cdrecord with the daemon's arguments (its tsize among them), onto a new
//    blank DVD+R of the same writer: the same pipe (the stand-in enlarges its
//    input to 1 MiB either way), the same file system, the same recorder; what
//    differs is the daemon's own work (the protocol, the drive's preparation,
//    the measuring pass); the reference's genisoimage gets the real-time
//    priority the daemon gives its own where it may;
//  - genisoimage with the same arguments piped into "cat > /dev/null", the
//    image maker alone.
//
//   burn_bench [MBYTES [ROUNDS]]        files of 64 MB (default 1024 MB, 5 rounds)
//   burn_bench --files N [ROUNDS]       N files of 4 KiB, 1000 a directory
//
// The tree is uploaded once; every round burns it onto a new blank DVD+R
// and runs both references, the order rotated from round to round. Prints
// each side's min/median/max and the per-round ratios (reference time over
// daemon time, below 1 the daemon slower) as min/median/max. Uses the
// daemon and emulator of the build tree it was built in; build that tree
// without sanitizers for figures that mean something. Not run by ctest.
#include <fcntl.h>
#include <sched.h>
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
#include <map>
#include <string>
#include <vector>

#include "daemon/tests/harness.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;
using Args = std::vector<std::string>;

constexpr long long kFileBytes = 64LL << 20;
constexpr long long kSmallFileBytes = 4096;
constexpr int kFilesPerDirectory = 1000;
// Small files are sent this many at a time before their answers are read.
constexpr int kBatch = 64;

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

void putFile(e2e::Client &c, const std::string &name, const std::string &data) {
    c.send("putFile " + name + " " + std::to_string(data.size()) + " 644 1000000000\n");
    c.send(data);
}

void uploadLarge(e2e::Client &c, long long total) {
    for (long long done = 0, n = 0; done < total; n++) {
        long long size = std::min(kFileBytes, total - done);
        putFile(c, "dir" + std::to_string(n % 4) + "/part" + std::to_string(n) + ".bin",
                fileData(size, (uint64_t)n + 1));
        if (c.reply(600000).back() != "OK file stored") fail("upload failed");
        done += size;
    }
}

void uploadSmall(e2e::Client &c, long long files) {
    for (long long n = 0; n < files;) {
        long long batch = std::min<long long>(kBatch, files - n);
        for (long long i = 0; i < batch; i++, n++) {
            putFile(
                c, "d" + std::to_string(n / kFilesPerDirectory) + "/f" + std::to_string(n) + ".bin",
                fileData(kSmallFileBytes, (uint64_t)n + 1));
        }
        for (long long i = 0; i < batch; i++) {
            if (c.reply(600000).back() != "OK file stored") fail("upload failed");
        }
    }
}

// The arguments of the last command line the daemon logged for a program
// whose path contains one of names and whose arguments have one that starts
// with want and none that is skip.
Args loggedCommand(const std::string &log, const Args &names, const std::string &want,
                   const std::string &skip) {
    Args found, current;
    bool in = false;
    auto keep = [&] {
        if (!in || std::find(current.begin(), current.end(), skip) != current.end()) return;
        if (std::any_of(current.begin() + 1, current.end(),
                        [&](const std::string &a) { return a.rfind(want, 0) == 0; }))
            found = current;
    };
    size_t start = 0;
    for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = log.substr(start, nl - start);
        size_t open = line.find("Process: <");
        if (open != std::string::npos) {
            keep();
            std::string program = line.substr(open + 10, line.size() - open - 11);
            in = std::any_of(names.begin(), names.end(), [&](const std::string &n) {
                return program.find(n) != std::string::npos;
            });
            current = {program};
            continue;
        }
        size_t arg = line.find(": <");
        if (in && arg != std::string::npos && line.back() == '>')
            current.push_back(line.substr(arg + 3, line.size() - arg - 4));
    }
    keep();
    return found;
}

std::vector<char *> argvOf(const Args &args) {
    std::vector<char *> a;
    for (const std::string &s : args) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    return a;
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        if (!extra.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto &[name, value] : extra) env.push_back(name + "=" + value);
    return env;
}

// Seconds for image (run in dir) piped into sink; both must succeed.
double pipeline(const Args &image, const std::string &dir, const Args &sink,
                const std::vector<std::string> &sinkEnv) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe");
    auto begin = Clock::now();
    posix_spawn_file_actions_t maker;
    posix_spawn_file_actions_init(&maker);
    posix_spawn_file_actions_addchdir_np(&maker, dir.c_str());
    posix_spawn_file_actions_adddup2(&maker, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&maker, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> a = argvOf(image);
    pid_t makerPid, sinkPid;
    if (posix_spawnp(&makerPid, a[0], &maker, nullptr, a.data(), environ) != 0) fail("genisoimage");
    posix_spawn_file_actions_destroy(&maker);
    // The daemon gives its image maker round-robin real-time scheduling
    // where it may (as root, say); so does the reference.
    struct sched_param realtime = {};
    realtime.sched_priority = 97;
    sched_setscheduler(makerPid, SCHED_RR, &realtime);

    posix_spawn_file_actions_t taker;
    posix_spawn_file_actions_init(&taker);
    posix_spawn_file_actions_adddup2(&taker, pipeFds[0], 0);
    posix_spawn_file_actions_addopen(&taker, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&taker, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> b = argvOf(sink);
    std::vector<char *> env = argvOf(sinkEnv);
    if (posix_spawnp(&sinkPid, b[0], &taker, nullptr, b.data(), env.data()) != 0) fail(sink[0]);
    posix_spawn_file_actions_destroy(&taker);
    close(pipeFds[0]);
    close(pipeFds[1]);
    int status;
    waitpid(makerPid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("genisoimage failed");
    waitpid(sinkPid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(sink[0] + " failed");
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

int vdrive(e2e::Sandbox &box, const Args &args) {
    Args argv = {std::string(BST_BINARY_DIR) + "/bin/vdrive", "--dir", box.dir + "/vdrive"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::runProgram(argv, box.dir + "/vdrive.out");
}

struct Stats {
    double min, median, max;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

void report(const char *name, const std::vector<double> &seconds) {
    Stats s = stats(seconds);
    printf("%-40s min %7.3f s  median %7.3f s  max %7.3f s\n", name, s.min, s.median, s.max);
}

void reportRatio(const char *name, const std::vector<double> &reference,
                 const std::vector<double> &daemon) {
    std::vector<double> ratios;
    for (size_t i = 0; i < daemon.size(); i++) ratios.push_back(reference[i] / daemon[i]);
    Stats s = stats(ratios);
    printf("%-40s min %5.2f  median %5.2f  max %5.2f\n", name, s.min, s.median, s.max);
}

// One burn through the daemon and the commands it ran for it.
class Bench {
  public:
    Bench(e2e::Sandbox &box, e2e::Client &c) : box(box), c(c) {}

    double burn() {
        newDisc();
        expect(c, "openSession", "OK ");
        expect(c, "setMedium DVD+R", "OK ");
        auto begin = Clock::now();
        c.send("burnSession\n");
        Lines reply = c.reply(600000);
        if (reply.back() != "OK cdrecord success") fail("burnSession: " + reply.back());
        return std::chrono::duration<double>(Clock::now() - begin).count();
    }
    // After the first burn: what the references run.
    void learn() {
        std::string log = box.logText();
        image = loggedCommand(log, {"genisoimage", "mkisofs"}, "-", "-print-size");
        writer = loggedCommand(log, {"cdrecord", "wodim"}, "tsize=", "");
        if (image.empty() || writer.empty()) fail("no genisoimage or cdrecord command in the log");
        for (auto &e : std::filesystem::directory_iterator(box.dir + "/spool")) {
            if (std::filesystem::exists(e.path() / "track001")) dataDir = e.path() / "track001";
        }
        if (dataDir.empty()) fail("no session data in the spool");
        writerEnv = environmentWith(box.env);
    }
    double intoRecorder() {
        newDisc();
        return pipeline(image, dataDir, writer, writerEnv);
    }
    double intoCat() { return pipeline(image, dataDir, {"cat"}, writerEnv); }
    double discMB() {
        struct stat st;
        std::string disc = box.dir + "/vdrive/media/0,0,0.img";
        if (stat(disc.c_str(), &st) != 0) fail("nothing on the disc");
        return (double)st.st_size / (1 << 20);
    }

  private:
    void newDisc() {
        if (vdrive(box, {"insert", "0,0,0", "dvd+r"}) != 0) fail("vdrive insert");
    }
    e2e::Sandbox &box;
    e2e::Client &c;
    Args image, writer;
    std::vector<std::string> writerEnv;
    std::string dataDir;
};

struct Settings {
    long long mbytes = 1024;
    long long files = 0;
    int rounds = 5;
};

Settings parse(int argc, char **argv) {
    Settings s;
    int at = 1;
    if (argc > 2 && strcmp(argv[1], "--files") == 0) {
        s.files = atoll(argv[2]);
        s.mbytes = s.files * kSmallFileBytes / (1 << 20) + 1;
        at = 3;
    } else if (argc > 1) {
        s.mbytes = atoll(argv[1]);
        at = 2;
    }
    if (argc > at) s.rounds = atoi(argv[at]);
    if ((s.files == 0 && s.mbytes < 64) || s.rounds < 1)
        fail("usage: burn_bench [MBYTES >= 64 [ROUNDS]] | --files N [ROUNDS]");
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    Settings set = parse(argc, argv);
    // logLevel 4 only for the command lines: no tool output reaches the log.
    // Many small files take more room in the image than their bytes.
    long long room = set.mbytes * 2 + 100;
    e2e::Sandbox box({"logLevel 4", "imageOnTheFly on", "ejectOnReservation off",
                      "maxMBytesPerSession " + std::to_string(room),
                      "maxMBytesInSpoolDir " + std::to_string(2 * room + 300)},
                     {"--dvd-writer"});
    if (!box.made) fail("cannot make the sandbox in " + box.dir);
    if (!box.start()) fail("cannot start the daemon in " + box.dir);
    if (getenv("BST_KEEP_SANDBOX")) printf("sandbox (kept): %s\n", box.dir.c_str());

    e2e::Client c(box.port);
    if (c.reply().back() != "OK connected") fail("not greeted");
    expect(c, "newSession", "OK ");
    if (set.files > 0)
        uploadSmall(c, set.files);
    else
        uploadLarge(c, set.mbytes << 20);

    Bench bench(box, c);
    std::vector<double> burns, recorders, cats;
    for (int round = 0; round < set.rounds; round++) {
        auto burn = [&] { burns.push_back(bench.burn()); };
        auto recorder = [&] { recorders.push_back(bench.intoRecorder()); };
        auto cat = [&] { cats.push_back(bench.intoCat()); };
        if (round == 0) {
            burn();
            bench.learn();
            recorder();
            cat();
        } else if (round % 3 == 1) {
            recorder();
            cat();
            burn();
        } else if (round % 3 == 2) {
            cat();
            burn();
            recorder();
        } else {
            burn();
            recorder();
            cat();
        }
        printf("round %d: burn %.3f s  genisoimage | recorder %.3f s  genisoimage | cat %.3f s\n",
               round, burns.back(), recorders.back(), cats.back());
        fflush(stdout);
    }
    c.command("quit");

    if (set.files > 0)
        printf("tree:   %lld files of 4 KiB\n", set.files);
    else
        printf("tree:   %lld MB in files of up to 64 MB\n", set.mbytes);
    printf("image:  %.0f MB; rounds: %d\n", bench.discMB(), set.rounds);
    report("daemon burnSession on the fly:", burns);
    report("genisoimage | emulated cdrecord:", recorders);
    report("genisoimage | cat > /dev/null:", cats);
    reportRatio("ratio, the recorder over the daemon:", recorders, burns);
    reportRatio("ratio, cat over the daemon:", cats, burns);
    return 0;
}
