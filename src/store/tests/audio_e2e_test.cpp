// Audio tracks against the real daemon and the real decoders: uploads in one
// piece and in pieces, linked tracks, a decoder that gives up, a client that
// goes away, and the daemon's memory while a large track is converted.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/tests/harness.h"
#include "server/accounts.h"

namespace {

using e2e::Client;
using e2e::Sandbox;
using Lines = std::vector<std::string>;
using Args = std::vector<std::string>;

constexpr int kCDBytesPerSecond = 176400;

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The program's path on PATH, "" when there is none.
std::string onPath(const char *program) {
    const char *path = getenv("PATH");
    std::string all = path ? path : "";
    size_t start = 0;
    while (start <= all.size()) {
        size_t colon = all.find(':', start);
        std::string dir = all.substr(start, colon == std::string::npos ? colon : colon - start);
        std::string candidate = dir + "/" + program;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return "";
}

// Runs the programs as a pipeline, the first reading inPath and the last
// writing outPath, as one would by hand; what they say on standard error
// is thrown away. True when the pipeline could be run.
bool runPipeline(const std::vector<Args> &stages, const std::string &inPath,
                 const std::string &outPath) {
    int in = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0 || null < 0) return false;
    std::vector<pid_t> pids;
    for (size_t i = 0; i < stages.size(); i++) {
        int p[2] = {-1, -1};
        bool lastStage = i + 1 == stages.size();
        if (!lastStage && pipe2(p, O_CLOEXEC) != 0) return false;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in, 0);
            dup2(lastStage ? out : p[1], 1);
            dup2(null, 2);
            std::vector<char *> argv;
            for (const std::string &a : stages[i]) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        pids.push_back(pid);
        close(in);
        if (!lastStage) {
            close(p[1]);
            in = p[0];
        }
    }
    close(out);
    close(null);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    return true;
}

// The processes whose parent is pid, from the process table.
std::vector<int> childrenOf(pid_t pid) {
    std::vector<int> found;
    DIR *proc = opendir("/proc");
    while (struct dirent *e = proc ? readdir(proc) : nullptr) {
        int candidate = atoi(e->d_name);
        if (candidate <= 0) continue;
        std::string stat = e2e::readFile("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state;
        int parent;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid)
            found.push_back(candidate);
    }
    if (proc) closedir(proc);
    return found;
}

// A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM").
long statusKB(pid_t pid, const char *field) {
    std::string text = e2e::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find(std::string(field) + ":");
    return at == std::string::npos ? -1 : atol(text.c_str() + at + strlen(field) + 1);
}

uint32_t le32At(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | (unsigned char)s[at + i];
    return v;
}

// Quick to compute over hundreds of megabytes, and order-sensitive; data
// comes in multiples of eight bytes.
struct Hash {
    uint64_t h = 1469598103934665603ULL;
    void add(const char *p, size_t n) {
        for (size_t i = 0; i + 8 <= n; i += 8) {
            uint64_t w;
            memcpy(&w, p + i, 8);
            h = (h ^ w) * 1099511628211ULL;
        }
    }
};

