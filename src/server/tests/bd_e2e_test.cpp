// BD-R and BD-RE burning against the real daemon on an emulated BD writer:
// sessions left open and appended on a BD-R, then closed; a BD-RE burnt,
// grown, blanked and formatted; an image written and verified; the status
// page and /status.json during a burn; the refusals of a writer without BD and
// of a disc of the wrong kind; sessions beyond 4 GiB, a file beyond 4 GiB
// with xorrisofs, and the refusal of one that genisoimage cannot take.
#include <chrono>
#include <climits>
#include <sstream>
#include <vector>

#include "disc_fixture.h"

namespace {

using namespace jobs;

class BDE2E : public DiscE2E {
  protected:
    BDE2E() : DiscE2E({"--bd-writer"}) {}
    // A page of the status server without its blanks and line ends, so that
    // the JSON's layout does not matter.
    std::string compactGet(const std::string &uri) {
        std::string text = e2e::httpGet(box->port, uri), out;
        for (char ch : text)
            if (ch != ' ' && ch != '\n') out += ch;
        return out;
    }
    // The spool's track directory that holds the tree makeTree made under
    // name, found by its top.txt: a file put there is part of the session
    // as an uploaded one is. Files of several GiB go there as sparse files,
    // which an upload would fill.
    std::string spoolTrack(const std::string &name) {
        for (auto &session : fs::directory_iterator(box->dir + "/spool")) {
            if (!session.is_directory()) continue;
            for (auto &track : fs::directory_iterator(session.path())) {
                std::string top = track.path().string() + "/top.txt";
                if (track.is_directory() && fs::exists(top) &&
                    e2e::readFile(top) == "top of " + name + "\n")
                    return track.path().string();
            }
        }
        return "";
    }
    // A sparse file of size bytes: marks of its own at its start, across
    // the 4 GiB boundary and at its end, holes in between.
    static void sparseFile(const std::string &path, long long size, uint64_t seed) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(ftruncate(fd, size), 0);
        std::string mark = randomBytes(96 * 1024 + 5, seed);
        for (long long at : {0LL, (4LL << 30) - 40000, size / 3, size - (long long)mark.size()}) {
            if (at < 0 || at + (long long)mark.size() > size) continue;
            ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), at), (ssize_t)mark.size());
        }
        close(fd);
    }
    // Whether length bytes of a from aAt are those of b from bAt; the holes
    // the two have in common are zeros in both and are not read.
    static bool sameBytes(const std::string &a, long long aAt, const std::string &b, long long bAt,
                          long long length) {
        int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
        bool same = fa >= 0 && fb >= 0;
        std::vector<char> x(1 << 20), y(1 << 20);
        auto dataFrom = [](int fd, long long at) {
            off_t d = lseek(fd, at, SEEK_DATA);
            return d < 0 ? LLONG_MAX : (long long)d;
        };
        for (long long done = 0; same && done < length;) {
            long long skip =
                std::min(dataFrom(fa, aAt + done) - aAt, dataFrom(fb, bAt + done) - bAt);
            if (skip > done) {
                done = std::min(skip, length);
                continue;
            }
            size_t n = (size_t)std::min<long long>(length - done, (long long)x.size());
            same = pread(fa, x.data(), n, aAt + done) == (ssize_t)n &&
                   pread(fb, y.data(), n, bAt + done) == (ssize_t)n &&
                   memcmp(x.data(), y.data(), n) == 0;
            done += (long long)n;
        }
        if (fa >= 0) close(fa);
        if (fb >= 0) close(fb);
        return same;
    }
    // A file of the root directory of the session at start read back from
    // the extents isoinfo lists for it, one directory record each (isoinfo
    // 1.1.11 extracts only the last extent of a file of several): the same
    // bytes as source, and as many in all.
    void expectReadBack(const std::string &name, const std::string &source,
                        const std::string &start) {
        std::string text = isoinfo({"-R", "-T", start, "-l"}, disc());
        long long offset = 0;
        int extents = 0;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.size() < name.size() + 2 ||
                line.compare(line.size() - name.size() - 2, std::string::npos, " " + name + " ") !=
                    0)
                continue;
            long long size = -1, block = -1;
            size_t bracket = line.find('[');
            ASSERT_EQ(sscanf(line.c_str(), "%*s %*s %*s %*s %lld", &size), 1) << line;
            ASSERT_NE(bracket, std::string::npos) << line;
            ASSERT_EQ(sscanf(line.c_str() + bracket + 1, "%lld", &block), 1) << line;
            EXPECT_TRUE(sameBytes(disc(), block * 2048, source, offset, size))
                << name << " extent " << extents << " at block " << block << " in the session at "
                << start;
            offset += size;
            extents++;
        }
        EXPECT_GT(extents, 0) << name << " in the session at " << start << ":\n" << text;
        EXPECT_EQ(offset, (long long)fs::file_size(source))
            << name << " in the session at " << start;
    }
    static double since(std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // The CDinfos lines: their medium kind is the fifth field.
    Lines cdInfoKinds() {
        Lines out;
        for (const std::string &line : statistics("CDinfos")) {
            std::istringstream words(line);
            std::string w;
            for (int i = 0; i < 5 && words >> w; i++) {
            }
            out.push_back(w);
        }
        return out;
    }
};

