// DVD+RW burning against the real daemon on an emulated DVD writer: a first
// session on a blank disc through the retry, a second one added, blanking,
// formatting, image tracks, the injected faults, DVD+R, and a session of
// more than 4 GB from upload to disc.
#include <sys/file.h>
#include <sys/statvfs.h>

#include <chrono>

#include "disc_fixture.h"

namespace {

using namespace jobs;

class DVDE2E : public DiscE2E {
  protected:
    DVDE2E() : DiscE2E({}) {}
    // A sandbox whose writer holds a blank DVD+RW.
    std::unique_ptr<Client> startWithDVD(const std::vector<std::string> &extra = {}) {
        return startWith("dvd+rw", extra);
    }
    Lines onDVD(Client &c, const std::string &job, const Lines &before = {}) {
        return onMedium(c, "DVD+RW", job, before);
    }
    static std::vector<double> percents(const Lines &reply, size_t from = 0) {
        std::vector<double> out;
        for (size_t i = from; i < reply.size(); i++) {
            double p;
            if (sscanf(reply[i].c_str(), "HINT percentDone %lf", &p) == 1) out.push_back(p);
        }
        return out;
    }
};

TEST_F(DVDE2E, FirstSessionThroughTheRetryThenASecondOneAdded) {
    auto c = startWithDVD();
    // Big enough for genisoimage to report its progress.
    std::string first = makeTree("first", 24u << 20);
    upload(*c, first, "first");
    Lines reply = onDVD(*c, "burnSession");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    // Adding a session to a blank disc fails; the disc is blank, so the
    // second run starts it. To the client that is one step, told once.
    EXPECT_EQ(count(reply, "HINT growisofs started"), 1u);
    size_t refused = find(reply, "MKISOFS :-( ");
    ASSERT_LT(refused, reply.size());
    EXPECT_LT(find(reply, "HINT growisofs started"), refused);
    EXPECT_NE(reply[refused].find("doesn't look like isofs"), std::string::npos);
    size_t executing = find(reply, "MKISOFS Executing 'genisoimage ", refused);
    ASSERT_LT(executing, reply.size());
    EXPECT_EQ(reply[executing].find(" -C "), std::string::npos) << reply[executing];
    EXPECT_TRUE(trayOpen());
    EXPECT_EQ(listing(), treePaths(first));
    expectFilesOn(first);
    Lines sessions = statistics("sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_NE(sessions[0].find(" S OK"), std::string::npos) << sessions[0];

    // The second session: its own tree beside the first one's.
    closeTray();
    std::string second = box->dir + "/upload/second";
    fs::create_directories(second + "/later");
    std::ofstream(second + "/later/note.txt") << "second session\n";
    std::ofstream(second + "/second.bin", std::ios::binary) << randomBytes(24u << 20, 9);
    upload(*c, second, "second");
    reply = onDVD(*c, "burnSession");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_EQ(count(reply, "HINT growisofs started"), 1u);
    executing = find(reply, "MKISOFS Executing 'genisoimage -C 16,");
    ASSERT_LT(executing, reply.size());
    // The new session counts from 0 to 100, though genisoimage's own
    // figures start where the first session ends.
    size_t figure = find(reply, "MKISOFS ", executing + 1);
    while (figure < reply.size() && reply[figure].find("% done") == std::string::npos)
        figure = find(reply, "MKISOFS ", figure + 1);
    ASSERT_LT(figure, reply.size()) << "a percentage of genisoimage";
    double first_figure = atof(reply[figure].c_str() + strlen("MKISOFS "));
    EXPECT_GT(first_figure, 40.0) << reply[figure];
    EXPECT_EQ(reply[figure + 1], "HINT percentDone 0.000000");
    std::vector<double> p = percents(reply, executing);
    ASSERT_GE(p.size(), 4u);
    for (double v : p) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 100.0);
    }
    EXPECT_EQ(p.back(), 100.0);
    std::set<std::string> both = treePaths(first);
    for (const std::string &path : treePaths(second)) both.insert(path);
    EXPECT_EQ(listing(), both);
    expectFilesOn(first);
    expectFilesOn(second);
    EXPECT_EQ(statistics("sessions").size(), 2u);
}

