// The spool against the real daemon: names that try to leave the session,
// byte-exact uploads, failing uploads that stay in step, the session queue,
// uploads cut short, and a daemon killed in the middle of an upload.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/tests/harness.h"
#include "server/accounts.h"

namespace {

using e2e::Client;
using e2e::Sandbox;
using Lines = std::vector<std::string>;

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

long long sizeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// Deterministic bytes that differ from block to block.
void makeFile(const std::string &path, long long size, uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    uint64_t x = seed * 2654435761u + 88172645463325252ull;
    while (size > 0) {
        size_t n = size < (long long)block.size() ? (size_t)size : block.size();
        for (size_t i = 0; i < n; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&block[i], &x, n - i < 8 ? n - i : 8);
        }
        out.write(block.data(), n);
        size -= (long long)n;
    }
}

class SpoolE2E : public ::testing::Test {
  protected:
    void start(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> settings = {"logLevel 3", "maxOpenSessions 4"};
        settings.insert(settings.end(), extra.begin(), extra.end());
        box.reset(new Sandbox(settings));
        ASSERT_TRUE(box->made);
        std::ofstream(box->dir + "/etc/accounts")
            << "alice:" << maskPassword("secret") << ":alice@example.org\n";
        spool = box->dir + "/spool";
        exported = box->dir + "/etc/export";
        ASSERT_TRUE(box->start()) << box->logText();
    }
    std::unique_ptr<Client> connect() {
        std::unique_ptr<Client> c(new Client(box->port));
        EXPECT_EQ(c->reply().back(), "OK connected");
        return c;
    }
    std::unique_ptr<Client> alice() {
        auto c = connect();
        EXPECT_EQ(c->command("setProtocol 4"), Lines{"OK "});
        EXPECT_EQ(c->command("login alice secret"), Lines{"OK LOGIN completed"});
        return c;
    }
    // Sends a command line followed by the bytes of a file, in one go.
    void sendFile(Client &c, const std::string &line, const std::string &path) {
        c.send(line + "\n");
        std::ifstream in(path, std::ios::binary);
        std::vector<char> block(1 << 20);
        while (in) {
            in.read(block.data(), block.size());
            if (in.gcount() > 0) c.send(std::string(block.data(), in.gcount()));
        }
    }
    std::string sha256(const std::string &path) {
        std::string out = box->dir + "/sha.out";
        e2e::runProgram({"/usr/bin/sha256sum", path}, out);
        std::string text = e2e::readFile(out);
        return text.substr(0, text.find(' '));
    }

    std::unique_ptr<Sandbox> box;
    std::string spool, exported;
};

