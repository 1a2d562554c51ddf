// The cdrdao copy and the verification against stand-ins that print
// recorded output: the parser's reading of cdrdao's lines, the command
// lines, the progress for the client and the writer's record, and how a
// verification passes or fails.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "burn/cdrdao.h"
#include "burn_fixture.h"

namespace {

using Args = std::vector<std::string>;

// What cdrdao 1.2.4 prints for an on-the-fly copy of a data CD (the
// progress lines end in a carriage return).
const char kDataCopy[] =
    "Cdrdao version 1.2.4\n"
    "\n"
    "1,0,0: VDRIVE   CD-ROM VD-5200   Rev: 1.00\n"
    "Using driver: Generic SCSI-3/MMC (raw writing) - Version 2.0 (options 0x0000)\n"
    "\n"
    "Track   Mode    Flags  Start                Length\n"
    "------------------------------------------------------------\n"
    " 1      DATA    4      00:00:00(     0)     45:49:12(206187)\n"
    "Leadout DATA    4      45:49:12(206187)\n"
    "\n"
    "Starting on-the-fly copy at speed 4 in write mode...\n"
    "Wrote 0 of 600 MB (Buffer 100%).\r"
    "Wrote 12 of 600 MB (Buffer  97%).\r"
    "Wrote 300 of 600 MB (Buffers  88%  99%).\r"
    "Wrote 600 of 600 MB (Buffer 100%).\r"
    "\n"
    "On-the-fly copy finished successfully.\n";

// Runs cdrdao copies and verifications against scripts and checks the order of the tool runs,
// their arguments and what reaches the client. Scripts append to one shared file, which runs()
// splits back into one list per tool run, so a test can see that the tray was cycled before the
// verify tool started. The parser is first tried alone, line by line, and then through the
// recorder, where its numbers become hints and entries in the writer's record. The verification
// tests build on the same class and add a session with a tree, an image and an audio track.
// Calling fresh() between runs is what keeps the shared file to one case.
class Copying : public BurnFixture {
  public:
    void SetUp() override {
        BurnFixture::SetUp();
        // Every tool run leaves its arguments, one a line, behind a line
        // with its name, in one file: the order of the runs shows.
        settings["cdrecordPath"] = logged("cdrecord", "", 0);
    }
    // The braces send the name line and the arguments through one redirection, and >> appends, so
    // a later tool does not wipe out the record of an earlier one.
    std::string logged(const std::string &name, const std::string &output, int status) {
        std::string data = write("tools/" + name + ".out", output);
        return tool(name, "{ echo '[" + name + "]'; for a; do printf '%s\\n' \"$a\"; done; } >> '" +
                              runsFile() + "'\ncat '" + data + "'\nexit " + std::to_string(status) +
                              "\n");
    }
    std::string runsFile() const { return tmp / "runs"; }
    // The runs in order, each as its name followed by its arguments.
    std::vector<Args> runs() const {
        std::vector<Args> out;
        // For example "[cdrecord]\ndev=0,0,0\n-eject\n" becomes the one run {"cdrecord",
        // "dev=0,0,0", "-eject"}. Text after the last newline is dropped.
        std::string all = testutil::readFile(runsFile());
        size_t start = 0;
        for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string l = all.substr(start, nl - start);
            // A line in square brackets starts a new run, so a tool argument of that shape would
            // be mistaken for a name. The size check keeps a bare "[]" from becoming a run with an
            // empty name, and lines ahead of the first name are ignored.
            if (l.size() > 2 && l.front() == '[' && l.back() == ']')
                out.push_back({l.substr(1, l.size() - 2)});
            else if (!out.empty())
                out.back().push_back(l);
        }
        return out;
    }
    void fresh() { freshRun(runsFile()); }
};