class AudioE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        sox = onPath("sox");
        mpg123 = onPath("mpg123");
        ogg123 = onPath("ogg123");
        std::string lame = onPath("lame"), oggenc = onPath("oggenc");
        if (sox.empty() || mpg123.empty() || ogg123.empty() || lame.empty() || oggenc.empty())
            GTEST_SKIP() << "sox, mpg123, ogg123, lame and oggenc are needed";
        box.reset(new Sandbox({"logLevel 4"}));
        ASSERT_TRUE(box->made);
        std::ofstream(box->dir + "/etc/accounts")
            << "alice:" << maskPassword("secret") << ":alice@example.org\n";
        spool = box->dir + "/spool";
        exported = box->dir + "/etc/export";
        fixtures = box->dir + "/fixtures";
        mkdir(fixtures.c_str(), 0700);
        // Three seconds of CD audio, two of 22050-Hz mono, and what the
        // encoders make of them.
        make({sox, "-n", "-r", "44100", "-c", "2", "-b", "16", fixture("cd.wav"), "synth", "3",
              "sine", "440", "sine", "660"});
        make({sox, "-n", "-r", "22050", "-c", "1", "-b", "16", fixture("mono22.wav"), "synth", "2",
              "sine", "300"});
        make({lame, "--quiet", fixture("cd.wav"), fixture("cd.mp3")});
        make({lame, "--quiet", "-m", "m", fixture("mono22.wav"), fixture("mono22.mp3")});
        make({oggenc, "-Q", "-o", fixture("cd.ogg"), fixture("cd.wav")});
        make({oggenc, "-Q", "-o", fixture("mono22.ogg"), fixture("mono22.wav")});
        ASSERT_TRUE(box->start()) << box->logText();
    }
    std::string fixture(const std::string &name) const { return fixtures + "/" + name; }
    void make(const Args &argv) {
        ASSERT_EQ(e2e::runProgram(argv, box->dir + "/make.out"), 0)
            << argv[0] << ": " << e2e::readFile(box->dir + "/make.out");
    }
    std::unique_ptr<Client> alice() {
        std::unique_ptr<Client> c(new Client(box->port));
        EXPECT_EQ(c->reply().back(), "OK connected");
        EXPECT_EQ(c->command("setProtocol 4"), Lines{"OK "});
        EXPECT_EQ(c->command("login alice secret"), Lines{"OK LOGIN completed"});
        return c;
    }
    // Sends a command line followed by the bytes given.
    static void sendWith(Client &c, const std::string &line, const std::string &data) {
        c.send(line + "\n" + data);
    }

    // The decoders as the daemon must run them, for the same file by hand.
    Args toCDAudio(const char *type) const {
        return {sox,
                "-R",
                "-t",
                type,
                "-",
                "-t",
                ".raw",
                "-r",
                "44100",
                "-b",
                "16",
                "-e",
                "signed-integer",
                "-c",
                "2",
                "-L",
                "-"};
    }
    std::vector<Args> decoderFor(const std::string &kind) const {
        if (kind == "mp3")
            return {{mpg123, "-q", "-r", "44100", "--stereo", "-e", "s16", "--au", "-", "-"},
                    toCDAudio(".au")};
        if (kind == "ogg") return {{ogg123, "-d", "au", "-f", "-", "-q", "-"}, toCDAudio(".au")};
        return {toCDAudio(".wav")};
    }
    std::string byHand(const std::string &kind, const std::string &file) {
        std::string out = box->dir + "/byhand.raw";
        EXPECT_TRUE(runPipeline(decoderFor(kind), file, out));
        return e2e::readFile(out);
    }
    // A track file: the canonical header of CD audio for the PCM behind it.
    void expectTrack(const std::string &path, const std::string &pcm) {
        std::string t = e2e::readFile(path);
        ASSERT_GE(t.size(), 44u) << path;
        uint32_t dataBytes = (uint32_t)(t.size() - 44);
        EXPECT_EQ(t.substr(0, 4), "RIFF") << path;
        EXPECT_EQ(le32At(t, 4), dataBytes + 36) << path;
        EXPECT_EQ(t.substr(8, 8), "WAVEfmt ") << path;
        EXPECT_EQ(le32At(t, 16), 16u);
        EXPECT_EQ(le32At(t, 20), 1u | (2u << 16)) << path;  // PCM, 2 channels
        EXPECT_EQ(le32At(t, 24), 44100u) << path;
        EXPECT_EQ(le32At(t, 28), (uint32_t)kCDBytesPerSecond) << path;
        EXPECT_EQ(le32At(t, 32), 4u | (16u << 16)) << path;  // block align, bits
        EXPECT_EQ(t.substr(36, 4), "data") << path;
        EXPECT_EQ(le32At(t, 40), dataBytes) << path;
        EXPECT_TRUE(t.compare(44, std::string::npos, pcm) == 0)
            << path << ": " << dataBytes << " bytes, by hand " << pcm.size();
    }
    std::string track(const std::string &session, int n) const {
        char name[32];
        snprintf(name, sizeof name, "/track%03d.wav", n);
        return spool + "/alice-" + session + name;
    }
    // Waits (a minute at most) for the end of a connection: its session
    // writes the info file.
    bool sessionEnded(const std::string &session, const std::string &info) {
        std::string path = spool + "/alice-" + session + "/BSTserver.info";
        return e2e::waitUntil([&] { return e2e::readFile(path) == info; }, 60);
    }
    std::vector<std::string> sessionEntries(const std::string &session) {
        std::vector<std::string> names;
        DIR *d = opendir((spool + "/alice-" + session).c_str());
        while (struct dirent *e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        if (d) closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string sox, mpg123, ogg123;
    std::unique_ptr<Sandbox> box;
    std::string spool, exported, fixtures;
};

// Each upload, whole and in pieces of changing sizes, is CD audio: the
// header says its size, and the PCM is what the decoders give by hand,
// at 44100 Hz in two channels whatever the file had.
TEST_F(AudioE2E, UploadsBecomeCDAudioTracks) {
    struct Case {
        const char *kind, *file;
        long long seconds;  // 0: as long as the decoder makes it
    } cases[] = {
        {"wav", "mono22.wav", 2}, {"mp3", "cd.mp3", 0},     {"mp3", "mono22.mp3", 0},
        {"ogg", "cd.ogg", 3},     {"ogg", "mono22.ogg", 2},
    };
    auto c = alice();
    EXPECT_EQ(c->command("newSession up"), Lines{"OK "});
    c->send("putTrack continue 4\nabcd");
    EXPECT_EQ(c->reply(), Lines{"ERR cannot store track"});
    EXPECT_EQ(c->command("noop"), Lines{"OK "});
    for (const Case &k : cases) {
        std::string data = e2e::readFile(fixture(k.file));
        sendWith(*c, std::string("putTrack ") + k.kind + " " + std::to_string(data.size()), data);
        EXPECT_EQ(c->reply(), Lines{"OK file stored"}) << k.file;
        const size_t steps[] = {1, 4096, 3, 10007, 65536};
        for (size_t at = 0, i = 0; at < data.size() || i == 0; i++) {
            size_t n = std::min(steps[i % 5], data.size() - at);
            std::string word = i == 0 ? std::string(k.kind) : "continue";
            sendWith(*c, "putTrack " + word + " " + std::to_string(n), data.substr(at, n));
            ASSERT_EQ(c->reply(), Lines{"OK file stored"}) << k.file << " at " << at;
            at += n;
        }
    }
    EXPECT_EQ(c->command("closeSession"), Lines{"OK "});
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        std::string pcm = byHand(k.kind, fixture(k.file));
        if (k.seconds > 0) {
            EXPECT_EQ((long long)pcm.size(), k.seconds * kCDBytesPerSecond);
        }
        expectTrack(track("up", ++n), pcm);
        expectTrack(track("up", ++n), pcm);
    }
    EXPECT_EQ(c->command("getSessionInfo up"), (Lines{"HINT files 0", "HINT tracks 10", "OK "}));
}