TEST_F(SpoolE2E, NoNameLeavesTheSession) {
    start();
    std::string outside = box->dir + "/outside";
    mkdir(outside.c_str(), 0700);
    std::ofstream(outside + "/precious") << "keep";
    mkdir((exported + "/docs").c_str(), 0700);
    std::ofstream(exported + "/docs/readme") << "exported";
    std::string escape = box->dir + "/escaped";

    auto c = alice();
    EXPECT_EQ(c->command("newSession p"), Lines{"OK "});
    std::string track = spool + "/alice-p/track001";
    // Absolute names, "." components and doubled slashes stay inside.
    c->send("putFile " + escape + " 3 644 0\nabs");
    EXPECT_EQ(c->reply(), Lines{"OK file stored"});
    EXPECT_EQ(e2e::readFile(track + escape), "abs");
    EXPECT_FALSE(exists(escape));
    c->send("putFile ./a//b/./c 2 644 0\nab");
    EXPECT_EQ(c->reply(), Lines{"OK file stored"});
    EXPECT_EQ(e2e::readFile(track + "/a/b/c"), "ab");
    EXPECT_EQ(c->command("mkdir " + escape + "dir 755 0"), Lines{"OK directory created"});
    EXPECT_FALSE(exists(escape + "dir"));
    EXPECT_EQ(c->command("remove " + outside + "/precious"), Lines{"OK file removed"});
    EXPECT_EQ(e2e::readFile(outside + "/precious"), "keep");

    // "..", also encoded, is refused by every command, and the data of a
    // refused upload is not taken for commands.
    const std::string up = "file name contains /../";
    for (const std::string name : {"../x", "a/../../x", "%2E%2E/x", ".."}) {
        c->send("putFile " + name + " 4 644 0\nnoop");
        EXPECT_EQ(c->reply(), Lines{"ERR " + up}) << name;
        EXPECT_EQ(c->command("putFileStart " + name), Lines{"ERR " + up});
        EXPECT_EQ(c->command("mkdir " + name + " 755 0"), Lines{"ERR " + up});
        EXPECT_EQ(c->command("remove " + name), Lines{"ERR " + up});
        EXPECT_EQ(c->command("linkFile docs " + name), Lines{"ERR " + up});
        EXPECT_EQ(c->command("linkFile " + name + " t"), Lines{"ERR " + up});
    }
    EXPECT_EQ(c->command("remove ../../outside/precious"), Lines{"ERR " + up});
    EXPECT_EQ(e2e::readFile(outside + "/precious"), "keep");

    // Nothing goes through a link made by linkFile.
    EXPECT_EQ(c->command("linkFile docs docs"), Lines{"OK file linked"});
    const std::string link = "ERR file name contains link";
    c->send("putFile docs/readme 4 644 0\nnoop");
    EXPECT_EQ(c->reply(), Lines{link});
    EXPECT_EQ(c->command("putFileStart docs//new"), Lines{link});
    EXPECT_EQ(c->command("mkdir ./docs/sub 755 0"), Lines{link});
    EXPECT_EQ(c->command("remove docs/readme"), Lines{link});
    EXPECT_EQ(c->command("linkFile docs docs/loop"), Lines{link});
    EXPECT_EQ(e2e::readFile(exported + "/docs/readme"), "exported");
    EXPECT_FALSE(exists(exported + "/docs/new"));
    EXPECT_FALSE(exists(exported + "/docs/sub"));

    // Nor does it through a track that is a link, nor after a reopen.
    EXPECT_EQ(c->command("linkTrack docs dir"), Lines{"OK track linked"});
    c->send("putFile readme 4 644 0\nevil");
    EXPECT_EQ(c->reply(), Lines{"OK file stored"});
    EXPECT_EQ(e2e::readFile(exported + "/docs/readme"), "exported");
    EXPECT_EQ(e2e::readFile(spool + "/alice-p/track003/readme"), "evil");
    EXPECT_EQ(c->command("closeSession"), Lines{"OK "});
    EXPECT_EQ(c->command("openSession p").back(), "OK ");
    EXPECT_EQ(c->command("quit"), Lines{"OK "});
}

TEST_F(SpoolE2E, UploadsArriveByteForByte) {
    start();
    auto c = alice();
    EXPECT_EQ(c->command("newSession bytes"), Lines{"OK "});
    std::string track = spool + "/alice-bytes/track001/";
    std::vector<long long> sizes = {0, 1, 16383, 16384, 16385, 1000003, 200LL * 1024 * 1024 + 5};
    for (size_t i = 0; i < sizes.size(); i++) {
        std::string name = "f" + std::to_string(i);
        std::string local = box->dir + "/" + name;
        makeFile(local, sizes[i], i + 1);
        sendFile(*c, "putFile " + name + " " + std::to_string(sizes[i]) + " 644 0", local);
        EXPECT_EQ(c->reply(), Lines{"OK file stored"}) << sizes[i];

        // The same bytes again in pieces of changing sizes.
        std::string pieces = name + ".pieces";
        EXPECT_EQ(c->command("putFileStart " + pieces), Lines{"OK file created"});
        std::ifstream in(local, std::ios::binary);
        long long left = sizes[i];
        const long long steps[] = {7, 16384, 65536 + 3, 3 << 20, 1};
        for (int k = 0; left > 0; k++) {
            long long n = std::min(left, steps[k % 5]);
            std::string data(n, 0);
            in.read(data.data(), n);
            c->send("putFileContinue " + std::to_string(n) + "\n" + data);
            ASSERT_EQ(c->reply(), Lines{"OK file continued"});
            left -= n;
        }
        EXPECT_EQ(c->command("putFileEnd 600 0"), Lines{"OK file closed"});
        std::string want = sha256(local);
        EXPECT_EQ(sha256(track + name), want) << sizes[i];
        EXPECT_EQ(sha256(track + pieces), want) << sizes[i];
        unlink(local.c_str());
    }
}