TEST_F(Copying, ParserReadsTheLinesOfACopy) {
    // Kind 1 marks a progress line, 0 anything else. A line that is not accepted as progress
    // leaves the counts at 0 and the fill at 100, which is also the fill when a valid line
    // mentions no buffer. The medium record changes for track 1 with DATA, and not for track 2 or
    // the lead-out.
    struct Case {
        const char *line;
        int kind;
        int written, total, fill;
        bool firstTrackIsData;
    } cases[] = {
        {"Wrote 12 of 600 MB (Buffer  97%).", 1, 12, 600, 97, false},
        {"Wrote 12 of 600 MB (Buffer 100%).", 1, 12, 600, 100, false},
        // Today's form when the drive reports its own buffer: cdrdao's
        // buffer comes first.
        {"Wrote 300 of 600 MB (Buffers  88%  99%).", 1, 300, 600, 88, false},
        {"Wrote 5 of 10 MB", 1, 5, 10, 100, false},
        {"Wrote 5 MB", 0, 0, 0, 100, false},
        // Beyond the total, below zero or a fill past 100 %: no progress.
        {"Wrote 700 of 600 MB (Buffer  97%).", 0, 0, 0, 100, false},
        {"Wrote -5 of 600 MB (Buffer  97%).", 0, 0, 0, 100, false},
        {"Wrote 5 of -600 MB (Buffer  97%).", 0, 0, 0, 100, false},
        {"Wrote 5 of 600 MB (Buffer 250%).", 0, 0, 0, 100, false},
        {"Wrote 5 of 600 MB (Buffers  -3%  99%).", 0, 0, 0, 100, false},
        {" 1      DATA    4      00:00:00(     0)     45:49:12(206187)", 0, 0, 0, 100, true},
        {" 1      AUDIO   0      00:00:00(     0)     03:00:00( 13500)", 0, 0, 0, 100, false},
        {" 2      DATA    4      03:02:00( 13650)     10:00:00( 45000)", 0, 0, 0, 100, false},
        {"Leadout DATA    4      45:49:12(206187)", 0, 0, 0, 100, false},
        {"Track   Mode    Flags  Start                Length", 0, 0, 0, 100, false},
    };
    Config &cfg = config();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        // The parser keeps its last numbers and the record keeps its flag, so both are made anew
        // for each row. With shared ones, a row expecting 0 could see the counts of the row
        // before.
        MediumState medium;
        Cdrdao cdrdao(cfg, &medium);
        cdrdao.parse(k.line);
        EXPECT_EQ(cdrdao.lineKind(), k.kind);
        EXPECT_EQ(cdrdao.writtenMB(), k.written);
        EXPECT_EQ(cdrdao.totalMB(), k.total);
        EXPECT_EQ(cdrdao.bufferFill(), k.fill);
        EXPECT_EQ(medium.firstTrackIsData, k.firstTrackIsData);
    }
    // The kind is the line's own, not the last progress line's.
    MediumState medium;
    Cdrdao cdrdao(cfg, &medium);
    cdrdao.parse("Wrote 1 of 2 MB (Buffer 50%).");
    // The kind falls back to 0 while writtenMB() still returns 1. Callers must therefore look at
    // lineKind() first, or they would report old progress again for an unrelated line.
    cdrdao.parse("Flushing cache...");
    EXPECT_EQ(cdrdao.lineKind(), 0);
    EXPECT_EQ(cdrdao.writtenMB(), 1);
}