TEST_F(BDE2E, ABDRLeftOpenTakesASecondSessionAndIsClosedWithTheThird) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = startWith("bd-r");
    std::string first = makeTree("first", 8u << 20);
    upload(*c, first, "first");
    Lines reply = onMedium(*c, "BD-R", "burnSession multi");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    // As on a DVD+RW: adding to the blank disc fails, the disc is started.
    EXPECT_EQ(count(reply, "HINT growisofs started"), 1u);
    size_t executing = find(reply, "MKISOFS Executing 'genisoimage ", find(reply, "MKISOFS :-( "));
    ASSERT_LT(executing, reply.size());
    // Without spare areas: no pre-format of the BD-R.
    EXPECT_EQ(find(reply, "MKISOFS " + vdriveDir + "/dev/scd0: pre-formatting"), reply.size());
    EXPECT_TRUE(has(reply, "MKISOFS " + vdriveDir + "/dev/scd0: closing session"));
    EXPECT_TRUE(has(reply, "HINT percentDone 100"));
    EXPECT_TRUE(has(reply, "HINT capacity 24438784 24438784 " +
                               std::to_string(2 * (12219392 - atoll(status().c_str() +
                                                                    status().find("size ") + 5)))))
        << testing::PrintToString(reply);
    EXPECT_EQ(listing(), treePaths(first));
    expectFilesOn(first);

    closeTray();
    std::string second = box->dir + "/upload/second";
    fs::create_directories(second + "/later");
    std::ofstream(second + "/later/note.txt") << "second session\n";
    std::ofstream(second + "/second.bin", std::ios::binary) << randomBytes(6u << 20, 9);
    upload(*c, second, "second");
    reply = onMedium(*c, "BD-R", "burnSession multi");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    std::string start2 = sessionStart(2);
    ASSERT_NE(start2, "");
    EXPECT_LT(find(reply, "MKISOFS Executing 'genisoimage -C 0," + start2 + " -M " + vdriveDir +
                              "/dev/scd0 -input-charset"),
              reply.size())
        << testing::PrintToString(reply);
    // The first session stays as it was; the second holds both trees.
    EXPECT_EQ(listing(), treePaths(first));
    std::set<std::string> both = treePaths(first);
    for (const std::string &path : treePaths(second)) both.insert(path);
    EXPECT_EQ(listing(start2), both);
    expectFilesOn(first, start2);
    expectFilesOn(second, start2);

    // Closed: a further session is refused before anything runs.
    closeTray();
    std::string third = makeTree("third", 0);
    upload(*c, third, "third");
    reply = onMedium(*c, "BD-R", "burnSession");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_TRUE(has(reply, "MKISOFS " + vdriveDir + "/dev/scd0: closing disc"));
    closeTray();
    EXPECT_NE(status().find("appendable: no\n"), std::string::npos);
    upload(*c, third, "fourth");
    reply = onMedium(*c, "BD-R", "burnSession");
    EXPECT_EQ(reply.back(), "ERR Invalid medium! The BD-R in the writer is closed.");
    EXPECT_FALSE(has(reply, "HINT growisofs started"));
    EXPECT_EQ(statistics("sessions").size(), 4u);
    EXPECT_EQ(cdInfoKinds(), (Lines{"BD-R", "BD-R", "BD-R", "BD-R"}));
    std::string st = status();
    std::cerr << "BD-R: sessions " << sessionStart(1) << ", " << start2 << ", " << sessionStart(3)
              << " (blocks); disc image " << fs::file_size(disc()) << " bytes; "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
              << " s at unlimited speed\n";
    expectWriterFree();
}