// Many small files sent without waiting for the answers, into directories
// that other commands remove, replace by a file or by a link on the way:
// each file lands whole where its name says, or is refused as it would be
// on its own, and nothing reaches the exported directory.
TEST_F(SpoolE2E, ManySmallFilesLandWhereTheTreeSaysMeanwhile) {
    start();
    mkdir((exported + "/docs").c_str(), 0700);
    auto c = alice();
    EXPECT_EQ(c->command("newSession many"), Lines{"OK "});
    std::string track = spool + "/alice-many/track001/";
    std::map<std::string, std::string> want;                 // name -> bytes on disk
    std::vector<std::pair<std::string, std::string>> asked;  // line sent, reply wanted
    uint64_t x = 88172645463325252ull;
    auto upload = [&](const std::string &name, const std::string &reply = "OK file stored") {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::string data(x % 5000, 0);
        for (size_t i = 0; i < data.size(); i++) data[i] = (char)(x >> (i % 56));
        asked.push_back(
            {"putFile " + name + " " + std::to_string(data.size()) + " 640 1000000000\n" + data,
             reply});
        if (reply == "OK file stored") want[name] = data;
    };
    auto command = [&](const std::string &line, const std::string &reply) {
        asked.push_back({line + "\n", reply});
    };
    for (int n = 0; n < 400; n++) upload("d" + std::to_string(n % 4) + "/f" + std::to_string(n));
    // The directory the last files went into goes, and comes back empty.
    command("remove d3", "OK file removed");
    for (auto it = want.begin(); it != want.end();)
        it = it->first.rfind("d3/", 0) == 0 ? want.erase(it) : std::next(it);
    upload("d3/again");
    // A file takes a directory's name: nothing more goes below it.
    upload("d2/before");
    upload("d2");
    for (auto it = want.begin(); it != want.end();)
        it = it->first.rfind("d2/", 0) == 0 ? want.erase(it) : std::next(it);
    upload("d2/below", "ERR cannot open file");
    // A directory turned into a link: refused, nothing written through it.
    upload("d1/last");
    command("remove d1", "OK file removed");
    for (auto it = want.begin(); it != want.end();)
        it = it->first.rfind("d1/", 0) == 0 ? want.erase(it) : std::next(it);
    command("linkFile docs d1", "OK file linked");
    upload("d1/through", "ERR file name contains link");
    upload("d1", "ERR file name contains link");
    upload("d0/after");
    std::string all;
    for (auto &a : asked) all += a.first;
    std::thread sender([&] { c->send(all); });
    for (auto &a : asked) ASSERT_EQ(c->reply(), Lines{a.second}) << a.first.substr(0, 40);
    sender.join();

    DIR *d = opendir(exported.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "docs"}));
    std::vector<std::string> found;
    std::function<void(const std::string &)> walk = [&](const std::string &rel) {
        DIR *dir = opendir((track + rel).c_str());
        ASSERT_NE(dir, nullptr) << rel;
        while (struct dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st;
            ASSERT_EQ(lstat((track + rel + name).c_str(), &st), 0);
            if (S_ISDIR(st.st_mode)) {
                walk(rel + name + "/");
            } else if (S_ISREG(st.st_mode)) {
                found.push_back(rel + name);
                EXPECT_EQ(st.st_mode & 07777, 0640u) << rel + name;
                EXPECT_EQ(st.st_mtime, 1000000000) << rel + name;
            }
        }
        closedir(dir);
    };
    walk("");
    std::vector<std::string> expected;
    for (auto &w : want) expected.push_back(w.first);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    for (auto &w : want) EXPECT_EQ(e2e::readFile(track + w.first), w.second) << w.first;
    EXPECT_EQ(c->command("quit"), Lines{"OK "});
}

