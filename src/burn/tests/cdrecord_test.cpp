// The cdrecord parser fed with recorded wodim output, split into lines by the
// process runner as it splits a live cdrecord, and line by line for the rows
// whose order matters.
#include "burn/cdrecord.h"

#include <functional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "burn_fixture.h"

namespace {

class CdrecordParser : public BurnFixture {
  protected:
    // The parser's state straight after one line. The figures are copied for lines of other kinds
    // too, where they are merely what the parser held at that moment, so kind has to be looked at
    // before they mean progress.
    struct Seen {
        std::string line;
        int kind;
        int written;
        int total;
        int fifo;
    };
    // Runs a stand-in that prints output and exits with status, reading
    // every line through the parser.
    std::vector<Seen> feed(const std::string &output, int status = 0) {
        settings["cdrecordPath"] = recordedTool("cdrecord", output, status);
        cd = std::make_unique<Cdrecord>(config(), 0, &medium);
        cd->start();
        std::vector<Seen> seen;
        // Kind, progress and fifo describe the latest line only, so they are collected inside the
        // loop; after it, only the state of the last line would be left. A null line ends the
        // output.
        while (const char *line = cd->readLine(0)) {
            int w, t;
            cd->getProgress(w, t);
            seen.push_back({line, cd->lineKind(), w, t, cd->fifo()});
        }
        result = cd->getResult();
        return seen;
    }
    // Built on first use and then kept, so several parseAll() calls in one test continue the same
    // run. cd.reset() is what starts a new one.
    Cdrecord &parser() {
        if (!cd) cd = std::make_unique<Cdrecord>(config(), 0, &medium);
        return *cd;
    }
    // Returns the message of the exception that stopped the parsing, or an empty text if all lines
    // went through. Lines after the one that throws are not parsed.
    std::string parseAll(const std::vector<std::string> &lines) {
        return testutil::thrownMessage([&] {
            for (const std::string &l : lines) parser().parse(l.c_str());
        });
    }
    // Kind 2 is a line the parser accepted as progress, kind 1 the line with the block figures,
    // and 0 a line that is neither. A progress line with impossible figures is therefore missing
    // here as well.
    static std::vector<Seen> progress(const std::vector<Seen> &seen) {
        std::vector<Seen> out;
        for (const Seen &s : seen)
            if (s.kind == 2) out.push_back(s);
        return out;
    }