// A WAV in CD format is linked as it is; one in another format and the
// compressed kinds are converted.
TEST_F(AudioE2E, LinkedTracksAreConvertedOnlyWhenNeeded) {
    for (const char *name : {"cd.wav", "mono22.wav", "cd.mp3"}) {
        std::ofstream(exported + "/" + name, std::ios::binary) << e2e::readFile(fixture(name));
    }
    auto c = alice();
    EXPECT_EQ(c->command("newSession linked"), Lines{"OK "});
    EXPECT_EQ(c->command("linkTrack cd.wav wav"), Lines{"OK track linked"});
    EXPECT_EQ(c->command("linkTrack mono22.wav WAV"), Lines{"OK track linked"});
    EXPECT_EQ(c->command("linkTrack cd.mp3 mp3"), Lines{"OK track linked"});
    EXPECT_EQ(c->command("linkTrack none.wav wav"),
              Lines{"ERR Track none.wav does not exist on the server"});
    EXPECT_EQ(c->command("closeSession"), Lines{"OK "});
    char target[4096] = {};
    ASSERT_GT(readlink(track("linked", 1).c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), exported + "/cd.wav");
    expectTrack(track("linked", 2), byHand("wav", fixture("mono22.wav")));
    expectTrack(track("linked", 3), byHand("mp3", fixture("cd.mp3")));
    // The log shows every decoder started: sox for the 22050-Hz file and
    // behind mpg123, none for the file linked as it is.
    std::string started = "Process: <" + sox + ">";
    ASSERT_TRUE(e2e::waitForText(box->outputPath(), "Process: <" + mpg123 + ">"));
    std::string log = box->logText();
    int soxRuns = 0;
    for (size_t at = 0; (at = log.find(started, at)) != std::string::npos; at++) soxRuns++;
    EXPECT_EQ(soxRuns, 2) << log;
}