TEST_F(SpoolE2E, FailingUploadsStayInStep) {
    start({"maxMBytesPerSession 1"});
    auto c = connect();
    EXPECT_EQ(c->command("newSession"), Lines{"OK "});
    std::string big(1024 * 1024 + 1, 'n');
    c->send("putFile big " + std::to_string(big.size()) + " 644 0\n" + big);
    EXPECT_EQ(c->reply(), Lines{"ERR session to big"});
    EXPECT_EQ(c->command("noop"), Lines{"OK "});
    c->send("putFileContinue 4\nnoop");
    EXPECT_EQ(c->reply(), Lines{"ERR no open file"});
    EXPECT_EQ(c->command("putFileStart half"), Lines{"OK file created"});
    c->send("putFileContinue 600000\n" + std::string(600000, 'h'));
    EXPECT_EQ(c->reply(), Lines{"OK file continued"});
    c->send("putFileContinue 600000\n" + std::string(600000, 'h'));
    EXPECT_EQ(c->reply(), Lines{"ERR session to big"});
    EXPECT_EQ(c->command("putFileEnd 644 0"), Lines{"OK file closed"});
    // Without a size nothing that follows can be told from commands: the
    // connection ends after the error.
    c->send("putFile x y3 644 0\n");
    EXPECT_EQ(c->reply(), Lines{"ERR error in command"});
    EXPECT_EQ(c->line(), "<eof>");
}

TEST_F(SpoolE2E, SessionNamesAndReopening) {
    start();
    mkdir((spool + "/alice-plain").c_str(), 0700);
    std::string old = spool + "/alice-old";
    mkdir(old.c_str(), 0700);
    std::ofstream(old + "/BSTserver.info") << "sizeInKBytes=3\nfiles=5\ntracks=2\n";

    auto a = alice();
    auto b = alice();
    EXPECT_EQ(a->command("newSession plain"), Lines{"ERR Cannot get session directory."});
    EXPECT_EQ(a->command("openSession old"), (Lines{"HINT files 5", "HINT tracks 2", "OK "}));
    EXPECT_EQ(b->command("openSession old"), Lines{"ERR The session ID is already active."});
    EXPECT_EQ(b->command("newSession old"), Lines{"ERR The session ID is already active."});
    a->send("putFile next 4 644 0\nnext");
    EXPECT_EQ(a->reply(), Lines{"OK file stored"});
    EXPECT_EQ(e2e::readFile(old + "/track003/next"), "next");
    EXPECT_EQ(a->command("closeSession"), Lines{"OK "});
    EXPECT_EQ(e2e::readFile(old + "/BSTserver.info"), "sizeInKBytes=4\nfiles=6\ntracks=3\n");
    EXPECT_EQ(b->command("getSessionInfo old"), (Lines{"HINT files 6", "HINT tracks 3", "OK "}));
    Lines listed = b->command("listSessions");
    std::sort(listed.begin(), listed.end() - 1);
    EXPECT_EQ(listed, (Lines{"HINT old", "HINT plain", "OK "}));
}

TEST_F(SpoolE2E, TemporarySessionsGoWithTheirConnection) {
    start();
    auto anon = connect();
    EXPECT_EQ(anon->command("newSession mine"), Lines{"OK "});
    auto named = alice();
    EXPECT_EQ(named->command("newSession kept"), Lines{"OK "});
    auto unnamed = alice();
    EXPECT_EQ(unnamed->command("newSession"), Lines{"OK "});
    std::vector<std::string> made;
    DIR *d = opendir(spool.c_str());
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') made.push_back(e->d_name);
    }
    closedir(d);
    ASSERT_EQ(made.size(), 3u);
    for (auto *c : {anon.get(), named.get(), unnamed.get()})
        EXPECT_EQ(c->command("quit"), Lines{"OK "});
    anon.reset();
    named.reset();
    unnamed.reset();
    // The connections end on their own threads; wait for the directories.
    EXPECT_TRUE(e2e::waitUntil(
        [&] {
            int left = 0;
            for (auto &m : made) left += exists(spool + "/" + m);
            return left == 1;
        },
        60))
        << "the temporary sessions were still in the spool after 60 s";
    for (auto &m : made) EXPECT_EQ(exists(spool + "/" + m), m == "alice-kept") << m;
}