TEST_F(BDE2E, ABDREIsBurntGrownBlankedAndFormatted) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = startWith("bd-re", {"imageOnTheFly off"});
    std::string tree = makeTree("tree", 4u << 20);
    upload(*c, tree);
    Lines reply = onMedium(*c, "BD-RE", "burnSession");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    // A fresh BD-RE is formatted by growisofs before it takes data.
    EXPECT_TRUE(
        has(reply, "MKISOFS " + vdriveDir + "/dev/scd0: pre-formatting blank BD-RE for 25.0GB..."))
        << testing::PrintToString(reply);
    EXPECT_EQ(listing(), treePaths(tree));

    // Grown in place: one file system over both sessions.
    closeTray();
    std::string more = box->dir + "/upload/more";
    fs::create_directories(more);
    std::ofstream(more + "/grown.txt") << "grown\n";
    upload(*c, more);
    reply = onMedium(*c, "BD-RE", "burnSession");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_LT(find(reply, "MKISOFS Executing 'genisoimage -C 16,"), reply.size());
    std::set<std::string> both = treePaths(tree);
    both.insert("/grown.txt");
    EXPECT_EQ(listing(), both);
    expectFilesOn(more);
    closeTray();
    EXPECT_NE(status().find("tracks: 1\n"), std::string::npos);

    // A quick blank leaves an empty file system.
    reply = onMedium(*c, "BD-RE", "blank fast");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_LT(find(reply, "MKISOFS Executing 'genisoimage /tmp/BSTserver-blank."), reply.size());
    EXPECT_EQ(listing(), std::set<std::string>{});

    // setFormat formats it again (with -force, as a formatted BD-RE needs),
    // then starts it anew.
    closeTray();
    upload(*c, more);
    reply = onMedium(*c, "BD-RE", "burnSession", {"setFormat"});
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    size_t format = find(reply, "HINT dvd-format started");
    ASSERT_LT(format, reply.size());
    EXPECT_LT(find(reply, "MKISOFS * 25.0GB BD media detected.", format), reply.size());
    EXPECT_LT(format, find(reply, "HINT growisofs started"));
    EXPECT_EQ(listing(), std::set<std::string>{"/grown.txt"});
    // A line for each burn; a blank writes none.
    EXPECT_EQ(cdInfoKinds(), (Lines{"BD-RE", "BD-RE", "BD-RE"}));
    std::cerr << "BD-RE: burnt, grown, blanked, formatted and burnt in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
              << " s at unlimited speed\n";
}

TEST_F(BDE2E, AnImageIsWrittenAsItIsAndVerified) {
    auto c = startWith("bd-r", {"verify on"});
    std::string tree = makeTree("image", 3u << 20);
    std::string image = box->dir + "/upload/image.iso";
    ASSERT_TRUE(makeImageOf(tree, image));
    std::string data = e2e::readFile(image);
    ASSERT_NO_FATAL_FAILURE(uploadImage(*c, image));
    Lines reply = onMedium(*c, "BD-R", "burnSession", {"setVerify"});
    ASSERT_EQ(reply.back(), "OK cdrecord success") << testing::PrintToString(reply);
    size_t executing = find(reply, "MKISOFS Executing 'builtin_dd if=");
    ASSERT_LT(executing, reply.size());
    EXPECT_LT(executing, find(reply, "HINT verifying"));
    std::string written = e2e::readFile(disc());
    EXPECT_TRUE(written.substr(0, data.size()) == data);

    // A data session verified too, on a fresh BD-RE.
    ASSERT_EQ(vd({"insert", "0,0,0", "bd-re"}), 0);
    upload(*c, tree);
    reply = onMedium(*c, "BD-RE", "burnSession", {"setVerify"});
    ASSERT_EQ(reply.back(), "OK cdrecord success") << testing::PrintToString(reply);
    EXPECT_TRUE(has(reply, "HINT verifying"));

    // A disc damaged by its write is found so.
    ASSERT_EQ(vd({"insert", "0,0,0", "bd-re"}), 0);
    ASSERT_EQ(vd({"fault", "0,0,0", "corrupt-after-write"}), 0);
    upload(*c, tree);
    reply = onMedium(*c, "BD-RE", "burnSession", {"setVerify"});
    EXPECT_TRUE(startsWith(reply.back(), "ERR ")) << reply.back();
    EXPECT_TRUE(has(reply, "HINT verifying"));
}