// A decoder that gives up before the data ends fails the track; the rest
// of the data is dropped, the connection goes on, and no decoder is left.
TEST_F(AudioE2E, ADecoderThatGivesUpFailsTheTrackAndStaysInStep) {
    std::string mp3 = e2e::readFile(fixture("cd.mp3"));
    std::string corrupt = mp3.substr(0, 20000);
    uint64_t x = 88172645463325252ull;
    while (corrupt.size() < 3u << 20) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        corrupt.append((const char *)&x, 8);
    }
    auto c = alice();
    EXPECT_EQ(c->command("newSession broken"), Lines{"OK "});
    sendWith(*c, "putTrack mp3 " + std::to_string(corrupt.size()), corrupt);
    EXPECT_EQ(c->reply(), Lines{"ERR unexpected end of converter"});
    EXPECT_EQ(c->command("noop"), Lines{"OK "});
    EXPECT_EQ(childrenOf(box->pid), std::vector<int>{});
    EXPECT_EQ(sessionEntries("broken"), Lines{"BSTserver.info"});
    // The failed track's number is taken by the next one.
    std::string wav = e2e::readFile(fixture("mono22.wav"));
    sendWith(*c, "putTrack wav " + std::to_string(wav.size()), wav);
    EXPECT_EQ(c->reply(), Lines{"OK file stored"});
    EXPECT_EQ(c->command("closeSession"), Lines{"OK "});
    expectTrack(track("broken", 1), byHand("wav", fixture("mono22.wav")));
    EXPECT_EQ(childrenOf(box->pid), std::vector<int>{});
}

// A client gone in the middle of a track's data leaves no decoder and
// nothing a burn would take for a track; one gone after a piece was
// stored ends the track there, with a header that says what it holds.
TEST_F(AudioE2E, AClientGoneInTheMiddleOfATrack) {
    std::string wav = e2e::readFile(fixture("cd.wav"));
    auto c = alice();
    EXPECT_EQ(c->command("newSession gone"), Lines{"OK "});
    sendWith(*c, "putTrack wav " + std::to_string(wav.size()), wav.substr(0, 200000));
    // The decoder is running: the data has reached it.
    ASSERT_TRUE(e2e::waitUntil([&] { return !childrenOf(box->pid).empty(); }, 60))
        << "no decoder ran after 60 s\n"
        << box->logText();
    c.reset();
    ASSERT_TRUE(sessionEnded("gone", "sizeInKBytes=0\nfiles=0\ntracks=0\n"))
        << e2e::readFile(spool + "/alice-gone/BSTserver.info") << box->logText();
    EXPECT_EQ(childrenOf(box->pid), std::vector<int>{});
    EXPECT_EQ(sessionEntries("gone"), Lines{"BSTserver.info"});

    c = alice();
    EXPECT_EQ(c->command("openSession gone").back(), "OK ");
    sendWith(*c, "putTrack wav 100044", wav.substr(0, 100044));
    EXPECT_EQ(c->reply(), Lines{"OK file stored"});
    c.reset();
    std::string path = track("gone", 1);
    ASSERT_TRUE(e2e::waitUntil([&] { return exists(path); }, 60)) << "no " << path << " after 60 s";
    std::string t = e2e::readFile(path);
    ASSERT_GE(t.size(), 44u);
    EXPECT_EQ(le32At(t, 40), t.size() - 44);
    EXPECT_EQ(t.compare(44, std::string::npos, wav, 44, t.size() - 44), 0);
    EXPECT_EQ(childrenOf(box->pid), std::vector<int>{});
}