TEST_F(Copying, CdrdaoCommandLineProgressAndRecord) {
    settings["cdrdaoPath"] = logged("cdrdao", kDataCopy, 0);
    // The copy has to replace this state itself: the snapshots below expect kWriting from the
    // progress hints on.
    writer.state = WriterStatus::kReserved;
    recorder().run_cdrdaoCopy(options, 0);
    ASSERT_EQ(runs().size(), 1u);
    // Without configured words, the recorder supplies the two driver pairs. The source is the
    // reader's 0,1,0 and the target the writer's 0,0,0; swapped, the copy would go the wrong way.
    EXPECT_EQ(runs()[0], (Args{"cdrdao", "copy", "-n", "--on-the-fly", "--source-driver",
                               "generic-mmc-raw", "--driver", "generic-mmc", "--speed", "4", "-v",
                               "2", "--source-device", "0,1,0", "--device", "0,0,0"}));
    EXPECT_TRUE(medium.firstTrackIsData);
    EXPECT_EQ(sink.texts("HINT"), (Args{"Track 01: 0 of 600", "Track 01: 12 of 600",
                                        "Track 01: 300 of 600", "Track 01: 600 of 600"}));
    // Every line relayed, as the runner splits them.
    Args relayed = sink.texts("CDRECORD");
    EXPECT_NE(std::find(relayed.begin(), relayed.end(),
                        " 1      DATA    4      00:00:00(     0)     45:49:12(206187)"),
              relayed.end());
    EXPECT_NE(std::find(relayed.begin(), relayed.end(), "Wrote 12 of 600 MB (Buffer  97%)."),
              relayed.end());
    EXPECT_EQ(relayed.back(), "On-the-fly copy finished successfully.");
    // Percentages are whole numbers: 12 of 600 is 2 and 300 of 600 is 50. The line with two buffer
    // values puts the first one, 88, into the fifo entry.
    struct Expect {
        const char *hint;
        int percent, fifo;
    } expected[] = {
        {"Track 01: 12 of 600", 2, 97},
        {"Track 01: 300 of 600", 50, 88},
        {"Track 01: 600 of 600", 100, 100},
    };
    for (const Expect &e : expected) {
        SCOPED_TRACE(e.hint);
        auto it = std::find_if(sink.lines.begin(), sink.lines.end(),
                               [&](const SentLine &l) { return l.text == e.hint; });
        ASSERT_NE(it, sink.lines.end());
        EXPECT_EQ(it->state, WriterStatus::kWriting);
        EXPECT_EQ(it->percentDone, e.percent);
        EXPECT_EQ(it->fifo, e.fifo);
    }

    // Configured words as they stand, no laser, another speed; an audio
    // master leaves the medium record saying so.
    fresh();
    // Configured words take the place of the default driver pairs instead of being added to them.
    // They are split at tabs as well as at runs of spaces, so no empty argument arises from the
    // double space.
    settings["cdrdaoArgs"] = "--driver\tgeneric-mmc:0x10  --buffers 64";
    settings["laser"] = "off";
    settings["cdrdaoPath"] =
        logged("cdrdao", " 1      AUDIO   0      00:00:00(     0)     03:00:00( 13500)\n", 0);
    options.speed = 12;
    recorder().run_cdrdaoCopy(options, 0);
    EXPECT_EQ(runs()[0], (Args{"cdrdao", "copy", "-n", "--on-the-fly", "--driver",
                               "generic-mmc:0x10", "--buffers", "64", "--simulate", "--speed", "12",
                               "-v", "2", "--source-device", "0,1,0", "--device", "0,0,0"}));
    // The AUDIO line for track 1 must leave the flag false; the copy before this one had set it to
    // true.
    EXPECT_FALSE(medium.firstTrackIsData);
    fresh();
    options.laserOff = true;
    recorder().run_cdrdaoCopy(options, 0);
    // The name, "copy", "-n", "--on-the-fly" and four words for the drivers fill positions 0 to 7,
    // so 8 is the place for --simulate, just before --speed.
    EXPECT_EQ(runs()[0][8], "--simulate");
}