// A file beyond 4 GiB with xorrisofs as the image program: written in
// several extents to a BD-R left open, a second session appended over it,
// and both sessions' files read back byte for byte.
TEST_F(BDE2E, AFileBeyondFourGiBOnABDRAndASecondSessionReadBack) {
    if (!onPath("xorrisofs")) GTEST_SKIP() << "xorrisofs is needed";
    auto t0 = std::chrono::steady_clock::now();
    auto c = startWith("bd-r", {"mkisofsPath xorrisofs"});
    std::string first = makeTree("first", 1u << 20);
    upload(*c, first, "first");
    std::string track = spoolTrack("first");
    ASSERT_NE(track, "");
    const long long big = 5LL << 30;
    std::string source = box->dir + "/upload/big.bin";
    sparseFile(source, big, 11);
    ASSERT_EQ(link(source.c_str(), (track + "/big.bin").c_str()), 0);
    Lines reply = onMedium(*c, "BD-R", "burnSession multi");
    ASSERT_EQ(reply.back(), "OK cdrecord success") << testing::PrintToString(reply);
    double burnt = since(t0);
    // growisofs runs the configured program, told to write large files.
    size_t executing = find(reply, "MKISOFS Executing '");
    ASSERT_LT(executing, reply.size());
    EXPECT_NE(reply[executing].find("xorrisofs -iso-level 3 -input-charset "), std::string::npos)
        << reply[executing];
    std::set<std::string> paths = treePaths(first);
    paths.insert("/big.bin");
    EXPECT_EQ(listing(), paths);
    expectFilesOn(first);
    expectReadBack("big.bin", source, "0");
    double readBack = since(t0);

    closeTray();
    std::string second = box->dir + "/upload/second";
    fs::create_directories(second);
    std::ofstream(second + "/second.bin", std::ios::binary) << randomBytes(3u << 20, 12);
    upload(*c, second, "second");
    reply = onMedium(*c, "BD-R", "burnSession multi");
    ASSERT_EQ(reply.back(), "OK cdrecord success") << testing::PrintToString(reply);
    std::string start2 = sessionStart(2);
    ASSERT_NE(start2, "");
    executing = find(reply, "MKISOFS Executing '");
    ASSERT_LT(executing, reply.size());
    EXPECT_NE(reply[executing].find("xorrisofs -C 0," + start2 + " -M "), std::string::npos)
        << reply[executing];
    double appended = since(t0);
    EXPECT_EQ(listing(), paths);
    paths.insert("/second.bin");
    EXPECT_EQ(listing(start2), paths);
    expectFilesOn(first, start2);
    expectFilesOn(second, start2);
    expectReadBack("big.bin", source, start2);
    expectReadBack("second.bin", second + "/second.bin", start2);
    struct stat st;
    ASSERT_EQ(stat(disc().c_str(), &st), 0);
    std::cerr << "BD-R with a file of " << big << " bytes: sessions at 0 and " << start2
              << " (blocks), disc image " << st.st_size << " bytes (" << 512LL * st.st_blocks
              << " on disk); first session burnt after " << burnt << " s, read back after "
              << readBack << " s, second appended after " << appended << " s, all in " << since(t0)
              << " s at unlimited speed\n";
    expectWriterFree();
}

