// mkisofs's argument list, its run with the progress it reports, and the
// multi-session numbers, against stand-ins that print recorded output.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/process.h"
#include "burn_fixture.h"

namespace {

// Adds to the base fixture a way to capture mkisofs's command line and a fixed request time, so
// that expected argument lists can be spelled out word for word. Tests that loop over cases reset
// cfg and rec before each one, so that config() and recorder() don't carry one case's settings
// into the next.
class Image : public BurnFixture {
  public:
    // The arguments addMkisofsArgs gives a Process on mkisofsPath.
    std::vector<std::string> args() {
        Process p(config().getActiveText("mkisofsPath"));
        recorder().addMkisofsArgs(p, options, source);
        p.getResult();
        std::vector<std::string> out;
        // Starts at 1 because argument 0 is the program itself, which the expected lists leave
        // out.
        for (int i = 1; i < p.getArgc(); i++) out.push_back(p.getArg(i));
        return out;
    }
    // The time in this text is the requestTime that SetUp() stores, 2024-01-02 03:04:05, so the
    // two have to be changed together.
    std::string preparer() const {
        return "Org: Test Lab, User: alice, 20240102 03:04:05, BSTserver 2.5.1b";
    }
    // Takes calendar values as people write them and converts them to struct tm's offsets: 2024
    // becomes year 124 and January becomes month 0. mktime reads them in the machine's own time
    // zone, so the expected text doesn't depend on where the test runs.
    static time_t localTime(int y, int mo, int d, int h, int mi, int s) {
        struct tm t = {};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = s;
        // Lets mktime work out whether daylight saving applies. A fixed 0 would give a time that
        // is an hour off for dates in summer time.
        t.tm_isdst = -1;
        return mktime(&t);
    }
    void SetUp() override {
        // The base comes first, so that its set-up cannot overwrite the values assigned below.
        BurnFixture::SetUp();
        source.requestTime = localTime(2024, 1, 2, 3, 4, 5);
        // Known numbers: no -msinfo run unless a case asks for one.
        medium.msinfoStart = medium.msinfoNext = 0;
    }
};

using Args = std::vector<std::string>;

// Each case changes one aspect of a common baseline and compares the whole argument vector, so a
// missing, repeated or misplaced word fails as well as a wrong one.
TEST_F(Image, ArgumentsInTheirOrder) {
    struct Case {
        const char *name;
        std::function<void(Image &)> set;
        Args expected;
    };
    std::string image = imageFile();
    // The device path expected after -M when an earlier session is merged.
    std::string raw = tmp / "dev/scd0";
    std::string p = preparer();
    std::vector<Case> cases = {
        {"image file",
         [](Image &) {},
         {"-input-charset", "iso8859-1", "-joliet", "-follow-links", "-full-iso9660-filenames",
          "-rational-rock", "-verbose", "-gui", "-o", image, "-p", p, "."}},
        {"on the fly",
         [](Image &t) { t.config().update([](ConfigSettings &s) { s.imageOnTheFly = true; }); },
         {"-input-charset", "iso8859-1", "-joliet", "-follow-links", "-full-iso9660-filenames",
          "-rational-rock", "-verbose", "-gui", "-p", p, "."}},
        {"configured words and the other options",
         [](Image &t) {
             // The configured text is split at blanks and tabs, and the outer blanks yield no
             // empty arguments. The pair then appears twice in the expected list, because a word
             // that is already there is not dropped.
             t.config().update([&](ConfigSettings &s) {
                 t.config().setText(s.mkisofsArgs, " -input-charset\tiso8859-1 ");
             });
             t.options.hfs = true;
             t.options.joliet = false;
             t.options.rockRidge = false;
             t.options.hasVolumeID = true;
             // The space checks that the volume ID stays one argument and isn't split as the
             // configured words are.
             t.options.volumeID = "MY DISC";
         },
         {"-input-charset", "iso8859-1", "-input-charset", "iso8859-1", "-hfs", "-follow-links",
          "-full-iso9660-filenames", "-verbose", "-gui", "-o", image, "-volid", "MY DISC", "-p", p,
          "."}},
        {"a further session merges the earlier one",
         [](Image &t) { t.medium.msinfoNext = 12345; },
         {"-input-charset", "iso8859-1", "-joliet", "-follow-links", "-full-iso9660-filenames",
          "-rational-rock", "-verbose", "-gui", "-o", image, "-p", p, "-C", "0,12345", "-M", raw,
          "."}},
        {"a further session with blankTOC",
         [](Image &t) {
             // A non-zero start shows that -C carries both numbers, "100,12345". With blankTOC the
             // -M pair goes away while -C stays, so the new session is placed after the earlier
             // one without merging it.
             t.medium.msinfoStart = 100;
             t.medium.msinfoNext = 12345;
             t.options.blankTOC = true;
         },
         {"-input-charset", "iso8859-1", "-joliet", "-follow-links", "-full-iso9660-filenames",
          "-rational-rock", "-verbose", "-gui", "-o", image, "-p", p, "-C", "100,12345", "."}},
        {"a further session with hideContents",
         [](Image &t) {
             t.medium.msinfoNext = 12345;
             // Has the same effect as blankTOC: -C stays and -M is left out.
             t.options.hideContents = true;
         },
         {"-input-charset", "iso8859-1", "-joliet", "-follow-links", "-full-iso9660-filenames",
          "-rational-rock", "-verbose", "-gui", "-o", image, "-p", p, "-C", "0,12345", "."}},
        {"a DVD gets no -C",
         [](Image &t) {
             t.medium.msinfoNext = 12345;
             // The next address is set here too, so it is the medium alone that suppresses both -C
             // and -M.
             t.options.medium = kMediumDVDplusR;
         },
         {"-input-charset", "iso8859-1", "-joliet", "-follow-links", "-full-iso9660-filenames",
          "-rational-rock", "-verbose", "-gui", "-o", image, "-p", p, "."}},
        {"names in UTF-8",
         [](Image &t) { t.config().parseLine(1, "useUTF8", "on"); },
         {"-input-charset", "UTF-8", "-joliet", "-follow-links", "-full-iso9660-filenames",
          "-rational-rock", "-verbose", "-gui", "-o", image, "-p", p, "."}},
        {"default files",
         [](Image &t) {
             mkdir((t.tmp / "defaults").c_str(), 0755);
             t.config().update([&](ConfigSettings &s) {
                 // The doubled slash at the end must not reach mkisofs: the expected argument is
                 // the bare directory, placed just before the final ".".
                 t.config().setText(s.defaultFilesDir, (t.tmp / "defaults//").c_str());
             });
         },
         {"-input-charset", "iso8859-1", "-joliet", "-follow-links", "-full-iso9660-filenames",
          "-rational-rock", "-verbose", "-gui", "-o", image, "-p", p, tmp / "defaults", "."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cfg.reset();
        rec.reset();
        options = BurnOptions();
        medium.msinfoStart = medium.msinfoNext = 0;
        // The baseline is set before the case's own change, so that the on-the-fly case can
        // override it.
        config().update([](ConfigSettings &s) { s.imageOnTheFly = false; });
        c.set(*this);
        EXPECT_EQ(args(), c.expected);
    }
}

// The three floppy sizes, 1200, 1440 and 2880 KiB, need no extra word, shown as a null kind. Other
// sizes below 10 MiB get -no-emul-boot, and from 10485760 bytes on it is -hard-disk-boot; the case
// one byte smaller pins that limit. A missing file is treated like a small image.
TEST_F(Image, BootImageSizeGivesTheEmulation) {
    struct Case {
        long long size;  // negative: no such file
        const char *kind;
    } cases[] = {
        {1228800, nullptr},
        {1474560, nullptr},
        {2949120, nullptr},
        {2097152, "-no-emul-boot"},
        {10485759, "-no-emul-boot"},
        {10485760, "-hard-disk-boot"},
        {20971520, "-hard-disk-boot"},
        {-1, "-no-emul-boot"},
    };
    mkdir((tmp / "session/boot").c_str(), 0755);
    // The session's path as the store may give it, with a trailing slash.
    source.tracks = {tmp / "session/"};
    options.hasBootImage = true;
    options.bootImage = "boot/disk.img";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        std::string file = tmp / "session/boot/disk.img";
        // Removes the previous case's file, so that the negative size really finds nothing.
        unlink(file.c_str());
        if (c.size >= 0) {
            // Creates an empty file and extends it to the wanted length, which spares writing
            // megabytes of data for the large cases.
            ASSERT_EQ(truncate(write("session/boot/disk.img", "").c_str(), c.size), 0);
        }
        Args a = args();
        Args expected = {"-input-charset", "iso8859-1", "-eltorito-boot", "boot/disk.img"};
        if (c.kind) expected.push_back(c.kind);
        ASSERT_GE(a.size(), expected.size());
        EXPECT_EQ(Args(a.begin(), a.begin() + (long)expected.size()), expected);
        // For a null kind this is the check that matters: -joliet directly after the boot image's
        // name proves that no emulation word was put in between.
        EXPECT_EQ(a[expected.size()], "-joliet");
        // Asks the function directly as well, with -1 for the missing file. EXPECT_STREQ treats
        // two null pointers as equal, which the floppy sizes rely on.
        EXPECT_STREQ(bootImageKind(c.size), c.kind);
    }
}

TEST_F(Image, MessagesApartFromTheImageOnlyOnTheFly) {
    // The session's directory is the working directory; the image goes to
    // standard output, the messages to standard error.
    settings["mkisofsPath"] = tool("mkisofs", "pwd >&2\necho IMAGE\n");
    for (bool onTheFly : {true, false}) {
        SCOPED_TRACE(onTheFly);
        cfg.reset();
        rec.reset();
        config().update([&](ConfigSettings &s) { s.imageOnTheFly = onTheFly; });
        Process p(config().getActiveText("mkisofsPath"));
        recorder().addMkisofsArgs(p, options, source);
        std::vector<std::string> lines;
        while (const char *l = p.readLine(5)) lines.push_back(l);
        EXPECT_EQ(p.getResult(), 0);
        if (onTheFly) {
            EXPECT_EQ(lines, Args{tmp / "session"});
            char buf[16] = {};
            // Reads at most 15 bytes into the zeroed buffer, so the text stays terminated for the
            // string comparison.
            EXPECT_EQ(read(p.stdoutFd(), buf, sizeof buf - 1), 6);
            EXPECT_STREQ(buf, "IMAGE\n");
        } else {
            EXPECT_EQ(lines, (Args{tmp / "session", "IMAGE"}));
        }
    }
}

TEST_F(Image, OnTheFlyOnlyMeasures) {
    settings["mkisofsPath"] = tool("mkisofs", "for a; do printf '%s\\n' \"$a\"; done >&2\n");
    for (bool onTheFly : {true, false}) {
        SCOPED_TRACE(onTheFly);
        cfg.reset();
        rec.reset();
        sink.lines.clear();
        config().update([&](ConfigSettings &s) { s.imageOnTheFly = onTheFly; });
        recorder().run_mkisofs(options, source);
        Args relayed = sink.texts("MKISOFS");
        // Has to stop the test here, since front() below must not be called on an empty list.
        ASSERT_FALSE(relayed.empty());
        bool hasO = std::find(relayed.begin(), relayed.end(), "-o") != relayed.end();
        bool measures = std::find(relayed.begin(), relayed.end(), "-print-size") != relayed.end();
        EXPECT_EQ(measures, onTheFly);
        // The position counts, not just the presence: -print-size has to be the first argument.
        EXPECT_EQ(relayed.front() == "-print-size", onTheFly);
        EXPECT_EQ(hasO, !onTheFly);
    }
}

// genisoimage 1.1.11 with -verbose -gui, on standard error.
const char kGenisoimage[] =
    "genisoimage 1.1.11 (Linux)\n"
    "Scanning .\n"
    "Total extents scheduled to be written = 14831\n"
    "  3.45% done, estimate finish Sun Dec 20 21:00:00 2026\n"
    " 45.67% done, estimate finish Sun Dec 20 21:00:00 2026\n"
    "Total translation table size: 0\n"
    "Total rockridge attributes bytes: 762\n"
    "Max brk space used 1b000\n"
    "14831 extents written (28 MB)\n";

TEST_F(Image, ProgressFromWhatMkisofsPrints) {
    settings["mkisofsPath"] = recordedTool("mkisofs", kGenisoimage, 0, true);
    writer.state = WriterStatus::kReserved;
    // A left-over value from an earlier job. The zeros expected for the first lines below show
    // that the run clears it before relaying anything.
    writer.percentDone = 77;
    recorder().run_mkisofs(options, source);

    EXPECT_EQ(sink.texts("MKISOFS").size(), 9u);
    EXPECT_EQ(sink.texts("HINT"),
              (Args{"percentDone 3.450000", "percentDone 45.670000", "KByte 29662"}));
    EXPECT_EQ(medium.imageSectors, 14831);
    // A sector holds 2 KB, so 14831 extents make 29662 KB, the same number as in the last hint.
    EXPECT_EQ(medium.imageKBytes, 29662);
    // Every line was sent while the writer was making the image, and its
    // percentage followed the progress lines.
    std::vector<int> percent;
    for (const SentLine &l : sink.lines) {
        EXPECT_EQ(l.state, WriterStatus::kImaging) << l.text;
        if (l.tag == "MKISOFS") percent.push_back(l.percentDone);
    }
    // There is one entry for each of the nine lines. A line is sent before its own percentage is
    // stored: the 3.45% line still carries 0, the 45.67% line carries 3, and the lines after it
    // carry 45. Fractions are cut off, not rounded.
    EXPECT_EQ(percent, (std::vector<int>{0, 0, 0, 0, 3, 45, 45, 45, 45}));
    bool logged = false;
    for (const std::string &m : log.messages()) logged |= m == "mkisofs extentsWritten = 28 MB";
    EXPECT_TRUE(logged);
}

// Lines no parser knows, before, between and after genisoimage's own (of a
// write and of -print-size), change nothing the run reports or records.
TEST_F(Image, UnknownLinesAndThePreambleChangeNothing) {
    const struct {
        std::string out, err;
        bool onTheFly;
    } cases[] = {
        {"", kGenisoimage, false},
        {"182\n",
         "Warning: -follow-links does not always work correctly; be careful.\n"
         "genisoimage 1.1.11 (Linux)\nScanning .\nTotal extents scheduled to be written = 182\n",
         true},
    };
    for (const auto &c : cases) {
        std::vector<testutil::NoisyForm> outs = testutil::noisyForms(c.out);
        std::vector<testutil::NoisyForm> errs = testutil::noisyForms(c.err);
        std::string recorded;
        // Index i picks the same noisy form for both streams. The outcome of the first form
        // becomes the reference that the later ones must match.
        for (size_t i = 0; i < outs.size(); i++) {
            SCOPED_TRACE(c.err + outs[i].name);
            cfg.reset();
            rec.reset();
            sink.lines.clear();
            medium = MediumState();
            std::string out = write("tools/mkisofs.out", outs[i].out);
            // Both halves of the form go into the standard error file, because the messages belong
            // on that stream.
            std::string err = write("tools/mkisofs.err", errs[i].err + errs[i].out);
            settings["mkisofsPath"] = tool("mkisofs", testutil::noisyScript(out, err, 0));
            config().update([&](ConfigSettings &s) { s.imageOnTheFly = c.onTheFly; });
            std::string now =
                testutil::thrownMessage([&] { recorder().run_mkisofs(options, source); });
            // The outcome is folded into one string: the exception's text, the hints, then sectors
            // and KB. It always holds at least the two numbers, so an empty reference below can
            // only mean the first round.
            for (const std::string &h : sink.texts("HINT")) now += " [" + h + "]";
            now += " " + std::to_string(medium.imageSectors) + " " +
                   std::to_string(medium.imageKBytes);
            if (recorded.empty()) recorded = now;
            EXPECT_EQ(now, recorded);
        }
    }
}

// xorrisofs 1.5.4 -print-size (recorded): the count on standard output
// alone, no "Total extents" line. The image's size for cdrecord comes from
// there; a count that is no number leaves it unknown.
TEST_F(Image, TheSizeXorrisofsPrintsOnItsOutputAlone) {
    const std::string kXorrisofs =
        "xorriso 1.5.4 : RockRidge filesystem manipulator, libburnia project.\n"
        "\n"
        "xorriso : NOTE : Local character set is now assumed as: 'UTF-8'\n"
        "Drive current: -outdev 'stdio:/dev/fd/1'\n"
        "Media current: stdio file, random write-only\n"
        "Media status : is blank\n"
        "Media summary: 0 sessions, 0 data blocks, 0 data, 60.6g free\n"
        "Added to ISO image: directory '/'='/tmp/tmp.ox599FyCV2/tree'\n"
        "xorriso : UPDATE :       1 files added in 0.1 seconds\n";
    // The number counts with or without a newline after it. "18x4" is not cut down to 18, and a
    // negative or absent count leaves the size at 0, even though the messages on standard error
    // contain numbers of their own.
    const struct {
        std::string out;
        int sectors;
    } cases[] = {{"184\n", 184}, {"184", 184}, {"18x4\n", 0}, {"", 0}, {"-5\n", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        cfg.reset();
        rec.reset();
        // Without a fresh state, the 184 of an earlier case could pass for the result of a later
        // one that should give 0.
        medium = MediumState();
        std::string out = write("tools/mkisofs.out", c.out);
        std::string err = write("tools/mkisofs.err", kXorrisofs);
        settings["mkisofsPath"] = tool("mkisofs", testutil::noisyScript(out, err, 0));
        config().update([&](ConfigSettings &s) { s.imageOnTheFly = true; });
        recorder().run_mkisofs(options, source);
        EXPECT_EQ(medium.imageSectors, c.sectors);
    }
}

TEST_F(Image, MkisofsFailures) {
    settings["mkisofsPath"] = recordedTool("mkisofs", "genisoimage: Uh oh, I cant find it\n", 1);
    EXPECT_EQ(testutil::thrownMessage([&] { recorder().run_mkisofs(options, source); }),
              "can't make CD-image");

    // Silent after its first line: given up after the time-out, and gone.
    cfg.reset();
    rec.reset();
    std::string pidFile = tmp / "mkisofs.pid";
    // exec lets sleep take over the shell's process ID, so the number in the file belongs to the
    // process that must be gone later. As a child of the shell, sleep would have a different ID
    // and could survive unnoticed.
    settings["mkisofsPath"] =
        tool("mkisofs", "echo $$ > '" + pidFile + "'\necho Scanning . >&2\nexec sleep 60\n");
    // Set on the recorder made after the reset, to keep the wait short; the default constant is
    // checked at the end of the test.
    recorder().mkisofsTimeout = 1;
    time_t started = time(nullptr);
    EXPECT_EQ(testutil::thrownMessage([&] { recorder().run_mkisofs(options, source); }),
              "mkisofs timeout");
    // Well before the stand-in's minute is over, however loaded the machine.
    EXPECT_LT(time(nullptr) - started, 30);
    int pid = std::stoi(testutil::readFile(pidFile));
    // Signal 0 delivers nothing and just asks whether the process exists. A killed child that
    // nobody has waited for would still be found, so ESRCH means it was reaped too.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // ECHILD says that the test process has no children left, running or waiting to be collected.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(Recorder::kMkisofsTimeout, 120);
}

// A line counts when it is exactly two numbers: "12,34" is found after garbage, but "1,2,0" and
// "12,34 and more" are passed over and leave 0,0. A missing session offset also means 0,0 despite
// status 255, while a missing writable address throws. With "20,10" the next address lies before
// the start, which throws after both numbers have been stored.
TEST_F(Image, SessionOffsets) {
    struct Case {
        const char *output;
        int status;
        std::string thrown;
        int start, next;
        // The hint gives KB, twice the sector numbers: 12345 becomes 24690. Null means that no
        // hint may be sent, as in the cases that throw.
        const char *hint;
    } cases[] = {
        {"0,12345\n", 0, "", 0, 12345, "msinfo 0 24690"},
        {"11400,30000\nwodim: something else\n", 0, "", 11400, 30000, "msinfo 22800 60000"},
        {"wodim: Cannot read session offset\n", 255, "", 0, 0, "msinfo 0 0"},
        {"garbage\n12,34\n", 0, "", 12, 34, "msinfo 24 68"},
        {"1,2,0\n12,34 and more\n", 0, "", 0, 0, "msinfo 0 0"},
        {"20,10\n", 0, "invalid session offset", 20, 10, nullptr},
        {"wodim: Cannot read first writable address\n", 255, "can't read first writable address",
         -1, -1, nullptr},
    };
    for (const Case &c : cases) {
        for (const testutil::NoisyForm &form : testutil::noisyForms(c.output)) {
            SCOPED_TRACE(std::string(c.output) + " " + form.name);
            cfg.reset();
            rec.reset();
            sink.lines.clear();
            // Starts from unknown, so that a 0 found afterwards must have been set by the run.
            medium.msinfoStart = medium.msinfoNext = -1;
            std::string out = write("tools/cdrecord.out", form.out);
            std::string err = write("tools/cdrecord.err", form.err);
            settings["cdrecordPath"] =
                tool("cdrecord", "echo \"$@\" > '" + std::string(tmp / "cdrecord.args") + "'\n" +
                                     testutil::noisyScript(out, err, c.status));
            // An empty expected text stands for a run that throws nothing.
            EXPECT_EQ(testutil::thrownMessage([&] { recorder().readMsinfo(); }), c.thrown);
            EXPECT_EQ(testutil::readFile(tmp / "cdrecord.args"), "dev=0,0,0 -msinfo\n");
            EXPECT_EQ(medium.msinfoStart, c.start);
            EXPECT_EQ(medium.msinfoNext, c.next);
            EXPECT_EQ(sink.texts("HINT"), c.hint ? Args{c.hint} : Args{});
        }
    }
}

TEST_F(Image, UnknownOffsetsAreReadFirstOnACDOnly) {
    settings["cdrecordPath"] = recordedTool("cdrecord", "0,20000\n");
    medium.msinfoStart = medium.msinfoNext = -1;
    // Building the argument list is enough to make the recorder ask cdrecord for the unknown
    // offsets. The hint proves the run, and the numbers it read already appear in this same list.
    Args a = args();
    EXPECT_EQ(sink.texts("HINT"), Args{"msinfo 0 40000"});
    ASSERT_GE(a.size(), 5u);
    EXPECT_EQ(Args(a.end() - 5, a.end()), (Args{"-C", "0,20000", "-M", tmp / "dev/scd0", "."}));

    sink.lines.clear();
    medium.msinfoStart = medium.msinfoNext = -1;
    options.medium = kMediumDVDplusRW;
    a = args();
    EXPECT_TRUE(sink.texts("HINT").empty());
    EXPECT_EQ(std::count(a.begin(), a.end(), "-C"), 0);
    // Still unknown, which shows that the offsets were not read at all for the DVD, rather than
    // read and left out of the arguments.
    EXPECT_EQ(medium.msinfoNext, -1);
}

}  // namespace