// The data goes through in blocks: converting a 200 MB upload does not
// make the daemon grow.
TEST_F(AudioE2E, MemoryStaysFlatWhileALargeTrackIsConverted) {
    const long long pcmBytes = 200LL << 20;
    auto c = alice();
    EXPECT_EQ(c->command("newSession large"), Lines{"OK "});
    // A small track first, so that what a conversion needs at all is there.
    std::string small = e2e::readFile(fixture("cd.wav"));
    sendWith(*c, "putTrack wav " + std::to_string(small.size()), small);
    EXPECT_EQ(c->reply(), Lines{"OK file stored"});

    // From here the peak starts again at what the daemon holds now.
    std::ofstream("/proc/" + std::to_string(box->pid) + "/clear_refs") << "5";
    long before = statusKB(box->pid, "VmRSS");
    ASSERT_GT(before, 0);
    if (statusKB(box->pid, "VmHWM") > before + 512) GTEST_SKIP() << "the peak cannot be reset";

    unsigned char h[44] = {'R', 'I', 'F',  'F',  0,   0,   0,    0,    'W', 'A', 'V',
                           'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                           2,   0,   0x44, 0xAC, 0,   0,   0x10, 0xB1, 2,   0,   4,
                           0,   16,  0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
    uint32_t riff = (uint32_t)(pcmBytes + 36), data = (uint32_t)pcmBytes;
    memcpy(h + 4, &riff, 4);
    memcpy(h + 40, &data, 4);
    c->send("putTrack wav " + std::to_string(pcmBytes + 44) + "\n" + std::string((char *)h, 44));
    Hash sent;
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (long long left = pcmBytes; left > 0;) {
        for (uint64_t &w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        size_t n = (size_t)std::min<long long>(left, (long long)(block.size() * 8));
        sent.add((const char *)block.data(), n);
        c->send(std::string((const char *)block.data(), n));
        left -= (long long)n;
    }
    EXPECT_EQ(c->reply(60000), Lines{"OK file stored"});
    long peak = statusKB(box->pid, "VmHWM");
    EXPECT_LT(peak - before, 2048) << "before " << before << " kB, peak " << peak << " kB";
    EXPECT_EQ(c->command("closeSession"), Lines{"OK "});

    // 16-bit stereo at 44100 Hz already: sox hands it on unchanged.
    std::ifstream in(track("large", 2), std::ios::binary);
    std::vector<char> buf(1 << 20);
    in.read(buf.data(), 44);
    EXPECT_EQ(le32At(std::string(buf.data(), 44), 40), (uint32_t)pcmBytes);
    Hash stored;
    long long total = 0;
    while (in.read(buf.data(), (std::streamsize)buf.size()) || in.gcount() > 0) {
        stored.add(buf.data(), (size_t)in.gcount());
        total += in.gcount();
    }
    EXPECT_EQ(total, pcmBytes);
    EXPECT_EQ(stored.h, sent.h);
}

}  // namespace