TEST_F(DVDE2E, BlankingAndFormatting) {
    // Without the image on the fly too: growisofs writes the disc itself.
    auto c = startWithDVD({"imageOnTheFly off"});
    std::string tree = makeTree("tree", 0);
    upload(*c, tree);
    ASSERT_EQ(onDVD(*c, "burnSession").back(), "OK cdrecord success");

    // A quick blank writes an empty file system over it.
    closeTray();
    Lines reply = onDVD(*c, "blank fast");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_TRUE(has(reply, "HINT growisofs started"));
    size_t executing = find(reply, "MKISOFS Executing 'genisoimage /tmp/BSTserver-blank.");
    EXPECT_LT(executing, reply.size());
    EXPECT_EQ(percents(reply).back(), 100.0);
    closeTray();
    EXPECT_NE(status().find("blank: no\n"), std::string::npos);
    EXPECT_EQ(listing(), std::set<std::string>{});

    // All of it is overwritten with zeros: the disc is blank again.
    reply = onDVD(*c, "blank all");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_LT(find(reply, "MKISOFS Executing 'builtin_dd if=/dev/zero "), reply.size());
    std::vector<double> p = percents(reply);
    ASSERT_GE(p.size(), 3u);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_EQ(p.back(), 100.0);
    closeTray();
    EXPECT_NE(status().find("blank: yes\n"), std::string::npos);

    // With setFormat the disc is formatted once, then started anew.
    upload(*c, tree);
    ASSERT_EQ(onDVD(*c, "burnSession").back(), "OK cdrecord success");
    closeTray();
    std::string other = box->dir + "/upload/other";
    fs::create_directories(other);
    std::ofstream(other + "/only.txt") << "after the format\n";
    upload(*c, other);
    EXPECT_EQ(c->command("setFormat"), Lines{"OK "});
    reply = onDVD(*c, "burnSession");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_EQ(count(reply, "HINT dvd-format started"), 1u);
    size_t format = find(reply, "HINT dvd-format started");
    size_t write = find(reply, "HINT growisofs started");
    ASSERT_LT(format, write);
    EXPECT_EQ(count(reply, "HINT growisofs started"), 1u);
    p = percents(Lines(reply.begin() + (long)format, reply.begin() + (long)write));
    ASSERT_GE(p.size(), 3u);
    EXPECT_EQ(p.front(), 0.0);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_EQ(p.back(), 100.0);
    EXPECT_LT(find(reply, "MKISOFS * formatting ", format), write);
    executing = find(reply, "MKISOFS Executing 'genisoimage ", write);
    ASSERT_LT(executing, reply.size());
    EXPECT_EQ(reply[executing].find(" -C "), std::string::npos);
    EXPECT_EQ(listing(), treePaths(other));
}

TEST_F(DVDE2E, AnImageTrackIsTheDisc) {
    auto c = startWithDVD();
    std::string tree = makeTree("image", 3u << 20);
    std::string image = box->dir + "/upload/image.iso";
    ASSERT_TRUE(makeImageOf(tree, image));
    std::string data = e2e::readFile(image);
    ASSERT_NO_FATAL_FAILURE(uploadImage(*c, image));
    Lines reply = onDVD(*c, "burnSession");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_EQ(count(reply, "HINT growisofs started"), 1u);
    size_t executing = find(reply, "MKISOFS Executing 'builtin_dd if=");
    ASSERT_LT(executing, reply.size());
    EXPECT_NE(reply[executing].find("/track001.iso of=" + vdriveDir + "/dev/scd0 "),
              std::string::npos)
        << reply[executing];
    EXPECT_TRUE(e2e::readFile(disc()) == data);
    expectTreeOn(disc(), tree);
}