    std::unique_ptr<Cdrecord> cd;
    // Stays -1 until feed() has read a run to its end, so a comparison with 0 cannot pass without
    // a run.
    int result = -1;
};

// wodim 1.1.11 writing one data track: padded columns, the countdown
// redrawn with backspaces, progress redrawn with carriage returns and no
// line end, the final progress line repeated.
const char kWodimWrite[] =
    "TOC Type: 1 = CD-ROM\n"
    "Current Secsize: 2048\n"
    "Track 01: data    10 MB        \n"
    "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 354729\n"
    "Starting to write CD/DVD at speed  16.0 in real TAO mode for single session.\n"
    "Last chance to quit, starting real write in    2 seconds."
    "\b\b\b\b\b\b\b\b\b\b\b\b\b   1 seconds."
    "\b\b\b\b\b\b\b\b\b\b\b\b\b   0 seconds. Operation starts.\n"
    "\rTrack 01:    0 of   10 MB written."
    "\rTrack 01:    3 of   10 MB written (fifo 100%) [buf  99%]   4.0x."
    "\rTrack 01:   10 of   10 MB written (fifo  97%) [buf  99%]   4.0x."
    "\rTrack 01:   10 of   10 MB written (fifo 100%) [buf  99%]   4.0x.\n"
    "Track 01: Total bytes read/written: 10485760/10485760 (5120 sectors).\n"
    "Fixating...\n"
    "Fixating time:   12.345s\n";

TEST_F(CdrecordParser, WodimWriteGivesMediumFactsAndProgress) {
    // The text mixes line feeds, carriage returns and backspaces, so what is checked below also
    // depends on the runner cutting each redrawn piece into a line of its own.
    std::vector<Seen> seen = feed(kWodimWrite);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(medium.sectorSize, 2048);
    EXPECT_EQ(medium.blocksTotal, 359849);
    EXPECT_EQ(medium.blocksCurrent, 359849);
    EXPECT_EQ(medium.blocksRemaining, 354729);
    EXPECT_EQ(medium.writeSpeed, 16);
    EXPECT_TRUE(medium.singleSession);

    std::vector<Seen> p = progress(seen);
    // The loop below indexes a table of four rows, so the count has to be certain first. The line
    // "Track 01: Total bytes read/written" starts like progress and would be a fifth entry if it
    // were taken for it.
    ASSERT_EQ(p.size(), 4u);
    // Each row is written, total, fifo. The total of 10 comes from the "data 10 MB" line, and the
    // first row has a fifo of 100 although its line names none.
    int expected[][3] = {{0, 10, 100}, {3, 10, 100}, {10, 10, 97}, {10, 10, 100}};
    for (size_t i = 0; i < p.size(); i++) {
        EXPECT_EQ(p[i].written, expected[i][0]) << p[i].line;
        EXPECT_EQ(p[i].total, expected[i][1]) << p[i].line;
        EXPECT_EQ(p[i].fifo, expected[i][2]) << p[i].line;
    }
    // Total, current and remaining stand on one line of output, so kind 1 has to appear exactly
    // once.
    int blockLines = 0;
    for (const Seen &s : seen) blockLines += s.kind == 1;
    EXPECT_EQ(blockLines, 1);
    // The countdown passed without a reason to stop.
    EXPECT_EQ(cd->errorText(), nullptr);
}

TEST_F(CdrecordParser, OlderSingleBlankFormsScanToo) {
    std::vector<Seen> seen = feed(
        "Current Secsize: 2352\n"
        "Track 1: data 100 MB\n"
        "Blocks total: 1000 Blocks current: 900 Blocks remaining: 800\n"
        "Starting to write CD/DVD at speed 0 in dummy mode for multi session.\n"
        "Track 1: 12 of 100 MB written (fifo 98%)\n");
    // The same facts as in the wodim test, but with single blanks instead of padded columns and
    // "Track 1" instead of "Track 01", so the scan must not depend on column widths or leading
    // zeros.
    EXPECT_EQ(medium.sectorSize, 2352);
    EXPECT_EQ(medium.blocksCurrent, 900);
    EXPECT_EQ(medium.blocksRemaining, 800);
    EXPECT_EQ(medium.writeSpeed, 1);  // a speed of 0 counts as 1
    EXPECT_FALSE(medium.singleSession);
    std::vector<Seen> p = progress(seen);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].written, 12);
    EXPECT_EQ(p[0].total, 100);
    EXPECT_EQ(p[0].fifo, 98);
}

// The total is the sum of the sizes announced before the write, here 10 + 20 = 30, and the written
// figure is the sizes of the earlier tracks plus the progress of the current one.
TEST_F(CdrecordParser, TracksAddUpAcrossAWrite) {
    std::vector<Seen> seen = feed(
        "Track 01: audio   10 MB (01:00.00) no preemp\n"
        "Track 02: audio   20 MB (02:00.00) no preemp\n"
        "\rTrack 01:    4 of   10 MB written (fifo  50%)"
        "\rTrack 01:   10 of   10 MB written\n"
        "\rTrack 02:    0 of   20 MB written"
        "\rTrack 02:    5 of   20 MB written"
        "\rTrack 02:   20 of   20 MB written\n");
    std::vector<Seen> p = progress(seen);
    ASSERT_EQ(p.size(), 5u);
    // Pairs of written and total. Track 2 at 0 MB still gives 10, the whole of track 1, so the
    // figure does not fall back when a track changes; at 5 MB it gives 10 + 5 = 15.
    std::pair<int, int> expected[] = {{4, 30}, {10, 30}, {10, 30}, {15, 30}, {30, 30}};
    for (size_t i = 0; i < p.size(); i++) {
        EXPECT_EQ(p[i].written, expected[i].first) << p[i].line;
        EXPECT_EQ(p[i].total, expected[i].second) << p[i].line;
    }
    // A progress line without the fifo part means a full fifo.
    EXPECT_EQ(p[0].fifo, 50);
    EXPECT_EQ(p[1].fifo, 100);
}

