// The burn jobs against the real daemon on emulated drives: uploads burnt
// and read back, copies, blanking, the writer queue and reservation, the
// failures, and the statistics every job leaves.
#include "base/tests/tool_noise.h"
#include "jobs_fixture.h"

namespace {

using namespace jobs;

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
    ASSERT_TRUE(trayUser->settle()) << "the tray was still open after 60 s";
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
    std::string second = sessionStart(2);
    ASSERT_NE(second, "") << st;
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
    // The job learns that no further session fits from wodim's "Last
    // chance to quit" line, stops it and starts again without -multi; a
    // real drive counts the grace time down in seconds, which leaves the
    // daemon time to stop it. The emulator skips the countdown at unlimited
    // speed and could have written the track before the stop arrived on a
    // busy machine, so here it counts as a drive does (and writes fast).
    ASSERT_EQ(vd({"speed", "0,0,0", "500"}), 0);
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

// wodim warns on standard error about every bus,target,lun device before it
// prints the numbers of -msinfo: the second session still goes after the
// first (-C and -M), with both sessions' files in its file system. With the
// stand-in's own warning, and with a cdrecord that prints it once more first.
TEST_F(JobsE2E, AppendedSessionAfterWodimsWarning) {
    testutil::TempDir tools("bst-wodim");
    std::string wrapper = tools / "cdrecord";
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s' '" << testutil::wodimPreamble()
                           << "' >&2\nexec '" << BST_BINARY_DIR
                           << "/libexec/vdrive/cdrecord' \"$@\"\n";
    chmod(wrapper.c_str(), 0755);
    for (const std::string &cdrecord : {std::string(), wrapper}) {
        SCOPED_TRACE(cdrecord.empty() ? "the stand-in" : "the stand-in after a wrapper");
        if (cdrecord.empty())
            start();
        else
            start({"cdrecordPath " + cdrecord});
        std::string one = makeTree("one", 0);
        std::ofstream(one + "/only in one.txt") << "first\n";
        std::string two = box->dir + "/upload/two";
        fs::create_directories(two);
        std::ofstream(two + "/only in two.txt") << "second\n";
        {
            auto c = connect();
            upload(*c, one);
            Lines reply = c->command("burnSession multi");
            EXPECT_EQ(reply.back(), "OK cdrecord success");
            EXPECT_TRUE(has(reply, "HINT msinfo 0 0"));
        }
        ASSERT_EQ(vd({"close", "0,0,0"}), 0);
        std::string first = sessionStart(1);
        Lines reply;
        {
            auto c = connect();
            upload(*c, two);
            reply = c->command("burnSession multi");
        }
        EXPECT_EQ(reply.back(), "OK cdrecord success");
        std::string second = sessionStart(2);
        ASSERT_NE(second, "") << status();
        std::string hint = "HINT msinfo " + std::to_string(2 * atoll(first.c_str())) + " " +
                           std::to_string(2 * atoll(second.c_str()));
        EXPECT_TRUE(has(reply, hint)) << hint;
        // The second session's file system reads at its own block (-C) and
        // holds the first one's files (-M).
        EXPECT_EQ(isoinfo({"-R", "-T", second, "-x", "/only in two.txt"}, disc()), "second\n");
        EXPECT_EQ(isoinfo({"-R", "-T", second, "-x", "/only in one.txt"}, disc()), "first\n");
        EXPECT_EQ(isoinfo({"-R", "-x", "/only in one.txt"}, disc()), "first\n");
    }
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

    // Before a burn a write-once disc has no table of contents to blank:
    // the failure is dropped and the session written.
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
    std::string root = makeTree("toc", 0);
    upload(*c, root);
    EXPECT_EQ(c->command("setBlankTOC"), Lines{"OK "});
    Lines reply = c->command("burnSession");
    EXPECT_TRUE(has(reply, "HINT blanking TOC"));
    EXPECT_EQ(reply.back(), "OK cdrecord success");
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

TEST_F(JobsE2E, CopyWaitsForTheMasterItAskedFor) {
    start({"copySupport on", "waitForCD 1"});
    std::string root = makeTree("waited", 1u << 20);
    std::string master = box->dir + "/master.iso";
    ASSERT_EQ(runTo({"genisoimage", "-quiet", "-R", "-o", master, root}, "/dev/null"), 0);
    // The master is in the reader already and a blank in the writer: the
    // job opens the reader for the master and must wait until it is in.
    ASSERT_EQ(vd({"insert", "1,0,0", "--master", master}), 0);
    auto c = connect();
    c->send("burnCopy\n");
    std::string l;
    while ((l = c->line()) != "INFO Please insert the master CD into the CD-ROM drive No. 1!")
        ASSERT_TRUE(startsWith(l, "INFO ") || startsWith(l, "HINT ")) << l;
    EXPECT_TRUE(trayOpen("1,0,0"));
    ASSERT_TRUE(e2e::waitForText(box->outputPath(), "waiting for the master"))
        << "the job did not say within 60 s that it waits for the master";
    ASSERT_EQ(vd({"close", "1,0,0"}), 0);
    Lines reply = c->reply();
    EXPECT_EQ(reply.front(), "HINT CD detected");
    EXPECT_EQ(reply.back(), "OK cdrecord success");
    std::string written = e2e::readFile(disc());
    std::string image = e2e::readFile(master);
    ASSERT_GE(written.size(), image.size());
    EXPECT_TRUE(written.compare(0, image.size(), image) == 0);

    // Any input ends the wait, as it ends the wait for a blank; reader and
    // writer are free again.
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
    c->send("burnCopy\n");
    while ((l = c->line()) != "INFO Please insert the master CD into the CD-ROM drive No. 1!")
        ASSERT_TRUE(startsWith(l, "INFO ") || startsWith(l, "HINT ")) << l;
    c->send("noop\n");
    EXPECT_EQ(c->reply(), Lines{"ERR waiting for the master cancelled"});
    EXPECT_EQ(c->reply(), Lines{"OK "});
    Lines sessions = statistics("sessions");
    EXPECT_EQ(sessions.size(), 1u) << "no copy was attempted without a master";
    expectWriterFree();
}

TEST_F(JobsE2E, NamesBurnWhateverLocaleTheDaemonRunsIn) {
    // The names are the bytes the protocol stored: one a character without
    // useUTF8, UTF-8 with it. The Joliet names read back as ISO 8859-1.
    struct Case {
        const char *locale;
        const char *useUTF8;
        std::string name, joliet;
    } cases[] = {
        {"C.UTF-8", "useUTF8 off", "l\xe9gal.txt", "/l\xe9gal.txt"},
        {"C", "useUTF8 on", "caf\xc3\xa9.txt", "/caf\xe9.txt"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.locale) + ", " + k.useUTF8);
        locale = k.locale;
        start({k.useUTF8});
        std::string root = box->dir + "/upload/names";
        fs::create_directories(root);
        std::ofstream(root + "/" + k.name) << "named\n";
        auto c = connect();
        upload(*c, root);
        EXPECT_EQ(c->command("burnSession").back(), "OK cdrecord success");
        expectTreeOn(disc(), root);
        EXPECT_EQ(isoinfo({"-J", "-j", "iso8859-1", "-f"}, disc()), k.joliet + "\n");
    }
}

TEST_F(JobsE2E, ConnectionsQueueForTheWriterAndInputCancelsTheWait) {
    start({"maxOpenSessions 6"});
    // An empty, open tray: the first job holds the writer until a disc comes.
    ASSERT_EQ(vd({"eject", "0,0,0"}), 0);
    std::string root = makeTree("queue", 0);
    auto a = connect(), b = connect(), c = connect();
    for (Client *k : {a.get(), b.get(), c.get()}) upload(*k, root);
    a->send("burnSession\n");
    EXPECT_EQ(a->line(), "HINT job 1 /job/1");
    std::string l;
    while ((l = a->line()) != "HINT writer reserved") ASSERT_TRUE(startsWith(l, "INFO ")) << l;
    b->send("burnSession\n");
    EXPECT_EQ(b->line(), "HINT job 2 /job/2");
    EXPECT_EQ(b->line(), "HINT rank 1");
    c->send("burnSession\n");
    EXPECT_EQ(c->line(), "HINT job 3 /job/3");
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
    start({"waitForCD 0", "ejectOnReservation on", "copySupport on"});
    std::ofstream(box->dir + "/etc/waitForCD")
        << "Writer $writerNo ($writerType), again $writerNo\n"
        << "for %d minutes, that is $reservedMinutes, %d";
    // No disc, tray closed.
    ASSERT_EQ(vd({"eject", "0,0,0"}), 0);
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    std::string root = makeTree("nodisc", 0);
    auto c = connect();
    upload(*c, root);
    long long openings = trayOpenings();
    Lines reply = c->command("burnSession");
    EXPECT_EQ(takeJobLine(reply), 1);
    ASSERT_GE(reply.size(), 4u);
    EXPECT_TRUE(startsWith(reply[0], "INFO Writer 1 (")) << reply[0];
    EXPECT_NE(reply[0].find("), again $writerNo"), std::string::npos) << reply[0];
    EXPECT_EQ(reply[1], "INFO for 0 minutes, that is 0, %d");
    EXPECT_EQ(reply[2], "HINT writer reserved");
    EXPECT_EQ(reply.back(), "ERR reservation timeout");
    EXPECT_GT(trayOpenings(), openings) << "the tray opened for the disc";
    EXPECT_FALSE(trayOpen()) << "and closed again";
    expectWriterFree();

    unlink((box->dir + "/etc/waitForCD").c_str());
    reply = c->command("blank fast");
    EXPECT_NE(takeJobLine(reply), 0);
    EXPECT_EQ(reply.front(), "INFO Please insert a CD-R(W)!");
    EXPECT_EQ(reply.back(), "ERR reservation timeout");

    // The wait for a master has the same time limit.
    reply = c->command("burnCopy");
    EXPECT_EQ(reply.back(), "ERR no master in the CD-ROM drive");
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
    ASSERT_TRUE(e2e::waitUntil([&] { return !statistics("sessions").empty(); }, 120))
        << "no statistics line of the offline burn in 120 s\n"
        << box->logText();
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
        EXPECT_EQ(c->command("burnSession"), (Lines{"HINT job 1 /job/1", "ERR empty session"}));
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