TEST_F(DVDE2E, FaultsReachTheClientAndRetriesEndWithTheLastFailure) {
    auto c = startWithDVD();
    std::string tree = makeTree("faults", 4u << 20);
    upload(*c, tree);
    ASSERT_EQ(onDVD(*c, "burnSession").back(), "OK cdrecord success");

    // On a disc that holds a session, a write error is the job's failure.
    closeTray();
    ASSERT_EQ(vd({"fault", "0,0,0", "write-error", "3", "0C", "00", "write error"}), 0);
    upload(*c, tree);
    Lines reply = onDVD(*c, "burnSession");
    EXPECT_TRUE(startsWith(reply.back(), "ERR :-[ WRITE@LBA=")) << reply.back();
    EXPECT_NE(reply.back().find(" failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error"),
              std::string::npos)
        << reply.back();
    EXPECT_EQ(count(reply, "HINT growisofs started"), 1u);
    Lines sessions = statistics("sessions");
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(sessions[1].find(" S :-[_WRITE@LBA="), std::string::npos) << sessions[1];
    expectWriterFree();

    // A disc this writer cannot write refuses every attempt; with setBlankTOC
    // a failure is taken by formatting the disc before the next attempt, and
    // the job fails with the third.
    if (trayOpen()) closeTray();
    ASSERT_EQ(vd({"fault", "0,0,0", "high-speed"}), 0);
    upload(*c, tree);
    ASSERT_EQ(c->command("setBlankTOC"), Lines{"OK "});
    reply = onDVD(*c, "burnSession");
    EXPECT_EQ(count(reply, "HINT growisofs started"), 1u);
    EXPECT_EQ(count(reply, "HINT dvd-format started"), 2u);
    EXPECT_EQ(reply.back(),
              "ERR :-[ WRITE@LBA=0h failed with SK=5h/ASC=30h/ACQ=05h]: Wrong medium type");
    ASSERT_EQ(vd({"fault", "0,0,0", "clear"}), 0);
    expectWriterFree();

    // On a blank disc the run that starts it anew after the refused -M may
    // fail too: the disc is formatted and the third run writes it.
    ASSERT_EQ(vd({"insert", "0,0,0", "dvd+rw"}), 0);
    ASSERT_EQ(vd({"fault", "0,0,0", "write-error", "3", "0C", "00", "write error"}), 0);
    upload(*c, tree);
    reply = onDVD(*c, "burnSession");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_EQ(count(reply, "HINT growisofs started"), 1u);
    EXPECT_EQ(count(reply, "HINT dvd-format started"), 1u);
    EXPECT_GT(find(reply, "HINT dvd-format started"), find(reply, "MKISOFS :-[ WRITE@LBA="))
        << "formatted after the failed write";
    EXPECT_EQ(listing(), treePaths(tree));

    // A drive that another program holds cannot be opened: each attempt is
    // made again at once, and the job fails with the third.
    if (trayOpen()) closeTray();
    upload(*c, tree);
    int busy = open((vdriveDir + "/drives/0,0,0.busy").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(flock(busy, LOCK_EX), 0);
    reply = onDVD(*c, "burnSession");
    close(busy);
    EXPECT_EQ(count(reply, "HINT growisofs started"), 1u);
    EXPECT_EQ(count(reply, "HINT dvd-format started"), 0u);
    EXPECT_EQ(reply.back(), "ERR unable to open " + vdriveDir + "/dev/scd0");
}

TEST_F(DVDE2E, DVDplusRIsWrittenTheCDWay) {
    start();
    ASSERT_EQ(vd({"insert", "0,0,0", "dvd+r"}), 0);
    auto c = connect();
    std::string tree = makeTree("plusr", 1u << 20);
    upload(*c, tree);
    EXPECT_EQ(c->command("setMedium DVD+R"), Lines{"OK "});
    Lines reply = c->command("burnSession");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_TRUE(has(reply, "HINT cdrecord started"));
    EXPECT_FALSE(has(reply, "HINT growisofs started"));
    expectTreeOn(disc(), tree);
}

TEST_F(DVDE2E, ADiscOfTheWrongKindIsNamed) {
    start();
    std::string tree = makeTree("wrong", 0);
    auto c = connect();
    // A DVD+RW for a CD burn, a CD-R for a DVD+RW burn: refused before
    // anything is written, with what was found; the disc stays as it was.
    struct Case {
        const char *medium;
        const char *setMedium;  // nullptr: the CD-R of a new session
        const char *error;
    } cases[] = {
        {"dvd+rw", nullptr, "ERR Invalid medium! The writer holds a DVD+RW, not a CD-R(W)."},
        {"dvd+r", nullptr, "ERR Invalid medium! The writer holds a DVD+R, not a CD-R(W)."},
        {"cd-r", "setMedium DVD+RW", "ERR Invalid medium! The writer holds a CD-R, not a DVD+RW."},
        {"cd-rw", "setMedium DVD+R", "ERR Invalid medium! The writer holds a CD-RW, not a DVD+R."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.medium);
        ASSERT_EQ(vd({"insert", "0,0,0", k.medium}), 0);
        upload(*c, tree);
        if (k.setMedium) {
            EXPECT_EQ(c->command(k.setMedium), Lines{"OK "});
        }
        Lines reply = c->command("burnSession");
        EXPECT_EQ(reply.back(), k.error);
        EXPECT_FALSE(has(reply, "HINT cdrecord started"));
        EXPECT_FALSE(has(reply, "HINT growisofs started"));
        EXPECT_NE(status().find("blank: yes\n"), std::string::npos) << status();
    }
    EXPECT_EQ(statistics("sessions").size(), std::size(cases));
    expectWriterFree();
}

// A file of the big session: mostly holes, with marks of data at its start,
// in its middle and at its end, so that misplaced bytes show.
void makeSparseFile(const std::string &path, long long size, uint64_t seed) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    for (long long at : {0LL, size / 2 - 333, size - 4096}) {
        std::string mark = randomBytes(4096, seed++);
        ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), at), (ssize_t)mark.size());
    }
    close(fd);
}

