// Tests of session directories: tracks, files, links and the info file.
#include "store/tests/store_fixture.h"

namespace storetest {
namespace {

// Fixture for sessions of at most 1 MB. The tests open user "u", session "s", which lives in the
// spool directory "u-s", and compare what the Session object reports with what is really on disk.
// Ending the object's scope plays the end of a connection, so inner blocks in the tests matter.
class SessionTest : public StoreFixture {
  protected:
    // The base fixture comes first, and the limit is configured before makeStore so that the store
    // is made with it.
    void SetUp() override {
        StoreFixture::SetUp();
        configure("maxMBytesPerSession 1\n");
        makeStore();
    }
    // Path of track n without a suffix: n = 1 gives "u-s/track001" in the spool. A data track is a
    // directory of exactly this name; for audio and image tracks the caller appends ".wav" or
    // ".iso".
    std::string track(int n) {
        char buf[32];
        snprintf(buf, sizeof buf, "/track%03d", n);
        return spool + "/u-s" + buf;
    }
};

TEST_F(SessionTest, FilesShareADataTrackAndFollowOtherTracksInANewOne) {
    auto s = open("u", "s");
    // Both puts read from one stream, so "def" in the second file also shows that the first put
    // took exactly its 3 bytes.
    Input in("abcdef");
    s->putFile(in.stream, "one", 3, 0640, 5000);
    s->putFile(in.stream, "sub/two", 3, 0644, 5000);
    EXPECT_EQ(readAll(track(1) + "/one"), "abc");
    EXPECT_EQ(readAll(track(1) + "/sub/two"), "def");
    struct stat st;
    ASSERT_EQ(stat((track(1) + "/one").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 5000);

    // A track of another kind now follows the data track, so the next file may not go back into
    // track 1. It opens track 3, and the file after it shares that one: 4 files in 3 tracks.
    s->newTrack("wav", false);
    writeAll(track(2) + ".wav", "audio");
    Input more("xy");
    s->putFile(more.stream, "three", 1, 0644, 0);
    s->putFile(more.stream, "four", 1, 0644, 0);
    EXPECT_EQ(readAll(track(3) + "/three"), "x");
    EXPECT_EQ(readAll(track(3) + "/four"), "y");
    EXPECT_EQ(s->files, 4);
    EXPECT_EQ(s->tracks, 3);
}

TEST_F(SessionTest, InfoFileHoldsExactlyThreeLines) {
    {
        auto s = open("u", "s");
        // The counts are written when the session ends, which is why it lives in an inner block
        // and the file is read again after it.
        EXPECT_EQ(readAll(spool + "/u-s/BSTserver.info"), "");
        Input in(std::string(1500, 'z'));
        // 1500 bytes are charged as 2 KB, since a started KB counts whole.
        s->putFile(in.stream, "f", 1500, 0644, 0);
    }
    EXPECT_EQ(readAll(spool + "/u-s/BSTserver.info"), "sizeInKBytes=2\nfiles=1\ntracks=1\n");
}

TEST_F(SessionTest, ReopenedSessionAppendsTracks) {
    // The info file claims 2 tracks, so numbering goes on at 3, and the new file does not join an
    // earlier data track.
    oldSession("u-s", "sizeInKBytes=10\nfiles=4\ntracks=2\n");
    auto s = open("u", "s", false);
    Input in("q");
    s->putFile(in.stream, "next", 1, 0644, 0);
    EXPECT_EQ(readAll(track(3) + "/next"), "q");
}

// An info file that a crash left empty: the counts are what the directory
// holds, and the file half received then is gone.
TEST_F(SessionTest, EmptyInfoFileReopensWithTheCountsOnDisk) {
    // The counts are in the order files, tracks, KB. Sizes round up per file: 4000, 1 and 2000
    // bytes give 4 + 1 + 2 = 7, where rounding their sum of 6001 would give 6. The audio track
    // adds to tracks and size but not to files.
    struct Case {
        const char *what;
        bool withFiles;
        std::vector<long long> counts;
    };
    const Case cases[] = {
        {"nothing on disk", false, {0, 0, 0}},
        {"two tracks", true, {2, 2, 4 + 1 + 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case uses the same directory, and closing the session of the case before has left
        // an info file with counts in it.
        removeAll(spool + "/u-s");
        oldSession("u-s", "");
        if (c.withFiles) {
            mkdir(track(1).c_str(), 0700);
            writeAll(track(1) + "/a", std::string(4000, 'a'));
            writeAll(track(1) + "/b", "b");
            writeAll(track(2) + ".wav", std::string(2000, 'w'));
            // Had this leftover been counted, the size would be 9 KB higher.
            writeAll(spool + "/u-s/BSTserver.receiving", std::string(9000, 'p'));
        }
        {
            // The block closes the session, so that the info file read below already has the
            // recounted numbers.
            auto s = open("u", "s", false);
            EXPECT_EQ(std::vector<long long>({s->files, s->tracks, s->sizeInKBytes}), c.counts);
            EXPECT_FALSE(exists(spool + "/u-s/BSTserver.receiving"));
        }
        SessionInfo info;
        ASSERT_TRUE(readSessionInfo(spool + "/u-s", info));
        EXPECT_EQ(std::vector<long long>({info.files, info.tracks, info.sizeInKBytes}), c.counts);
    }
}

TEST_F(SessionTest, TracksAreWalkedInNumberOrder) {
    auto s = open("u", "s");
    // The tracks are put on disk without the session's help, so the walk has to find them by their
    // names there, not by the session's count.
    mkdir(track(1).c_str(), 0700);
    writeAll(track(2) + ".wav", "w");
    // Number 3 is missing, so the walk ends after track 2 and never reaches this one.
    writeAll(track(4) + ".iso", "gap before me");
    writeAll(spool + "/u-s/trackless", "");
    std::vector<std::string> seen;
    for (const char *t = s->firstTrack(); t; t = s->nextTrack()) seen.push_back(t);
    EXPECT_EQ(seen, (std::vector<std::string>{track(1), track(2) + ".wav"}));
}

TEST_F(SessionTest, PutOverADirectoryReplacesTheTree) {
    auto s = open("u", "s");
    s->mkdir("name/deep", 0755, 0);
    // A file inside makes the tree non-empty, so removing just the directory "name" would not be
    // enough.
    writeAll(track(1) + "/name/deep/file", "old");
    Input in("new");
    s->putFile(in.stream, "name", 3, 0644, 0);
    EXPECT_EQ(readAll(track(1) + "/name"), "new");
}

TEST_F(SessionTest, FailingPutsConsumeExactlyTheirBytes) {
    auto s = open("u", "s");
    // More than the session's 1 MB: refused before any byte is read.
    std::string big(1024 * 1024 + 1, 'b');
    // "NEXT" stands for the command after the upload. If a failing put took fewer or more bytes
    // than announced, file data would be read as commands or a command would be lost.
    Input tooBig(big + "NEXT");
    EXPECT_EQ(thrownMessage([&] { s->putFile(tooBig.stream, "big", (int)big.size(), 0644, 0); }),
              "session to big");
    EXPECT_EQ(tooBig.rest(), "NEXT");
    EXPECT_FALSE(exists(track(1) + "/big"));

    // Ending a file when none is open throws nothing. It also leaves none open, so the next piece
    // must be refused, yet its 5 bytes are still consumed.
    s->putFileEnd(0644, 0);
    Input noFile("12345NEXT");
    EXPECT_EQ(thrownMessage([&] { s->putFileContinue(noFile.stream, 5); }), "no open file");
    EXPECT_EQ(noFile.rest(), "NEXT");

    // The client went away in the middle: no part of the file stays, nor
    // what it was charged.
    Input cut(std::string(20000, 'c'));
    // 50000 bytes are announced but the stream ends after 20000.
    EXPECT_EQ(thrownMessage([&] { s->putFile(cut.stream, "cut", 50000, 0644, 0); }),
              "unexpected end of inStream");
    EXPECT_FALSE(exists(track(1) + "/cut"));
    EXPECT_FALSE(exists(spool + "/u-s/BSTserver.receiving"));
    EXPECT_EQ(std::vector<long long>({s->files, s->sizeInKBytes}), std::vector<long long>({0, 0}));
    // The store keeps a total of its own, which must get the charge back as well as the session.
    EXPECT_EQ(store->sizeInKBytes(), 0);
}

// A file has its name only once it is finished: until then it is in no
// track, so neither a listing of the track nor a burn finds any of it.
TEST_F(SessionTest, AFileIsNamedOnlyWhenFinished) {
    std::string receiving = spool + "/u-s/BSTserver.receiving";
    {
        auto s = open("u", "s");
        s->putFileStart("done");
        Input first("12345");
        s->putFileContinue(first.stream, 5);
        EXPECT_FALSE(exists(track(1) + "/done"));
        EXPECT_EQ(readAll(receiving), "12345");
        s->putFileEnd(0600, 99);
        EXPECT_EQ(readAll(track(1) + "/done"), "12345");
        EXPECT_FALSE(exists(receiving));

        // The next putFileStart finishes a file left open.
        s->putFileStart("implicit");
        Input second("abc");
        s->putFileContinue(second.stream, 3);
        s->putFileStart("open");
        EXPECT_EQ(readAll(track(1) + "/implicit"), "abc");
        Input third(std::string(3000, 'o'));
        s->putFileContinue(third.stream, 3000);
        EXPECT_FALSE(exists(track(1) + "/open"));
        // 5, 3 and 3000 bytes make 1 + 1 + 3 KB. The file "open" is charged as its data arrives,
        // before it has its name.
        EXPECT_EQ(store->sizeInKBytes(), 1 + 1 + 3);
        // A piece that ends before its announced length: the file is
        // incomplete.
        s->putFileStart("cut");
        EXPECT_EQ(readAll(track(1) + "/open"), std::string(3000, 'o'));
        Input short4("abcd");
        EXPECT_EQ(thrownMessage([&] { s->putFileContinue(short4.stream, 10); }),
                  "unexpected end of inStream");
        // The connection ends with "cut" incomplete: it goes.
    }
    EXPECT_FALSE(exists(track(1) + "/cut"));
    EXPECT_FALSE(exists(receiving));
    // "done", "implicit" and "open" count. The 4 bytes received for "cut" leave neither a file nor
    // a charge.
    EXPECT_EQ(readAll(spool + "/u-s/BSTserver.info"), "sizeInKBytes=5\nfiles=3\ntracks=1\n");
    EXPECT_EQ(store->sizeInKBytes(), 5);
    // Compares whole messages, so a change of wording in the log breaks the test.
    auto logged = [&](const std::string &text) {
        auto all = log.messages();
        return std::find(all.begin(), all.end(), text) != all.end();
    };
    EXPECT_TRUE(logged("Session u-s: session ended: incomplete file cut dropped"));
    EXPECT_TRUE(logged("Session u-s: next file started: file open kept without its end"));
    std::vector<std::string> tracks;
    auto s = open("u", "s", false);
    for (const char *t = s->firstTrack(); t; t = s->nextTrack()) tracks.push_back(t);
    EXPECT_EQ(tracks, std::vector<std::string>{track(1)});
}

TEST_F(SessionTest, PiecesAppendToTheStartedFile) {
    auto s = open("u", "s");
    s->putFileStart("p");
    Input in("0123456789");
    s->putFileContinue(in.stream, 4);
    // An empty piece is allowed and neither ends the file nor disturbs the next piece.
    s->putFileContinue(in.stream, 0);
    s->putFileContinue(in.stream, 6);
    s->putFileEnd(0600, 77);
    EXPECT_EQ(readAll(track(1) + "/p"), "0123456789");
    struct stat st;
    ASSERT_EQ(stat((track(1) + "/p").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtime, 77);
}

TEST_F(SessionTest, ModeGivesPermissionBitsOnly) {
    auto s = open("u", "s");
    Input in("x");
    // 06755 is 0755 with the set-user-ID and set-group-ID bits, which must not reach the disk.
    s->putFile(in.stream, "f", 1, 06755, 0);
    struct stat st;
    ASSERT_EQ(stat((track(1) + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Adds a directory outside the spool that links can point to. Its "docs/readme" is the witness: as
// long as it reads "exported", nothing was written through a link.
class LinkTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        exported = dir + "/export";
        mkdir(exported.c_str(), 0700);
        mkdir((exported + "/docs").c_str(), 0700);
        writeAll(exported + "/docs/readme", "exported");
    }
    // Every operation that takes a name, aimed through the link "docs".
    void expectRefusedThroughLink(Session &s) {
        // The caller must have made "docs" a link in the current track. Only 2 of the 4 bytes are
        // announced, so "cd" must be left after the refusal.
        Input in("abcd");
        EXPECT_EQ(thrownMessage([&] { s.putFile(in.stream, "docs/readme", 2, 0644, 0); }),
                  "file name contains link");
        EXPECT_EQ(in.rest(), "cd");
        // Different spellings of the same path, so a plain comparison of the name's beginning
        // would miss some. The last one is the link itself: unlike a directory, it is not replaced
        // by a file.
        for (const char *name : {"docs//readme", "/docs/readme", "./docs/./readme", "docs"}) {
            EXPECT_EQ(thrownMessage([&] { s.putFileStart(name); }), "file name contains link")
                << name;
        }
        EXPECT_EQ(thrownMessage([&] { s.mkdir("docs/new", 0755, 0); }), "file name contains link");
        EXPECT_EQ(thrownMessage([&] { s.remove("docs/readme"); }), "file name contains link");
        // The second argument is the name inside the session, and that is the one refused here.
        EXPECT_EQ(thrownMessage([&] { s.linkFile("/etc/passwd", "docs/p"); }),
                  "file name contains link");
        EXPECT_EQ(readAll(exported + "/docs/readme"), "exported");
        EXPECT_FALSE(exists(exported + "/docs/new"));
        EXPECT_FALSE(exists(exported + "/docs/p"));
    }
    std::string exported;
};

TEST_F(LinkTest, NamesThroughALinkAreRefused) {
    auto s = open("u", "s");
    // Before any link the names are not looked at.
    s->putFileStart("docs/readme");
    s->putFileEnd(-1, 0);
    // Until now "docs" is an ordinary directory made by the put; it goes so that the link can take
    // its name.
    s->remove("docs");
    s->linkFile((exported + "/docs").c_str(), "docs");
    expectRefusedThroughLink(*s);
}

TEST_F(LinkTest, LinksOfAnEarlierConnectionAreRefusedToo) {
    {
        auto s = open("u", "s");
        s->linkFile((exported + "/docs").c_str(), "docs");
    }
    // The Session object that made the link is gone, so the refusal cannot depend on remembering
    // the linkFile call.
    auto s = open("u", "s", false);
    s->putFileStart("other");  // makes track002 the current data track
    s->putFileEnd(-1, 0);
    // The link lives in track001; make it current again as a reopen would
    // find it after firstTrack.
    ASSERT_NE(s->firstTrack(), nullptr);
    expectRefusedThroughLink(*s);
}

// A link put on the way after the file was started: the finished file must
// not be moved through it.
TEST_F(LinkTest, ALinkMadeWhileReceivingIsNotFollowed) {
    auto s = open("u", "s");
    s->putFileStart("docs/new");
    Input in("evil");
    s->putFileContinue(in.stream, 4);
    // The data waits in the receiving file, outside the track, so the directory can be swapped for
    // a link while the upload is open.
    s->remove("docs");
    s->linkFile((exported + "/docs").c_str(), "docs");
    // The check made at putFileStart is out of date by now, so the path is checked again at the
    // end. The refused file is dropped, not kept under another name.
    EXPECT_EQ(thrownMessage([&] { s->putFileEnd(0644, 0); }), "file name contains link");
    EXPECT_FALSE(exists(exported + "/docs/new"));
    EXPECT_FALSE(exists(spool + "/u-s/BSTserver.receiving"));
    EXPECT_EQ(s->files, 0);
}

TEST_F(LinkTest, ALinkedTrackIsNeverWrittenInto) {
    auto s = open("u", "s");
    s->linkTrack((exported + "/docs").c_str(), "dir");
    // The current track is now a link to a directory that has a "readme" of its own. Writing into
    // it would overwrite the exported file, so the put has to open track 2.
    EXPECT_EQ(s->getCurrentTrack(), track(1));
    Input in("evil");
    s->putFile(in.stream, "readme", 4, 0644, 0);
    EXPECT_EQ(readAll(exported + "/docs/readme"), "exported");
    EXPECT_EQ(readAll(track(2) + "/readme"), "evil");
}

// A daemon that died before the info file was written reopens with tracks=0
// while the linked tracks are still there: numbering must step over them.
TEST_F(LinkTest, TracksLeftByAKilledDaemonAreNotReused) {
    oldSession("u-s", "");
    ASSERT_EQ(symlink((exported + "/docs").c_str(), track(1).c_str()), 0);
    // One link has a plain name and one a suffix; both numbers are taken, so the file goes to
    // track 3 and the next image to 4.
    ASSERT_EQ(symlink((exported + "/docs/readme").c_str(), (track(2) + ".iso").c_str()), 0);
    auto s = open("u", "s", false);
    Input in("evil");
    s->putFile(in.stream, "readme", 4, 0644, 0);
    EXPECT_EQ(readAll(exported + "/docs/readme"), "exported");
    EXPECT_EQ(readAll(track(3) + "/readme"), "evil");
    s->newTrack("iso", false);
    EXPECT_EQ(s->getCurrentTrack(), track(4) + ".iso");
}

TEST_F(LinkTest, BurnableWavAndImagesBecomeLinkedTracks) {
    // 44-byte canonical header: PCM, 2 channels, 44100 Hz, 16 bits.
    unsigned char header[44] = {'R', 'I', 'F',  'F',  36,  0,   0,    0,    'W', 'A', 'V',
                                'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                2,   0,   0x44, 0xAC, 0,   0,   0x10, 0xB1, 2,   0,   4,
                                0,   16,  0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
    // The header contains zero bytes, so its length is given explicitly. Its numbers are
    // little-endian: 0x44, 0xAC is 0xAC44 = 44100, and 0x10, 0xB1, 2, 0 is 176400, the bytes per
    // second at 4 bytes per sample frame.
    writeAll(exported + "/a.wav", std::string((char *)header, sizeof header));
    writeAll(exported + "/i.iso", "iso");
    auto s = open("u", "s");
    // The type is given in capitals, yet the track's suffix is ".wav".
    s->linkTrack((exported + "/a.wav").c_str(), "WAV");
    s->linkTrack((exported + "/i.iso").c_str(), "iso");
    // readlink does not terminate what it writes, so the buffer is zeroed and its last byte held
    // back. The call also fails on a regular file, which shows that the WAV was linked and not
    // converted.
    char target[4096] = {};
    ASSERT_GT(readlink((track(1) + ".wav").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), exported + "/a.wav");
    EXPECT_EQ(readAll(track(2) + ".iso"), "iso");
    EXPECT_EQ(s->tracks, 2);
}

}  // namespace
}  // namespace storetest