// A copy cdrdao gave up on fails with what cdrdao said, or with its exit
// status when it said nothing of it; its output ends as a good copy's does.
TEST_F(Copying, CdrdaoFailuresAreNoSuccess) {
    // An error line's text replaces the exit status in the message, with "cdrdao: " in place of
    // "ERROR: ". Of two such lines the later one is reported, here "giving up". The status still
    // decides whether the copy failed: the last row prints an error, exits with 0 and passes.
    const struct {
        const char *output;
        int status;
        const char *error;
    } cases[] = {
        {"Cdrdao version 1.2.4\nERROR: Medium in recorder is not empty.\n", 1,
         "cdrdao: Medium in recorder is not empty."},
        {"Cdrdao version 1.2.4\nERROR: Cannot open SCSI device '0,1,0'.\nERROR: giving up\n", 2,
         "cdrdao: giving up"},
        {"Cdrdao version 1.2.4\nWrote 12 of 600 MB (Buffer  97%).\n", 3,
         "cdrdao failed (exit status 3)"},
        {"ERROR: Medium in recorder is not empty.\n", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        fresh();
        settings["cdrdaoPath"] = logged("cdrdao", c.output, c.status);
        // The same call covers the failing rows and the passing one, for which the message is
        // expected to be empty.
        EXPECT_EQ(testutil::thrownMessage([&] { recorder().run_cdrdaoCopy(options, 0); }), c.error);
    }
}

// Lines no parser knows, before, between and after cdrdao's own, and wodim's
// warning on standard error, change nothing a copy reports or records.
TEST_F(Copying, UnknownLinesAndThePreambleChangeNothing) {
    const struct {
        std::string output;
        int status;
    } cases[] = {
        {kDataCopy, 0},
        {" 1      AUDIO   0      00:00:00(     0)     03:00:00( 13500)\n"
         "Wrote 3 of 30 MB (Buffers  97%  88%).\r"
         "Wrote 30 of 30 MB (Buffers 100% 100%).\r\n",
         0},
        {"Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>\n"
         "ERROR: Unable to open SCSI device 0,0,0: No such file or directory.\n"
         "ERROR: Please use option '--device {[proto:]bus,id,lun}|device', e.g. --device 0,6,0, "
         "--device ATA:0,0,0 or --device /dev/cdrom\n"
         "ERROR: Cannot setup device 0,0,0.\n",
         1},
        {"Wrote 12 of 600 MB (Buffer  97%).\n", 3},
    };
    for (const auto &c : cases) {
        // Holds the result of the first form of this output; the other forms are compared with it.
        // No expected text is written down, as the point is that added lines make no difference.
        std::string recorded;
        for (const testutil::NoisyForm &form : testutil::noisyForms(c.output)) {
            SCOPED_TRACE(c.output + form.name);
            fresh();
            settings["cdrdaoPath"] = noisyTool("cdrdao", form, c.status);
            // The failure message, the hints, the flag, the percentage and the fifo are joined
            // into one string, so a difference in any of them fails the comparison and shows in
            // its output.
            std::string now =
                testutil::thrownMessage([&] { recorder().run_cdrdaoCopy(options, 0); });
            for (const std::string &h : sink.texts("HINT")) now += " [" + h + "]";
            now += " " + std::to_string(medium.firstTrackIsData) + " " +
                   std::to_string(writer.percentDone.load()) + " " +
                   std::to_string(writer.fifo.load());
            // An empty string can stand for "nothing recorded yet" because the joined result
            // contains at least the three numbers and their spaces.
            if (recorded.empty()) recorded = now;
            EXPECT_EQ(now, recorded);
        }
        // Guards against a loop that ran over no forms, which would otherwise pass without having
        // tested a thing.
        EXPECT_NE(recorded, "");
    }
}

TEST(VerifyPercent, MegabytesOfTheDiscWritten) {
    // The blocks written are current minus remaining. In the last row 359849 - 1449 = 358400
    // blocks of 2048 bytes are 700 MB, so 350 is 50 percent. If the difference is zero or negative
    // there is no size to divide by, and the megabyte count itself is returned.
    struct Case {
        int megabytes, current, remaining, sectorSize, percent;
    } cases[] = {
        // 51200 blocks of 2048 bytes: 102400 KBytes.
        {50, 55600, 4400, 2048, 50},
        {100, 55600, 4400, 2048, 100},
        {1, 55600, 4400, 2048, 1},
        // Blocks of 512 bytes: a quarter of that.
        {25, 55600, 4400, 512, 100},
        // Unknown sizes: the count is the percentage.
        {37, 0, 0, 2048, 37},
        {37, 100, 100, 2048, 37},
        {37, 100, 200, 2048, 37},
        // 350 MB of a 700 MB disc.
        {350, 359849, 1449, 2048, 50},
    };
    for (const Case &k : cases) {
        MediumState m;
        m.blocksCurrent = k.current;
        m.blocksRemaining = k.remaining;
        m.sectorSize = k.sectorSize;
        EXPECT_EQ(verifyPercent(k.megabytes, m), k.percent) << k.megabytes << " " << k.current;
    }
}

class Verifying : public Copying {
  public:
    void SetUp() override {
        Copying::SetUp();
        // Creates just the last directory, so the session directory has to be there already from
        // the setup above it.
        mkdir((tmp / "session/track1").c_str(), 0755);
        write("session/track2.iso", "");
        write("session/track1.wav", "");
        // 55600 - 4400 = 51200 blocks, which at 2048 bytes are 100 MB. The megabytes that the
        // verify tool prints can then be read directly as percentages in the tests.
        medium.blocksCurrent = 55600;
        medium.blocksRemaining = 4400;
    }
    std::string tree() const { return tmp / "session/track1"; }
    std::string image() const { return tmp / "session/track2.iso"; }
    // A verify tool that prints output and exits with status.
    void verifier(const std::string &output, int status) {
        // The name passed here heads the run in the shared file, so the expected lists start with
        // "BSTverify" whatever the script's full path is.
        settings["verifyPath"] = logged("BSTverify", output, status);
    }
    // Runs the verification; its failure's message, "" when it passed.
    std::string outcome(const std::function<void()> &run) {
        try {
            run();
        } catch (Exception *e) {
            // Exceptions are thrown as pointers, so whoever catches one must delete it; the
            // unique_ptr does that on leaving the block. The message is copied into a string of
            // its own first, because the exception is gone by the time the caller reads it. Other
            // kinds of exception pass through and fail the test.
            std::unique_ptr<Exception> owned(e);
            std::string message = e->message.c_str();
            return message;
        }
        return "";
    }
};

TEST_F(Verifying, TheToolRunsAfterTheTrayWasReloaded) {
    // Plain numbers are megabytes and become progress hints, the last line is ordinary text, and
    // the empty line between them tests that nothing is sent for it.
    verifier("0\n10\n\n50\n100\nBSTverify: the disc matches\n", 0);
    // The record looks as it does after a finished write. The run must switch it to verifying and
    // take the 100 back to 0.
    writer.state = WriterStatus::kWriting;
    writer.percentDone = 100;
    EXPECT_EQ(outcome([&] { recorder().verifySession(options, tree().c_str()); }), "");
    std::vector<Args> r = runs();
    ASSERT_EQ(r.size(), 3u);
    // Ejecting and loading come before the tool. The order is checked by position because the
    // scripts append their runs as they happen.
    EXPECT_EQ(r[0], (Args{"cdrecord", "dev=0,0,0", "-eject"}));
    EXPECT_EQ(r[1], (Args{"cdrecord", "dev=0,0,0", "-load"}));
    EXPECT_EQ(r[2], (Args{"BSTverify", tree(), tmp / "dev/scd0"}));
    EXPECT_EQ(sink.texts("HINT"), (Args{"verifying", "percentDone 0", "percentDone 10",
                                        "percentDone 50", "percentDone 100"}));
    EXPECT_EQ(sink.texts("BSTverify"),
              (Args{"0", "10", "50", "100", "BSTverify: the disc matches"}))
        << "empty lines are not relayed";
    EXPECT_EQ(writer.state, WriterStatus::kVerifying);
    EXPECT_EQ(writer.percentDone, 100);
    // When "verifying" reaches the client the percentage must already be 0, or the client would
    // see the write's final 100 as the progress of the verification.
    for (const SentLine &l : sink.lines) {
        if (l.text == "verifying") {
            EXPECT_EQ(l.percentDone, 0);
        }
    }

    // A speed limit only when one was configured; a copy is checked against
    // the reader.
    fresh();
    settings["maxVerifySpeed"] = "8";
    recorder().verifyCopy(options, 0);
    EXPECT_EQ(runs().back(), (Args{"BSTverify", "maxSpeed=8", tmp / "dev/scd1", tmp / "dev/scd0"}));
    fresh();
    // 64 is treated as no limit: the expected command line has no maxSpeed argument, unlike the
    // one for 8 above.
    settings["maxVerifySpeed"] = "64";
    recorder().verifySession(options, image().c_str());
    EXPECT_EQ(runs().back(), (Args{"BSTverify", image(), tmp / "dev/scd0"}));
}

// A data image carries the default files at its root when their directory
// is there; the tool is told so for a tree, and for nothing else.
TEST_F(Verifying, TheDefaultFilesGoWithATreeOnly) {
    verifier("", 0);
    std::string defaults = tmp / "defaults";
    std::string raw = tmp / "dev/scd0";
    std::string reader = tmp / "dev/scd1";
    struct Case {
        const char *name;
        bool present;
        const char *speed;  // maxVerifySpeed, nullptr: unset
        std::function<void(Verifying &)> run;
        Args expected;
    };
    // The path is captured by value because the function is stored in the table and called later,
    // when the temporary string from tree() or image() no longer exists.
    auto session = [](const std::string &track) {
        return [track](Verifying &t) { t.recorder().verifySession(t.options, track.c_str()); };
    };
    auto copy = [](Verifying &t) { t.recorder().verifyCopy(t.options, 0); };
    std::string option = "defaults=" + defaults;
    // The speed limit comes first, then the default files, then the two sides to compare. The
    // image row has the directory present and still gets no defaults argument, and neither does
    // the copy.
    std::vector<Case> cases = {
        {"tree", true, nullptr, session(tree()), {"BSTverify", option, tree(), raw}},
        {"tree, speed limit",
         true,
         "8",
         session(tree()),
         {"BSTverify", "maxSpeed=8", option, tree(), raw}},
        {"tree without the directory", false, nullptr, session(tree()), {"BSTverify", tree(), raw}},
        {"image", true, nullptr, session(image()), {"BSTverify", image(), raw}},
        {"copy", true, "8", copy, {"BSTverify", "maxSpeed=8", reader, raw}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        // The directory made for an earlier row would still be there for the row that expects
        // none. Removing a path that does not exist is not an error, so the first round passes
        // here too.
        std::filesystem::remove_all(defaults);
        if (k.present) mkdir(defaults.c_str(), 0755);
        // As an administrator may write it; the image gets it without.
        settings["defaultFilesDir"] = defaults + "//";
        // Set or erased in each round, so that the 8 of one row does not carry over into a row
        // that expects no limit.
        if (k.speed)
            settings["maxVerifySpeed"] = k.speed;
        else
            settings.erase("maxVerifySpeed");
        k.run(*this);
        // Calling back() on an empty list is undefined, so the test stops here if nothing ran.
        ASSERT_FALSE(runs().empty());
        EXPECT_EQ(runs().back(), k.expected);
    }
    // A file of that name is no directory of default files.
    fresh();
    settings.erase("maxVerifySpeed");
    std::filesystem::remove_all(defaults);
    // A plain file now sits at the configured path. The argument must be left out, so it is not
    // enough for the path to exist: it has to be a directory.
    write("defaults", "");
    recorder().verifySession(options, tree().c_str());
    EXPECT_EQ(runs().back(), (Args{"BSTverify", tree(), raw}));
}

TEST_F(Verifying, NothingToVerify) {
    verifier("", 0);
    // An audio session cannot be checked this way, and with the laser off nothing was written that
    // could be. The audio file is empty, like the image that other tests do verify, so its
    // contents do not decide.
    struct Case {
        const char *name;
        std::function<void(Verifying &)> run;
    } cases[] = {
        {"audio session",
         [](Verifying &t) {
             t.recorder().verifySession(t.options, (t.tmp / "session/track1.wav").c_str());
         }},
        {"laser off by option",
         [](Verifying &t) {
             t.options.laserOff = true;
             t.recorder().verifySession(t.options, t.tree().c_str());
         }},
        {"laser off in the configuration",
         [](Verifying &t) {
             t.settings["laser"] = "off";
             t.recorder().verifyCopy(t.options, 0);
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        // A state other than verifying, so that finding it unchanged afterwards shows that the
        // call returned before touching the writer's record.
        writer.state = WriterStatus::kWriting;
        k.run(*this);
        // The tray must stay shut too: no run of cdrecord may be recorded, and the sink check
        // below rules out even the "verifying" hint.
        EXPECT_TRUE(runs().empty()) << "neither ejected nor verified";
        EXPECT_TRUE(sink.lines.empty());
        EXPECT_EQ(writer.state, WriterStatus::kWriting);
    }
}

TEST_F(Verifying, DifferencesAndFailures) {
    // Two lines begin with "error: ", which is the number the data session cases expect. The bare
    // numbers are progress and stay out of failure messages, while the summary line belongs to the
    // text.
    const char kTwoErrors[] =
        "1\n"
        "error: /a.txt: differs at byte offset 3\n"
        "2\n"
        "error: /b.txt: missing on the disc\n"
        "BSTverify: 2 differences\n";
    // For a tree, error lines decide and are counted, even with status 0. For an image the status
    // decides: 0 passes in spite of the lines, and 1 fails with the text lines joined by "; ". A
    // tree without error lines fails on its status with the tool's text, or with the status number
    // if the tool said nothing.
    struct Case {
        const char *name;
        std::string output;
        int status;
        bool tree;
        std::string failure;
    } cases[] = {
        {"data session: the error lines count", kTwoErrors, 1, true, "2 verify errors"},
        {"data session: even when the tool says 0", kTwoErrors, 0, true, "2 verify errors"},
        {"image: the tool's status decides", kTwoErrors, 0, false, ""},
        {"image: failing with its text", kTwoErrors, 1, false,
         "error: /a.txt: differs at byte offset 3; error: /b.txt: missing on the disc; "
         "BSTverify: 2 differences"},
        {"data session: a tool that cannot read the disc", "BSTverify: cannot open /dev/sr0\n", 2,
         true, "BSTverify: cannot open /dev/sr0"},
        {"a tool that says nothing", "", 3, false, "BSTverify failed with status 3"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        // The sizes are set again after fresh() so that the progress numbers in each row are
        // measured against the same 100 MB.
        medium.blocksCurrent = 55600;
        medium.blocksRemaining = 4400;
        verifier(k.output, k.status);
        EXPECT_EQ(outcome([&] {
                      recorder().verifySession(options, (k.tree ? tree() : image()).c_str());
                  }),
                  k.failure);
    }
    // Error lines are logged as events.
    int logged = 0;
    for (const std::string &m : log.messages())
        if (m == "error: /b.txt: missing on the disc") logged++;
    // Several rows print the same error line, so the exact count depends on the table. One match
    // is enough to show that the line was logged whole, with its "error: " prefix.
    EXPECT_GE(logged, 1);
}

}  // namespace