TEST_F(SpoolE2E, OneSessionSlotMakesOthersWait) {
    start({"maxOpenSessions 1"});
    auto first = connect();
    EXPECT_EQ(first->command("newSession"), Lines{"OK "});
    auto second = connect();
    second->send("newSession\n");
    EXPECT_EQ(second->line(), "HINT rank 1");
    auto third = connect();
    third->send("newSession\n");
    EXPECT_EQ(third->line(), "HINT rank 2");
    // A line from a waiting client ends its wait and is then executed.
    third->send("noop\n");
    EXPECT_EQ(third->reply(), Lines{"ERR Waiting for session cancelled."});
    EXPECT_EQ(third->reply(), Lines{"OK "});
    EXPECT_EQ(first->command("closeSession"), Lines{"OK "});
    EXPECT_EQ(second->reply(), Lines{"OK "});
    first->send("newSession\n");
    EXPECT_EQ(first->line(), "HINT rank 1");
}

// The names of the spool's temporary sessions.
std::vector<std::string> temporarySessions(const std::string &spool) {
    std::vector<std::string> names;
    DIR *d = opendir(spool.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == ':') names.push_back(e->d_name);
    }
    if (d) closedir(d);
    return names;
}

TEST_F(SpoolE2E, KilledDaemonRecountsTheSpool) {
    start();
    // A stranger's temporary session from before the crash.
    auto stranger = connect();
    EXPECT_EQ(stranger->command("newSession"), Lines{"OK "});
    stranger->send("putFile theirs 6 644 0\ntheirs");
    EXPECT_EQ(stranger->reply(), Lines{"OK file stored"});
    std::vector<std::string> before = temporarySessions(spool);
    ASSERT_EQ(before.size(), 1u);
    const std::string strangers = before[0];

    auto c = alice();
    EXPECT_EQ(c->command("newSession done"), Lines{"OK "});
    c->send("putFile f 5000 644 0\n" + std::string(5000, 'd'));
    EXPECT_EQ(c->reply(), Lines{"OK file stored"});
    EXPECT_EQ(c->command("newSession live"), Lines{"OK "});
    std::string complete = box->dir + "/complete";
    makeFile(complete, 3 << 20, 9);
    sendFile(*c, "putFile complete " + std::to_string(3 << 20) + " 644 0", complete);
    EXPECT_EQ(c->reply(), Lines{"OK file stored"});
    c->send("putFile partial 10000000 644 0\n" + std::string(2 << 20, 'p'));
    // While it arrives it is nowhere in the track.
    std::string receiving = spool + "/alice-live/BSTserver.receiving";
    std::string partial = spool + "/alice-live/track001/partial";
    auto arrived = [&] { return std::max(sizeOf(receiving), sizeOf(partial)); };
    ASSERT_TRUE(e2e::waitUntil([&] { return arrived() >= (1 << 20); }, 60))
        << "1 MB of the upload had not arrived after 60 s";
    EXPECT_FALSE(exists(partial));
    EXPECT_EQ(box->stop(SIGKILL), 128 + SIGKILL);
    c.reset();
    stranger.reset();

    ASSERT_TRUE(box->start()) << box->logText();
    // Connection numbers count from 1 again: the first connection now has
    // the stranger's number, and must get an empty session of its own.
    auto newcomer = connect();
    EXPECT_EQ(newcomer->command("openSession mine"),
              (Lines{"HINT files 0", "HINT tracks 0", "OK "}));
    ASSERT_EQ(temporarySessions(spool), before);
    newcomer->send("putFile mine 4 644 0\nmine");
    EXPECT_EQ(newcomer->reply(), Lines{"OK file stored"});
    EXPECT_TRUE(exists(spool + "/" + strangers + "/track001/mine"));
    EXPECT_FALSE(exists(spool + "/" + strangers + "/track001/theirs"));

    auto again = alice();
    EXPECT_FALSE(exists(partial));
    EXPECT_FALSE(exists(receiving));
    EXPECT_EQ(sha256(spool + "/alice-live/track001/complete"), sha256(complete));
    EXPECT_EQ(again->command("getSessionInfo live"),
              (Lines{"HINT files 1", "HINT tracks 1", "OK "}));
    EXPECT_EQ(again->command("openSession live"), (Lines{"HINT files 1", "HINT tracks 1", "OK "}));
    newcomer.reset();
    again.reset();
    box->stop();
    // The finished session counts with its info file, the live one with
    // what it really holds (5 + 3072 KB); the stranger's is not counted.
    EXPECT_NE(box->logText().find("sessionsTotal=2, sizeInKBytes = 3077,"), std::string::npos)
        << box->logText();
}