// A session of more than 4 GiB whose files are each below genisoimage's
// limit: burnt with genisoimage to a BD-R left open, appended, read back.
TEST_F(BDE2E, ASessionBeyondFourGiBOfSmallerFilesOnABDRAndASecondSession) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = startWith("bd-r");
    std::string first = makeTree("first", 0);
    upload(*c, first, "first");
    std::string track = spoolTrack("first");
    ASSERT_NE(track, "");
    // The largest file genisoimage takes, and one more beside it.
    std::string largest = box->dir + "/upload/largest.bin", more = box->dir + "/upload/more.bin";
    sparseFile(largest, (4LL << 30) - 2, 21);
    sparseFile(more, 300LL << 20, 22);
    ASSERT_EQ(link(largest.c_str(), (track + "/largest.bin").c_str()), 0);
    ASSERT_EQ(link(more.c_str(), (track + "/more.bin").c_str()), 0);
    Lines reply = onMedium(*c, "BD-R", "burnSession multi");
    ASSERT_EQ(reply.back(), "OK cdrecord success") << testing::PrintToString(reply);
    double burnt = since(t0);
    EXPECT_LT(find(reply, "MKISOFS Executing 'genisoimage -input-charset "), reply.size());
    closeTray();
    std::set<std::string> paths = treePaths(first);
    paths.insert({"/largest.bin", "/more.bin"});
    EXPECT_EQ(listing(), paths);
    expectReadBack("largest.bin", largest, "0");
    expectReadBack("more.bin", more, "0");

    std::string second = box->dir + "/upload/second";
    fs::create_directories(second);
    std::ofstream(second + "/after.txt") << "after four GiB\n";
    upload(*c, second, "second");
    reply = onMedium(*c, "BD-R", "burnSession multi");
    ASSERT_EQ(reply.back(), "OK cdrecord success") << testing::PrintToString(reply);
    std::string start2 = sessionStart(2);
    ASSERT_NE(start2, "");
    EXPECT_GT(atoll(start2.c_str()) * 2048, 4LL << 30);
    paths.insert("/after.txt");
    EXPECT_EQ(listing(start2), paths);
    expectFilesOn(second, start2);
    expectFilesOn(first, start2);
    expectReadBack("largest.bin", largest, start2);
    expectReadBack("more.bin", more, start2);
    std::cerr << "BD-R session of " << (4LL << 30) - 2 + (300LL << 20)
              << " bytes of files: second session at block " << start2 << "; first burnt in "
              << burnt << " s, all in " << since(t0) << " s at unlimited speed\n";
    expectWriterFree();
}

// With genisoimage a file it cannot take is refused before the disc is
// touched, on every medium growisofs writes, and the session stays in the
// spool (the largest file it takes is burnt in the test above).
TEST_F(BDE2E, AFileGenisoimageCannotTakeIsRefusedBeforeTheBurn) {
    start({}, {"--bd-writer"});
    auto c = connect();
    struct Case {
        const char *disc;
        const char *medium;
        long long size;
        bool format;  // setFormat first: nothing formats the disc either
        const char *reply;
    } cases[] = {
        {"bd-r", "BD-R", 5LL << 30, false,
         "ERR big.bin is 5368709120 bytes: genisoimage puts no file larger than 4294967294 bytes "
         "into an image; set mkisofsPath to xorrisofs"},
        {"bd-re", "BD-RE", (4LL << 30) - 1, true,
         "ERR big.bin is 4294967295 bytes: genisoimage puts no file larger than 4294967294 bytes "
         "into an image; set mkisofsPath to xorrisofs"},
        {"dvd+rw", "DVD+RW", 4LL << 30, false,
         "ERR big.bin is 4294967296 bytes: genisoimage puts no file larger than 4294967294 bytes "
         "into an image; set mkisofsPath to xorrisofs"},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.medium) + " " + std::to_string(k.size));
        ASSERT_EQ(vd({"insert", "0,0,0", k.disc}), 0);
        std::string name = "large" + std::to_string(n++);
        upload(*c, makeTree(name, 0));
        std::string track = spoolTrack(name);
        ASSERT_NE(track, "");
        sparseFile(track + "/big.bin", k.size, 31);
        EXPECT_EQ(c->command("setMedium " + std::string(k.medium)), Lines{"OK "});
        if (k.format) {
            EXPECT_EQ(c->command("setFormat"), Lines{"OK "});
        }
        Lines reply = c->command("burnSession");
        EXPECT_EQ(reply.back(), k.reply);
        EXPECT_FALSE(has(reply, "HINT growisofs started"));
        EXPECT_FALSE(has(reply, "HINT dvd-format started"));
        if (trayOpen()) closeTray();
        EXPECT_NE(status().find("blank: yes\n"), std::string::npos) << status();
        // Nothing of the session is lost.
        EXPECT_EQ(fs::file_size(track + "/big.bin"), (uintmax_t)k.size);
        EXPECT_TRUE(fs::exists(track + "/top.txt"));
    }
    expectWriterFree();
}