// Equal bytes, read in pieces from two files at two offsets.
bool sameBytes(const std::string &a, long long offsetA, const std::string &b, long long size) {
    int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    std::vector<char> x(1 << 20), y(1 << 20);
    for (long long done = 0; same && done < size;) {
        size_t n = (size_t)std::min<long long>((long long)x.size(), size - done);
        same = pread(fa, x.data(), n, offsetA + done) == (ssize_t)n &&
               pread(fb, y.data(), n, done) == (ssize_t)n && memcmp(x.data(), y.data(), n) == 0;
        done += (long long)n;
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

// Sends a file in pieces smaller than the protocol's 32-bit sizes.
void sendFile(Client &c, const std::string &name, const std::string &path, long long size) {
    ASSERT_EQ(c.command("putFileStart " + name), Lines{"OK file created"});
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const long long piece = 1LL << 30;
    std::vector<char> buf(4 << 20);
    for (long long done = 0; done < size;) {
        long long n = std::min(piece, size - done);
        c.send("putFileContinue " + std::to_string(n) + "\n");
        for (long long sent = 0; sent < n;) {
            size_t k = (size_t)std::min<long long>((long long)buf.size(), n - sent);
            ASSERT_EQ(pread(fd, buf.data(), k, done + sent), (ssize_t)k);
            c.send(std::string(buf.data(), k));
            sent += (long long)k;
        }
        ASSERT_EQ(c.reply(120000), Lines{"OK file continued"});
        done += n;
    }
    close(fd);
    ASSERT_EQ(c.command("putFileEnd 644 1000000000"), Lines{"OK file closed"});
}

// More than 4 GB in three files of 1 to 2 GB, one of them beyond 2 GB and
// sent in pieces: uploaded, written and read back. It moves some 9 GB
// through the daemon and the emulator in about 40 s on two cores, and its
// spool needs about 5 GB (the sources and the emulated disc keep holes): it
// skips where less than 8 GB are free, and BST_SKIP_BIG_DVD_TEST=1 skips it.
TEST_F(DVDE2E, SessionBeyondFourGigabytes) {
    if (getenv("BST_SKIP_BIG_DVD_TEST") != nullptr) GTEST_SKIP() << "BST_SKIP_BIG_DVD_TEST is set";
    auto c = startWithDVD({"maxMBytesPerSession 6000", "maxMBytesInSpoolDir 13000"});
    struct statvfs fsInfo;
    ASSERT_EQ(statvfs(box->dir.c_str(), &fsInfo), 0);
    if ((long long)fsInfo.f_bavail * (long long)fsInfo.f_frsize < (8LL << 30))
        GTEST_SKIP() << "less than 8 GB free below " << box->dir;
    struct Big {
        const char *name;
        long long size;
    } files[] = {{"beyond2GB.bin", (2LL << 30) + 4097},
                 {"one-and-a-quarter.bin", (5LL << 30) / 4},
                 {"one.bin", (1LL << 30) + 12345}};
    long long total = 0;
    std::string source = box->dir + "/bigsource";
    fs::create_directories(source);
    for (const Big &f : files) {
        makeSparseFile(source + "/" + f.name, f.size, (uint64_t)f.size);
        total += f.size;
    }
    ASSERT_GT(total, 4LL << 30);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(c->command("newSession big"), Lines{"OK "});
    sendFile(*c, files[0].name, source + "/" + files[0].name, files[0].size);
    for (const Big &f : {files[1], files[2]}) {
        c->send("putFile " + std::string(f.name) + " " + std::to_string(f.size) +
                " 644 1000000000\n");
        int fd = open((source + "/" + f.name).c_str(), O_RDONLY);
        std::vector<char> buf(4 << 20);
        for (long long sent = 0; sent < f.size;) {
            size_t k = (size_t)std::min<long long>((long long)buf.size(), f.size - sent);
            ASSERT_EQ(pread(fd, buf.data(), k, sent), (ssize_t)k);
            c->send(std::string(buf.data(), k));
            sent += (long long)k;
        }
        close(fd);
        ASSERT_EQ(c->reply(120000), Lines{"OK file stored"}) << f.name;
    }
    auto t1 = std::chrono::steady_clock::now();
    Lines reply = onDVD(*c, "burnSession");
    auto t2 = std::chrono::steady_clock::now();
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    std::cerr << "upload " << std::chrono::duration<double>(t1 - t0).count() << " s, burn "
              << std::chrono::duration<double>(t2 - t1).count() << " s\n";

    // growisofs's byte counts beyond 4 GB came through as they were.
    long long done = 0, whole = 0;
    for (const std::string &l : reply) sscanf(l.c_str(), "MKISOFS %lld/%lld", &done, &whole);
    EXPECT_GT(whole, total);
    EXPECT_EQ(done, whole);
    EXPECT_EQ(percents(reply).back(), 100.0);

    // The disc holds every file at its extent, byte for byte.
    std::string text = isoinfo({"-R", "-l"}, disc());
    for (const Big &f : files) {
        SCOPED_TRACE(f.name);
        size_t at = text.find(std::string("]  ") + f.name);
        ASSERT_NE(at, std::string::npos) << text;
        size_t open = text.rfind('[', at);
        long long extent = atoll(text.c_str() + open + 1);
        size_t lineStart = text.rfind('\n', open) + 1;
        std::string line = text.substr(lineStart, at - lineStart);
        EXPECT_NE(line.find(" " + std::to_string(f.size) + " "), std::string::npos) << line;
        EXPECT_TRUE(sameBytes(disc(), extent * 2048, source + "/" + f.name, f.size));
    }
    // Only the data takes room on the emulated disc.
    struct stat st;
    ASSERT_EQ(stat(disc().c_str(), &st), 0);
    EXPECT_GT((long long)st.st_size, total);
    EXPECT_LT((long long)st.st_blocks * 512, 256LL << 20);
}

}  // namespace