// Figures no write can have: sizes that would overflow when summed, a
// progress line beyond its total or below zero, a fifo past 100 %.
TEST_F(CdrecordParser, FiguresNoWriteCanHaveAreNoProgress) {
    // Two sizes of 2000000000 would add up to 4000000000, beyond the 2147483647 a 32 bit int
    // holds. The total of 10 below shows that not even the first is counted, though it would fit
    // alone, nor the -5.
    std::vector<Seen> seen = feed(
        "Track 01: data 2000000000 MB\n"
        "Track 02: data 2000000000 MB\n"
        "Track 03: data   -5 MB\n"
        "Track 04: data   10 MB\n"
        "\rTrack 04:   12 of   10 MB written (fifo 100%)"
        "\rTrack 04:   -3 of   10 MB written (fifo 100%)"
        "\rTrack 04:    3 of   10 MB written (fifo 250%)"
        "\rTrack 04:    3 of   10 MB written (fifo  -1%)"
        "\rTrack 04:    4 of   10 MB written (fifo  90%)\n");
    std::vector<Seen> p = progress(seen);
    // Of the five progress lines only the last is accepted. The others fail on 12 of 10, on -3, on
    // a fifo of 250 and on a fifo of -1, one impossible figure each.
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].written, 4);
    EXPECT_EQ(p[0].total, 10);
    EXPECT_EQ(p[0].fifo, 90);
}

// The failure of TEST UNIT READY as wodim prints it with -V.
const char kNoMedium[] =
    "Errno: 5 (Input/output error), test unit ready scsi sendcmd: no error\n"
    "CDB:  00 00 00 00 00 00\n"
    "status: 0x2 (CHECK CONDITION)\n"
    "Sense Bytes: 70 00 02 00 00 00 00 0A 00 00 00 00 3A 01 00 00\n"
    "Sense Key: 0x2 Not Ready, Segment 0\n"
    "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0\n"
    "Sense flags: Blk 0 (not valid) \n"
    "cmd finished after 0.001s timeout 40s\n";