// A client that goes away in the middle of a file leaves no part of it.
TEST_F(SpoolE2E, ADroppedUploadLeavesNoPartOfIt) {
    start();
    auto c = alice();
    EXPECT_EQ(c->command("newSession drop"), Lines{"OK "});
    c->send("putFile whole 5 644 0\nwhole");
    EXPECT_EQ(c->reply(), Lines{"OK file stored"});
    c->send("putFile cut 100000 644 0\n" + std::string(50000, 'c'));
    c.reset();
    std::string info = spool + "/alice-drop/BSTserver.info";
    EXPECT_TRUE(e2e::waitUntil([&] { return !e2e::readFile(info).empty(); }, 60))
        << "no " << info << " after 60 s";
    EXPECT_EQ(e2e::readFile(info), "sizeInKBytes=1\nfiles=1\ntracks=1\n");
    EXPECT_FALSE(exists(spool + "/alice-drop/track001/cut"));
    EXPECT_FALSE(exists(spool + "/alice-drop/BSTserver.receiving"));

    // The session is the dropped connection's until its thread has let it
    // go, which may come a moment after the info file is written.
    auto reopen = [&] {
        Lines last;
        bool opened = e2e::waitUntil(
            [&] {
                c = alice();
                last = c->command("openSession drop");
                return last.back() != "ERR The session ID is already active.";
            },
            60);
        EXPECT_TRUE(opened) << "the dropped connection kept its session for 60 s";
        return last.back();
    };

    // The same with pieces, started and continued, whose end never came:
    // every byte announced arrived, so only the name step is missing and
    // the file is kept, with a word in the log.
    EXPECT_EQ(reopen(), "OK ");
    EXPECT_EQ(c->command("putFileStart piece"), Lines{"OK file created"});
    c->send("putFileContinue 3\nabc");
    EXPECT_EQ(c->reply(), Lines{"OK file continued"});
    c.reset();
    // The reopened session started its files in a new track.
    const std::string kept = "sizeInKBytes=2\nfiles=2\ntracks=2\n";
    EXPECT_TRUE(e2e::waitUntil([&] { return e2e::readFile(info) == kept; }, 60))
        << info << " did not say the session was closed after 60 s";
    EXPECT_EQ(e2e::readFile(info), kept);
    EXPECT_EQ(e2e::readFile(spool + "/alice-drop/track002/piece"), "abc");
    EXPECT_NE(box->logText().find("file piece kept without its end"), std::string::npos);

    // A piece cut short: the file is incomplete and goes, and the log says so.
    EXPECT_EQ(reopen(), "OK ");
    EXPECT_EQ(c->command("putFileStart half"), Lines{"OK file created"});
    c->send("putFileContinue 3\nabc");
    EXPECT_EQ(c->reply(), Lines{"OK file continued"});
    c->send("putFileContinue 100000\n" + std::string(50000, 'h'));
    c.reset();
    EXPECT_TRUE(e2e::waitForText(box->outputPath(), "incomplete file half dropped", 60))
        << "the log did not say the cut file was dropped after 60 s";
    auto d = alice();
    Lines counted = d->command("getSessionInfo drop");
    ASSERT_FALSE(counted.empty());
    EXPECT_EQ(counted.front(), "HINT files 2");
    EXPECT_FALSE(exists(spool + "/alice-drop/track003/half"));
    EXPECT_FALSE(exists(spool + "/alice-drop/BSTserver.receiving"));
}

}  // namespace
