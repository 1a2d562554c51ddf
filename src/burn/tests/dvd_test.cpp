// The DVD+RW driver against stand-ins that print recorded growisofs and
// dvd+rw-format output: the command lines, what the lines give the client,
// the writer's record and the medium record, and how runs fail.
#include "burn/dvd.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/process.h"
#include "burn_fixture.h"

namespace {

using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// Gives the message of the failure, or an empty text if the work went through, so tables can use
// "" for success. An exception with an empty message would look like success.
std::string failureOf(const std::function<void()> &work) {
    try {
        work();
    } catch (Exception *e) {
        // Exceptions are thrown as pointers, so whoever catches one has to delete it. The message
        // is copied into a string before that happens.
        std::unique_ptr<Exception> owned(e);
        std::string text = e->message.c_str();
        return text;
    }
    return "";
}

class DVDTools : public BurnFixture {
  public:
    // The fixture's own set-up comes first because it makes the tools directory these scripts are
    // written to.
    void SetUp() override {
        BurnFixture::SetUp();
        settings["growisofsPath"] = argsTool("growisofs", "", 0);
        settings["DVDplusRW_formatPath"] = argsTool("dvd+rw-format", "", 0);
        options.medium = kMediumDVDplusRW;
    }
    // A tool that keeps its arguments and its working directory, prints a
    // recorded output and exits.
    std::string argsTool(const std::string &name, const std::string &output, int status) {
        std::string data = write("tools/" + name + ".out", output);
        // "for a" without a list walks through the script's arguments, and each goes on a line of
        // its own. Every run truncates the file, so it describes the latest run only. The output
        // comes from a data file through cat, so the shell does not touch its backspaces and
        // quotes.
        return tool(name, "for a; do printf '%s\\n' \"$a\"; done > '" + argsFile() + "'\npwd > '" +
                              (tmp / "cwd") + "'\ncat '" + data + "'\nexit " +
                              std::to_string(status) + "\n");
    }
    std::string argsFile() const { return tmp / "args"; }
    Args lastArgs() const { return fileLines(argsFile()); }
    // Built on first use, with the configuration as it is then. blankParent is moved to the
    // temporary directory, so the directory a quick blank makes stays inside the test's own.
    DVDRecorder &dvd() {
        if (!recorder) {
            recorder = std::make_unique<DVDRecorder>(config(), 0, writer, medium, sink);
            recorder->blankParent = tmp.path;
        }
        return *recorder;
    }
    // Drops the configuration, the recorder, the relayed lines, the medium record and the saved
    // arguments. Settings, options, source, force and the writer's record stay, so a case that
    // changes one of them has to put it back.
    void fresh() {
        cfg.reset();
        recorder.reset();
        sink.lines.clear();
        medium = MediumState();
        unlink(argsFile().c_str());
    }
    std::vector<double> percents() const {
        std::vector<double> out;
        // The prefix with its blank is 12 characters long, and the number after it may be written
        // as "100" or as "0.000000".
        for (const std::string &t : sink.texts("HINT"))
            if (t.rfind("percentDone ", 0) == 0) out.push_back(std::stod(t.substr(12)));
        return out;
    }
    // Hides the fixture's function of the same name, so in these tests the recorder is reached
    // through dvd().
    std::unique_ptr<DVDRecorder> recorder;
    // The third argument for growisofs(), kept as a member so that a table's set function can
    // change it.
    bool force = false;
};

TEST(GrowisofsLines, ScansAsTheToolsPrintThem) {
    long long done = 0, total = 0;
    EXPECT_TRUE(scanGrowisofsProgress(
        "   32768/4700372992 ( 0.0%) @0x, remaining ??:?? RBU 100.0% UBU   0.0%", done, total));
    EXPECT_EQ(done, 32768);
    EXPECT_EQ(total, 4700372992LL);
    // Both figures are beyond 32 bits, hence the long long variables.
    EXPECT_TRUE(scanGrowisofsProgress(
        " 6442450944/9663676416 (66.7%) @3.9x, remaining 3:12 RBU 100.0% UBU  99.8%", done, total));
    EXPECT_EQ(done, 6442450944LL);
    // The right shape is not enough: 100 of 1000 is refused as progress.
    EXPECT_FALSE(scanGrowisofsProgress("  100/1000 (10.0%) @0x, remaining ??:??", done, total));
    // Found by fuzzing: a figure above its total made a percentage of
    // thousands, one below zero a negative one.
    EXPECT_FALSE(scanGrowisofsProgress("  524288/4700B out @ average 4.0x5540KBps", done, total));
    EXPECT_FALSE(scanGrowisofsProgress("  -32768/4700372992 ( 0.0%)", done, total));
    // The percentage lines of mkisofs are mixed into the same output but hold no pair of byte
    // counts, so this scan must leave them alone.
    EXPECT_FALSE(scanGrowisofsProgress(" 45.67% done, estimate finish Sun Dec 20 21:00:00 2026",
                                       done, total));

    // The marker ":-[" alone does not make a failure, since the last line has it without any sense
    // data, and the ":-(" line is a complaint of another kind that is handled elsewhere.
    struct Sense {
        const char *line;
        bool failure;
    } senses[] = {
        {":-[ SENSE KEY=3h/ASC=0Ch/ASCQ=00h]: Input/output error", true},
        {":-[ LBA=1a0h SENSE KEY=3h]", true},
        {":-[ WRITE@LBA=1a0h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error", true},
        {":-[ READ DISC INFORMATION failed with SK=2h/ASC=3Ah/ACQ=01h]: No medium found", true},
        {":-( unable to open64(\"/dev/scd0\",O_RDONLY): No medium found", false},
        {":-[ a note that did not fail", false},
    };
    for (const Sense &s : senses) EXPECT_EQ(isGrowisofsSenseLine(s.line), s.failure) << s.line;

    // The two numbers after -C: where the last session starts and where the next one begins. The
    // program's name and path vary, so only the option can be relied on, and a first session has
    // none.
    int start = 0, next = 0;
    EXPECT_TRUE(scanGrowisofsOffsets(
        "Executing 'mkisofs -C 16,150000 -M /dev/scd0 -R . | builtin_dd of=/dev/scd0 obs=32k "
        "seek=9375'",
        start, next));
    EXPECT_EQ(next, 150000);
    EXPECT_TRUE(scanGrowisofsOffsets("Executing '/usr/bin/genisoimage -C 16,32 -M /dev/scd0 .'",
                                     start, next));
    EXPECT_EQ(start, 16);
    EXPECT_EQ(next, 32);
    EXPECT_FALSE(scanGrowisofsOffsets(
        "Executing 'genisoimage -R . | builtin_dd of=/dev/scd0 obs=32k seek=0'", start, next));

    double percent = 0;
    // The spinner character after the percentage is no part of the figure, and a line that has
    // only the starting dot holds no percentage yet.
    EXPECT_TRUE(scanFormatProgress("* formatting 37.5% /", percent));
    EXPECT_DOUBLE_EQ(percent, 37.5);
    EXPECT_FALSE(scanFormatProgress("* formatting .", percent));
    // Found by fuzzing: what reads as a number but is no percentage.
    for (const char *line :
         {"* formatting nan%", "* formatting inf%", "* formatting 1e9%", "* formatting -2.0%"})
        EXPECT_FALSE(scanFormatProgress(line, percent)) << line;
}

// Found by fuzzing: lines that only look like progress leave the writer's
// percentage where a real line put it.
TEST(GrowisofsLines, GarbledProgressLeavesThePercentageInRange) {
    WriterStatus writer;
    MediumState medium;
    // The directory need not exist: the sink only uses it to name a child's log file, and no child
    // is run here.
    RecordingSink sink(writer, "/nonexistent");
    GrowisofsOutput output(writer, medium, sink, "/dev/scd0");
    output.line("  25.00% done, estimate finish Mon Dec 21 05:00:00 2026");
    for (const char *line : {"  524288/4700B out @ average 4.0x5540KBps",
                             "  250.00% done, estimate", "  -3.5% done, estimate"}) {
        output.line(line);
        EXPECT_EQ(writer.percentDone, 25) << line;
    }
    // An appended session counts from its first figure; a lower one after
    // it is 0, not a negative percentage.
    output.line("Executing 'genisoimage -C 16,1234 -M /dev/scd0 -R -J .'");
    // This 26 becomes the zero point of the session. The 25 after it would be (25 - 26) * 100 /
    // (100 - 26), about -1.4, and is held at 0.
    output.line("  26.00% done, estimate finish Mon Dec 21 05:00:00 2026");
    output.line("  25.00% done, estimate finish Mon Dec 21 05:00:00 2026");
    EXPECT_EQ(writer.percentDone, 0);
    EXPECT_EQ(sink.texts("HINT").back(), "percentDone 0.000000");
    // A block count that would overflow when doubled is no count.
    output.line("6666666666666666666 extents written");
    // The number itself still fits a signed 64 bit integer, whose largest value is
    // 9223372036854775807. Twice it, 13333333333333333332, does not.
    EXPECT_EQ(medium.imageKBytes, 0);
    EXPECT_EQ(sink.texts("HINT").back(), "percentDone 0.000000");
}

TEST(GrowisofsLines, PercentOfImagesBeyondFourGigabytes) {
    // 4700372992 bytes, more than 32 bits hold, so the product has to be computed as long long
    // from the start.
    const long long disc = 2295104LL * 2048;
    EXPECT_EQ(growisofsPercent(disc / 2, disc), 50);
    EXPECT_EQ(growisofsPercent(6442450944LL, 8589934592LL), 75);
    EXPECT_EQ(growisofsPercent(8589934592LL, 8589934592LL), 100);
    // Nearly half, but reported as 0 and not as 49: the percentage is too coarse for totals this
    // small.
    EXPECT_EQ(growisofsPercent(1023, 2048), 0);
}

// Results 1 and from 128 to 255 are failures; the small ones from 2 on are not, so a run with such
// a result fails only if its output says so. 1015 is above the range of an exit status and does
// not count either.
TEST(GrowisofsLines, ResultsThatMeanNothingWasWritten) {
    for (int r : {1, 128 + 5, 0x80 | 124, 255}) EXPECT_TRUE(growisofsResultFails(r)) << r;
    for (int r : {0, 2, 5, 127, 1015}) EXPECT_FALSE(growisofsResultFails(r)) << r;
}

TEST_F(DVDTools, WriteCommandLines) {
    // The video case needs this directory in the session, or there would be nothing for -dvd-video
    // to find.
    mkdir((tmp / "session/VIDEO_TS").c_str(), 0755);
    write("image.iso", "");
    std::string raw = tmp / "dev/scd0";
    struct Case {
        const char *name;
        // Receives the whole test object, because the cases vary options, settings and force.
        std::function<void(DVDTools &)> set;
        // Only the beginning of the command line, since the image program's own arguments come
        // after it. -M adds a session to the disc, and -Z starts the disc anew.
        Args first;
    };
    std::vector<Case> cases = {
        {"a session is added", [](DVDTools &) {}, {"-M", raw}},
        {"a blanked table of contents starts the disc",
         [](DVDTools &t) { t.options.blankTOC = true; },
         {"-Z", raw, "-use-the-force-luke"}},
        {"so does a format", [](DVDTools &t) { t.options.format = true; }, {"-Z", raw}},
        {"and a forced first session", [](DVDTools &t) { t.force = true; }, {"-Z", raw}},
        {"video with a VIDEO_TS directory, laser off",
         [](DVDTools &t) {
             t.options.dvdVideo = true;
             t.options.laserOff = true;
         },
         {"-M", raw, "-dvd-video", "-dry-run"}},
        {"no laser in the configuration",
         [](DVDTools &t) { t.settings["laser"] = "off"; },
         {"-M", raw, "-dry-run"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: everything is put back to its default first, then the case changes
        // its part, and only the call of dvd() builds the configuration from the result.
        fresh();
        options = BurnOptions();
        options.medium = kMediumDVDplusRW;
        // fresh() keeps the settings, so the case that turns the laser off would otherwise add
        // -dry-run to whatever runs later.
        settings.erase("laser");
        force = false;
        c.set(*this);
        dvd().growisofs(options, source, force);
        Args args = lastArgs();
        // The slice below would run past the end of a shorter list, which is undefined, so the
        // length is asserted before it.
        ASSERT_GE(args.size(), c.first.size());
        EXPECT_EQ(Args(args.begin(), args.begin() + (long)c.first.size()), c.first);
        // mkisofs's arguments follow, without an image file of their own
        // (the fixture makes images, not on the fly) and without a session
        // offset: growisofs finds that itself.
        EXPECT_EQ(args.back(), ".");
        EXPECT_EQ(std::find(args.begin(), args.end(), "-o"), args.end());
        EXPECT_EQ(std::find(args.begin(), args.end(), "-C"), args.end());
        EXPECT_NE(std::find(args.begin(), args.end(), "-gui"), args.end());
        // The tree is given as ".", which only names the session because the tool is started
        // inside the session's directory.
        EXPECT_EQ(testutil::readFile(tmp / "cwd"), (tmp / "session") + "\n");
    }

    // An image track is joined to the device, as it stands, with nothing after it.
    fresh();
    settings.erase("laser");
    source.tracks = {tmp / "image.iso"};
    dvd().growisofs(options, source, false);
    // Device and file form a single argument. An image is written with -Z although the options ask
    // for neither a blank nor a format.
    EXPECT_EQ(lastArgs(), (Args{"-Z", raw + "=" + (tmp / "image.iso")}));
}

TEST_F(DVDTools, BlankCommandLines) {
    std::string raw = tmp / "dev/scd0";
    dvd().blank(options, "all");
    EXPECT_EQ(lastArgs(), (Args{"-Z", raw + "=/dev/zero", "-use-the-force-luke"}));
    // The state is still "blanking" after the run has ended; blank() does not set it back.
    EXPECT_EQ(writer.state.load(), WriterStatus::kBlanking);
    EXPECT_EQ(medium.blocksTotal, 2295104);
    fresh();
    // A quick blank writes the file system of a directory of its own, made
    // empty and private for the run and gone afterwards; one of the old
    // fixed name that someone else made and filled is not looked at.
    mkdir((tmp / "BSTserver").c_str(), 0755);
    mkdir((tmp / "BSTserver/blank").c_str(), 0755);
    write("BSTserver/blank/planted", "not for the disc");
    // Written by the script while it runs, because the directory it describes is gone once blank()
    // returns.
    std::string seen = tmp / "seen";
    // $3 is the third argument, the directory to be written. The script notes its mode and type
    // and then lists its contents, hidden names included.
    settings["growisofsPath"] = tool("growisofs", "for a; do printf '%s\\n' \"$a\"; done > '" +
                                                      argsFile() + "'\nstat -c '%a %F' \"$3\" > '" +
                                                      seen + "'\nls -A \"$3\" >> '" + seen + "'\n");
    options.laserOff = true;
    dvd().blank(options, "fast");
    Args args = lastArgs();
    // -Z, the device, the directory, the force option and -dry-run. The exact count matters
    // because the lines below index all five.
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], "-Z");
    EXPECT_EQ(args[1], raw);
    EXPECT_EQ(args[2].rfind(tmp / "BSTserver-blank.", 0), 0u) << args[2];
    EXPECT_EQ((Args{args[3], args[4]}), (Args{"-use-the-force-luke", "-dry-run"}));
    // A single line: mode 700 from stat, and nothing from the listing, which shows that the
    // directory was empty.
    EXPECT_EQ(testutil::readFile(seen), "700 directory\n");
    struct stat st;
    // A result other than 0 means that the path no longer exists.
    EXPECT_NE(stat(args[2].c_str(), &st), 0) << "left behind: " << args[2];
    EXPECT_TRUE(sink.has("HINT", "growisofs started"));

    fresh();
    dvd().blank(options, "fast");
    // Compared with the name of the previous run, so a fixed or reused name would show.
    EXPECT_NE(lastArgs().at(2), args[2]) << "the same directory twice";
}

// growisofs 7.1 appending a session of 15000 blocks behind 150000.
const char kAppend[] =
    "Executing 'genisoimage -C 16,150000 -M /dev/scd0 -R -J . | builtin_dd of=/dev/scd0 "
    "obs=32k seek=9375'\n"
    "          0/30720000 ( 0.0%) @0x, remaining ??:?? RBU 100.0% UBU   0.0%\n"
    "I: -input-charset not specified, using utf-8 (detected in locale settings)\n"
    "genisoimage 1.1.11 (Linux)\n"
    " 91.05% done, estimate finish Mon Dec 21 03:42:50 2026\n"
    "   15728640/30720000 (51.2%) @3.9x, remaining 0:03 RBU 100.0% UBU  99.8%\n"
    " 95.52% done, estimate finish Mon Dec 21 03:42:50 2026\n"
    "Total translation table size: 0\n"
    "Total rockridge attributes bytes: 263\n"
    "165000 extents written (322 MB)\n"
    "   30720000/30720000 (100.0%) @4.0x, remaining 0:00 RBU 100.0% UBU  99.8%\n"
    "builtin_dd: 15000*2KB out @ average 4.0x5540KBps\n"
    "/dev/scd0: flushing cache\n";

TEST_F(DVDTools, AnAppendedSessionCountsFromItsOwnStart) {
    settings["growisofsPath"] = argsTool("growisofs", kAppend, 0);
    dvd().growisofs(options, source, false);
    // The session's own percentages: the first mkisofs figure after the
    // offsets counts as 0 %.
    std::vector<double> p = percents();
    // Five of the six come from the three byte counts and the two mkisofs percentages, in the
    // order of the lines.
    ASSERT_EQ(p.size(), 6u);
    EXPECT_DOUBLE_EQ(p[0], 0);
    EXPECT_DOUBLE_EQ(p[1], 0);
    // 15728640 of 30720000 bytes is 51.2 percent, and byte counts are cut to whole percents.
    EXPECT_DOUBLE_EQ(p[2], 51);
    // mkisofs counts from the start of the disc, so its figures are stretched over what is left
    // after the first: 4.47 of 8.95 is about 49.94 percent. The comparison is loose because the
    // hint carries only a few decimals.
    EXPECT_NEAR(p[3], (95.52 - 91.05) * 100 / (100 - 91.05), 1e-4);
    EXPECT_DOUBLE_EQ(p[4], 100);
    EXPECT_DOUBLE_EQ(p[5], 100);
    // An extent is 2 KB, so the 165000 extents reported make 330000 KB, the older sessions
    // included.
    EXPECT_TRUE(sink.has("HINT", "KByte 330000"));
    EXPECT_TRUE(sink.has("HINT", "percentDone 100"));
    EXPECT_EQ(medium.imageKBytes, 330000);
    EXPECT_EQ(medium.blocksTotal, 2295104);
    // 150000 is the second number after -C, the block at which the new session begins.
    EXPECT_EQ(medium.blocksCurrent, 2295104 - 150000);
    // The last progress line: all of the session's bytes written.
    EXPECT_EQ(medium.blocksRemaining, 2295104 - 15000);
    // The three block figures in KB, two per block: 2295104, 2145104 and 2280104 become 4590208,
    // 4290208 and 4560208.
    EXPECT_EQ(sink.texts("HINT").back(), "capacity 4590208 4290208 4560208");
    // One for each line of the output: lines that were understood are relayed as well as those
    // that were not.
    EXPECT_EQ(sink.texts("MKISOFS").size(), 13u);
    std::string text = log.text();
    // 150000 blocks are 300000 KB, which is 292 MB when divided by 1024 and cut. In the same way
    // 330000 KB gives 322.
    EXPECT_NE(text.find("292 MB already in use"), std::string::npos) << text;
    EXPECT_NE(text.find("mkisofs extentsWritten = 322 MB"), std::string::npos) << text;
    EXPECT_NE(text.find("blocks0 = 2295104, blocks1 = 2145104, blocks2 = 2280104"),
              std::string::npos)
        << text;
}

TEST_F(DVDTools, HalfTheDiscWritten) {
    std::string half = std::to_string(2295104LL * 1024) + "/" + std::to_string(2295104LL * 2048) +
                       " (50.0%) @4.0x, remaining 7:40 RBU 100.0% UBU  99.8%\n";
    settings["growisofsPath"] = argsTool("growisofs", half, 0);
    source.tracks = {write("image.iso", "")};
    dvd().growisofs(options, source, false);
    EXPECT_EQ(percents(), std::vector<double>{50});
    EXPECT_EQ(writer.percentDone.load(), 50);
    // Half of the blocks, 1147552: the remaining count follows the bytes written, not the size of
    // the image file.
    EXPECT_EQ(medium.blocksRemaining, 2295104 / 2);
    EXPECT_EQ(writer.state.load(), WriterStatus::kWriting);
}

TEST_F(DVDTools, Failures) {
    struct Case {
        const char *name;
        std::string output;
        int status;
        // The message expected, or empty for a run that counts as successful. A ":-[" line becomes
        // the message itself, even with exit status 0, and it comes before the general "growisofs
        // failed". The message about the device is used only if the line names this writer, which
        // is why the case with /dev/other falls back to the general one.
        std::string failure;
        bool imageFile = false;  // the session is an image file: -Z DEV=FILE
    };
    std::string raw = tmp / "dev/scd0";
    std::string image = tmp / "image.iso";
    std::vector<Case> cases = {
        {"no disc", ":-( unable to open64(\"" + raw + "\",O_RDONLY): No medium found\n", 251,
         "unable to open " + raw},
        {"no such writer, for an image file",
         ":-( \"" + raw + "=" + image + "\": unexpected errno:No such file or directory\n", 130,
         "unable to open " + raw, true},
        {"another image's device", ":-( \"/dev/other=x\": unexpected errno:No such device\n", 130,
         "growisofs failed", true},
        {"today's SCSI failure",
         "   1048576/30720000 ( 3.4%) @0x, remaining ??:??\n"
         ":-[ WRITE@LBA=1a0h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error\n"
         "more\n",
         5, ":-[ WRITE@LBA=1a0h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error"},
        {"the older form", ":-[ SENSE KEY=3h/ASC=0Ch/ASCQ=00h]: Input/output error\n", 0,
         ":-[ SENSE KEY=3h/ASC=0Ch/ASCQ=00h]: Input/output error"},
        {"a blank disc given -M", ":-( /dev/scd0 doesn't look like isofs...\n", 0x80 | 124,
         "growisofs failed"},
        {"result 1", "", 1, "growisofs failed"},
        {"another result is no failure", "", 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        settings["growisofsPath"] = argsTool("growisofs", c.output, c.status);
        source.tracks = {c.imageFile ? write("image.iso", "") : tmp / "session"};
        EXPECT_EQ(failureOf([&] { dvd().growisofs(options, source, false); }), c.failure);
    }
    source.tracks = {tmp / "session"};
    for (const Case &c : cases) {
        // Blanking is tried only with the cases whose outcome rests on the exit status: the blank
        // disc given -M, result 1 and result 2.
        if (c.output.find("unable") != std::string::npos || c.imageFile ||
            c.output.find(":-[") != std::string::npos)
            continue;
        SCOPED_TRACE(std::string("blank: ") + c.name);
        fresh();
        settings["growisofsPath"] = argsTool("growisofs", c.output, c.status);
        EXPECT_EQ(failureOf([&] { dvd().blank(options, "all"); }), c.failure);
    }
}

// dvd+rw-format 7.1 without -gui: the percentage redrawn in place.
const char kFormat[] =
    "* DVD\xc2\xb1RW/-RAM format utility by <author address>, version 7.1.\n"
    "* 4.7GB DVD+RW media detected.\n"
    "* formatting ."
    "\b0.0% |"
    "\b\b\b\b\b\b12.5% /"
    "\b\b\b\b\b\b\b100.0% -\n";

// wodim's warning and lines no parser knows, before, between and after the
// tools' own lines, change nothing a run tells the client or the medium
// record (the lines themselves are all relayed, the unknown ones too).
TEST_F(DVDTools, UnknownLinesAndThePreambleChangeNothing) {
    std::string raw = tmp / "dev/scd0";
    std::string image = tmp / "image.iso";
    struct Case {
        const char *name;
        std::string output;
        int status;
        int run;  // 0 growisofs of a tree, 1 of an image file, 2 a blank, 3 a format
    } cases[] = {
        {"appended session", kAppend, 0, 0},
        {"half of an image file",
         std::to_string(2295104LL * 1024) + "/" + std::to_string(2295104LL * 2048) +
             " (50.0%) @4.0x, remaining 7:40 RBU 100.0% UBU  99.8%\n",
         0, 1},
        {"no disc", ":-( unable to open64(\"" + raw + "\",O_RDONLY): No medium found\n", 251, 0},
        {"no such writer",
         ":-( \"" + raw + "=" + image + "\": unexpected errno:No such file or directory\n", 130, 1},
        {"SCSI failure",
         ":-[ WRITE@LBA=1a0h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error\n", 5, 0},
        {"blank",
         "   0/4700372992 ( 0.0%) @0x, remaining ??:?? RBU 100.0% UBU   0.0%\n"
         "2350186496/4700372992 (50.0%) @4.0x, remaining 7:40 RBU 100.0% UBU  99.8%\n",
         0, 2},
        {"format", kFormat, 0, 3},
        {"format with -gui", "* formatting 12.5%\n* formatting 100.0%\n", 0, 3},
    };
    for (const Case &c : cases) {
        // The first form sets what the others have to match, so this test compares the forms with
        // each other and leaves the exact values to the tests above and below.
        std::string recorded;
        for (const testutil::NoisyForm &form : testutil::noisyForms(c.output)) {
            SCOPED_TRACE(std::string(c.name) + ", " + form.name);
            fresh();
            // fresh() does not touch the writer's record. Without this the first form would start
            // from the percentage of the case before, and the others from that of their own case.
            writer.percentDone = 0;
            std::string name = c.run == 3 ? "dvd+rw-format" : "growisofs";
            settings[c.run == 3 ? "DVDplusRW_formatPath" : "growisofsPath"] =
                noisyTool(name, form, c.status);
            source.tracks = {c.run == 1 ? write("image.iso", "") : tmp / "session"};
            std::string failure = failureOf([&] {
                if (c.run <= 1) dvd().growisofs(options, source, false);
                if (c.run == 2) dvd().blank(options, "all");
                if (c.run == 3) dvd().run_DVDplusRW_format();
            });
            // Only the hints are compared. The relayed lines differ between the forms by design,
            // since unknown lines are passed on too.
            std::string now = "failure=" + failure;
            for (const std::string &h : sink.texts("HINT")) now += " [" + h + "]";
            for (int v : {medium.imageKBytes, medium.blocksTotal, medium.blocksCurrent,
                          medium.blocksRemaining, writer.percentDone.load()})
                now += " " + std::to_string(v);
            if (recorded.empty()) recorded = now;
            EXPECT_EQ(now, recorded);
        }
    }
    source.tracks = {tmp / "session"};
}

TEST_F(DVDTools, SilentToolsAreGivenUp) {
    settings["growisofsPath"] = tool("growisofs", "sleep 30\n");
    settings["DVDplusRW_formatPath"] = tool("dvd+rw-format", "sleep 30\n");
    // Set on the recorder that all three runs share; a fresh() in between would lose it.
    dvd().toolTimeout = 1;
    time_t before = time(nullptr);
    EXPECT_EQ(failureOf([&] { dvd().growisofs(options, source, false); }), "growisofs timeout");
    EXPECT_EQ(failureOf([&] { dvd().blank(options, "all"); }), "growisofs timeout");
    EXPECT_EQ(failureOf([&] { dvd().run_DVDplusRW_format(); }), "run_DVDplusRW_format timeout");
    // Three runs of about one second each. The limit of 20 is below the 30 seconds one tool
    // sleeps, so waiting for even a single tool to end would fail here.
    EXPECT_LT(time(nullptr) - before, 20);
}

TEST_F(DVDTools, BlankProgress) {
    settings["growisofsPath"] =
        argsTool("growisofs",
                 "   0/4700372992 ( 0.0%) @0x, remaining ??:?? RBU 100.0% UBU   0.0%\n"
                 "2350186496/4700372992 (50.0%) @4.0x, remaining 7:40 RBU 100.0% UBU  99.8%\n",
                 0);
    dvd().blank(options, "all");
    // The second line has 2350186496 of 4700372992 bytes, exactly half.
    EXPECT_EQ(percents(), (std::vector<double>{0, 50}));
    EXPECT_EQ(writer.percentDone.load(), 50);
}

TEST_F(DVDTools, FormatProgressFromRedrawnLines) {
    settings["DVDplusRW_formatPath"] = argsTool("dvd+rw-format", kFormat, 0);
    dvd().run_DVDplusRW_format();
    // For a DVD+RW the device is the only argument; -force is added for a BD-RE alone.
    EXPECT_EQ(lastArgs(), Args{tmp / "dev/scd0"});
    EXPECT_EQ(percents(), (std::vector<double>{0, 12.5, 100}));
    EXPECT_EQ(writer.percentDone.load(), 100);
    EXPECT_TRUE(sink.has("HINT", "dvd-format started"));
    // The tool never prints this line in one piece. It goes back 6 characters over "0.0% |" and
    // writes "12.5% /", so the runner has to apply the backspaces to the line before it passes it
    // on.
    EXPECT_TRUE(sink.has("MKISOFS", "* formatting 12.5% /"));

    // With -gui's lines too; a failed format is left to the write after it.
    fresh();
    settings["DVDplusRW_formatPath"] =
        argsTool("dvd+rw-format", "* formatting 50.0%\n:-( media is not DVD+RW\n", 0x80 | 124);
    dvd().run_DVDplusRW_format();
    EXPECT_EQ(percents(), std::vector<double>{50});
    // 0x80 | 124 is 252. The result is only logged and nothing is thrown, so a caller cannot tell
    // from the call that the format failed.
    EXPECT_NE(log.text().find("result of dvd+rw-format = 252"), std::string::npos);
}

// What dvd+rw-mediainfo prints of the emulated discs, as its stand-in does.
const char kBlankBDR[] =
    "INQUIRY:                [VDRIVE  ][BD-RE VD-2160   ][1.00]\n"
    "GET [CURRENT] CONFIGURATION:\n"
    " Mounted Media:         41h, BD-R SRM\n"
    " Current Write Speed:   2.0x4495=8990KB/s\n"
    "DISC INFORMATION:\n"
    " Disc status:           blank\n"
    " Number of Sessions:    1\n"
    "READ TRACK INFORMATION[#1]:\n"
    " Track State:           blank\n"
    " Track Start Address:   0*2KB\n"
    " Free Blocks:           24438784*2KB\n"
    " Track Size:            24438784*2KB\n"
    "READ CAPACITY:          0*2048=0\n";
// Here the capacity line gives only the 182 blocks written so far. The size of the disc comes from
// the open second track, 192 + 12219200 = 12219392 blocks.
const char kAppendableBDR[] =
    " Mounted Media:         41h, BD-R SRM+POW\n"
    " Disc status:           appendable\n"
    "READ TRACK INFORMATION[#1]:\n"
    " Track State:           complete\n"
    " Track Start Address:   0*2KB\n"
    " Free Blocks:           0*2KB\n"
    " Track Size:            182*2KB\n"
    "READ TRACK INFORMATION[#2]:\n"
    " Track State:           invisible incremental\n"
    " Track Start Address:   192*2KB\n"
    " Free Blocks:           12219200*2KB\n"
    " Track Size:            12219200*2KB\n"
    "READ CAPACITY:          182*2048=372736\n";
// The opposite of the report above: the only track covers 374 blocks, and the capacity line is
// what gives the size of the disc.
const char kWrittenBDRE[] =
    " Mounted Media:         43h, BD-RE\n"
    " Disc status:           complete\n"
    "READ TRACK INFORMATION[#1]:\n"
    " Track State:           complete\n"
    " Track Start Address:   0*2KB\n"
    " Free Blocks:           0*2KB\n"
    " Track Size:            374*2KB\n"
    "READ CAPACITY:          12219392*2048=25025314816\n";

// Feeds a report line by line, without the line ends. Text after the last line feed is not passed
// on, so a report has to end with one.
MediaInfo mediaInfoOf(const std::string &text) {
    MediaInfo info;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        info.line(text.substr(start, nl - start).c_str());
    return info;
}

TEST(BDLines, MediainfoReports) {
    struct Case {
        const char *name;
        std::string text;
        // The hexadecimal number in front of the "h", or -1 if none was taken. A CD gives -1 too,
        // although its line says 9h.
        int profile;
        const char *kind;
        const char *status;
        // The size of the whole disc in blocks of 2 KB, with 0 for unknown. 99999999999 is more
        // than an int holds and so counts as unknown.
        long long blocks;
        bool bdr, bdre;
    } cases[] = {
        {"blank 50 GB BD-R", kBlankBDR, 0x41, "BD-R SRM", "blank", 24438784, true, false},
        {"BD-R with spares and a session", kAppendableBDR, 0x41, "BD-R SRM+POW", "appendable",
         12219392, true, false},
        {"written BD-RE", kWrittenBDRE, 0x43, "BD-RE", "complete", 12219392, false, true},
        {"DVD+RW", " Mounted Media:         1Ah, DVD+RW\n", 0x1A, "DVD+RW", "", 0, false, false},
        {"random recording BD-R", " Mounted Media:         42h, BD-R RRM\n", 0x42, "BD-R RRM", "",
         0, true, false},
        {"CD", " Mounted Media:         9h, \n:-( non-DVD media mounted, exiting...\n", -1, "", "",
         0, false, false},
        {"no disc", ":-( no media mounted, exiting...\n", -1, "", "", 0, false, false},
        // Counts no disc has are no size: the medium record keeps ints.
        {"absurd sizes",
         " Mounted Media:         43h, BD-RE\n Track Start Address:   -5*2KB\n"
         "READ CAPACITY:          99999999999*2048=0\n",
         0x43, "BD-RE", "", 0, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MediaInfo info = mediaInfoOf(c.text);
        EXPECT_EQ(info.profile, c.profile);
        EXPECT_EQ(info.name, c.kind);
        EXPECT_EQ(info.discStatus, c.status);
        EXPECT_EQ(info.blocks(), c.blocks);
        EXPECT_EQ(info.isBDR(), c.bdr);
        EXPECT_EQ(info.isBDRE(), c.bdre);
    }
    // Both reports leave the profile at -1, so these two flags are what tells an empty drive from
    // one with a CD in it.
    EXPECT_TRUE(mediaInfoOf(":-( no media mounted, exiting...\n").noMedia);
    EXPECT_TRUE(mediaInfoOf(":-( non-DVD media mounted, exiting...\n").nonDVD);
}

// "BD-ROM" begins like "BD-R" but names a drive that only reads, so the prefix alone must not
// decide. An empty model and a null one are valid input and mean no.
TEST(BDLines, WritersThatSayTheyWriteBD) {
    struct Case {
        const char *model;
        bool bd;
    } cases[] = {
        {"HL-DT-ST BD-RE 1.00", true},
        {"PIONEER BD-RW 1.52", true},
        {"VDRIVE BD-RE 1.00", true},
        {"PIONEER BDR-209D 1.10", true},
        {"VDRIVE DVD+-RW 1.00", false},
        {"HL-DT-ST BD-ROM 1.00", false},
        {"unknown", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(modelWritesBD(c.model), c.bd) << (c.model ? c.model : "null");

    // Only the last part of the path is exchanged, whatever the format tool is called. A name
    // without a directory stays without one.
    EXPECT_EQ(mediainfoPath("dvd+rw-format"), "dvd+rw-mediainfo");
    EXPECT_EQ(mediainfoPath("/usr/bin/dvd+rw-format"), "/usr/bin/dvd+rw-mediainfo");
    EXPECT_EQ(mediainfoPath("/opt/tools/format-wrapper"), "/opt/tools/dvd+rw-mediainfo");
}

TEST_F(DVDTools, BDWriteCommandLines) {
    std::string raw = tmp / "dev/scd0";
    struct Case {
        const char *name;
        int medium;
        std::function<void(BurnOptions &)> set;
        Args first;
    } cases[] = {
        {"a BD-R is closed after the session, without spare areas",
         kMediumBDR,
         [](BurnOptions &) {},
         {"-M", raw, "-use-the-force-luke=spare:none", "-dvd-compat"}},
        {"a multi-session BD-R stays open",
         kMediumBDR,
         [](BurnOptions &o) { o.closeCD = false; },
         {"-M", raw, "-use-the-force-luke=spare:none"}},
        // Nothing erases a BD-R: a blanked table of contents or a format
        // would have growisofs start a disc that is written already.
        {"a BD-R is not started anew",
         kMediumBDR,
         [](BurnOptions &o) {
             o.closeCD = false;
             o.blankTOC = true;
             o.format = true;
         },
         {"-M", raw, "-use-the-force-luke=spare:none"}},
        {"a BD-RE grows as a DVD+RW", kMediumBDRE, [](BurnOptions &) {}, {"-M", raw}},
        {"and is started anew as one",
         kMediumBDRE,
         [](BurnOptions &o) { o.blankTOC = true; },
         {"-Z", raw, "-use-the-force-luke"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        options = BurnOptions();
        // After the options have been put back to their defaults, which would wipe it out, and
        // before the case adds its own changes. closeCD is on by default, hence the -dvd-compat in
        // the first case.
        options.medium = c.medium;
        c.set(options);
        dvd().growisofs(options, source, false);
        Args args = lastArgs();
        ASSERT_GE(args.size(), c.first.size());
        EXPECT_EQ(Args(args.begin(), args.begin() + (long)c.first.size()), c.first);
        EXPECT_EQ(args.back(), ".");
        EXPECT_EQ(std::find(args.begin(), args.end(), "-o"), args.end());
    }

    // A BD-RE is formatted with -force, a DVD+RW as before.
    fresh();
    // The argument true stands for a BD-RE and puts -force in front of the device.
    dvd().run_DVDplusRW_format(true);
    EXPECT_EQ(lastArgs(), (Args{"-force", raw}));
    fresh();
    dvd().run_DVDplusRW_format();
    EXPECT_EQ(lastArgs(), Args{raw});
}

// A session of 6 GiB on a 50 GB BD-R, 4.5 GiB of it written: the byte
// counts beyond 4 GiB, the percentage and the disc's blocks from its
// mediainfo report, not a DVD's.
TEST_F(DVDTools, ABDSessionBeyondFourGigabytes) {
    settings["DVDplusRW_formatPath"] = argsTool("dvd+rw-format", "", 0);
    // Found without a setting of its own: its path is that of the format tool with the last part
    // exchanged, and both lie in the tools directory. The quoted EOF keeps the shell from
    // expanding anything in the report.
    tool("dvd+rw-mediainfo", "cat <<'EOF'\n" + std::string(kBlankBDR) + "EOF\n");
    options.medium = kMediumBDR;
    // Has to run before the write, because it leaves the disc's size in the medium record, from
    // which growisofs() takes the total.
    MediaInfo info = dvd().readMediaInfo();
    EXPECT_TRUE(info.isBDR());
    EXPECT_EQ(medium.discBlocks, 24438784);
    EXPECT_FALSE(medium.discClosed);

    // 6442450944 and 4831838208 bytes. The latter are 2359296 blocks, which leaves 22079488 of the
    // disc's 24438784.
    const long long session = 6LL << 30, done = session * 3 / 4;
    std::string output = std::to_string(done) + "/" + std::to_string(session) +
                         " (75.0%) @2.0x, remaining 9:10 RBU 100.0% UBU  99.8%\n";
    settings["growisofsPath"] = argsTool("growisofs", output, 0);
    source.tracks = {write("image.iso", "")};
    dvd().growisofs(options, source, false);
    EXPECT_EQ(percents(), std::vector<double>{75});
    EXPECT_EQ(medium.blocksTotal, 24438784);
    // The division is done in 64 bits and only its result is narrowed, since the byte count itself
    // does not fit an int.
    EXPECT_EQ(medium.blocksRemaining, 24438784 - (int)(done / 2048));
    EXPECT_TRUE(sink.has(
        "HINT", "capacity 48877568 48877568 " + std::to_string(2LL * (24438784 - done / 2048))));

    // Without a report the disc counts as a single layer BD; closed, the
    // report says so.
    fresh();
    options.medium = kMediumBDRE;
    settings["growisofsPath"] = argsTool("growisofs", "", 0);
    dvd().growisofs(options, source, false);
    // fresh() has wiped the size learned from the report, so the kind of medium in the options
    // decides.
    EXPECT_EQ(medium.blocksTotal, 12219392);
    tool("dvd+rw-mediainfo",
         "cat <<'EOF'\n Mounted Media:         41h, BD-R SRM\n Disc status:           "
         "complete\nEOF\n");
    dvd().readMediaInfo();
    EXPECT_TRUE(medium.discClosed);
}

// growisofs is told to run the image program when it is not genisoimage,
// and xorrisofs to write large files; genisoimage alone refuses a session
// with a file at its limit, naming it, while the same session passes with
// xorrisofs.
TEST_F(DVDTools, TheImageProgramGrowisofsRunsAndLargeFiles) {
    // The script records the GENISOIMAGE variable of its environment, with "unset" in place of a
    // missing one, so that case is told apart from an empty value.
    std::string seen = tmp / "genisoimage-variable";
    settings["growisofsPath"] =
        tool("growisofs", "for a; do printf '%s\\n' \"$a\"; done > '" + argsFile() +
                              "'\necho \"${GENISOIMAGE-unset}\" > '" + seen + "'\n");
    fs::create_directories(source.tracks.front());
    std::ofstream(source.tracks.front() + "/big.bin").close();
    // Sets the length without writing any data, so on a file system with sparse files the 4 GiB
    // take up next to no space.
    fs::resize_file(source.tracks.front() + "/big.bin", (uintmax_t)kLargeFileBytes);
    const struct {
        std::string program;
        bool largeFiles;
        std::string variable;
        std::string refusal;
    } cases[] = {
        {tmp / "bin/genisoimage", false, "unset",
         "big.bin is 4294967295 bytes: genisoimage puts no file larger than 4294967294 bytes "
         "into an image; set mkisofsPath to xorrisofs"},
        {tmp / "bin/mkisofs", false, tmp / "bin/mkisofs",
         "big.bin is 4294967295 bytes: mkisofs puts no file larger than 4294967294 bytes "
         "into an image; set mkisofsPath to xorrisofs"},
        {tmp / "bin/xorrisofs", true, tmp / "bin/xorrisofs", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        fresh();
        settings["mkisofsPath"] = c.program;
        // Changed in the finished configuration, since it is not among the settings, and therefore
        // only after fresh() and before the recorder is first used.
        config().update([&](ConfigSettings &s) { s.mkisofsWritesLargeFiles = c.largeFiles; });
        EXPECT_EQ(failureOf([&] { dvd().checkLargeFiles(source); }), c.refusal);
        // Goes through even for the sessions refused above: growisofs() does not look for large
        // files itself, so the caller has to run checkLargeFiles() first.
        dvd().growisofs(options, source, false);
        EXPECT_EQ(testutil::readFile(seen), c.variable + "\n");
        Args args = lastArgs();
        auto level = std::find(args.begin(), args.end(), "-iso-level");
        // The level has to be the argument right after its option. Both checks against the end
        // come first, so that level[1] is not read beyond the list.
        EXPECT_EQ(level != args.end() && level + 1 != args.end() && level[1] == "3", c.largeFiles);
    }
}

// The file a burn with genisoimage refuses: the first at the limit or above,
// wherever it lies in the tree, also behind a link to a file; a directory
// behind a link is not entered.
TEST_F(DVDTools, TheFirstFileAtTheLimitIsFound) {
    const long long limit = kLargeFileBytes;
    // Makes a file of the given length, with the directories above it, by setting the size instead
    // of writing data.
    auto sized = [&](const std::string &path, long long size) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path).close();
        fs::resize_file(path, (uintmax_t)size);
    };
    std::string outside = tmp / "outside";
    // Lies outside the trees that are searched, so it can only be found through a link.
    sized(outside + "/far/big", limit + 1);
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        // Relative to the root of the tree. For a link it is the link's own name, while the size
        // is that of the file behind it. An empty path goes with size -1 and means that nothing
        // was found.
        std::string path;
        long long size;
    } cases[] = {
        {"an empty tree", [](const std::string &) {}, "", -1},
        {"the largest file genisoimage takes",
         [&](const std::string &root) { sized(root + "/top", limit - 1); }, "", -1},
        {"one byte more, deep down",
         [&](const std::string &root) {
             sized(root + "/top", limit - 1);
             sized(root + "/a/b/c/big", limit);
         },
         "a/b/c/big", limit},
        {"a link to a file beyond it",
         [&](const std::string &root) {
             fs::create_directories(root);
             fs::create_symlink(outside + "/far/big", root + "/link");
         },
         "link", limit + 1},
        {"a link to a directory that holds one",
         [&](const std::string &root) {
             fs::create_directories(root);
             fs::create_directory_symlink(outside + "/far", root + "/far");
         },
         "", -1},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A root of its own for each case, so that files made by an earlier one cannot be found.
        std::string root = tmp / ("tree" + std::to_string(n++));
        c.make(root);
        LargeFile found = firstLargeFile(root);
        EXPECT_EQ(found.path, c.path);
        EXPECT_EQ(found.size, c.size);
    }
    // A root that does not exist gives the same answer as a tree without large files, not an
    // exception.
    EXPECT_EQ(firstLargeFile(tmp / "missing").size, -1);
}

}  // namespace
