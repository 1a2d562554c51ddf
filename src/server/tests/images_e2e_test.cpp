// Images and their writing as a client gets them through the real daemon:
// names as the options say, a hidden earlier session, the boot image
// forms, and every fault of the emulated writer as the client's ERR line.
#include "jobs_fixture.h"

namespace {

using namespace jobs;

// Uploads trees over client connections, burns them on the emulated writer and judges each burn by
// its final reply, by what isoinfo reads back from the disc, or by the statistics line. A test
// starts the daemon, then a connection uploads, sends its options and burns, in that order, with
// burn doing the last two. The table-driven tests put a new disc in before each burn, while the
// hidden-contents test closes the tray on the same disc to append to it. The fixture's box is
// shared state: its upload directory, spool and drive carry over from one case to the next within
// a test.
class ImagesE2E : public JobsE2E {
  protected:
    // A tree whose names hold non-ASCII bytes: UTF-8 and ISO 8859-1.
    std::string makeNamedTree(const std::string &name) {
        // The file streams below make no directories, so "dir with blanks" has to come from
        // makeTree.
        std::string root = makeTree(name, 0);
        // The literal is split because a hex escape takes in every hex digit that follows: without
        // the breaks, the "de" and the "a" would become part of the escapes.
        std::ofstream(root +
                      "/dir with blanks/\xc3\xbcnic\xc3\xb6"
                      "de \xc3\xb1"
                      "ame.txt")
            << "utf-8\n";
        std::ofstream(root + "/dir with blanks/caf\xe9 \xfc.txt") << "latin-1\n";
        return root;
    }
    // The paths isoinfo lists, as a set, so their order does not count. A session is given by its
    // start block; with "" no -T is passed and the first session is read.
    std::set<std::string> listing(const Args &how, const std::string &session = "") {
        Args a = how;
        if (!session.empty()) a.insert(a.end(), {"-T", session});
        a.push_back("-f");
        std::string text = isoinfo(a, disc());
        std::set<std::string> out;
        size_t start = 0;
        // Only text ended by a LF counts as a path: "/a\n/b\n" gives "/a" and "/b", and the empty
        // rest after the last LF is not inserted.
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.insert(text.substr(start, nl - start));
        return out;
    }
    // The command lines before the burn (after the upload, in its session).
    Lines burn(Client &c, const Lines &before) {
        for (const std::string &command : before) EXPECT_EQ(c.command(command), Lines{"OK "});
        return c.command("burnSession");
    }
};

TEST_F(ImagesE2E, NamesAsTheOptionsSay) {
    start();
    std::string root = makeNamedTree("names");
    // Protocol 1 keeps Joliet and Rock Ridge names; from protocol 2 on they
    // are asked for one by one.
    struct Case {
        const char *name;
        Lines commands;
        bool joliet, rockRidge;
    } cases[] = {
        {"protocol 1", {}, true, true},
        {"neither", {"setProtocol 4", "resetOptions", "setCloseCD"}, false, false},
        {"Joliet", {"setProtocol 4", "resetOptions", "setCloseCD", "setJoliet"}, true, false},
        {"Rock Ridge",
         {"setProtocol 4", "resetOptions", "setCloseCD", "setRockRidge"},
         false,
         true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
        auto c = connect();
        upload(*c, root);
        EXPECT_EQ(burn(*c, k.commands).back(), "OK cdrecord success");
        std::string d = isoinfo({"-d"}, disc());
        // isoinfo reports a missing extension by its "NO ..." line, so the extension counts as
        // present when that line is not found.
        EXPECT_EQ(d.find("NO Joliet present") == std::string::npos, k.joliet) << d;
        EXPECT_EQ(d.find("NO Rock Ridge present") == std::string::npos, k.rockRidge) << d;
        if (k.rockRidge) {
            EXPECT_EQ(listing({"-R"}), treePaths(root));
        }
        if (k.joliet) {
            // Both file names come back byte for byte only if each byte was taken as one
            // character: the UTF-8 bytes c3 bc go in as two characters and return as the same two
            // bytes.
            EXPECT_EQ(listing({"-J", "-j", "iso8859-1"}), treePaths(root));
        }
        if (k.joliet && k.rockRidge) expectTreeOn(disc(), root);
    }
}

TEST_F(ImagesE2E, HiddenContentsShowOnlyTheNewSession) {
    start();
    std::string one = makeTree("one", 0);
    // Made by hand so that it holds a single file: anything carried over from the first session
    // would show as extra paths in the listing of the second.
    std::string two = box->dir + "/upload/two";
    fs::create_directories(two);
    std::ofstream(two + "/only in two.txt") << "new\n";
    {
        auto c = connect();
        upload(*c, one);
        EXPECT_EQ(c->command("burnSession multi").back(), "OK cdrecord success");
    }
    // Pushes the same disc back in after the burn, so that the next job appends to it.
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    {
        auto c = connect();
        upload(*c, two);
        EXPECT_EQ(burn(*c, {"setHideContents"}).back(), "OK cdrecord success");
    }
    std::string second = sessionStart(2);
    // An empty start would make listing drop -T and read the first session instead, so the test
    // stops here.
    ASSERT_NE(second, "") << status();
    EXPECT_EQ(listing({"-R"}, second), treePaths(two));
    EXPECT_EQ(listing({"-R"}), treePaths(one)) << "the first session is still there";
}

// Through the image file: a missing boot image stops genisoimage itself.
// With removeSessions every job leaves the image file empty.
TEST_F(ImagesE2E, BootImagesInTheirThreeFormsAndAMissingOne) {
    start({"imageOnTheFly off", "removeSessions on"});
    std::string imageFile = box->dir + "/spool/cdimage0.iso";
    // The image is emptied right after the final reply.
    auto imageBytes = [&] {
        struct stat st;
        bool emptied = e2e::waitUntil(
            [&] { return stat(imageFile.c_str(), &st) == 0 && st.st_size == 0; }, 60);
        if (!emptied) ADD_FAILURE() << imageFile << " was not emptied in 60 s";
        // A file that cannot be read gives -1, so a missing image file does not pass for an
        // emptied one.
        return stat(imageFile.c_str(), &st) == 0 ? (long long)st.st_size : -1;
    };
    std::string root = makeTree("boot", 0);
    // Only the size differs between the cases, as each image starts with the same 512 bytes and is
    // zeros after them; the boot form thus follows from the size.
    struct Case {
        long long size;
        const char *media;
    } cases[] = {
        {1474560, "1.44"},
        {2 * 1024 * 1024, "No Emulation"},
        {20 * 1024 * 1024, "Hard Disk"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.size);
        std::string boot = root + "/boot.img";
        {
            // A hard disk image needs a partition table: one partition.
            std::string mbr(512, '\0');
            const unsigned char entry[16] = {0x80, 1, 1, 0, 0x83, 15,   63, 1,
                                             63,   0, 0, 0, 0x40, 0x9C, 0,  0};
            // The first of the table's four slots of 16 bytes; they end at 446 + 64 = 510, where
            // the two closing bytes go.
            memcpy(&mbr[446], entry, sizeof entry);
            mbr[510] = '\x55';
            mbr[511] = '\xAA';
            std::ofstream(boot, std::ios::binary | std::ios::trunc) << mbr;
        }
        // Extends the 512 bytes with zeros to the wanted size. The temporary stream above is
        // closed by the end of its statement, so its bytes are in the file by now.
        ASSERT_EQ(truncate(boot.c_str(), k.size), 0);
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
        auto c = connect();
        upload(*c, root);
        EXPECT_EQ(burn(*c, {"setBootImage /boot.img"}).back(), "OK cdrecord success");
        EXPECT_EQ(imageBytes(), 0);
        std::string d = isoinfo({"-d"}, disc());
        size_t at = d.find("Boot media ");
        ASSERT_NE(at, std::string::npos) << d;
        // Searches just the "Boot media" line, so that the same words elsewhere in the output
        // cannot match.
        EXPECT_NE(d.substr(at, d.find('\n', at) - at).find(k.media), std::string::npos) << d;
    }
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
    auto c = connect();
    upload(*c, root);
    // The jobs before left the file empty, so it is filled by hand: otherwise a size of 0 after
    // the failed job would prove nothing.
    std::ofstream(imageFile) << "what an earlier job left";
    // The tree still holds boot.img, but not this name. On the fly the same mistake ends as "ERR
    // unknown cdrecord error", as the last case of the next test expects.
    EXPECT_EQ(burn(*c, {"setBootImage no-such.img"}).back(), "ERR can't make CD-image");
    EXPECT_EQ(imageBytes(), 0);
    EXPECT_TRUE(statistics("sessions").back().ends_with(" S can't_make_CD-image"))
        << statistics("sessions").back();
    expectWriterFree();
}

// On the fly: the emulator's faults as the client reads them.
TEST_F(ImagesE2E, FaultsReachTheClientAsTheirCause) {
    start();
    std::string root = box->dir + "/upload/small";
    fs::create_directories(root);
    std::ofstream(root + "/small.txt") << "small\n";
    // The last argument is the text the client must get back after "ERR ".
    const Args writeError = {"fault", "0,0,0", "write-error", "3", "0C", "00", "write error"};
    // A tiny image takes 512 blocks on the fly; overburning reaches 2 %
    // beyond the disc.
    struct Case {
        const char *name;
        Args fault;
        // 0 leaves the size to the emulator. With 505 blocks the 512 needed are too many, but 2 %
        // more makes about 515, so the same tree fits with setOverburn.
        int discBlocks;
        Lines commands;
        std::string reply;
    } cases[] = {
        {"sense data of the failed write", writeError, 0, {}, "ERR write error"},
        {"larger than the disc", {}, 505, {}, "ERR may not fit"},
        {"larger than the disc, overburnt", {}, 505, {"setOverburn"}, "OK cdrecord success"},
        {"a drive that wants the disc re-loaded",
         {"fault", "0,0,0", "reload"},
         0,
         {},
         "ERR Hardware error. Try again!"},
        {"a high speed medium",
         {"fault", "0,0,0", "high-speed"},
         0,
         {},
         "ERR Trying to use high speed medium on low speed writer."},
        {"a boot image genisoimage cannot find",
         {},
         0,
         {"setBootImage no-such.img"},
         "ERR unknown cdrecord error"},
    };
    size_t failures = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Args insert = {"insert", "0,0,0", "cd-r"};
        if (k.discBlocks > 0)
            insert.insert(insert.end(), {"--blocks", std::to_string(k.discBlocks)});
        ASSERT_EQ(vd(insert), 0);
        // Takes away the fault of the case before, as a case with an empty fault sets none of its
        // own.
        ASSERT_EQ(vd({"fault", "0,0,0", "clear"}), 0);
        if (!k.fault.empty()) {
            ASSERT_EQ(vd(k.fault), 0);
        }
        auto c = connect();
        upload(*c, root);
        EXPECT_EQ(burn(*c, k.commands).back(), k.reply);
        Lines sessions = statistics("sessions");
        ASSERT_FALSE(sessions.empty());
        if (startsWith(k.reply, "ERR ")) {
            failures++;
            // The statistics hold the same cause with underscores for blanks: "ERR may not fit" is
            // looked for as " S may_not_fit" at the end of the newest line.
            std::string cause = k.reply.substr(4);
            std::replace(cause.begin(), cause.end(), ' ', '_');
            EXPECT_TRUE(sessions.back().ends_with(" S " + cause)) << sessions.back();
        }
        expectWriterFree();
    }
    // One line for each job, failed or not: six cases leave six lines, and five of them are
    // failures, since only the overburnt disc succeeds.
    EXPECT_EQ(statistics("sessions").size(), std::size(cases));
    EXPECT_EQ(failures, std::size(cases) - 1);
}

}  // namespace
