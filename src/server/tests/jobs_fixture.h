// What the tests of the burn jobs against the real daemon share: a sandbox
// with short waits for a disc and a stand-in mail program, the emulated
// drives scripted with vdrive, uploads of trees, discs read back with
// isoinfo, and a user who changes discs whenever the tray opens.
#pragma once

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

#include "base/tests/run_program.h"
#include "daemon/tests/harness.h"

extern char **environ;

namespace jobs {

namespace fs = std::filesystem;
using e2e::Client;
using e2e::Sandbox;
using Lines = std::vector<std::string>;
using Args = std::vector<std::string>;

// Runs a program with its standard output into a file (standard error
// dropped, so that what is read back is the data alone); the exit status.
inline int runTo(const Args &argv, const std::string &outFile, const std::string &vdriveDir = "") {
    testutil::RunOptions run{.out = outFile, .unset = {"VDRIVE_DIR"}};
    if (!vdriveDir.empty()) run.set["VDRIVE_DIR"] = vdriveDir;
    return testutil::runProgram(argv, run);
}

inline bool onPath(const char *program) {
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
inline std::string randomBytes(size_t size, uint64_t seed) {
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

inline bool startsWith(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

inline bool has(const Lines &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The words of a line as the protocol's escapes (protocol 1) carry them.
inline std::string escaped(const std::string &name) {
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

// Takes a writer job's first line, "HINT job N /job/N", off its reply; N,
// or 0 when the reply does not begin with such a line.
inline int takeJobLine(Lines &reply) {
    int n = 0;
    if (reply.empty() || sscanf(reply[0].c_str(), "HINT job %d", &n) != 1 ||
        reply[0] != "HINT job " + std::to_string(n) + " /job/" + std::to_string(n))
        return 0;
    reply.erase(reply.begin());
    return n;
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
    // options: of the sandbox script ("--by-path").
    void start(const std::vector<std::string> &extra = {},
               const std::vector<std::string> &options = {}) {
        std::vector<std::string> settings;
        // A key given in extra replaces the default: the configuration
        // refuses a key given twice.
        for (std::string line : {"logLevel 3", "discWaitPercent 2", "ejectOnReservation off"}) {
            std::string key = line.substr(0, line.find(' ') + 1);
            bool replaced = false;
            for (const std::string &e : extra) replaced = replaced || e.rfind(key, 0) == 0;
            if (!replaced) settings.push_back(line);
        }
        settings.insert(settings.end(), extra.begin(), extra.end());
        box = std::make_unique<Sandbox>(settings, options);
        ASSERT_TRUE(box->made);
        std::string bin = box->dir + "/mailbin";
        mkdir(bin.c_str(), 0755);
        std::ofstream(bin + "/mail")
            << "#!/bin/sh\n"
            << "{ printf '%s|' \"$@\"; echo; cat; } >> " << box->dir << "/mails.txt\n";
        chmod((bin + "/mail").c_str(), 0755);
        box->env["PATH"] = bin + ":" + box->env["PATH"];
        // The daemon's locale is the test's choice, not the machine's.
        box->env["LC_ALL"] = locale;
        box->env["LANG"] = locale;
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

    // The emulator's control command. The daemon may still be running a
    // tray command of its own when a reply has come (the eject after a
    // burn): the drive is busy then, and the user waits for it, a minute
    // at most. Its output goes to output, else to lastVd, which only the
    // test's own thread may use that way.
    int vd(Args args, std::string *output = nullptr) {
        static std::atomic<int> calls{0};
        args.insert(args.begin(), std::string(BST_BINARY_DIR) + "/bin/vdrive");
        int r = -1;
        std::string &text = output ? *output : lastVd;
        testutil::waitUntil(
            [&] {
                std::string out = box->dir + "/vdrive." + std::to_string(calls++) + ".out";
                r = runTo(args, out, vdriveDir);
                text = e2e::readFile(out);
                unlink(out.c_str());
                return r == 0 || text.find("is busy (a recording is running)") == std::string::npos;
            },
            60);
        return r;
    }
    std::string status(const std::string &device = "0,0,0") {
        std::lock_guard<std::mutex> lock(vdLock);
        std::string out;
        vd({"status", device}, &out);
        return out;
    }
    bool trayOpen(const std::string &device = "0,0,0") {
        return status(device).find("tray: open\n") != std::string::npos;
    }
    // How often the tray has opened: a tray open only for a moment is
    // counted, where a watcher polling trayOpen() may miss it.
    long long trayOpenings(const std::string &device = "0,0,0") {
        std::string st = status(device);
        size_t at = st.find("tray-openings: ");
        return at == std::string::npos ? -1 : atoll(st.c_str() + at + strlen("tray-openings: "));
    }
    std::string disc() const { return vdriveDir + "/media/0,0,0.img"; }
    // The first block of the writer's disc's session n, as isoinfo's -T
    // takes it; "" when the disc has no such session.
    std::string sessionStart(int n) {
        std::string st = status();
        std::string key = "session " + std::to_string(n) + ": start ";
        size_t at = st.find(key);
        if (at == std::string::npos) return "";
        return std::to_string(atoll(st.c_str() + at + key.size()));
    }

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
        Lines opened = c.command("newSession" + (session.empty() ? "" : " " + session));
        // The connection before may still be closing the session of the
        // same name: the daemon queues this one behind it.
        ASSERT_EQ(opened.back(), "OK ");
        for (size_t i = 0; i + 1 < opened.size(); i++)
            ASSERT_TRUE(startsWith(opened[i], "HINT rank ")) << opened[i];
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
    // Once the last job has let go of the writer (its queue is empty on the
    // status page: a job's reply, and its statistics line, come before it
    // leaves the queue, so a probe right after them may still stand behind
    // it), a job on the writer gets it at once and without a rank: nobody
    // holds its record or stands in its queue.
    // The probe's failure ejects a disc that is in (ejectOnDone); it is
    // pushed back in.
    void expectWriterFree() {
        std::string doc;
        ASSERT_TRUE(e2e::waitUntil(
            [&] {
                doc.clear();
                for (char ch : e2e::httpGet(box->port, "/status.json"))
                    if (ch != ' ' && ch != '\n') doc += ch;
                return doc.find("\"writers\":0,") != std::string::npos;
            },
            60))
            << "the writer's queue did not empty in 60 s; /status.json:\n"
            << doc;
        bool closed = !trayOpen();
        auto probe = connect();
        EXPECT_EQ(probe->command("newSession"), Lines{"OK "});
        Lines reply = probe->command("burnSession");
        EXPECT_GT(takeJobLine(reply), 0) << testing::PrintToString(reply);
        EXPECT_EQ(reply, Lines{"ERR empty session"});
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
            return e2e::waitUntil([&] { return !test.trayOpen(); }, 60);
        }

      private:
        void loop() {
            while (!stop) {
                std::string st = test.status();
                if (st.find("tray: open\n") != std::string::npos) {
                    std::lock_guard<std::mutex> lock(mutex);
                    bool burnt = st.find("blank: no\n") != std::string::npos;
                    std::string kept =
                        test.box->dir + "/taken." + std::to_string(discs.size()) + ".img";
                    if (burnt)
                        fs::copy_file(test.disc(), kept, fs::copy_options::overwrite_existing);
                    std::lock_guard<std::mutex> vdLock(test.vdLock);
                    // The drive may be busy with one of the daemon's tray
                    // commands: the disc is taken only once it could be
                    // changed, or it would be counted again next time.
                    std::string out;
                    if (test.vd({"insert", "0,0,0", "cd-r"}, &out) == 0 && burnt)
                        discs.push_back(kept);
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

    // The locale the daemon is started in.
    std::string locale = "C";
    std::unique_ptr<Sandbox> box;
    std::string vdriveDir;
    std::string lastVd;
    std::mutex vdLock;
    std::unique_ptr<TrayUser> trayUser;
};

}  // namespace jobs
