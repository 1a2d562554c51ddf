// Verification and the cdrdao copy against the real daemon on emulated
// drives: a verified burn and its progress, discs damaged after their write,
// the verify tool by hand on a burnt disc, and copies of data and audio
// masters with cdrdao.
#include "copy_fixture.h"

namespace {

using namespace jobs;

std::string verifier() {
    return std::string(BST_BINARY_DIR) + "/bin/BSTverify";
}

// The percentages the client got after "HINT verifying".
std::vector<int> verifyProgress(const Lines &reply) {
    std::vector<int> out;
    bool verifying = false;
    for (const std::string &l : reply) {
        if (l == "HINT verifying") verifying = true;
        int p;
        if (verifying && sscanf(l.c_str(), "HINT percentDone %d", &p) == 1) out.push_back(p);
    }
    return out;
}

class VerifyE2E : public CopyE2E {
  protected:
    // Runs burnCopy: the master's tracks (vdrive insert's words) go into
    // the reader, the blank disc into the writer.
    Lines copy(Client &c, const Args &master, const Args &blank = {"cd-r"}) {
        Args insertMaster = {"insert", "1,0,0"}, insertBlank = {"insert", "0,0,0"};
        insertMaster.insert(insertMaster.end(), master.begin(), master.end());
        insertBlank.insert(insertBlank.end(), blank.begin(), blank.end());
        return CopyE2E::copy(c, insertMaster, insertBlank);
    }
};

TEST_F(VerifyE2E, VerifiedBurnReportsItsProgressAndTheToolAgreesByHand) {
    start();
    std::string root = makeTree("verified", 5u << 20);
    auto c = connect();
    Lines reply = burnVerified(*c, root);
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    auto at = std::find(reply.begin(), reply.end(), "HINT verifying");
    ASSERT_NE(at, reply.end());
    EXPECT_LT(std::find(reply.begin(), reply.end(), "HINT CD was closed"), at)
        << "verified after the write";
    std::vector<int> progress = verifyProgress(reply);
    ASSERT_GE(progress.size(), 3u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_LT(progress.front(), progress.back());
    EXPECT_GT(progress.back(), 50);
    EXPECT_LE(progress.back(), 100);
    EXPECT_NE(std::find(reply.begin(), reply.end(), "BSTverify 5"), reply.end())
        << "the tool's lines are relayed";
    Lines sessions = statistics("sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_NE(sessions[0].find(" S OK"), std::string::npos) << sessions[0];

    // The same tool by hand on the disc the daemon left: it matches the
    // tree uploaded, and names what a changed tree no longer has in common.
    std::string out = box->dir + "/by-hand.out";
    EXPECT_EQ(runTo({verifier(), root, disc()}, out), 0) << e2e::readFile(out);
    std::ofstream(root + "/top.txt") << "top, changed\n";
    std::ofstream(root + "/dir with blanks/added.txt") << "added\n";
    fs::remove(root + "/empty");
    std::string big = e2e::readFile(root + "/big verified.bin");
    big[4000000] ^= 1;
    std::ofstream(root + "/big verified.bin", std::ios::binary) << big;
    EXPECT_EQ(runTo({verifier(), root, disc()}, out), 1);
    Lines errors;
    std::istringstream text(e2e::readFile(out));
    for (std::string l; std::getline(text, l);)
        if (startsWith(l, "error: ")) errors.push_back(l);
    EXPECT_EQ(errors, (Lines{"error: /big verified.bin: differs at byte offset 4000000",
                             "error: /dir with blanks/added.txt: missing on the disc",
                             "error: /empty: extra on the disc (not in the source)",
                             "error: /top.txt: size differs (13 bytes in the source, 16 on the "
                             "disc)"}));
}

// A station whose administrator made a directory of default files: every
// data image carries them at its root, and the verification expects them.
TEST_F(VerifyE2E, DefaultFilesOnTheDiscPassTheVerification) {
    testutil::TempDir defaults("bst-defaults-");
    ASSERT_FALSE(defaults.path.empty());
    fs::create_directories(defaults / "dir with blanks");
    fs::create_directories(defaults / "station");
    std::ofstream(defaults / "README.txt") << "burnt at the test station\n";
    std::ofstream(defaults / "dir with blanks/from the station.txt") << "merged\n";
    std::ofstream(defaults / "station/logo.bin", std::ios::binary) << randomBytes(40000, 5);
    start({"defaultFilesDir " + defaults.path + "/"});
    std::string root = makeTree("with defaults", 1u << 20);
    auto c = connect();
    Lines reply = burnVerified(*c, root);
    EXPECT_TRUE(has(reply, "HINT verifying"));
    EXPECT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_EQ(isoinfo({"-R", "-x", "/station/logo.bin"}, disc()),
              e2e::readFile(defaults / "station/logo.bin"))
        << "the default files are on the disc";
    Lines sessions = statistics("sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].ends_with(" S OK")) << sessions[0];
}

TEST_F(VerifyE2E, EverySessionOfAMultiSessionDiscIsVerified) {
    start();
    std::string one = makeTree("one", 0);
    std::string two = box->dir + "/upload/two";
    fs::create_directories(two + "/new dir");
    std::ofstream(two + "/new dir/second.txt") << "second\n";
    std::ofstream(two + "/top.txt") << "top of two, longer\n";
    for (const std::string &root : {one, two}) {
        SCOPED_TRACE(root);
        auto c = connect();
        Lines reply = burnVerified(*c, root, "burnSession multi");
        EXPECT_TRUE(has(reply, "HINT verifying"));
        EXPECT_EQ(reply.back(), "OK cdrecord success");
        ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    }
    EXPECT_NE(status().find("sessions: 2\n"), std::string::npos) << status();
}

TEST_F(VerifyE2E, ADiscDamagedAfterItsWriteFailsTheVerification) {
    start();
    std::string root = makeTree("damaged", 2u << 20);
    std::string image = makeImage(root, "damaged.iso");
    {
        // A data session: the tool's error lines are counted.
        ASSERT_EQ(vd({"fault", "0,0,0", "corrupt-after-write"}), 0);
        auto c = connect();
        Lines reply = burnVerified(*c, root);
        EXPECT_TRUE(has(reply, "HINT verifying"));
        EXPECT_EQ(reply.back(), "ERR 1 verify errors");
        EXPECT_TRUE(has(reply, "BSTverify error: /big damaged.bin: differs at byte offset " +
                                   std::to_string(1u << 20)));
    }
    {
        // An image session: the tool's status decides, its text is the
        // message.
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
        ASSERT_EQ(vd({"fault", "0,0,0", "corrupt-after-write"}), 0);
        auto c = connect();
        uploadImage(*c, image);
        EXPECT_EQ(c->command("setVerify"), Lines{"OK "});
        Lines reply = c->command("burnSession");
        EXPECT_TRUE(has(reply, "HINT verifying"));
        std::string err = reply.back();
        EXPECT_TRUE(startsWith(err, "ERR error: " + box->dir + "/spool/")) << err;
        EXPECT_NE(err.find(".iso: differs from the disc at byte offset "), std::string::npos)
            << err;
        EXPECT_NE(err.find("; BSTverify: 1 difference between "), std::string::npos) << err;
    }
    {
        // The same image on an undamaged disc passes.
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
        auto c = connect();
        uploadImage(*c, image);
        EXPECT_EQ(c->command("setVerify"), Lines{"OK "});
        Lines reply = c->command("burnSession");
        EXPECT_TRUE(has(reply, "HINT verifying"));
        EXPECT_EQ(reply.back(), "OK cdrecord success");
    }
    Lines sessions = statistics("sessions");
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_TRUE(sessions[0].ends_with(" S 1_verify_errors")) << sessions[0];
    EXPECT_NE(sessions[1].find(" I error:"), std::string::npos) << sessions[1];
    EXPECT_TRUE(sessions[2].ends_with(" I OK")) << sessions[2];
    expectWriterFree();
}

TEST_F(VerifyE2E, CdrdaoCopiesVerifiedWhenTheMasterHoldsData) {
    start({"cdrdao on", "copySupport on", "ejectOnReservation on"});
    std::string root = makeTree("master", 1u << 20);
    std::string master = makeImage(root, "master.iso");
    std::string pcm = randomBytes(2352 * 200, 9);
    std::ofstream(box->dir + "/song.cdda", std::ios::binary) << pcm;
    auto c = connect();
    EXPECT_EQ(c->command("setVerify"), Lines{"OK "});

    Lines reply = copy(*c, {"--master", master});
    EXPECT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_TRUE(has(reply, "HINT verifying"));
    EXPECT_GE(verifyProgress(reply).size(), 1u);
    expectCopied(master);

    // An audio master is copied, and not verified even with the option on.
    reply = copy(*c, {"--audio", box->dir + "/song.cdda", "--audio", box->dir + "/song.cdda"});
    EXPECT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_FALSE(has(reply, "HINT verifying"));
    EXPECT_TRUE(has(reply, "HINT Track 01: 0 of 0"));
    EXPECT_TRUE(e2e::readFile(vdriveDir + "/media/0,0,0.t02.cdda") == pcm);

    // A data master whose copy came out damaged fails by the tool's text.
    ASSERT_EQ(vd({"fault", "0,0,0", "corrupt-after-write"}), 0);
    reply = copy(*c, {"--master", master});
    EXPECT_TRUE(has(reply, "HINT verifying"));
    EXPECT_TRUE(startsWith(reply.back(), "ERR error: " + vdriveDir + "/dev/scd1: differs from "))
        << reply.back();

    // A copy cdrdao refuses (the master does not fit the disc) fails with
    // cdrdao's words instead of reporting success.
    ASSERT_EQ(vd({"fault", "0,0,0", "clear"}), 0);
    reply = copy(*c, {"--master", master}, {"cd-r", "--blocks", "300"});
    EXPECT_EQ(reply.back(), "ERR cdrdao: Length of toc exceeds capacity of CD-R.");
    EXPECT_FALSE(has(reply, "HINT verifying"));

    Lines sessions = statistics("sessions");
    ASSERT_EQ(sessions.size(), 4u);
    EXPECT_TRUE(sessions[0].ends_with(" C OK")) << sessions[0];
    EXPECT_TRUE(sessions[1].ends_with(" C OK")) << sessions[1];
    EXPECT_NE(sessions[2].find(" C error:"), std::string::npos) << sessions[2];
    EXPECT_TRUE(sessions[3].ends_with(" C cdrdao:_Length_of_toc_exceeds_capacity_of_CD-R."))
        << sessions[3];
}

}  // namespace
