// Tests of the spool store: space accounting, the session queue and start-up recount.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "base/tests/wait.h"
#include "store/tests/store_fixture.h"

namespace storetest {
namespace {

TEST(SessionDirName, ReplacesSeparatorsAndNeverCutsWhatTellsSessionsApart) {
    struct Case {
        std::string owner, project, want;
    };
    std::string longOwner(70, 'o');
    std::vector<Case> cases = {
        {"alice", "proj", "alice-proj"},
        {"a/b-c", "x-y/z", "a_b_c-x_y_z"},
        {":unknown", "0007", ":unknown-0007"},
        {"bob", "", "bob-"},
        // Longer names are whole: cut, two users or two projects would
        // share a directory.
        {longOwner, "p", longOwner + "-p"},
        {longOwner + "x", "p", longOwner + "x-p"},
        {"o", std::string(80, 'p'), "o-" + std::string(80, 'p')},
        {"o", std::string(253, 'p'), "o-" + std::string(253, 'p')},
        {"o", std::string(254, 'p'), ""},
        // A temporary session keeps its connection's number.
        {":" + longOwner, "0007", ":" + std::string(58, 'o') + "-0007"},
        {":" + longOwner + "x", "0007", ":" + std::string(58, 'o') + "-0007"},
        {":" + longOwner, std::string(70, '7'), ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sessionDirName(c.owner.c_str(), c.project.c_str()), c.want) << c.owner;
    }
}

TEST(ServiceQueue, KeepsArrivalOrderAndRefusesWhenFull) {
    ServiceQueue q(3);
    q.enter(7);
    q.enter(9);
    q.enter(11);
    EXPECT_EQ(thrownMessage([&] { q.enter(12); }), "too many users at the same time");
    EXPECT_EQ(q.size(), 3);
    EXPECT_EQ(q.position(9), 1);
    EXPECT_EQ(q.position(42), 3);
    q.leave(7);
    q.leave(42);
    EXPECT_EQ(q.position(9), 0);
    EXPECT_EQ(q.position(11), 1);
    EXPECT_EQ(q.size(), 2);
}

TEST_F(StoreFixture, CreationCountsOnlySessionDirectories) {
    configure();
    oldSession("a-one", "sizeInKBytes=100\nfiles=1\ntracks=1\n");
    // The last line of a name wins; names are matched without case.
    oldSession("a-two", "SIZEINKBYTES = 5\n# sizeInKBytes=999\nsizeinkbytes\t=\t20\n");
    oldSession("a-crashed", "");
    mkdir((spool + "/plain").c_str(), 0700);
    writeAll(spool + "/loose-file", "x");
    makeStore();
    EXPECT_EQ(store->sessionsTotal(), 3);
    EXPECT_EQ(store->sizeInKBytes(), 120);
    EXPECT_EQ(store->maxSizeInKBytes(), 1600 * 1024);
}

// A daemon killed while sessions were open leaves their info files empty,
// a file half received, an info file half replaced: the sizes come from
// what is on disk, and the leftovers go.
TEST_F(StoreFixture, CreationRecountsCrashedSessionsAndDropsLeftovers) {
    configure();
    std::string outside = dir + "/outside";
    writeAll(outside, std::string(50000, 'x'));
    struct Case {
        std::string name, info;
        bool infoIsDirectory;
        long long kBytes;
    };
    const Case cases[] = {
        {"a-finished", "sizeInKBytes=7\nfiles=1\ntracks=1\n", false, 7},
        {"a-crashed", "", false, 5 + 1 + 3},
        {"a-cut", "files=2\n", false, 5 + 1 + 3},
        {"a-unreadable", "", true, 5 + 1 + 3},
    };
    for (const Case &c : cases) {
        std::string path = spool + "/" + c.name;
        oldSession(c.name, c.info);
        if (c.infoIsDirectory) {
            unlink((path + "/BSTserver.info").c_str());
            mkdir((path + "/BSTserver.info").c_str(), 0700);
        }
        mkdir((path + "/track001").c_str(), 0700);
        mkdir((path + "/track001/sub").c_str(), 0700);
        writeAll(path + "/track001/f", std::string(5000, 'f'));
        writeAll(path + "/track001/sub/g", "g");
        writeAll(path + "/track002.iso", std::string(3000, 'i'));
        symlink(outside.c_str(), (path + "/track003").c_str());
        symlink(outside.c_str(), (path + "/track001/linked").c_str());
        writeAll(path + "/BSTserver.receiving", std::string(100000, 'p'));
        writeAll(path + "/BSTserver.info.new", "sizeInKBytes=99999\n");
    }
    makeStore();
    long long total = 0;
    for (const Case &c : cases) total += c.kBytes;
    EXPECT_EQ(store->sessionsTotal(), 4);
    EXPECT_EQ(store->sizeInKBytes(), total);
    for (const Case &c : cases) {
        EXPECT_FALSE(exists(spool + "/" + c.name + "/BSTserver.receiving")) << c.name;
        EXPECT_FALSE(exists(spool + "/" + c.name + "/BSTserver.info.new")) << c.name;
        int files = -1, tracks = -1;
        long long kb = -1;
        store->getSessionInfo("a", c.name.substr(2).c_str(), files, tracks, kb);
        EXPECT_EQ(kb, c.kBytes) << c.name;
        if (c.kBytes != 7) {
            EXPECT_EQ(std::vector<int>({files, tracks}), std::vector<int>({2, 3})) << c.name;
        }
    }
    // Removal takes away what was counted.
    store->removeSession("a-crashed");
    EXPECT_EQ(store->sizeInKBytes(), total - 9);
}

// Temporary sessions belong to connections of the process that made them;
// after a restart a new connection with the same number would get them.
TEST_F(StoreFixture, CreationRemovesTemporarySessionsOfAnEarlierProcess) {
    configure();
    oldSession(":unknown-0002", "sizeInKBytes=100\nfiles=1\ntracks=1\n");
    mkdir((spool + "/:unknown-0002/track001").c_str(), 0700);
    writeAll(spool + "/:unknown-0002/track001/stranger", "theirs");
    // Killed between making the directory and its info file.
    mkdir((spool + "/:unknown-0003").c_str(), 0700);
    oldSession("alice-0002", "sizeInKBytes=10\nfiles=1\ntracks=1\n");
    writeAll(spool + "/:not-a-directory", "left alone");
    makeStore();
    EXPECT_FALSE(exists(spool + "/:unknown-0002"));
    EXPECT_FALSE(exists(spool + "/:unknown-0003"));
    EXPECT_TRUE(exists(spool + "/alice-0002"));
    EXPECT_TRUE(exists(spool + "/:not-a-directory"));
    EXPECT_EQ(store->sessionsTotal(), 1);
    EXPECT_EQ(store->sizeInKBytes(), 10);
    auto s = open(":unknown", "0002", false);
    EXPECT_EQ(std::vector<long long>({s->files, s->tracks, s->sizeInKBytes}),
              std::vector<long long>({0, 0, 0}));
    EXPECT_FALSE(exists(spool + "/:unknown-0002/track001/stranger"));
}

// A limit of 2 097 152 MB or more is more kilobytes than an int holds.
TEST_F(StoreFixture, LargeSpoolLimitsStayLimits) {
    for (long long mbytes : {2097152LL, 3000000LL, 8796093022207LL}) {
        SCOPED_TRACE(mbytes);
        TearDown();
        SetUp();
        configure("maxMBytesInSpoolDir " + std::to_string(mbytes) + "\n");
        oldSession("old-s", "sizeInKBytes=1\nfiles=1\ntracks=1\n");
        makeStore();
        EXPECT_EQ(store->maxSizeInKBytes(), mbytes * 1024);
        auto s = open("new", "s");
        EXPECT_EQ(thrownMessage([&] {
                      std::string data(3000, 'd');
                      FILE *in = fmemopen(data.data(), data.size(), "r");
                      s->putFile(in, "f", (int)data.size(), 0644, 0);
                      fclose(in);
                  }),
                  "");
        EXPECT_TRUE(exists(spool + "/old-s"));
        EXPECT_EQ(store->sizeInKBytes(), 1 + 3);
    }
}

TEST_F(StoreFixture, ImageFilesOnTheSpoolDeviceLowerTheLimit) {
    configure("imageOnTheFly off\nCDwriters 0,0,0;0,1,0\nmaxMBytesPerSession 100\n");
    makeStore();
    EXPECT_TRUE(exists(spool + "/cdimage0.iso"));
    EXPECT_TRUE(exists(spool + "/cdimage1.iso"));
    EXPECT_EQ(store->maxSizeInKBytes(), (1600 - 2 * 100) * 1024);
    EXPECT_EQ(store->sessionsTotal(), 0);
}

TEST_F(StoreFixture, MissingSpoolFailsTheConstructor) {
    configure();
    removeAll(spool);
    EXPECT_EQ(thrownMessage([&] { makeStore(); }), "spoolDir does not exist");
}

TEST_F(StoreFixture, NameCollisionsAndActiveSessions) {
    configure();
    makeStore();
    mkdir((spool + "/alice-plain").c_str(), 0700);
    Server &first = connect();
    EXPECT_EQ(thrownMessage([&] { delete store->createSession(first, "alice", "plain", true); }),
              "Cannot get session directory.");
    EXPECT_EQ(store->sessionQueue().size(), 0);

    auto s = open("alice", "p");
    Server &second = connect();
    EXPECT_EQ(thrownMessage([&] { delete store->createSession(second, "alice", "p", false); }),
              "The session ID is already active.");
    EXPECT_EQ(thrownMessage([&] { store->removeSession("alice-p"); }),
              "Cannot remove an active session.");
    // The failed requests left the queue; the open session holds its entry.
    EXPECT_EQ(store->sessionQueue().size(), 1);
    EXPECT_EQ(store->activeCount(), 1);
    s.reset();
    EXPECT_EQ(store->sessionQueue().size(), 0);
    EXPECT_EQ(store->activeCount(), 0);
    EXPECT_EQ(store->sessionsTotal(), 1);
    store->removeSession("alice-p");
    EXPECT_FALSE(exists(spool + "/alice-p"));
    EXPECT_EQ(store->sessionsTotal(), 0);
    EXPECT_TRUE(exists(spool + "/alice-plain"));
}

TEST_F(StoreFixture, ReopenKeepsAndTouchesNewReplaces) {
    configure();
    oldSession("bob-p", "sizeInKBytes=7\nfiles=1\ntracks=1\n", 1000);
    mkdir((spool + "/bob-p/track001").c_str(), 0700);
    writeAll(spool + "/bob-p/track001/f", "kept");
    makeStore();
    {
        auto s = open("bob", "p", false);
        EXPECT_EQ(s->files, 1);
        EXPECT_EQ(s->sizeInKBytes, 7);
    }
    struct stat st;
    ASSERT_EQ(stat((spool + "/bob-p").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1000);
    EXPECT_EQ(readAll(spool + "/bob-p/track001/f"), "kept");
    {
        auto s = open("bob", "p", true);
        EXPECT_EQ(s->files, 0);
        EXPECT_EQ(s->sizeInKBytes, 0);
    }
    EXPECT_FALSE(exists(spool + "/bob-p/track001"));
    EXPECT_EQ(store->sessionsTotal(), 1);
    EXPECT_EQ(store->sizeInKBytes(), 0);
}

TEST_F(StoreFixture, ListsAnOwnersProjectsUpToTheRoom) {
    configure();
    for (const char *n : {"carl-a", "carl-b", "carl-c", "carla-x", "other-carl-"})
        mkdir((spool + "/" + n).c_str(), 0700);
    makeStore();
    std::vector<std::string> names;
    EXPECT_EQ(store->listSessions("carl", names, 100), 3);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    names.clear();
    EXPECT_EQ(store->listSessions("carl", names, 2), 2);
    EXPECT_EQ(names.size(), 2u);
}

TEST_F(StoreFixture, SessionInfoWithoutOpening) {
    configure();
    oldSession("dora-p", "files=3\ntracks=2\nsizeInKBytes=44\n");
    // No info file: not a session (or not yet one) rather than an error.
    mkdir((spool + "/dora-noinfo").c_str(), 0700);
    makeStore();
    int files = -1, tracks = -1;
    long long kb = -1;
    store->getSessionInfo("dora", "p", files, tracks, kb);
    EXPECT_EQ(std::vector<long long>({files, tracks, kb}), std::vector<long long>({3, 2, 44}));
    for (const char *project : {"absent", "noinfo"}) {
        files = tracks = -1;
        kb = -1;
        store->getSessionInfo("dora", project, files, tracks, kb);
        EXPECT_EQ(std::vector<long long>({files, tracks, kb}), std::vector<long long>({0, 0, 0}))
            << project;
    }
}

// getSessionInfo takes no lock: while another connection replaces and
// fills the session of the same name, it must only ever see the old
// counts, zeros, or what is on disk.
TEST_F(StoreFixture, SessionInfoDuringNewSessionOfTheSameName) {
    configure();
    makeStore();
    Server &connection = connect();
    std::atomic<bool> done{false};
    std::thread owner([&] {
        for (int i = 0; i < 300; i++) {
            std::unique_ptr<Session> s(store->createSession(connection, "race", "p", true));
            std::string data(2000, 'r');
            FILE *in = fmemopen(data.data(), data.size(), "r");
            s->putFile(in, "f", (int)data.size(), 0644, 0);
            fclose(in);
        }
        done = true;
    });
    int errors = 0, odd = 0;
    std::string firstError;
    while (!done) {
        int files, tracks;
        long long kb;
        std::string m =
            thrownMessage([&] { store->getSessionInfo("race", "p", files, tracks, kb); });
        if (!m.empty()) {
            if (errors++ == 0) firstError = m;
        } else if (files > 1 || tracks > 1 || kb > 2) {
            odd++;
        }
    }
    owner.join();
    EXPECT_EQ(errors, 0) << firstError;
    EXPECT_EQ(odd, 0);
}

TEST_F(StoreFixture, RemovalNeverFollowsLinks) {
    configure();
    std::string outside = dir + "/outside";
    mkdir(outside.c_str(), 0700);
    writeAll(outside + "/precious", "x");
    oldSession("eve-p", "");
    symlink(outside.c_str(), (spool + "/eve-p/dirlink").c_str());
    symlink((outside + "/precious").c_str(), (spool + "/eve-p/filelink").c_str());
    makeStore();
    store->removeSession("eve-p");
    EXPECT_FALSE(exists(spool + "/eve-p"));
    EXPECT_EQ(readAll(outside + "/precious"), "x");
}

// Writes n KB of data through a session's file.
void put(Session &s, const std::string &name, int kb) {
    std::string data(kb * 1024, 'd');
    FILE *in = fmemopen(data.data(), data.size(), "r");
    s.putFile(in, name.c_str(), (int)data.size(), 0644, 0);
    fclose(in);
}

TEST_F(StoreFixture, OverflowRemovesOldestInactiveThenFails) {
    // 1 MB for the whole spool, three finished sessions of 300 KB each.
    configure("maxMBytesInSpoolDir 1\n");
    oldSession("old-young", "sizeInKBytes=300\n", 3000);
    oldSession("old-oldest", "sizeInKBytes=300\n", 1000);
    oldSession("old-middle", "sizeInKBytes=300\n", 2000);
    mkdir((spool + "/not-a-session").c_str(), 0700);
    makeStore();
    ASSERT_EQ(store->sizeInKBytes(), 900);
    auto s = open("new", "s");
    put(*s, "a", 200);
    EXPECT_FALSE(exists(spool + "/old-oldest"));
    EXPECT_TRUE(exists(spool + "/old-middle"));
    EXPECT_TRUE(exists(spool + "/old-young"));
    EXPECT_EQ(store->sizeInKBytes(), 800);

    // 1000 KB do not fit beside the 200 even with every old session gone:
    // refused before any of them is deleted for it.
    EXPECT_EQ(thrownMessage([&] { put(*s, "b", 1000); }), "out of disk space");
    EXPECT_TRUE(exists(spool + "/old-middle"));
    EXPECT_TRUE(exists(spool + "/old-young"));
    EXPECT_TRUE(exists(spool + "/not-a-session"));
    // The file that did not fit is gone with its charge; what was stored
    // before stays.
    EXPECT_EQ(readAll(spool + "/new-s/track001/a").size(), 200u * 1024);
    EXPECT_FALSE(exists(spool + "/new-s/track001/b"));
    EXPECT_FALSE(exists(spool + "/new-s/BSTserver.receiving"));
    EXPECT_EQ(s->sizeInKBytes, 200);
    EXPECT_EQ(store->sizeInKBytes(), 800);
    EXPECT_EQ(store->sessionsTotal(), 3);

    // 400 KB fit once the older of the two is gone, and only it goes.
    put(*s, "c", 400);
    EXPECT_FALSE(exists(spool + "/old-middle"));
    EXPECT_TRUE(exists(spool + "/old-young"));
    EXPECT_EQ(store->sizeInKBytes(), 900);
    EXPECT_EQ(store->sessionsTotal(), 2);
}

TEST_F(StoreFixture, WritesPauseWhileABurningWriterStarves) {
    configure("CDwriters 0,0,0\n");
    makeStore();
    auto s = open("w", "s");
    WriterStatus &writer = context->writerStatus.records[0];
    writer.fifo = 50;
    writer.state = WriterStatus::kWriting;
    std::atomic<bool> refilled{false};
    std::thread burner([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        refilled = true;
        writer.fifo = 100;
    });
    put(*s, "a", 1);
    EXPECT_TRUE(refilled.load());
    burner.join();
    EXPECT_EQ(readAll(spool + "/w-s/track001/a").size(), 1024u);
}

// The disk reports full although the counts say there is room: the store
// frees what it can, and fails instead of retrying for ever.
TEST_F(StoreFixture, NoSpaceFromTheDiskFreesThenFails) {
    configure();
    oldSession("old-a", "sizeInKBytes=1\n", 1000);
    oldSession("old-b", "sizeInKBytes=1\n", 2000);
    makeStore();
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(thrownMessage([&] { store->write(full, "data", 4); }), "out of disk space");
    close(full);
    EXPECT_FALSE(exists(spool + "/old-a"));
    EXPECT_FALSE(exists(spool + "/old-b"));
    EXPECT_EQ(store->sessionsTotal(), 0);
}

// A small real file system that fills up: the store frees the oldest
// inactive session, then reports the full disk and keeps what it wrote.
TEST_F(StoreFixture, FullFileSystemFreesThenFails) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    configure("maxMBytesInSpoolDir 100000\n");
    if (mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{spool};
    // 16 MB less the 10 MB that must stay free leave room for 6 MB.
    oldSession("old-s", "sizeInKBytes=3072\n", 1000);
    writeAll(spool + "/old-s/blob", std::string(3 * 1024 * 1024, 'o'));
    ASSERT_EQ(thrownMessage([&] { makeStore(); }), "");
    auto s = open("new", "s");
    ASSERT_EQ(thrownMessage([&] { put(*s, "a", 2048); }), "");
    EXPECT_TRUE(exists(spool + "/old-s"));
    // 8 MB do not fit even without old-s: it stays.
    EXPECT_EQ(thrownMessage([&] { put(*s, "b", 8192); }), "out of disk space");
    EXPECT_TRUE(exists(spool + "/old-s"));
    EXPECT_EQ(readAll(spool + "/new-s/track001/a"), std::string(2048 * 1024, 'd'));
    // The part of b that fitted went with the failure and freed its room.
    EXPECT_FALSE(exists(spool + "/new-s/track001/b"));
    EXPECT_FALSE(exists(spool + "/new-s/BSTserver.receiving"));
    // 2 MB fit once old-s is gone.
    EXPECT_EQ(thrownMessage([&] { put(*s, "c", 2048); }), "");
    EXPECT_FALSE(exists(spool + "/old-s"));
    s.reset();
    umount2(spool.c_str(), MNT_DETACH);
    unmount.path.clear();
}

// The blocks the regular files below a directory take on the disk.
long long blocksBelow(const std::string &dir, long long blockSize) {
    long long blocks = 0;
    std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(dir.c_str()), closedir);
    if (!listing) return 0;
    while (struct dirent *e = readdir(listing.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) blocks += blocksBelow(dir + "/" + name, blockSize);
        if (S_ISREG(st.st_mode)) blocks += (st.st_blocks * 512 + blockSize - 1) / blockSize;
    }
    return blocks;
}

// A file system with room for 3 MB beyond what must stay free, 2 MB of them
// held by two old sessions: an upload that could not fit even with both gone
// is refused before either goes, and one that needs one of them evicts that
// one only, the oldest.
TEST_F(StoreFixture, AnUploadTheDiskCannotHoldEvictsNothing) {
    configure("maxMBytesInSpoolDir 100000\n");
    for (const char *name : {"old-a", "old-b"}) {
        oldSession(name, "sizeInKBytes=1024\n", name[4] == 'a' ? 1000 : 2000);
        writeAll(spool + "/" + name + "/blob", std::string(1 << 20, 'o'));
    }
    makeStore();
    struct statfs fs;
    ASSERT_EQ(statfs(spool.c_str(), &fs), 0);
    const long long blockSize = fs.f_bsize;
    const long long reserved = config->settings().reservedMBytes * 1048576 / blockSize;
    const long long capacity = reserved + (3 << 20) / blockSize + 4;
    store->setFreeBlocksSource([&] { return capacity - blocksBelow(spool, blockSize); });
    auto s = open("new", "s");
    EXPECT_EQ(thrownMessage([&] { put(*s, "big", 4096); }), "out of disk space");
    EXPECT_TRUE(exists(spool + "/old-a"));
    EXPECT_TRUE(exists(spool + "/old-b"));
    EXPECT_FALSE(exists(spool + "/new-s/track001/big"));
    EXPECT_EQ(thrownMessage([&] { put(*s, "half", 1536); }), "");
    EXPECT_FALSE(exists(spool + "/old-a"));
    EXPECT_TRUE(exists(spool + "/old-b"));
}

// A write that the disk does not take (a pipe nobody reads, standing in
// for a slow disk) must not keep the other sessions from theirs.
TEST_F(StoreFixture, AStalledWriteHoldsUpNoOtherWrite) {
    configure();
    makeStore();
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    std::string full(fcntl(pipeEnds[1], F_GETPIPE_SZ), 'p');
    ASSERT_EQ(::write(pipeEnds[1], full.data(), full.size()), (ssize_t)full.size());
    std::thread stalled([&] { store->write(pipeEnds[1], "more", 4); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    int file = ::open((spool + "/other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::atomic<bool> written{false};
    std::thread other([&] {
        store->write(file, "data", 4);
        written = true;
    });
    // Held up, it would wait until the end of the test.
    EXPECT_TRUE(testutil::waitUntil([&] { return written.load(); }, 30))
        << "the other write waited 30 s";
    // Drained, so that both finish whatever the verdict.
    std::string sink(full.size() + 4, 0);
    for (size_t got = 0; got < sink.size();) {
        ssize_t n = ::read(pipeEnds[0], &sink[got], sink.size() - got);
        if (n <= 0) break;
        got += (size_t)n;
    }
    stalled.join();
    other.join();
    close(file);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    EXPECT_EQ(store->sizeInKBytes(), 2);
}

// Writers at once, on a disk of a known size that only the files fill:
// every kilobyte is charged, nothing lands beyond the disk, and each writer
// hears "out of disk space" when it is full, with more than the margin
// below which every write asks the disk again.
TEST_F(StoreFixture, ConcurrentWritersFillTheDiskExactly) {
    configure("maxMBytesInSpoolDir 100000\n");
    makeStore();
    constexpr int kWriters = 8;
    constexpr int kWrite = 64 * 1024;
    struct statfs fs;
    ASSERT_EQ(statfs(spool.c_str(), &fs), 0);
    const long long blockSize = fs.f_bsize;
    const long long reserved = config->settings().reservedMBytes * 1048576 / blockSize;
    const long long capacity = reserved + store->lowMarginBlocks() + 2000;
    int files[kWriters];
    for (int i = 0; i < kWriters; i++) {
        std::string path = spool + "/file" + std::to_string(i);
        files[i] = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(files[i], 0);
    }
    store->setFreeBlocksSource([&] {
        long long used = 0;
        for (int fd : files) {
            struct stat st;
            if (fstat(fd, &st) == 0) used += (st.st_size + blockSize - 1) / blockSize;
        }
        return capacity - used;
    });
    std::string data(kWrite, 'w');
    std::atomic<long long> writes{0};
    std::vector<std::string> endings(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; i++) {
        threads.emplace_back([&, i] {
            endings[i] = thrownMessage([&] {
                for (;;) {
                    store->write(files[i], data.data(), kWrite);
                    writes++;
                }
            });
        });
    }
    for (std::thread &t : threads) t.join();
    long long bytes = 0;
    for (int fd : files) {
        struct stat st;
        fstat(fd, &st);
        bytes += st.st_size;
        close(fd);
    }
    for (const std::string &ending : endings) EXPECT_EQ(ending, "out of disk space");
    EXPECT_EQ(bytes, writes.load() * kWrite);
    // The write that failed stays charged, as a failed write always does.
    EXPECT_EQ(store->sizeInKBytes(), (writes.load() + kWriters) * (kWrite / 1024));
    EXPECT_LE(bytes, (capacity - reserved) * blockSize + kWrite);
    EXPECT_GE(bytes, (capacity - reserved - kWriters) * blockSize);
}

// The file system is asked once for a run of writes with room to spare,
// not once a write; a disk that others fill meanwhile is noticed within
// the second.
TEST_F(StoreFixture, FreeSpaceIsMeasuredWhenTheMarginIsOld) {
    configure();
    makeStore();
    std::atomic<long long> free{1LL << 40};
    std::atomic<int> asked{0};
    store->setFreeBlocksSource([&] {
        asked++;
        return free.load();
    });
    int file = ::open((spool + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    for (int i = 0; i < 2000; i++) store->write(file, "0123456789", 10);
    EXPECT_LE(asked.load(), 3);
    free = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(thrownMessage([&] { store->write(file, "x", 1); }), "out of disk space");
    close(file);
}

// While one write measures the disk again (its block would take the margin
// below the low mark), a small write that the fresh margin still covers does
// not wait for it: with the store's lock taken for every block, eight
// uploads queued behind whichever of them was measuring or had been
// preempted.
TEST_F(StoreFixture, AWriteTheMarginCoversDoesNotWaitForAMeasurement) {
    configure("maxMBytesInSpoolDir 100000\n");
    makeStore();
    struct statfs fs;
    ASSERT_EQ(statfs(spool.c_str(), &fs), 0);
    const long long blockSize = fs.f_bsize;
    const long long bigBlocks = 200;
    // The measurement waits for the gate to open. A promise rather than a
    // mutex held by the test: the test's own writes take the store's lock,
    // which the measurement holds while it waits.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> measuring{false};
    std::atomic<long long> free{0};
    store->setFreeBlocksSource([&] {
        if (measuring) opened.wait();
        return free.load();
    });
    int file = ::open((spool + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Margin enough for small writes, not for the big one.
    const long long reserved = config->settings().reservedMBytes * 1048576 / blockSize;
    free = reserved + store->lowMarginBlocks() + bigBlocks / 2;
    store->write(file, "x", 1);
    measuring = true;
    std::string big((size_t)(bigBlocks * blockSize), 'b');
    std::thread measurer([&] { store->write(file, big.data(), (int)big.size()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic<bool> written{false};
    std::thread small([&] {
        store->write(file, "s", 1);
        written = true;
    });
    // Held up, it would wait until the end of the test.
    EXPECT_TRUE(testutil::waitUntil([&] { return written.load(); }, 30))
        << "the other write waited 30 s";
    free = 1LL << 40;
    gate.set_value();
    measurer.join();
    small.join();
    close(file);
}

}  // namespace
}  // namespace storetest
