// The burn jobs against the real daemon on emulated drives: uploads burnt
// and read back, copies, blanking, the writer queue and reservation, the
// failures, and the statistics every job leaves.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/tests/harness.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using e2e::Client;
using e2e::Sandbox;
using Lines = std::vector<std::string>;
using Args = std::vector<std::string>;

// Runs a program with its standard output into a file (standard error
// dropped, so that what is read back is the data alone); the exit status.
int runTo(const Args &argv, const std::string &outFile, const std::string &vdriveDir = "") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        if (strncmp(*e, "VDRIVE_DIR=", 11) != 0) env.push_back(*e);
    }
    if (!vdriveDir.empty()) env.push_back("VDRIVE_DIR=" + vdriveDir);
    std::vector<char *> envp;
    for (std::string &s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char *> a;
    for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    pid_t pid;
    int r = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool onPath(const char *program) {
    std::string all = getenv("PATH") ? getenv("PATH") : "";
    size_t start = 0;
    while (start <= all.size()) {
        size_t colon = all.find(':', start);
        std::string dir = all.substr(start, colon == std::string::npos ? colon : colon - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return false;
}

// Bytes that do not compress, quickly.
std::string randomBytes(size_t size, uint64_t seed) {
    std::string out(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&out[i], &x, std::min<size_t>(8, size - i));
    }
    return out;
}

bool startsWith(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool has(const Lines &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The words of a line as the protocol's escapes (protocol 1) carry them.
std::string escaped(const std::string &name) {
    std::string out;
    for (char c : name) {
        if (c == ' ')
            out += "\\_";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

class JobsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!onPath("genisoimage") || !onPath("isoinfo"))
            GTEST_SKIP() << "genisoimage and isoinfo are needed";
    }
    void TearDown() override {
        trayUser.reset();
        if (box && HasFailure()) {
            std::string out = box->logText();
            if (out.size() > 6000) out = out.substr(out.size() - 6000);
            std::cerr << "daemon output (end):\n" << out;
        }
    }

    // A sandbox whose waits for a disc are short, and whose PATH starts
    // with a stand-in "mail" that appends each message to mails.txt.
    void start(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> settings = {"logLevel 3", "discWaitPercent 2",
                                             "ejectOnReservation off"};
        settings.insert(settings.end(), extra.begin(), extra.end());
        box = std::make_unique<Sandbox>(settings);
        ASSERT_TRUE(box->made);
        std::string bin = box->dir + "/mailbin";
        mkdir(bin.c_str(), 0755);
        std::ofstream(bin + "/mail")
            << "#!/bin/sh\n"
            << "{ printf '%s|' \"$@\"; echo; cat; } >> " << box->dir << "/mails.txt\n";
        chmod((bin + "/mail").c_str(), 0755);
        box->env["PATH"] = bin + ":" + box->env["PATH"];
        vdriveDir = box->dir + "/vdrive";
        // The sandbox leaves a CD-RW in the writer; most jobs want a CD-R.
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
        ASSERT_TRUE(box->start()) << box->logText();
    }
    std::unique_ptr<Client> connect() {
        auto c = std::make_unique<Client>(box->port);
        EXPECT_EQ(c->reply().back(), "OK connected");
        return c;
    }

    int vd(Args args) {
        static std::atomic<int> calls{0};
        args.insert(args.begin(), std::string(BST_BINARY_DIR) + "/bin/vdrive");
        std::string out = box->dir + "/vdrive." + std::to_string(calls++) + ".out";
        int r = runTo(args, out, vdriveDir);
        lastVd = e2e::readFile(out);
        unlink(out.c_str());
        return r;
    }
    std::string status(const std::string &device = "0,0,0") {
        std::lock_guard<std::mutex> lock(vdLock);
        vd({"status", device});
        return lastVd;
    }
    bool trayOpen(const std::string &device = "0,0,0") {
        return status(device).find("tray: open\n") != std::string::npos;
    }
    std::string disc() const { return vdriveDir + "/media/0,0,0.img"; }

    // A session tree of the test's own below the sandbox.
    std::string makeTree(const std::string &name, size_t bigBytes) {
        std::string root = box->dir + "/upload/" + name;
        fs::create_directories(root + "/dir with blanks/nested deeper/deepest");
        fs::create_directories(root + "/empty dir");
        auto put = [&](const std::string &path, const std::string &data) {
            std::ofstream(root + "/" + path, std::ios::binary) << data;
        };
        put("top.txt", "top of " + name + "\n");
        put("empty", "");
        put("dir with blanks/nested deeper/deepest/leaf.txt", "leaf of " + name + "\n");
        put("dir with blanks/a file with blanks.txt", "blanks\n");
        put("dir with blanks/nested deeper/some.bin", randomBytes(300 * 1024 + 7, 1));
        if (bigBytes > 0) put("big " + name + ".bin", randomBytes(bigBytes, 2));
        return root;
    }
    // Opens a new session on the connection and uploads the tree into it.
    void upload(Client &c, const std::string &root, const std::string &session = "") {
        ASSERT_EQ(c.command("newSession" + (session.empty() ? "" : " " + session)), Lines{"OK "});
        std::vector<fs::path> dirs, files;
        for (auto &e : fs::recursive_directory_iterator(root)) {
            if (e.is_directory())
                dirs.push_back(e.path());
            else
                files.push_back(e.path());
        }
        std::sort(dirs.begin(), dirs.end());
        for (const fs::path &d : dirs) {
            std::string name = escaped(fs::relative(d, root).string());
            ASSERT_EQ(c.command("mkdir " + name + " 755 1000000000"),
                      Lines{"OK directory created"});
        }
        for (const fs::path &f : files) {
            std::string data = e2e::readFile(f.string());
            std::string name = escaped(fs::relative(f, root).string());
            c.send("putFile " + name + " " + std::to_string(data.size()) + " 644 1000000000\n");
            c.send(data);
            ASSERT_EQ(c.reply(), Lines{"OK file stored"}) << name;
        }
    }

    // Every path of a tree as isoinfo -f names them.
    static std::set<std::string> treePaths(const std::string &root) {
        std::set<std::string> out;
        for (auto &e : fs::recursive_directory_iterator(root))
            out.insert("/" + fs::relative(e.path(), root).string());
        return out;
    }
    std::string isoinfo(const Args &args, const std::string &image) {
        Args a = {"isoinfo", "-i", image};
        a.insert(a.end(), args.begin(), args.end());
        std::string out = box->dir + "/isoinfo.out";
        EXPECT_EQ(runTo(a, out), 0);
        std::string text = e2e::readFile(out);
        unlink(out.c_str());
        return text;
    }
    // The tree as written: every path there, every file byte for byte.
    void expectTreeOn(const std::string &image, const std::string &root) {
        std::string text = isoinfo({"-R", "-f"}, image);
        std::set<std::string> listed;
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            listed.insert(text.substr(start, nl - start));
        EXPECT_EQ(listed, treePaths(root));
        for (auto &e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            std::string name = "/" + fs::relative(e.path(), root).string();
            EXPECT_TRUE(isoinfo({"-R", "-x", name}, image) == e2e::readFile(e.path().string()))
                << name;
        }
    }

    // The lines of a statistics file.
    Lines statistics(const std::string &name) {
        std::string text = e2e::readFile(box->dir + "/log/" + name);
        Lines out;
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    }
    // A job on the writer gets it at once and without a rank: nobody holds
    // its record or stands in its queue.
    // The probe's failure ejects a disc that is in (ejectOnDone); it is
    // pushed back in.
    void expectWriterFree() {
        bool closed = !trayOpen();
        auto probe = connect();
        EXPECT_EQ(probe->command("newSession"), Lines{"OK "});
        EXPECT_EQ(probe->command("burnSession"), Lines{"ERR empty session"});
        if (closed) {
            EXPECT_EQ(vd({"close", "0,0,0"}), 0);
        }
    }

    // Plays the user at the tray: whenever the writer's tray opens, the
    // disc in it (if burnt) is kept and a new blank CD-R is put in.
    class TrayUser {
      public:
        explicit TrayUser(JobsE2E &test) : test(test), thread([this] { loop(); }) {}
        ~TrayUser() {
            stop = true;
            thread.join();
        }
        // Burnt discs taken out, in order.
        std::vector<std::string> taken() {
            std::lock_guard<std::mutex> lock(mutex);
            return discs;
        }
        // Waits until the tray is closed with a fresh disc.
        bool settle() {
            for (int i = 0; i < 200; i++) {
                if (!test.trayOpen()) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            return false;
        }

      private:
        void loop() {
            while (!stop) {
                std::string st = test.status();
                if (st.find("tray: open\n") != std::string::npos) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (st.find("blank: no\n") != std::string::npos) {
                        std::string kept =
                            test.box->dir + "/taken." + std::to_string(discs.size()) + ".img";
                        fs::copy_file(test.disc(), kept, fs::copy_options::overwrite_existing);
                        discs.push_back(kept);
                    }
                    std::lock_guard<std::mutex> vdLock(test.vdLock);
                    test.vd({"insert", "0,0,0", "cd-r"});
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        JobsE2E &test;
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::vector<std::string> discs;
        std::thread thread;
    };

    std::unique_ptr<Sandbox> box;
    std::string vdriveDir;
    std::string lastVd;
    std::mutex vdLock;
    std::unique_ptr<TrayUser> trayUser;
};

// The progress a burn reported: the "Track 01: n of m" hints rise to their
// end, and the job's steps come in their order.
void expectBurnReply(const Lines &reply, bool image) {
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), "OK cdrecord success");
    std::vector<std::string> steps;
    int last = -1, total = -1, tracks = 0;
    for (const std::string &l : reply) {
        int n, m;
        if (sscanf(l.c_str(), "HINT Track 01: %d of %d", &n, &m) == 2) {
            EXPECT_GE(n, last) << l;
            last = n;
            total = m;
            tracks++;
            continue;
        }
        for (const char *step :
             {"HINT writer reserved", "HINT CD detected", "HINT making image", "HINT image ready",
              "HINT cdrecord started", "HINT fixating", "HINT CD was closed"}) {
            if (l == step) steps.push_back(l);
        }
    }
    EXPECT_GE(tracks, 2) << "progress hints";
    EXPECT_EQ(last, total);
    Lines expected = {"HINT writer reserved", "HINT CD detected"};
    if (image) expected.insert(expected.end(), {"HINT making image", "HINT image ready"});
    expected.insert(expected.end(),
                    {"HINT cdrecord started", "HINT fixating", "HINT CD was closed"});
    EXPECT_EQ(steps, expected);
}

TEST_F(JobsE2E, UploadedTreeBurntThroughTheImageFileReadsBack) {
    start({"imageOnTheFly off"});
    std::string root = makeTree("tree", 100u << 20);
    auto c = connect();
    upload(*c, root, "tree");
    Lines reply = c->command("burnSession");
    expectBurnReply(reply, true);
    // ejectOnDone: the disc is out of the writer.
    EXPECT_TRUE(trayOpen());
    expectTreeOn(disc(), root);
    expectWriterFree();
    Lines sessions = statistics("sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_NE(sessions[0].find(" S OK"), std::string::npos) << sessions[0];
    EXPECT_EQ(statistics("CDinfos").size(), 1u);
}

TEST_F(JobsE2E, UploadedTreeBurntOnTheFlyLeavesNoImageFile) {
    start({"imageOnTheFly on"});
    std::string root = makeTree("fly", 100u << 20);
    auto c = connect();
    upload(*c, root, "fly");
    // The files of the spool and home before the burn: the session's, its
    // info file (rewritten as it goes), the private tool copies.
    auto filesBelow = [&](const std::string &top) {
        std::set<std::string> out;
        for (auto &e : fs::recursive_directory_iterator(top)) {
            std::string name = e.path().filename().string();
            if (e.is_regular_file() && !startsWith(name, "BSTserver.info"))
                out.insert(e.path().string());
        }
        return out;
    };
    std::set<std::string> spool = filesBelow(box->dir + "/spool");
    std::set<std::string> home = filesBelow(box->dir + "/home");
    Lines reply = c->command("burnSession");
    expectBurnReply(reply, true);
    EXPECT_EQ(filesBelow(box->dir + "/spool"), spool);
    EXPECT_EQ(filesBelow(box->dir + "/home"), home);
    expectTreeOn(disc(), root);
}

TEST_F(JobsE2E, ThreeCopiesAreThreeDiscs) {
    start({"ejectOnReservation on"});
    std::string root = makeTree("copies", 0);
    auto c = connect();
    upload(*c, root);
    trayUser = std::make_unique<TrayUser>(*this);
    EXPECT_EQ(c->command("setCopies 3"), Lines{"OK "});
    Lines reply = c->command("burnSession");
    EXPECT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_EQ(std::count(reply.begin(), reply.end(), "HINT cdrecord started"), 3);
    EXPECT_EQ(std::count(reply.begin(), reply.end(), "HINT CD was closed"), 3);
    ASSERT_TRUE(trayUser->settle());
    std::vector<std::string> taken = trayUser->taken();
    trayUser.reset();
    ASSERT_EQ(taken.size(), 3u);
    for (const std::string &d : taken) {
        SCOPED_TRACE(d);
        expectTreeOn(d, root);
    }
    Lines sessions = statistics("sessions");
    EXPECT_EQ(sessions.size(), 3u);
    for (const std::string &l : sessions) EXPECT_NE(l.find(" S OK"), std::string::npos) << l;
    EXPECT_EQ(statistics("CDinfos").size(), 3u);
}

TEST_F(JobsE2E, MultiSessionDiscsAndTheLastSessionThatClosesTheDisc) {
    start();
    std::string one = makeTree("one", 0);
    std::string two = makeTree("two", 0);
    std::ofstream(two + "/only in two.txt") << "new\n";
    // genisoimage keeps the earlier session's copy of a file of the same
    // name, size and time; this one differs in size.
    std::ofstream(two + "/top.txt") << "top of two, longer\n";
    {
        auto c = connect();
        upload(*c, one);
        Lines reply = c->command("burnSession multi");
        EXPECT_EQ(reply.back(), "OK cdrecord success");
        EXPECT_FALSE(has(reply, "HINT CD was closed"));
    }
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    EXPECT_NE(status().find("appendable: yes\n"), std::string::npos) << status();
    {
        auto c = connect();
        upload(*c, two);
        Lines reply = c->command("burnSession multi");
        EXPECT_EQ(reply.back(), "OK cdrecord success");
    }
    std::string st = status();
    EXPECT_NE(st.find("sessions: 2\n"), std::string::npos) << st;
    EXPECT_NE(st.find("appendable: yes\n"), std::string::npos) << st;
    // The second session holds the first one's files as well.
    size_t at = st.find("session 2: start ");
    ASSERT_NE(at, std::string::npos) << st;
    std::string second = std::to_string(atoi(st.c_str() + at + strlen("session 2: start ")));
    EXPECT_EQ(isoinfo({"-R", "-T", second, "-x", "/only in two.txt"}, disc()), "new\n");
    EXPECT_EQ(isoinfo({"-R", "-T", second, "-x", "/top.txt"}, disc()), "top of two, longer\n");
    EXPECT_EQ(isoinfo({"-R", "-T", second, "-x", "/empty"}, disc()), "");
    EXPECT_EQ(isoinfo({"-R", "-x", "/top.txt"}, disc()), "top of one\n");

    // A tiny session takes 512 blocks on the fly; a disc with 11249 blocks
    // beyond it has no room for the next one, and is closed by the same job.
    struct Case {
        int spare;
        bool closed;
    } cases[] = {{11249, true}, {11250, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.spare);
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r", "--blocks", std::to_string(512 + k.spare)}), 0);
        std::string tiny = box->dir + "/upload/tiny";
        fs::create_directories(tiny);
        std::ofstream(tiny + "/small.txt") << "small\n";
        auto c = connect();
        upload(*c, tiny);
        Lines reply = c->command("burnSession multi");
        EXPECT_EQ(reply.back(), "OK cdrecord success");
        EXPECT_EQ(has(reply, "HINT CD was closed"), k.closed);
        EXPECT_EQ(std::count(reply.begin(), reply.end(), "HINT cdrecord started"), 1);
        st = status();
        if (k.closed) {
            EXPECT_NE(st.find("appendable: no\n"), std::string::npos) << st;
        }
        EXPECT_NE(st.find("sessions: 1\n"), std::string::npos) << st;
    }
    // One line per copy attempted: the restart is part of its copy.
    EXPECT_EQ(statistics("sessions").size(), 4u);
}

TEST_F(JobsE2E, BlankingGivesProgressUpToTheEndAndACdRFails) {
    start();
    struct Case {
        const char *line;
        const char *speed;
    } cases[] = {{"blank fast", "40"}, {"blank all", "180"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        // 4500 blocks for a fast blank, the whole disc of 20000 for all: a
        // few seconds each at these speeds.
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-rw", "--blocks", "20000"}), 0);
        ASSERT_EQ(vd({"speed", "0,0,0", k.speed}), 0);
        auto c = connect();
        Lines reply = c->command(k.line);
        EXPECT_EQ(reply.back(), "OK cdrecord success");
        EXPECT_TRUE(has(reply, "HINT cdrecord started"));
        std::vector<double> percents;
        for (const std::string &l : reply) {
            double p;
            if (sscanf(l.c_str(), "HINT percentDone %lf", &p) == 1) percents.push_back(p);
        }
        ASSERT_GE(percents.size(), 2u);
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
        EXPECT_EQ(percents.back(), 100.0);
        EXPECT_EQ(std::count(percents.begin(), percents.end(), 100.0), 1);
    }
    ASSERT_EQ(vd({"speed", "0,0,0", "0"}), 0);
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
    auto c = connect();
    EXPECT_EQ(c->command("blank fast").back(), "ERR cannot write medium - incompatible format");
    expectWriterFree();
}

TEST_F(JobsE2E, CopyOfTheMasterInTheReader) {
    start({"ejectOnReservation on", "copySupport on"});
    std::string root = makeTree("master", 1u << 20);
    std::string master = box->dir + "/master.iso";
    ASSERT_EQ(runTo({"genisoimage", "-quiet", "-R", "-J", "-o", master, root}, "/dev/null"), 0);
    auto c = connect();
    c->send("burnCopy\n");
    Lines reply;
    for (;;) {
        std::string l = c->line();
        reply.push_back(l);
        if (l == "INFO Please insert the master CD into the CD-ROM drive No. 1!") {
            EXPECT_TRUE(trayOpen("1,0,0"));
            ASSERT_EQ(vd({"insert", "1,0,0", "--master", master}), 0);
        }
        // The writer's tray was opened for the blank.
        if (l == "HINT writer reserved") {
            EXPECT_TRUE(trayOpen());
            ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
        }
        if (startsWith(l, "OK ") || startsWith(l, "ERR ") || l == "<timeout>") break;
    }
    EXPECT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_TRUE(has(reply, "HINT CD detected"));
    std::string written = e2e::readFile(disc());
    std::string image = e2e::readFile(master);
    ASSERT_GE(written.size(), image.size());
    EXPECT_TRUE(written.compare(0, image.size(), image) == 0);
    // Both trays are open for the user to take the discs.
    EXPECT_TRUE(trayOpen());
    EXPECT_TRUE(trayOpen("1,0,0"));
    Lines sessions = statistics("sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_NE(sessions[0].find(" C OK"), std::string::npos) << sessions[0];
    expectWriterFree();
}

TEST_F(JobsE2E, ConnectionsQueueForTheWriterAndInputCancelsTheWait) {
    start({"maxOpenSessions 6"});
    // An empty, open tray: the first job holds the writer until a disc comes.
    ASSERT_EQ(vd({"eject", "0,0,0"}), 0);
    std::string root = makeTree("queue", 0);
    auto a = connect(), b = connect(), c = connect();
    for (Client *k : {a.get(), b.get(), c.get()}) upload(*k, root);
    a->send("burnSession\n");
    std::string l;
    while ((l = a->line()) != "HINT writer reserved") ASSERT_TRUE(startsWith(l, "INFO ")) << l;
    b->send("burnSession\n");
    EXPECT_EQ(b->line(), "HINT rank 1");
    c->send("burnSession\n");
    EXPECT_EQ(c->line(), "HINT rank 2");

    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
    Lines first = a->reply();
    EXPECT_EQ(first.front(), "HINT CD detected");
    EXPECT_EQ(first.back(), "OK cdrecord success");
    // The second moves to the front without a word and is served; the
    // third moves up one place.
    EXPECT_TRUE(startsWith(b->line(), "INFO ")) << "the reservation notice";
    EXPECT_EQ(c->line(), "HINT rank 1");
    c->send("noop\n");
    EXPECT_EQ(c->reply(), Lines{"ERR waiting for writer cancelled"});
    EXPECT_EQ(c->reply(), Lines{"OK "});
    // The second waits for a disc (the first one's was ejected) until it,
    // too, speaks.
    while ((l = b->line()) != "HINT writer reserved") ASSERT_TRUE(startsWith(l, "INFO ")) << l;
    b->send("noop\n");
    EXPECT_EQ(b->reply(), Lines{"ERR reservation cancelled"});
    EXPECT_EQ(b->reply(), Lines{"OK "});
    expectWriterFree();
}

TEST_F(JobsE2E, ReservationNoticeTimeoutAndTray) {
    start({"waitForCD 0", "ejectOnReservation on"});
    std::ofstream(box->dir + "/etc/waitForCD")
        << "Writer $writerNo ($writerType), again $writerNo\n"
        << "for %d minutes, that is $reservedMinutes, %d";
    // No disc, tray closed.
    ASSERT_EQ(vd({"eject", "0,0,0"}), 0);
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    std::string root = makeTree("nodisc", 0);
    auto c = connect();
    upload(*c, root);
    std::atomic<bool> opened{false}, done{false};
    std::thread watcher([&] {
        while (!done) {
            if (trayOpen()) opened = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    Lines reply = c->command("burnSession");
    done = true;
    watcher.join();
    ASSERT_GE(reply.size(), 4u);
    EXPECT_TRUE(startsWith(reply[0], "INFO Writer 1 (")) << reply[0];
    EXPECT_NE(reply[0].find("), again $writerNo"), std::string::npos) << reply[0];
    EXPECT_EQ(reply[1], "INFO for 0 minutes, that is 0, %d");
    EXPECT_EQ(reply[2], "HINT writer reserved");
    EXPECT_EQ(reply.back(), "ERR reservation timeout");
    EXPECT_TRUE(opened) << "the tray opened for the disc";
    EXPECT_FALSE(trayOpen()) << "and closed again";
    expectWriterFree();

    unlink((box->dir + "/etc/waitForCD").c_str());
    reply = c->command("blank fast");
    EXPECT_EQ(reply.front(), "INFO Please insert a CD-R(W)!");
    EXPECT_EQ(reply.back(), "ERR reservation timeout");
}

TEST_F(JobsE2E, OfflineBurnGoesOnAfterTheClientHasGone) {
    start();
    ASSERT_EQ(vd({"eject", "0,0,0"}), 0);
    std::string root = makeTree("offline", 0);
    {
        auto c = connect();
        upload(*c, root);
        EXPECT_EQ(c->command("burnSession --reserveWriterOffline"),
                  Lines{"OK reserving and burning offline"});
        EXPECT_EQ(c->line(1000), "<timeout>");
    }
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
    for (int i = 0; i < 250 && statistics("sessions").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    Lines sessions = statistics("sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_NE(sessions[0].find(" S OK"), std::string::npos) << sessions[0];
    expectTreeOn(disc(), root);
    expectWriterFree();
}

TEST_F(JobsE2E, FailuresFreeTheWriterAndMailTheAdministrator) {
    start({"eMailOnError cdadmin@example.org", "ejectOnDone on"});
    std::string root = makeTree("fail", 0);
    auto mails = [&] {
        std::string text = e2e::readFile(box->dir + "/mails.txt");
        return (int)std::count(text.begin(), text.end(), '|') / 3;
    };
    {
        auto c = connect();
        EXPECT_EQ(c->command("newSession"), Lines{"OK "});
        EXPECT_EQ(c->command("burnSession"), Lines{"ERR empty session"});
    }
    EXPECT_TRUE(trayOpen()) << "the disc is ejected";
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    expectWriterFree();
    EXPECT_TRUE(statistics("sessions").empty()) << "no copy was attempted";

    {
        auto c = connect();
        upload(*c, root);
        EXPECT_EQ(c->command("burnSession").back(), "OK cdrecord success");
    }
    EXPECT_EQ(mails(), 0) << "no mail on success";

    // The burnt disc pushed back in.
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    {
        auto c = connect();
        upload(*c, root);
        EXPECT_EQ(c->command("setWarnIfNotEmpty"), Lines{"OK "});
        EXPECT_EQ(c->command("burnSession").back(), "ERR medium is not empty");
    }
    EXPECT_TRUE(trayOpen()) << "ejected";
    expectWriterFree();
    Lines sessions = statistics("sessions"), infos = statistics("CDinfos");
    ASSERT_EQ(sessions.size(), 2u);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_TRUE(sessions[1].ends_with(" S medium_is_not_empty")) << sessions[1];
    EXPECT_TRUE(infos[1].ends_with(" medium_is_not_empty")) << infos[1];
    EXPECT_EQ(mails(), 1);
    std::string mail = e2e::readFile(box->dir + "/mails.txt");
    EXPECT_TRUE(startsWith(mail, "-s|CD-Writer-Error|cdadmin@example.org|\n")) << mail;
    EXPECT_TRUE(mail.ends_with(" S medium is not empty\n")) << mail;

    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
    ASSERT_EQ(vd({"fault", "0,0,0", "write-error", "3", "0C", "00", "write error"}), 0);
    {
        auto c = connect();
        upload(*c, root);
        EXPECT_EQ(c->command("burnSession").back(), "ERR write error");
    }
    expectWriterFree();
    sessions = statistics("sessions");
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_TRUE(sessions[2].ends_with(" S write_error")) << sessions[2];
    EXPECT_EQ(mails(), 2);
}

TEST_F(JobsE2E, KilledClientNeverLeavesTheWriterReserved) {
    start();
    // Slow enough that the first client can be killed while it writes;
    // the second writes at full speed.
    ASSERT_EQ(vd({"speed", "0,0,0", "10"}), 0);
    std::string root = makeTree("killed", 3u << 20);
    trayUser = std::make_unique<TrayUser>(*this);
    auto a = connect();
    upload(*a, root);
    a->send("burnSession\n");
    std::string l;
    while (!startsWith(l = a->line(), "HINT Track 01:")) ASSERT_FALSE(startsWith(l, "ERR ")) << l;
    a.reset();
    ASSERT_EQ(vd({"speed", "0,0,0", "0"}), 0);

    auto b = connect();
    upload(*b, root);
    Lines reply = b->command("burnSession");
    EXPECT_EQ(reply.back(), "OK cdrecord success");
    Lines sessions = statistics("sessions");
    ASSERT_EQ(sessions.size(), 2u);
    for (const std::string &s : sessions) EXPECT_NE(s.find(" S OK"), std::string::npos) << s;
}

}  // namespace