TEST_F(BDE2E, TheStatusPageAndStatusJsonDuringABurn) {
    auto c = startWith("bd-r");
    // 1x of a BD is 4.5 MB a second: some 12 MB take a few seconds.
    ASSERT_EQ(vd({"speed", "0,0,0", "1"}), 0);
    std::string tree = makeTree("slow", 12u << 20);
    upload(*c, tree);
    std::vector<std::string> json, pages;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            std::string doc = compactGet("/status.json");
            if (doc.find("\"state\":\"writing\"") != std::string::npos) json.push_back(doc);
            std::string page = e2e::httpGet(box->port, "/status.html");
            if (page.find("writing") != std::string::npos) pages.push_back(page);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    Lines reply = onMedium(*c, "BD-R", "burnSession");
    done = true;
    watcher.join();
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    ASSERT_FALSE(json.empty()) << "no /status.json showed the writer writing";
    EXPECT_NE(json.back().find("\"medium\":\"BD-R\""), std::string::npos) << json.back();
    EXPECT_NE(json.back().find("\"writesBD\":true"), std::string::npos) << json.back();
    EXPECT_FALSE(pages.empty()) << "no status page showed the writer writing";
    std::string after = compactGet("/status.json");
    EXPECT_EQ(after.find("\"medium\""), std::string::npos) << after;
    std::string metrics = e2e::httpGet(box->port, "/metrics");
    EXPECT_NE(metrics.find("bst_writer_writes_bd{writer=\"1\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("bst_writer_medium{writer=\"1\",medium=\"BD-R\"} 0\n"),
              std::string::npos)
        << metrics;
}

TEST_F(BDE2E, AWriterWithoutBDRefuses) {
    // The sandbox's usual writer writes DVD and CD only.
    start();
    auto c = connect();
    for (const char *medium : {"BD-R", "BD-RE"}) {
        Lines reply = c->command(std::string("setMedium ") + medium);
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_TRUE(startsWith(reply[0], "ERR VDRIVE DVD+-RW")) << reply[0];
        EXPECT_NE(reply[0].find(" does not seem to be a BD writer"), std::string::npos) << reply[0];
    }
    std::string json = compactGet("/status.json");
    EXPECT_NE(json.find("\"writesBD\":false"), std::string::npos) << json;
    // A DVD+RW burn is as it was.
    ASSERT_EQ(vd({"insert", "0,0,0", "dvd+rw"}), 0);
    upload(*c, makeTree("dvd", 0));
    EXPECT_EQ(c->command("setMedium DVD+RW"), Lines{"OK "});
    EXPECT_EQ(c->command("burnSession").back(), "OK cdrecord success");
}

TEST_F(BDE2E, ADiscOfTheWrongKindIsNamed) {
    start({}, {"--bd-writer"});
    std::string tree = makeTree("wrong", 0);
    auto c = connect();
    struct Case {
        const char *disc;
        const char *setMedium;  // nullptr: the CD-R of a new session
        const char *job;
        const char *error;
    } cases[] = {
        {"dvd+rw", "setMedium BD-R", "burnSession",
         "ERR Invalid medium! The writer holds a DVD+RW, not a BD-R."},
        {"bd-r", "setMedium BD-RE", "burnSession",
         "ERR Invalid medium! The writer holds a BD-R, not a BD-RE."},
        {"bd-re", "setMedium BD-R", "burnSession",
         "ERR Invalid medium! The writer holds a BD-RE, not a BD-R."},
        {"cd-r", "setMedium BD-R", "burnSession",
         "ERR Invalid medium! The writer holds a CD-R, not a BD-R."},
        {"bd-re", "setMedium DVD+RW", "burnSession",
         "ERR Invalid medium! The writer holds a BD-RE, not a DVD+RW."},
        {"bd-r", nullptr, "burnSession",
         "ERR Invalid medium! The writer holds a BD-R, not a CD-R(W)."},
        {"dvd+rw", "setMedium BD-RE", "blank fast",
         "ERR Invalid medium! The writer holds a DVD+RW, not a BD-RE."},
        {"bd-r", "setMedium BD-R", "blank fast", "ERR Invalid medium! A BD-R cannot be blanked."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.disc) + " " + (k.setMedium ? k.setMedium : "CD-R") + " " +
                     k.job);
        ASSERT_EQ(vd({"insert", "0,0,0", k.disc}), 0);
        upload(*c, tree);
        if (k.setMedium) {
            EXPECT_EQ(c->command(k.setMedium), Lines{"OK "});
        }
        Lines reply = c->command(k.job);
        EXPECT_EQ(reply.back(), k.error);
        EXPECT_FALSE(has(reply, "HINT growisofs started"));
        EXPECT_FALSE(has(reply, "MKISOFS Executing"));
        if (trayOpen()) closeTray();
        EXPECT_NE(status().find("blank: yes\n"), std::string::npos) << status();
    }
    expectWriterFree();
}

}  // namespace