TEST_F(CdrecordParser, UnitReadyTests) {
    struct Case {
        const char *name;
        std::string output;
        // passed speaks of the command with CDB byte 00 alone: in the last case command 25 fails,
        // yet the unit counts as ready. trayClosed is true for a ready unit too, so
        // noMediumTrayClosed() says nothing about a missing disc unless noMedium() is asked as
        // well.
        bool passed, noMedium, trayClosed, becoming;
        // The words in parentheses on the "Sense Code" line, or null when no command failed.
        const char *cause;
    } cases[] = {
        {"ready", "CDB:  00 00 00 00 00 00\ncmd finished after 0.001s timeout 40s\n", true, false,
         true, false, nullptr},
        {"no medium, tray closed", kNoMedium, false, true, true, false,
         "medium not present - tray closed"},
        {"tray open",
         "CDB:  00 00 00 00 00 00\nSense Key: 0x2 Not Ready, Segment 0\n"
         "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0\n"
         "cmd finished after 0.001s timeout 40s\n",
         false, true, false, false, "medium not present - tray open"},
        {"becoming ready",
         "CDB: 0\nSense Key: 2\n"
         "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready)\n"
         "cmd finished\n",
         false, false, false, true, "logical unit is in process of becoming ready"},
        {"another command failed",
         "CDB:  25 00 00 00 00 00 00 00 00 00\nSense Key: 0x5\n"
         "Sense Code: 0x24 Qual 0x00 (invalid field in cdb)\ncmd finished\n"
         "CDB:  00 00 00 00 00 00\ncmd finished after 0.001s\n",
         true, false, true, false, "invalid field in cdb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The parser was made from the configuration, so it is dropped before it. feed() then
        // builds both anew.
        cd.reset();
        cfg.reset();
        feed(c.output);
        EXPECT_EQ(cd->unitReadyPassed(), c.passed);
        EXPECT_EQ(cd->noMedium(), c.noMedium);
        EXPECT_EQ(cd->noMediumTrayClosed(), c.trayClosed);
        EXPECT_EQ(cd->becomingReady(), c.becoming);
        // Two null pointers count as equal here, and a null never equals a text, so the ready case
        // checks that there is no cause at all.
        EXPECT_STREQ(cd->errorText(), c.cause);
    }
}

// Everything a run told the parser, as one text to compare.
std::string learned(const std::vector<std::pair<int, std::string>> &progress, const Cdrecord &cd,
                    const MediumState &m, const std::string &thrown, int result) {
    // Joined into one text, so that a single comparison covers the run and a mismatch prints both
    // outcomes in full.
    std::string s = "thrown=" + thrown + " result=" + std::to_string(result);
    for (const auto &[kind, figures] : progress) s += " [" + std::to_string(kind) + figures + "]";
    const char *cause = cd.errorText();
    // A null cause becomes "-", since a std::string must not be built from a null pointer.
    s += " cause=" + std::string(cause ? cause : "-");
    s += " ready=" + std::to_string(cd.unitReadyPassed()) + std::to_string(cd.noMedium()) +
         std::to_string(cd.noMediumTrayClosed()) + std::to_string(cd.becomingReady());
    // The flags are cast because a braced list in a range-based for needs elements of a single
    // type.
    for (int v : {m.blocksTotal, m.blocksCurrent, m.blocksRemaining, m.sectorSize, m.writeSpeed,
                  m.manufacturerIndex, (int)m.erasable, (int)m.singleSession})
        s += " " + std::to_string(v);
    return s;
}

// wodim's warning on standard error and lines the parser does not know, before,
// between and after the ones it does, change nothing it learns from a run.
TEST_F(CdrecordParser, UnknownLinesAndThePreambleChangeNothing) {
    struct Case {
        const char *name;
        std::string output;
        int status;
    } cases[] = {
        {"wodim write", kWodimWrite, 0},
        {"older forms",
         "Current Secsize: 2352\nTrack 1: data 100 MB\n"
         "Blocks total: 1000 Blocks current: 900 Blocks remaining: 800\n"
         "Starting to write CD/DVD at speed 0 in dummy mode for multi session.\n"
         "Track 1: 12 of 100 MB written (fifo 98%)\n",
         0},
        {"two audio tracks",
         "Track 01: audio   10 MB (01:00.00) no preemp\nTrack 02: audio   20 MB\n"
         "\rTrack 01:    4 of   10 MB written (fifo  50%)\rTrack 01:   10 of   10 MB written\n"
         "\rTrack 02:    5 of   20 MB written\rTrack 02:   20 of   20 MB written\n",
         0},
        {"no medium", kNoMedium, 255},
        {"a failed write",
         "CDB:  2A 00 00 00 10 00 00 00 1F 00\nSense Key: 0x3 Medium Error\n"
         "Sense Code: 0x0C Qual 0x09 (write error - loss of streaming) Fru 0x0\n"
         "cmd finished after 0.002s timeout 40s\n",
         255},
        {"atip", "ATIP info from disk:\n  Is erasable\n  Manuf. index: 3\n", 0},
        {"may not fit",
         "wodim: Data may not fit on current disk.\n"
         "Last chance to quit, starting real write in    9 seconds.\n",
         255},
        {"closed disc", "wodim: Cannot read first writable address\n", 255},
        {"high speed medium", "wodim: Trying to use high speed medium on low speed writer.\n", 255},
    };
    for (const Case &c : cases) {
        // Holds the outcome of the first form, against which the later ones are compared. The test
        // therefore shows that the forms agree; whether the outcome is right is for the other
        // tests to say.
        std::string recorded;
        for (const testutil::NoisyForm &form : testutil::noisyForms(c.output)) {
            SCOPED_TRACE(std::string(c.name) + ", " + form.name);
            cd.reset();
            cfg.reset();
            medium = MediumState();
            settings["cdrecordPath"] = noisyTool("cdrecord", form, c.status);
            // Made outside the guarded part, so the parser still exists for learned() when a line
            // or the start throws.
            cd = std::make_unique<Cdrecord>(config(), 0, &medium);
            std::vector<std::pair<int, std::string>> seen;
            // Remains -1 if a line throws, because getResult() is then skipped, as in the case
            // that may not fit and reaches the countdown.
            int status = -1;
            std::string thrown = testutil::thrownMessage([&] {
                cd->start();
                while (cd->readLine(0)) {
                    int w, t;
                    cd->getProgress(w, t);
                    // Lines of kind 0 are left out: the forms differ in how many unknown lines
                    // they hold, and those would make the texts differ.
                    if (cd->lineKind() != 0)
                        seen.push_back({cd->lineKind(), " " + std::to_string(w) + "/" +
                                                            std::to_string(t) + " fifo " +
                                                            std::to_string(cd->fifo())});
                }
                status = cd->getResult();
            });
            std::string now = learned(seen, *cd, medium, thrown, status);
            // The text from learned() begins with "thrown=", so empty can only mean that no form
            // has run yet for this case.
            if (recorded.empty()) recorded = now;
            EXPECT_EQ(now, recorded);
        }
    }
}

TEST_F(CdrecordParser, FirstFailedCommandNamesTheCause) {
    // Longer than the parser keeps: of these 60 characters the stored text holds the first 45.
    std::string longText(60, 'x');
    EXPECT_EQ(parseAll({"CDB:  2A 00 00 00 10 00 00 00 1F 00", "Sense Key: 0x3 Medium Error",
                        "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0",
                        "CDB:  5B 00 00 00 00 00 00 00 00 00", "Sense Key: 0x5",
                        "Sense Code: 0x2C Qual 0x00 (" + longText + ")"}),
              "");
    // The commands are known by the first byte of their CDB. 2A failed before 5B, so its text is
    // the cause, although 5B is the last that failed.
    EXPECT_STREQ(parser().errorText(), "write error");
    EXPECT_EQ(parser().firstFailedCdb(), 0x2A);
    EXPECT_EQ(parser().lastFailedCdb(), 0x5B);
    EXPECT_EQ(parser().command(0x2A).senseKey, 3);
    EXPECT_EQ(parser().command(0x2A).senseCode, 0x0C);
    EXPECT_EQ(std::string(parser().command(0x5B).text), longText.substr(0, 45));
    // A later CDB line for the same command clears what it reported.
    parser().parse("CDB:  2A 00 00 00 10 00 00 00 1F 00");
    EXPECT_EQ(parser().command(0x2A).senseCode, 0);
    // The cause does not pass on to 5B, whose failure is still recorded: it belongs to the first
    // failed command and goes with it.
    EXPECT_EQ(parser().errorText(), nullptr);
}

TEST_F(CdrecordParser, CausesWithoutAFailedCommand) {
    // wodim today: the warning, then the exit before the countdown.
    feed(
        "wodim: Data may not fit on current disk.\n"
        "wodim: Notice: Use -overburn option to write more than the official disk capacity.\n",
        255);
    EXPECT_EQ(result, 255);
    // No exception was thrown although the disc may not fit, because the output ended before the
    // countdown. The caller has to ask for the cause after such a run.
    EXPECT_STREQ(cd->errorText(), "may not fit");

    // A new parser, or the cause found by the run above would still be there.
    cd.reset();
    EXPECT_EQ(parseAll({"Manuf. index: -1"}), "");
    EXPECT_STREQ(parser().errorText(), "perhaps a DVD+RW");
    EXPECT_EQ(medium.manufacturerIndex, -1);
    cd.reset();
    EXPECT_EQ(parseAll({"Manuf. index: 3", "  Is erasable"}), "");
    EXPECT_EQ(parser().errorText(), nullptr);
    EXPECT_TRUE(medium.erasable);
    // The same parser goes on, so the flag set by the line before has to be cleared. Both lines
    // contain the word "erasable", and the "not" decides.
    EXPECT_EQ(parseAll({"  Is not erasable"}), "");
    EXPECT_FALSE(medium.erasable);
}

// Most rows show a decision in two steps: earlier lines only leave facts, and the countdown line
// is where the run is stopped because of them. A multi session needs 11250 blocks left, so 11249
// stops it and 11250 does not, while a single session goes on even with 100. The re-load, high
// speed and closed disc lines stop the run by themselves.
TEST_F(CdrecordParser, LinesThatStopTheRun) {
    const std::string countdown = "Last chance to quit, starting real write in    9 seconds.";
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        bool overburn;
        std::string thrown;
    } cases[] = {
        {"may not fit, before the countdown",
         {"Blocks total: 1000 Blocks current: 1000 Blocks remaining: -5",
          "WARNING: Data may not fit on current disk.", countdown},
         false,
         "may not fit"},
        {"may not fit while overburning",
         {"Blocks total: 1000 Blocks current: 1000 Blocks remaining: 20000",
          "WARNING: Data may not fit on current disk.", countdown},
         true,
         ""},
        {"multi session with 11249 blocks left",
         {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 11249",
          "Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.", countdown},
         false,
         "restartWithoutMulti"},
        {"multi session with 11250 blocks left",
         {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 11250",
          "Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.", countdown},
         false,
         ""},
        {"single session with 100 blocks left",
         {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 100",
          "Starting to write CD/DVD at speed  16.0 in real TAO mode for single session.",
          countdown},
         false,
         ""},
        {"re-load", {"Re-load disk and hit <CR>"}, false, "Hardware error. Try again!"},
        {"high speed medium",
         {"wodim: Trying to use high speed medium on low speed writer."},
         false,
         "Trying to use high speed medium on low speed writer."},
        {"closed disc",
         {"wodim: Cannot read first writable address"},
         false,
         "can't read first writable address"},
        {"blank disc queries",
         {"wodim: Cannot read session offset", "Cannot read TOC header"},
         false,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cd.reset();
        // Otherwise the blocks left and the session mode of one row would still count at the
        // countdown of the next.
        medium = MediumState();
        // The flag belongs to the parser, so it is set after the reset, on the one that parser()
        // has just made.
        parser().ignoreMayNotFit = c.overburn;
        EXPECT_EQ(parseAll(c.lines), c.thrown);
    }
}

TEST_F(CdrecordParser, WithoutAMediumRecordNothingIsKept) {
    // Put into cd directly, so that parseAll() uses this parser instead of making one that has the
    // fixture's medium.
    cd = std::make_unique<Cdrecord>(config(), 0, nullptr);
    EXPECT_EQ(parseAll({"Blocks total: 1 Blocks current: 1 Blocks remaining: 1",
                        "Starting to write CD/DVD at speed 8 in real TAO mode for multi session.",
                        "Last chance to quit", "Manuf. index: -1", "Current Secsize: 512"}),
              "");
    // These are the defaults of a new record. The lines also include a countdown in multi session
    // mode with 1 block left, which stops nothing when there is no record to look it up in.
    EXPECT_EQ(medium.blocksTotal, 0);
    EXPECT_EQ(medium.sectorSize, 2048);
    EXPECT_EQ(medium.manufacturerIndex, -2);
    EXPECT_EQ(cd->errorText(), nullptr);
    EXPECT_EQ(cd->lineKind(), 0);
}

TEST_F(CdrecordParser, CommandLineStartsWithTheWritersDevice) {
    // Has to come before the first config(), which builds the configuration once and keeps it.
    settings["CDwriters"] = "1,2,3;0,4,0";
    Cdrecord second(config(), 1, nullptr);
    EXPECT_STREQ(second.getArg(0), config().getActiveText("cdrecordPath"));
    EXPECT_STREQ(second.getArg(1), "dev=0,4,0");
    EXPECT_EQ(second.getArgc(), 2);
    // Two writers are configured, with indexes 0 and 1, so index 2 has to make the constructor
    // throw.
    EXPECT_NE(testutil::thrownMessage([&] { Cdrecord none(config(), 2, nullptr); }), "");
}

TEST(MediumState, ANewDiscKeepsOnlyWhetherTheLastWasBlank) {
    MediumState m;
    // Values that differ from the defaults, so that a field reset() leaves out shows up in the
    // comparison.
    m.blocksTotal = m.blocksCurrent = m.blocksRemaining = m.imageSectors = m.imageKBytes = 7;
    m.sectorSize = 512;
    m.isBlank = m.singleSession = m.erasable = m.firstTrackIsData = true;
    m.msinfoStart = m.msinfoNext = 5;
    m.manufacturerIndex = 3;
    m.writeSpeed = 16;
    m.reset();
    // Turns a record into a list of ints, flags as 0 or 1, to compare it in one step. A field
    // takes part only if it is listed here.
    auto fields = [](const MediumState &s) {
        return std::vector<int>{
            s.blocksTotal, s.blocksCurrent, s.blocksRemaining,   s.sectorSize,  s.imageSectors,
            s.isBlank,     s.singleSession, s.erasable,          s.imageKBytes, s.firstTrackIsData,
            s.msinfoStart, s.msinfoNext,    s.manufacturerIndex, s.writeSpeed};
    };
    MediumState fresh;
    // The one difference allowed between a reset record and a new one.
    fresh.isBlank = true;
    EXPECT_EQ(fields(m), fields(fresh));
    EXPECT_EQ(fields(fresh), (std::vector<int>{0, 0, 0, 2048, 0, 1, 0, 0, 0, 0, -1, -1, -2, 1}));
}

// Blanks and tabs both separate, and runs of them, also at the ends, give no empty arguments.
// "%s%n" has to arrive unchanged, so the text must not be used as a format.
TEST(AddWords, EveryWordOneArgument) {
    struct Case {
        const char *text;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {" \t ", {}},
        {"-dao -overburn", {"-dao", "-overburn"}},
        {"\t driveropts=burnfree  -v\t-eject ", {"driveropts=burnfree", "-v", "-eject"}},
        {"%s%n", {"%s%n"}},
    };
    for (const Case &c : cases) {
        // Never started; it only serves as a holder for the argument list, where index 0 is the
        // program itself.
        Process p("/bin/true");
        addWords(p, c.text);
        std::vector<std::string> got;
        for (int i = 1; i < p.getArgc(); i++) got.push_back(p.getArg(i));
        EXPECT_EQ(got, c.words) << "'" << c.text << "'";
    }
}

}  // namespace
