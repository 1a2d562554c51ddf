// Tests of the reload's checks of the machine, with stand-in and real tools.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "base/file.h"
#include "base/process.h"
#include "base/tests/run_program.h"
#include "base/tests/test_util.h"
#include "base/tests/tool_noise.h"
#include "config/reload_checks.h"
#include "reload_fixture.h"

namespace {

// Every program path is checked for root rights; the stand-ins can pass
// that only when the configured user (the one we run as) is root.
#define REQUIRE_ROOT()                                                              \
    do {                                                                            \
        if (geteuid() != 0)                                                         \
            GTEST_SKIP() << "the stand-in tools pass the root check only for root"; \
    } while (0)

// A separate name for the tests that need nothing beyond the common machine; the other fixtures
// here derive from the same base and add their own helpers.
class ReloadTest : public ReloadFixture {};

TEST_F(ReloadTest, HealthyMachineHasNoError) {
    REQUIRE_ROOT();
    // Set before the reload, because the log lines looked up at the end are written while it runs.
    log.level = 3;
    auto c = reloaded();
    // An assertion, since after a failed reload the lists and versions below may be incomplete and
    // the comparisons would only add noise.
    ASSERT_EQ(pending(*c), "");

    EXPECT_EQ(std::string(c->getActiveText("cdrecordPath")), path("tools/cdrecord"));
    EXPECT_EQ(std::string(c->getActiveText("growisofsPath")), path("tools/growisofs"));
    // The whole first line of the answer without its trailing blank; the second line, with wodim's
    // own version, is not used.
    EXPECT_EQ(std::string(orEmpty(c->settings().cdrecordVersion)),
              "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd");
    // Each tool has its own rule. For genisoimage the first two words remain and "(Linux)" is
    // dropped, mpg123 loses the semicolon after its number, ogg123 keeps everything after the
    // program name, and sox loses the "v".
    EXPECT_EQ(std::string(orEmpty(c->settings().mkisofsVersion)), "genisoimage 1.1.11");
    EXPECT_EQ(std::string(orEmpty(c->settings().mpg123Version)), "1.31.2");
    EXPECT_EQ(std::string(orEmpty(c->settings().ogg123Version)), "from vorbis-tools 1.4.2");
    EXPECT_EQ(std::string(orEmpty(c->settings().soxVersion)), "14.4.2");
    EXPECT_EQ(c->getActiveInt("gracetime"), 2);

    // The scan has three slots, but the one marked "*" must give neither a writer nor a reader.
    ASSERT_EQ(c->settings().writers.count, 1);
    EXPECT_STREQ(c->settings().writers[0].device, "0,0,0");
    EXPECT_EQ(std::string(c->settings().writers[0].rawDevice), path("dev/scd0"));
    // The image is named after the writer's place in the list, so writer 0 gets cdimage0.iso in
    // the spool directory.
    EXPECT_EQ(std::string(c->settings().writers[0].imageFile), path("spool") + "/cdimage0.iso");
    // Composed from the inquiry, which is what modelFromInquiry records. A reader is not asked, so
    // its model below is the scan's product field with the padding to 16 characters still there.
    EXPECT_STREQ(c->settings().writers[0].model, "VDRIVE CD-RW 1.00");
    EXPECT_TRUE(c->settings().writers[0].modelFromInquiry);
    ASSERT_EQ(c->settings().readers.count, 1);
    EXPECT_STREQ(c->settings().readers[0].device, "0,1,0");
    EXPECT_STREQ(c->settings().readers[0].model, "DVD-ROM VD-16   ");
    EXPECT_EQ(std::string(c->settings().readers[0].rawDevice), path("dev/scd1"));

    EXPECT_TRUE(logged("Config::reload() started"));
    // Neither portNo nor simulation is in the fixture's settings, so these two lines show that
    // values the file does not name are logged as well.
    EXPECT_TRUE(logged("<portNo> <12411>"));
    EXPECT_TRUE(logged("<simulation> <false>"));
    EXPECT_TRUE(logged("cdrecordPath = " + path("tools/cdrecord")));
    // The tool's line is logged as printed, including the "(Linux)" that the stored version leaves
    // out.
    EXPECT_TRUE(logged("genisoimage 1.1.11 (Linux)"));
    EXPECT_TRUE(logged("CDROMs = 1, writers = 1"));
    EXPECT_TRUE(logged("writer = 0,0,0, writerRawDevice = " + path("dev/scd0")));
    EXPECT_TRUE(logged("reader = 0,1,0, readerRawDevice = " + path("dev/scd1")));
}

// The forms the older tools printed, which the parsers read first.
TEST_F(ReloadTest, OlderToolOutputsAreReadToo) {
    REQUIRE_ROOT();
    std::vector<Reply> cdrecord = kCdrecord;
    // The last reply is the inquiry. Its field is spelled "Identifikation" here, and the parser
    // has to accept that too. The bus scan still names VDRIVE, so a model starting with PLEXTOR
    // can only come from this answer.
    cdrecord.back().output =
        "Vendor_info    : 'PLEXTOR '\n"
        "Identifikation : 'CD-R   PX-W4012A'\n"
        "Revision       : '1.01'\n";
    tool("cdrecord", cdrecord);
    // The version stands directly after the name here, not after the word "version". 5.21 is above
    // the required 5.2 and passes.
    tool("growisofs", {{"--version", "growisofs 5.21\n"}});
    tool("mpg123",
         {{"--longhelp", "Usage: mpg123 [option(s)] file(s)\nVersion 0.59r (1999/Jun/15)\n"}});
    tool("sox", {{"-h", "sox: Version 12.17.9\n"}});
    auto c = reloaded();
    ASSERT_EQ(pending(*c), "");
    EXPECT_STREQ(c->settings().writers[0].model, "PLEXTOR CD-R 1.01");
    EXPECT_EQ(std::string(orEmpty(c->settings().mpg123Version)), "0.59r");
    EXPECT_EQ(std::string(orEmpty(c->settings().soxVersion)), "12.17.9");
}

// Whether the image program writes files of 4 GiB and more, from its version
// lines: xorrisofs's (recorded from the real 1.5.4, its standard output and
// error in either order, as a merged pipe may give them) say so, those of
// genisoimage and of a program that only emulates mkisofs do not.
TEST_F(ReloadTest, TheImageProgramsVersionSaysWhetherItWritesLargeFiles) {
    REQUIRE_ROOT();
    const std::string cases = std::string(BST_SOURCE_DIR) + "/tools/vdrive/tests/transcripts/";
    std::string out = testutil::readFile(cases + "xorrisofs-version/stdout");
    std::string err = testutil::readFile(cases + "xorrisofs-version/stderr");
    // Checked first, so that an unreadable transcript shows up as such and not as a puzzling
    // version mismatch in the rows below.
    ASSERT_FALSE(out.empty());
    ASSERT_FALSE(err.empty());
    // The version comes from whichever known line is printed first, so swapping output and errors
    // changes the name but not the flag. The last row cuts the standard output before " see ": the
    // version stays "mkisofs 2.01-Emulation", yet the flag must be false, so that version alone
    // cannot decide it.
    struct Case {
        const char *name;
        std::string output;
        const char *version;
        bool largeFiles;
    } rows[] = {
        {"genisoimage", testutil::readFile(cases + "genisoimage-version/stdout"),
         "genisoimage 1.1.11", false},
        {"xorrisofs, output first", out + err, "mkisofs 2.01-Emulation", true},
        {"xorrisofs, errors first", err + out, "xorriso 1.5.4", true},
        {"an emulation that is no xorriso", out.substr(0, out.find(" see ")) + "\n",
         "mkisofs 2.01-Emulation", false},
    };
    for (const Case &row : rows) {
        SCOPED_TRACE(row.name);
        tool("mkisofs", {{"-version", row.output}});
        auto c = reloaded();
        ASSERT_EQ(pending(*c), "");
        EXPECT_EQ(std::string(orEmpty(c->settings().mkisofsVersion)), row.version);
        EXPECT_EQ(c->settings().mkisofsWritesLargeFiles, row.largeFiles);
    }
}

// What the reload learned from the tools, as one text to compare.
std::string learned(Config &c) {
    // The first part is made a std::string so that the following + operators join text. growisofs
    // is missing here because no version of it is compared.
    std::string s = std::string(orEmpty(c.settings().cdrecordVersion)) + "|" +
                    orEmpty(c.settings().mkisofsVersion) + "|" +
                    orEmpty(c.settings().mpg123Version) + "|" +
                    orEmpty(c.settings().ogg123Version) + "|" + orEmpty(c.settings().soxVersion) +
                    "|" + std::to_string(c.settings().writers.count) + "|" +
                    std::to_string(c.settings().readers.count);
    // Each drive is added as "|device=rawDevice model". The model comes last because it may hold
    // blanks, and for a reader trailing ones.
    for (int i = 0; i < c.settings().writers.count; i++)
        s += std::string("|") + c.settings().writers[i].device + "=" +
             c.settings().writers[i].rawDevice + " " + c.settings().writers[i].model;
    for (int i = 0; i < c.settings().readers.count; i++)
        s += std::string("|") + c.settings().readers[i].device + "=" +
             c.settings().readers[i].rawDevice + " " + c.settings().readers[i].model;
    return s;
}

// wodim's warning and lines no parser knows, before, between and after the
// lines of every tool's answer, change nothing the reload learns.
TEST_F(ReloadTest, UnknownLinesAndThePreambleChangeNothing) {
    REQUIRE_ROOT();
    std::map<std::string, std::vector<Reply>> tools = {
        {"cdrecord", kCdrecord},
        {"mkisofs", {{"-version", "genisoimage 1.1.11 (Linux)\n"}}},
        {"growisofs",
         {{"--version",
           "* growisofs by <appro@fy.chalmers.se>, version 7.1,\n"
           "  front-ending to genisoimage: genisoimage 1.1.11 (Linux)\n"}}},
        {"mpg123",
         {{"--longhelp",
           "High Performance MPEG 1.0/2.0/2.5 Audio Player for Layers 1, 2 and 3\n"
           "\tversion 1.31.2; written and copyright by Michael Hipp and others\n"}}},
        {"ogg123", {{"--version", "ogg123 from vorbis-tools 1.4.2\n"}}},
        {"sox", {{"-h", "sox:      SoX v14.4.2\n\nUsage summary: [gopts] [[fopts] infile]...\n"}}},
    };
    std::string recorded;
    // The list is asked for with an empty text just to learn how many forms there are and their
    // names, which relies on every text giving the same forms in the same order.
    for (size_t form = 0; form < testutil::noisyForms("").size(); form++) {
        SCOPED_TRACE(testutil::noisyForms("")[form].name);
        // Name and replies are copied for each round. With references, the noise of one form would
        // stay in the table and pile up in the next.
        for (auto [name, replies] : tools) {
            for (Reply &r : replies) {
                testutil::NoisyForm f = testutil::noisyForms(r.output)[form];
                r.output = f.err + f.out;
            }
            tool(name, replies);
        }
        auto c = reloaded();
        ASSERT_EQ(pending(*c), "");
        // The first form supplies the reference for the others. A learned text is never empty, as
        // it holds the separators, so this assignment happens once.
        if (recorded.empty()) recorded = learned(*c);
        EXPECT_EQ(learned(*c), recorded);
    }
    // Comparing the forms with each other would not notice if all of them were misread in the same
    // way, so the reference is compared with fixed values too. It would also fail if there were no
    // forms at all.
    EXPECT_EQ(recorded,
              "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd|"
              "genisoimage 1.1.11|1.31.2|from vorbis-tools 1.4.2|14.4.2|1|1|0,0,0=" +
                  path("dev/scd0") + " VDRIVE CD-RW 1.00|0,1,0=" + path("dev/scd1") +
                  " DVD-ROM VD-16   ");
}

// One way to spoil the healthy machine, with the error the reload must then report. A row changes
// as little as it can, so that the checks before the intended one still pass.
struct Failure {
    const char *name;
    std::map<std::string, std::string> settings;  // overrides; "" removes the key
    std::string tool;                             // stand-in to replace, if any
    // The complete new answer list, not an addition. A row for a late cdrecord step therefore
    // repeats the earlier replies it still needs.
    std::vector<Reply> replies;
    std::string message;  // $D is the temporary directory, $F the configuration file
    // Compared even when empty: such a row demands that the error carries no hint.
    std::string hint;
};

// Replaces every mark in the text. With the directory /tmp/x, "$D/nohome" becomes "/tmp/x/nohome".
std::string expand(std::string text, const std::string &dir, const std::string &file) {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"$D", dir}, {"$F", file}}) {
        for (size_t p = text.find(mark); p != std::string::npos; p = text.find(mark, p)) {
            text.replace(p, mark.size(), value);
            // The search goes on behind the inserted value, so a value that contains its own mark
            // cannot cause an endless loop.
            p += value.size();
        }
    }
    return text;
}

// Shared by the rows in which growisofs is missing, unreadable or too old. Its limit is tried from
// both sides: 5.1 is refused here, while 5.21 passes in the test of the older outputs.
const std::string growHint =
    "Install the dvd+rw-tools 5.2 or above and/or adjust <b>growisofsPath</b> in $F";

TEST_F(ReloadTest, EachCheckFailsWithItsMessageAndHint) {
    REQUIRE_ROOT();
    // Silence, a failure status and an unusable answer are kept apart: empty output with status 0
    // is "Cannot run mkisofs", a good line with status 1 is "Error running mkisofs -version", and
    // a single word gives "Cannot get the version". In the last row a 1 MB spool directory must
    // hold both image and session; half of it rounds down to 0, hence the 0 in the message though
    // the file does not set that key.
    const Failure failures[] = {
        {"home", {{"homeDir", "$D/nohome"}}, "", {}, "homeDir $D/nohome does not exist", ""},
        {"log", {{"logDir", "$D/nolog"}}, "", {}, "logDir $D/nolog does not exist", ""},
        {"spool", {{"spoolDir", "$D/nospool"}}, "", {}, "spoolDir $D/nospool does not exist", ""},
        {"cdrecord missing",
         {{"cdrecordPath", "$D/none/cdrecord"}},
         "",
         {},
         "Cannot find $D/none/cdrecord.",
         ""},
        {"cdrdao missing",
         {{"cdrdao", "on"}, {"cdrdaoPath", "$D/none/cdrdao"}},
         "",
         {},
         "Cannot find $D/none/cdrdao.",
         ""},
        {"mkisofs missing",
         {{"mkisofsPath", "$D/none/mkisofs"}},
         "",
         {},
         "Cannot find $D/none/mkisofs.",
         ""},
        {"scheduler missing",
         {{"setSchedulerPath", "$D/none/setScheduler"}},
         "",
         {},
         "Cannot find $D/none/setScheduler.",
         ""},
        {"verify missing",
         {{"verifyPath", "$D/none/BSTverify"}},
         "",
         {},
         "Cannot find $D/none/BSTverify.",
         ""},
        {"growisofs missing",
         {{"growisofsPath", "$D/none/growisofs"}},
         "",
         {},
         "Cannot run growisofs ($D/none/growisofs)",
         growHint},
        {"growisofs garbage",
         {},
         "growisofs",
         {{"--version", "growisofs: unknown option\n"}},
         "growisofs --version failed",
         growHint},
        {"growisofs 5.1",
         {},
         "growisofs",
         {{"--version", "growisofs 5.1\n"}},
         "growisofs 5.1 is to old",
         growHint},
        {"growisofs 4.9",
         {},
         "growisofs",
         {{"--version", "* growisofs by <appro@fy.chalmers.se>, version 4.9,\n"}},
         "growisofs 4.9 is to old",
         growHint},
        {"mkisofs silent", {}, "mkisofs", {{"-version", ""}}, "Cannot run mkisofs", ""},
        {"mkisofs fails",
         {},
         "mkisofs",
         {{"-version", "genisoimage 1.1.11 (Linux)\n", 1}},
         "Error running mkisofs -version",
         ""},
        {"mkisofs rc only",
         {},
         "mkisofs",
         {{"-version", "mkisofs: Warning: cannot read .mkisofsrc\n"}},
         "Cannot get the version of mkisofs",
         ""},
        {"mkisofs one word",
         {},
         "mkisofs",
         {{"-version", "genisoimage\n"}},
         "Cannot get the version of mkisofs",
         ""},
        {"cdrecord silent", {}, "cdrecord", {{"-version", ""}}, "can't run cdrecord", ""},
        {"cdrecord fails",
         {},
         "cdrecord",
         {{"-version", "Wodim 1.1.11\n", 1}},
         "error running cdrecord -version",
         ""},
        {"cdrecord one word",
         {},
         "cdrecord",
         {{"-version", "Wodim\n"}},
         "can't get version of cdrecord",
         ""},
        {"scanbus fails",
         {},
         "cdrecord",
         {kCdrecord[0],
          kCdrecord[1],
          {"-scanbus", "wodim: No such file or directory.\nCannot open SCSI driver!\n", 255}},
         "error running cdrecord -scanbus",
         ""},
        {"no writer",
         {},
         "cdrecord",
         {kCdrecord[0],
          kCdrecord[1],
          {"-scanbus", "\t0,1,0\t  1) 'VDRIVE  ' 'DVD-ROM VD-16   ' '1.00' Removable CD-ROM\n"}},
         "Cannot autodetect the CDwriter.",
         ""},
        {"writer absent", {{"CDwriters", "1,0,0"}}, "", {}, "Cannot find writer 1,0,0", ""},
        {"reader absent", {{"CDROMs", "2,0,0"}}, "", {}, "Cannot find reader 2,0,0", ""},
        {"inquiry fails",
         {},
         "cdrecord",
         {kCdrecord[0], kCdrecord[1], kCdrecord[2], {"dev=0,0,0 -inq", "", 255}},
         "error running cdrecord dev=0,0,0 -inq",
         ""},
        {"raw device",
         {{"rawDeviceFormat", "$D/dev/sg%d"}},
         "",
         {},
         "The raw device $D/dev/sg0 does not exist!",
         ""},
        {"mpg123 silent",
         {{"mpg123Path", "$D/none/mpg123"}},
         "",
         {},
         "cannot run mpg123 ($D/none/mpg123)",
         ""},
        {"ogg123 silent",
         {{"ogg123Path", "$D/none/ogg123"}},
         "",
         {},
         "Cannot run ogg123 ($D/none/ogg123)",
         "Try one of\n<ul>\n<li>install the vorbis-tools and/or adjust <b>ogg123Path</b> in "
         "$F</li>\n<li>set <b>audioCDSupport=off</b> in $F</li></ul>"},
        {"ogg123 rc",
         {},
         "ogg123",
         {{"--version", "ogg123 1.0rc3\n"}},
         "ogg123 1.0rc3 does not work with emberline. Get 1.0!",
         ""},
        {"sox silent",
         {{"soxPath", "$D/none/sox"}},
         "",
         {},
         "Cannot run sox ($D/none/sox)",
         "Try one of\n<ul>\n<li>install sox and/or adjust <b>soxPath</b> in $F</li>\n<li>set "
         "<b>audioCDSupport=off</b> in $F</li></ul>"},
        {"no session room",
         {{"maxMBytesPerSession", "0"}},
         "",
         {},
         "maxMBytesPerSession 0 leaves no room for a session (maxMBytesInSpoolDir 1600)",
         "Set <b>maxMBytesPerSession</b> and <b>maxMBytesInSpoolDir</b> in $F to positive values"},
        {"no spool room",
         {{"maxMBytesInSpoolDir", "1"}, {"imageOnTheFly", "off"}},
         "",
         {},
         "maxMBytesPerSession 0 leaves no room for a session (maxMBytesInSpoolDir 1)",
         "Set <b>maxMBytesPerSession</b> and <b>maxMBytesInSpoolDir</b> in $F to positive values"},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.name);
        // A fresh machine for every case.
        TearDown();
        // Called by hand because the framework prepares a test once, not once per row. The
        // TearDown before it keeps the calls paired, since the framework runs a final one after
        // the body.
        SetUp();
        // Worked out after SetUp, as the temporary directory belongs to the new machine. The marks
        // in the row are expanded with the same directory for the same reason.
        const std::string file = path("etc/config");
        // The assignment also adds keys that the fixture does not set, such as cdrdao and
        // cdrdaoPath.
        for (const auto &[key, value] : f.settings) settings[key] = expand(value, dir, file);
        if (!f.tool.empty()) tool(f.tool, f.replies);
        auto c = reloaded();
        EXPECT_EQ(pending(*c), expand(f.message, dir, file));
        EXPECT_EQ(hint(*c), expand(f.hint, dir, file));
        // The error must reach the log as well as the pending error, and with the same text.
        EXPECT_TRUE(logged(expand(f.message, dir, file)));
    }
}

TEST_F(ReloadTest, DisabledFeaturesSkipTheirTools) {
    REQUIRE_ROOT();
    // These paths lead nowhere, so a check that still ran for a disabled feature would end the
    // reload with an error. One switch can cover several tools: the hints for both ogg123 and sox
    // name audioCDSupport.
    for (const char *key : {"growisofsPath", "DVDplusRW_formatPath", "mpg123Path", "ogg123Path",
                            "soxPath", "verifyPath"}) {
        settings[key] = path("none/tool");
    }
    settings["DVDSupport"] = "off";
    settings["MP3decoding"] = "off";
    settings["audioCDSupport"] = "off";
    settings["verify"] = "off";
    auto c = reloaded();
    EXPECT_EQ(pending(*c), "");
}

// A reload checks the encrypted port the file now names, not the one the
// previous reload published.
TEST_F(ReloadTest, AReloadChecksTheTlsPortItRead) {
    REQUIRE_ROOT();
    auto c = reloaded();
    ASSERT_EQ(pending(*c), "");
    // The port in use when the file names none. Giving the same number to tlsPort creates the
    // clash.
    int port = c->getActiveInt("portNo");
    settings["tlsPort"] = std::to_string(port);
    // The file is rewritten and the same Config reloaded. A new Config would have no earlier
    // published value and could not show which of the two is checked.
    writeFile("etc/config", configText());
    c->reload();
    EXPECT_EQ(pending(*c), "tlsPort " + std::to_string(port) + " is no port of its own");
    // Zero is accepted. The reload that follows also shows that a pending error is cleared once
    // the file is in order again.
    settings["tlsPort"] = "0";
    writeFile("etc/config", configText());
    c->reload();
    EXPECT_EQ(pending(*c), "");
}

TEST_F(ReloadTest, AnotherUserNeedsARestartAsRoot) {
    // Uid 123 and gid 456 in the fixture's files. A process that does not already run under them
    // is told to restart. No root is required here because the message is expected before any tool
    // is checked.
    settings["user"] = "cdwriter";
    settings["group"] = "cdwriter";
    auto c = reloaded();
    EXPECT_EQ(pending(*c),
              "Restart BSTserver as root (enter /etc/init.d/BSTserver restart) to set user "
              "cdwriter and group cdwriter!");
    EXPECT_EQ(hint(*c), "");
}

TEST_F(ReloadTest, LoadErrorStaysTheLoadError) {
    // The file cannot be parsed, so the parser's message must survive the reload and not be
    // replaced by the result of a later check.
    settings["portNo"] = "twelve";
    auto c = reloaded();
    // A find result of 0 means the message begins with this text. The line number is left out of
    // the comparison, since it depends on the sorted order of all the keys.
    EXPECT_EQ(pending(*c).find("error in " + path("etc/config") + ": line "), 0u);
    EXPECT_NE(pending(*c).find("invalid integer <twelve>"), std::string::npos);
}

TEST_F(ReloadTest, ASizeBeyondSixtyFourBitsIsAReloadError) {
    // Megabytes are turned into bytes: 8796093022208 is 2 to the 43rd, and times 2 to the 20th it
    // gives 2 to the 63rd, one more than a signed 64-bit number holds. One megabyte less still
    // fits and is used in the session count test.
    settings["maxMBytesInSpoolDir"] = "8796093022208";
    auto c = reloaded();
    EXPECT_EQ(pending(*c).find("error in " + path("etc/config") + ": line "), 0u);
    EXPECT_NE(pending(*c).find("\"maxMBytesInSpoolDir=8796093022208\": out of range"),
              std::string::npos)
        << pending(*c);
}

TEST_F(ReloadTest, SimulationLooksForTheDummyAndSkipsRawDevices) {
    REQUIRE_ROOT();
    // Only the dummies exist; cdrecord's is found along PATH. The raw
    // devices are gone.
    for (const char *t : {"cdrecord", "growisofs", "dvd+rw-format", "BSTverify", "sox"}) {
        // The scripts go on working under the new name because they refer to their answer files by
        // absolute path.
        std::filesystem::rename(path(std::string("tools/") + t),
                                path(std::string("tools/") + t + "-dummy"));
    }
    // Now sox exists both under its own name and as a dummy. Without the plain copy, the last
    // expectation could not tell a deliberate choice of it from a lack of alternatives.
    std::filesystem::copy_file(path("tools/sox-dummy"), path("tools/sox"));
    // With the directory gone, any raw device check would fail, so a reload without error shows
    // that simulation leaves it out.
    std::filesystem::remove_all(path("dev"));
    // A bare name without a slash makes the reload search PATH; the other tools keep their full
    // paths and get the suffix there.
    settings["cdrecordPath"] = "cdrecord";
    settings["simulation"] = "on";
    std::string savedPath = getenv("PATH");
    setenv("PATH", (path("tools") + ":" + savedPath).c_str(), 1);
    auto c = reloaded();
    // Put back right after the reload, before any expectation, so that later tests find the usual
    // PATH.
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(pending(*c), "");
    EXPECT_EQ(std::string(c->getActiveText("cdrecordPath")), path("tools/cdrecord-dummy"));
    EXPECT_EQ(std::string(c->getActiveText("growisofsPath")), path("tools/growisofs-dummy"));
    EXPECT_EQ(std::string(c->getActiveText("DVDplusRW_formatPath")),
              path("tools/dvd+rw-format-dummy"));
    EXPECT_EQ(std::string(c->getActiveText("verifyPath")), path("tools/BSTverify-dummy"));
    // Tools that do not record keep their names.
    EXPECT_EQ(std::string(c->getActiveText("soxPath")), path("tools/sox"));
}

TEST_F(ReloadTest, PrivateCopyUnderHomeIsPreferred) {
    REQUIRE_ROOT();
    mkdir(path("home/bin").c_str(), 0755);
    std::filesystem::copy_file(path("tools/cdrecord"), path("home/bin/cdrecord"));
    std::filesystem::copy_file(path("tools/mkisofs"), path("home/bin/mkisofs"));
    // The trailing slash is deliberate: the resolved paths expected below have a single slash
    // between home and bin.
    settings["homeDir"] = path("home") + "/";
    auto c = reloaded();
    EXPECT_EQ(pending(*c), "");
    // The settings still name the copies in tools, so these results can only come from the search
    // under the home directory.
    EXPECT_EQ(std::string(c->getActiveText("cdrecordPath")), path("home/bin/cdrecord"));
    EXPECT_EQ(std::string(c->getActiveText("mkisofsPath")), path("home/bin/mkisofs"));
    // The flag-0 tools never take a private copy.
    std::filesystem::copy_file(path("tools/sox"), path("home/bin/sox"));
    auto again = reloaded();
    EXPECT_EQ(std::string(again->getActiveText("soxPath")), path("tools/sox"));
}

// The three configured values of a row, then the session count and the session size, in megabytes,
// that the reload must settle on.
struct Sessions {
    long long spool;
    long long perSession;
    bool onTheFly;
    int sessions;
    int perSessionAfter;
};

TEST_F(ReloadTest, AutomaticSessionCount) {
    REQUIRE_ROOT();
    // On the fly, the size is capped by the spool directory and the count is spool divided by
    // size: 500 and 800 give one session of 500. Otherwise the image needs room too: the size is
    // capped at half the spool and one share is set aside. So 5000 / 800 = 6 leaves 5 sessions,
    // and a spool of 3 gives size 1 and 3 - 1 = 2 sessions.
    const Sessions cases[] = {
        {1600, 800, true, 2, 800},
        {1600, 800, false, 1, 800},
        {1000, 800, false, 1, 500},
        {500, 800, true, 1, 500},
        {5000, 800, false, 5, 800},
        {3, 800, false, 2, 1},
        {3000000, 800, true, 3750, 800},
        // More sessions than an int counts: as many as it can.
        {8796093022207LL, 1, true, INT_MAX, 1},
    };
    // The settings stay from row to row, so each row has to write all three keys.
    for (const Sessions &s : cases) {
        SCOPED_TRACE(std::to_string(s.spool) + "/" + std::to_string(s.perSession));
        settings["maxMBytesInSpoolDir"] = std::to_string(s.spool);
        settings["maxMBytesPerSession"] = std::to_string(s.perSession);
        settings["imageOnTheFly"] = s.onTheFly ? "on" : "off";
        auto c = reloaded();
        ASSERT_EQ(pending(*c), "");
        EXPECT_EQ(c->settings().maxOpenSessions, s.sessions);
        EXPECT_EQ(c->settings().maxMBytesPerSession, s.perSessionAfter);
    }
    // A configured number is kept as it stands.
    settings["maxOpenSessions"] = "7";
    // The last row's huge spool is still configured, so a computed count would be INT_MAX and not
    // 7.
    auto c = reloaded();
    EXPECT_EQ(c->settings().maxOpenSessions, 7);
}

struct Scan {
    const char *product;  // 16 characters as the scan prints them
    bool writer;
};

TEST_F(ReloadTest, DetectionTellsWritersFromReadersByModel) {
    REQUIRE_ROOT();
    // Names that begin with DVD-ROM, CD-ROM or CDROM are expected to be readers. The others are
    // writers, even when the name mentions no medium at all, as with PX-W4012A.
    const Scan cases[] = {
        {"DVD-ROM DDU1615 ", false}, {"CD-ROM CDU5211  ", false}, {"CDROM XM-6201B  ", false},
        {"DVD-ROM SD-M1712", false}, {"CD-RW CRX230E   ", true},  {"DVD+-RW GSA-H10N", true},
        {"CD-Writer+ 9200 ", true},  {"PX-W4012A       ", true},  {"LTR-48246S      ", true},
    };
    // The first place is a known writer, which keeps the reload from ending with no writer found.
    // The table's drives follow from target 1 on.
    std::string scan =
        "scsibus0:\n\t0,0,0\t  0) 'VDRIVE  ' 'CD-RW VD-5232   ' '1.00' Removable CD-ROM\n";
    for (size_t i = 0; i < std::size(cases); i++) {
        // Row 0 becomes target 0,1,0 with the number 1), and its raw device is scd1. Readers and
        // writers share this numbering.
        scan += "\t0," + std::to_string(i + 1) + ",0\t  " + std::to_string(i + 1) +
                ") 'VENDOR  ' '" + cases[i].product + "' '1.00' Removable CD-ROM\n";
        writeFile("dev/scd" + std::to_string(i + 1), "");
    }
    std::vector<Reply> cdrecord = kCdrecord;
    // Index 2 is the -scanbus reply. The inquiry for 0,0,0 behind it stays valid for the fixed
    // first drive.
    cdrecord[2].output = scan;
    for (size_t i = 0; i < std::size(cases); i++) {
        // Only expected writers get an inquiry answer. A reader taken for a writer would be asked,
        // receive status 99 and make the reload fail.
        if (cases[i].writer)
            cdrecord.push_back({"dev=0," + std::to_string(i + 1) + ",0 -inq", kInquiry});
    }
    tool("cdrecord", cdrecord);
    log.level = 3;
    auto c = reloaded();
    ASSERT_EQ(pending(*c), "");
    // Writer 0 is the fixed drive at 0,0,0, so the table's writers start at index 1. Both counters
    // walk their lists in scan order, which must therefore be kept.
    int writers = 1;
    int readers = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string device = "0," + std::to_string(i + 1) + ",0";
        std::string raw = path("dev/scd" + std::to_string(i + 1));
        SCOPED_TRACE(cases[i].product);
        if (cases[i].writer) {
            // Stops the test before an index beyond the detected list is read.
            ASSERT_LT(writers, c->settings().writers.count);
            EXPECT_EQ(std::string(c->settings().writers[writers].device), device);
            EXPECT_EQ(std::string(c->settings().writers[writers].rawDevice), raw);
            writers++;
        } else {
            ASSERT_LT(readers, c->settings().readers.count);
            EXPECT_EQ(std::string(c->settings().readers[readers].device), device);
            EXPECT_EQ(std::string(c->settings().readers[readers].model), cases[i].product);
            EXPECT_EQ(std::string(c->settings().readers[readers].rawDevice), raw);
            readers++;
        }
    }
    // No drive may be left over: four readers, and five writers from the table plus the fixed one.
    EXPECT_EQ(c->settings().writers.count, writers);
    EXPECT_EQ(c->settings().readers.count, readers);
    EXPECT_TRUE(
        logged("CDROMs = " + std::to_string(readers) + ", writers = " + std::to_string(writers)));
}

TEST_F(ReloadTest, ConfiguredDevicesAreNotDetectedAgain) {
    REQUIRE_ROOT();
    // A configured writer list switches writer detection off: the reader
    // that is not listed is still detected, and the listed writer gets its
    // raw device from its place on the bus.
    settings["CDwriters"] = "0,0,0";
    auto c = reloaded();
    ASSERT_EQ(pending(*c), "");
    EXPECT_EQ(c->settings().writers.count, 1);
    EXPECT_EQ(std::string(c->settings().writers[0].rawDevice), path("dev/scd0"));
    EXPECT_EQ(c->settings().readers.count, 1);
    // Listed as a reader, the writer drive is taken as a reader.
    settings["CDwriters"] = "";
    settings["CDROMs"] = "0,0,0";
    // The scan now shows nothing but the drive already claimed as a reader, which leaves no
    // candidate for a writer and leads to the error below.
    tool("cdrecord",
         {kCdrecord[0],
          kCdrecord[1],
          {"-scanbus", "\t0,0,0\t  0) 'VDRIVE  ' 'CD-RW VD-5232   ' '1.00' Removable CD-ROM\n"}});
    auto reader = reloaded();
    EXPECT_EQ(pending(*reader), "Cannot autodetect the CDwriter.");
    // The reader's model is filled in from the scan even though the reload ends with an error.
    EXPECT_STREQ(reader->settings().readers[0].model, "CD-RW VD-5232   ");
}

TEST_F(ReloadTest, DrivesNamedByTheirDeviceFiles) {
    REQUIRE_ROOT();
    // wodim's overview of the drives, as it prints it (a tab after the
    // path), among lines that say nothing of drives.
    std::string sr0 = path("dev/sr0"), sr1 = path("dev/sr1");
    writeFile("dev/sr0", "");
    writeFile("dev/sr1", "");
    std::string overview =
        "wodim: Overview of accessible drives (2 found) :\n"
        "-------------------------------------------------------------------------\n"
        " 0  dev='" +
        sr0 +
        "'\trwrw-- : 'VDRIVE' 'CD-RW VD-5232'\n"
        " 1  dev='" +
        sr1 +
        "'\trwrw-- : 'VDRIVE' 'DVD-ROM VD-16'\n"
        "-------------------------------------------------------------------------\n";
    Reply devices = {"--devices", overview};
    // The answer when wodim sees no drives: a message and status 255. Detection has to carry on
    // with the bus scan and not report this as an error.
    Reply noDevices = {"--devices", "wodim: No such file or directory.\nCannot open SCSI driver!\n",
                       255};
    // A drive known by its path is also asked by its path, not by a bus address.
    Reply inquirePath = {"dev=" + sr0 + " -inq", kInquiry};
    struct Case {
        const char *name;
        std::string writers, readers;  // configured ("" for auto)
        std::vector<Reply> extra;      // besides -version, -help (no -scanbus unless given)
        std::string error;
        // Parallel lists: entry i of writerRaw belongs to entry i of writer, and likewise for the
        // reader lists.
        std::vector<std::string> writer, writerRaw, reader, readerRaw, readerModel;
    };
    // Each row provides just the replies it may need; any other call gets status 99. The reader's
    // model shows its source: without padding from the overview, padded to 16 characters from the
    // bus scan, and "unknown" when a configured path made both unnecessary. The missing sr7 still
    // answers the inquiry, so the raw device check is what fails.
    const Case cases[] = {
        {"auto finds both by path; no bus scan",
         "",
         "",
         {devices, inquirePath},
         "",
         {sr0},
         {sr0},
         {sr1},
         {sr1},
         {"DVD-ROM VD-16"}},
        {"auto falls back to the bus scan",
         "",
         "",
         {noDevices, kCdrecord[2], kCdrecord[3]},
         "",
         {"0,0,0"},
         {path("dev/scd0")},
         {"0,1,0"},
         {path("dev/scd1")},
         {"DVD-ROM VD-16   "}},
        {"paths configured: neither overview nor scan",
         sr0,
         sr1,
         {inquirePath},
         "",
         {sr0},
         {sr0},
         {sr1},
         {sr1},
         {"unknown"}},
        {"a path writer with a bus reader",
         sr0,
         "0,1,0",
         {kCdrecord[2], inquirePath},
         "",
         {sr0},
         {sr0},
         {"0,1,0"},
         {path("dev/scd1")},
         {"DVD-ROM VD-16   "}},
        {"a bus writer with readers found by path",
         "0,0,0",
         "",
         {devices, kCdrecord[2], kCdrecord[3]},
         "",
         {"0,0,0"},
         {path("dev/scd0")},
         {sr1},
         {sr1},
         {"DVD-ROM VD-16"}},
        {"a path that is not there",
         path("dev/sr7"),
         sr1,
         {{"dev=" + path("dev/sr7") + " -inq", kInquiry}},
         "The raw device " + path("dev/sr7") + " does not exist!",
         {path("dev/sr7")},
         {path("dev/sr7")},
         {sr1},
         {sr1},
         {"unknown"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Both keys are set in every row, as the map keeps its values. An empty text leaves the
        // key out of the file, which means automatic detection.
        settings["CDwriters"] = k.writers;
        settings["CDROMs"] = k.readers;
        std::vector<Reply> cdrecord = {kCdrecord[0], kCdrecord[1]};
        cdrecord.insert(cdrecord.end(), k.extra.begin(), k.extra.end());
        tool("cdrecord", cdrecord);
        auto c = reloaded();
        EXPECT_EQ(pending(*c), k.error);
        // Checked in the error row too: the lists are filled before the raw device check fails.
        // The assertion also guards the indexes in the loop.
        ASSERT_EQ(c->settings().writers.count, (int)k.writer.size());
        for (size_t i = 0; i < k.writer.size(); i++) {
            EXPECT_STREQ(c->settings().writers[i].device, k.writer[i].c_str());
            EXPECT_STREQ(c->settings().writers[i].rawDevice, k.writerRaw[i].c_str());
        }
        ASSERT_EQ(c->settings().readers.count, (int)k.reader.size());
        for (size_t i = 0; i < k.reader.size(); i++) {
            EXPECT_STREQ(c->settings().readers[i].device, k.reader[i].c_str());
            EXPECT_STREQ(c->settings().readers[i].rawDevice, k.readerRaw[i].c_str());
            EXPECT_STREQ(c->settings().readers[i].model, k.readerModel[i].c_str());
        }
        // Every row without an error answers the inquiry with the same text, so one model fits
        // them all. The error row makes no promise about the model.
        if (k.error.empty()) {
            EXPECT_STREQ(c->settings().writers[0].model, "VDRIVE CD-RW 1.00");
        }
    }
}

TEST_F(ReloadTest, RawDeviceFormat) {
    auto c = load("", "etc/config");
    EXPECT_STREQ(c->settings().rawDeviceFormat, "/dev/scd%d");
    // The sr name is taken only if it exists and the scd name does not; with neither present the
    // scd name stays. The expected value is worked out from the machine the test runs on, as its
    // devices are not known beforehand.
    EXPECT_EQ(c->rawDevicePath(3),
              std::filesystem::exists("/dev/scd3") || !std::filesystem::exists("/dev/sr3")
                  ? "/dev/scd3"
                  : "/dev/sr3");
    // Every %d is replaced by the number and %% stands for a plain percent sign, so 12 turns
    // "/%d/scd%d%%s" into "/12/scd12%s".
    c->parseLine(1, "rawDeviceFormat", (path("dev") + "/%d/scd%d%%s").c_str());
    EXPECT_EQ(c->rawDevicePath(12), path("dev") + "/12/scd12%s");
}

// ---------------------------------------------------------------- root check

class RunAsRootTest : public ReloadFixture {
  protected:
    // A Config whose configured user is not root.
    std::unique_ptr<Config> asCdwriter() {
        // The file is loaded but not reloaded, so a single path can be checked without the rest of
        // the machine. What counts is the configured user, not the account running the test.
        auto c =
            load("user cdwriter\ngroup cdwriter\nhomeDir " + path("home") + "\n", "etc/config");
        // Shows that the name was looked up in the fixture's passwd file; the ownership cases
        // below rely on this number and on group 456.
        EXPECT_EQ(c->settings().uid, 123);
        return c;
    }
    // Returns the message of the exception, or an empty text if the path was accepted. hintOut is
    // written only when something was thrown, so callers start with an empty string.
    std::string thrownBy(Config &c, const char *name, int flags, std::string *hintOut = nullptr) {
        try {
            c.getConfigValue(name, flags);
        } catch (Exception *e) {
            // Exceptions are thrown as pointers here, so the catcher owns the object and must
            // delete it. Message and hint are copied out before that happens.
            std::unique_ptr<Exception> owned(e);
            std::string m = e->message.c_str();
            if (hintOut) *hintOut = e->hint.c_str();
            return m;
        }
        return "";
    }
};

TEST_F(RunAsRootTest, ProgramThatIsNotSetUidRootIsRefused) {
    auto c = asCdwriter();
    std::string h;
    c->parseLine(2, "cdrecordPath", path("tools/cdrecord").c_str());
    EXPECT_EQ(thrownBy(*c, "cdrecordPath", Config::kPrivateCopy, &h),
              "Cannot run " + path("tools/cdrecord") + " as root.");
    const std::string file = path("etc/config");
    // The proposed commands have a fixed order: chown clears the set-uid bit of an executable, so
    // a chmod placed before it would be undone.
    EXPECT_EQ(h, "Try one of\n<ul>\n<li>run<br>[chown root.cdwriter " + path("tools/cdrecord") +
                     "<br>\nchmod 4750 " + path("tools/cdrecord") +
                     "]</li>\n<li>set <b>user=root</b> in " + file + "</li></ul>");
    // A missing file gets its own message, so that nobody tries to repair the permissions of
    // something that is not there.
    c->parseLine(3, "setSchedulerPath", path("none").c_str());
    EXPECT_EQ(thrownBy(*c, "setSchedulerPath", Config::kRunAsRoot),
              "Cannot find " + path("none") + ".");
    // Flag 0 and 2 paths are not checked at all.
    c->parseLine(4, "soxPath", path("none").c_str());
    EXPECT_EQ(thrownBy(*c, "soxPath", 0), "");
    EXPECT_EQ(thrownBy(*c, "cdrecordPath", Config::kSimulation), "");
}

TEST_F(RunAsRootTest, SetUidRootCopyForTheGroupPasses) {
    if (geteuid() != 0) GTEST_SKIP() << "making a set-uid root file needs root";
    auto c = asCdwriter();
    const std::string tool = path("home/bin/cdrecord");
    mkdir(path("home/bin").c_str(), 0755);
    // The content is not important, as the file is judged by owner, group and mode and is not run
    // here.
    writeFile("home/bin/cdrecord", "#!/bin/sh\n");
    // One combination of group and mode for a file owned by root. It passes if the set-uid bit is
    // there and uid 123 with gid 456 may execute the file, through the group or as anybody.
    struct Mode {
        int gid;
        mode_t mode;
        bool passes;
    } modes[] = {
        {456, 04710, true},   // what start-up makes: root, the service group
        {456, 04750, true},   // the mode the hint proposes
        {0, 04711, true},     // anybody may run it
        {0, 04710, false},    // another group
        {456, 00710, false},  // not set-uid
        {456, 04700, false},  // the group may not run it
    };
    // The configured path names a program without the set-uid bit. The results below name the copy
    // under home, which shows that the copy is the one being judged.
    c->parseLine(2, "cdrecordPath", path("tools/cdrecord").c_str());
    for (const Mode &m : modes) {
        SCOPED_TRACE(std::to_string(m.gid) + " " + std::to_string(m.mode));
        // The owner has to be set before the mode, because chown would take the set-uid bit away
        // again.
        ASSERT_EQ(chown(tool.c_str(), 0, m.gid), 0);
        ASSERT_EQ(chmod(tool.c_str(), m.mode), 0);
        std::string h;
        // With both flags set and simulation not configured, the path must keep its plain name,
        // without a dummy suffix.
        std::string error =
            thrownBy(*c, "cdrecordPath", Config::kPrivateCopy | Config::kSimulation, &h);
        if (m.passes) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(std::string(c->getActiveText("cdrecordPath")), tool);
        } else {
            EXPECT_EQ(error, "Cannot run " + tool + " as root.");
        }
        // With the set-uid bit in place, the missing piece is the right of the group to run the
        // program. The hint then proposes the file's own group in place of chown and chmod: "root"
        // for gid 0, "cdwriter" for gid 456. The row without the bit gets different advice and is
        // left out here.
        if (!m.passes && (m.mode & S_ISUID)) {
            const std::string file = path("etc/config");
            const std::string owner = m.gid == 0 ? "root" : "cdwriter";
            EXPECT_EQ(h, "Try one of\n<ul>\n<li>set <b>group=" + owner + "</b> in " + file +
                             "</li>\n<li>set <b>user=root</b> in " + file + "</li></ul>");
        }
    }
}

// ---------------------------------------------------------------- access

struct Access {
    const char *name;
    int owner;
    int group;
    mode_t mode;
    int result;
};

TEST_F(ReloadTest, CheckAccessReadsThePermissionBitsThatApply) {
    if (geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
    auto c = load("", "etc/config");
    // Checked for uid 123, gid 456.
    const Access cases[] = {
        {"owner rw", 123, 0, 0600, 0},          {"owner r", 123, 456, 0466, -1},
        {"group rw", 0, 456, 0060, 0},          {"group r", 0, 456, 0646, -1},
        {"others rw", 0, 0, 0006, 0},           {"others r", 0, 0, 0664, -1},
        {"no execute needed", 123, 0, 0600, 0},
    };
    for (const Access &a : cases) {
        SCOPED_TRACE(a.name);
        std::string file = path(std::string("home/") + a.name);
        writeFile(std::string("home/") + a.name, "x");
        ASSERT_EQ(chown(file.c_str(), a.owner, a.group), 0);
        ASSERT_EQ(chmod(file.c_str(), a.mode), 0);
        // Zero as the last argument checks the path alone, without anything below it.
        EXPECT_EQ(checkAccess(file.c_str(), 123, 456, 0), a.result);
    }
    EXPECT_EQ(checkAccess(path("nothing").c_str(), 123, 456, 0), -1);

    // A directory is searched below as deep as asked.
    std::string top = path("log");
    std::filesystem::create_directories(top + "/a/b");
    writeFile("log/a/b/deep", "x");
    // The owner can read this file but not write it, which makes it the one entry in the tree that
    // fails.
    chmod((top + "/a/b/deep").c_str(), 0400);
    // Everything is given to uid 123, so that ownership cannot be the cause of a failure further
    // up.
    for (const char *p : {"", "/a", "/a/b"}) ASSERT_EQ(chown((top + p).c_str(), 123, 456), 0);
    ASSERT_EQ(chown((top + "/a/b/deep").c_str(), 123, 456), 0);
    chmod(top.c_str(), 0700);
    // Counted from the top, a is level 1, b level 2 and the file level 3. A depth of 2 therefore
    // stops before the read-only file, and 3 reaches it.
    EXPECT_EQ(checkAccess(top.c_str(), 123, 456, 2), 0);
    EXPECT_EQ(checkAccess(top.c_str(), 123, 456, 3), -1);
}

TEST_F(ReloadTest, CheckOwnerLooksAtEveryEntryWithoutFollowingLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
    auto c = load("", "etc/config");
    std::string top = path("spool");
    std::filesystem::create_directories(top + "/s1");
    writeFile("spool/s1/file", "x");
    for (const char *p : {"", "/s1", "/s1/file"}) ASSERT_EQ(chown((top + p).c_str(), 123, 456), 0);
    EXPECT_EQ(checkOwner(top.c_str(), 123), 0);
    // The same tree with a neighbouring uid, to show that the owner is really compared.
    EXPECT_EQ(checkOwner(top.c_str(), 124), -1);
    // A link of the right owner to a foreign file passes: only the link counts.
    ASSERT_EQ(symlink("/etc/hostname", (top + "/s1/link").c_str()), 0);
    // lchown changes the link itself. A plain chown would follow it and give away /etc/hostname.
    ASSERT_EQ(lchown((top + "/s1/link").c_str(), 123, 456), 0);
    EXPECT_EQ(checkOwner(top.c_str(), 123), 0);
    // Written by root and not handed over, so a single foreign entry two levels down is enough to
    // fail the whole tree.
    writeFile("spool/s1/foreign", "x");
    EXPECT_EQ(checkOwner(top.c_str(), 123), -1);
    EXPECT_EQ(checkOwner(path("nothing").c_str(), 123), -1);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- the real thing

bool onPath(const char *name) {
    // A program that was found comes back with its directory in front. The names asked for here
    // contain no slash, so a slash in the result means it is installed.
    File f(name);
    return std::string(f.findInPath()).find('/') != std::string::npos;
}

TEST_F(ReloadTest, EmulatedDrivesAndRealTools) {
    REQUIRE_ROOT();
    for (const char *t : {"genisoimage", "sox", "mpg123", "ogg123"}) {
        if (!onPath(t)) GTEST_SKIP() << t << " is not installed";
    }
    const std::string bin = BST_BINARY_DIR;
    const std::string vdrive = bin + "/bin/vdrive";
    const std::string cdrecord = bin + "/libexec/vdrive/cdrecord";
    // The emulated drives live in the temporary directory, apart from any that the person running
    // the test may have set up.
    const std::string state = path("vdrive");
    const char *saved = getenv("VDRIVE_DIR");
    // Copied at once, because setenv may invalidate the pointer. The pointer itself is only
    // compared with null later, to tell an unset variable from an empty one.
    std::string savedState = saved ? saved : "";
    // Set before the first vdrive call, since that program and the cdrecord started by the reload
    // inherit it and must agree on the same drives.
    setenv("VDRIVE_DIR", state.c_str(), 1);
    ASSERT_EQ(testutil::runProgram({vdrive, "add-writer", "0,0,0"}), 0);
    ASSERT_EQ(testutil::runProgram({vdrive, "add-reader", "1,0,0"}), 0);

    settings["cdrecordPath"] = cdrecord;
    // Bare names on purpose: the reload has to find them along PATH and publish full paths, as the
    // loop below checks.
    settings["mkisofsPath"] = "genisoimage";
    settings["soxPath"] = "sox";
    settings["mpg123Path"] = "mpg123";
    settings["ogg123Path"] = "ogg123";
    settings["setSchedulerPath"] = bin + "/bin/setScheduler";
    settings["rawDeviceFormat"] = state + "/dev/scd%d";
    // No stand-ins for these yet.
    settings["DVDSupport"] = "off";
    settings["verify"] = "off";
    log.level = 3;
    auto c = reloaded();
    // Restored before the assertion, which would leave the function on failure and carry the
    // setting into later tests.
    if (saved) {
        setenv("VDRIVE_DIR", savedState.c_str(), 1);
    } else {
        unsetenv("VDRIVE_DIR");
    }
    ASSERT_EQ(pending(*c), "");

    for (const char *key : {"cdrecordPath", "mkisofsPath", "soxPath", "mpg123Path", "ogg123Path",
                            "setSchedulerPath"}) {
        std::string resolved = c->getActiveText(key);
        // A resolved path starts at the root. The log must show this same resolved text, not the
        // bare name from the file.
        EXPECT_EQ(resolved[0], '/') << key;
        EXPECT_TRUE(logged(std::string(key) + " = " + resolved)) << key;
    }
    EXPECT_EQ(std::string(c->getActiveText("cdrecordPath")), cdrecord);
    // rfind with position 0 tests for a prefix. The number behind it depends on the installed
    // package and is not compared, just as the versions below need only be present.
    EXPECT_EQ(std::string(orEmpty(c->settings().mkisofsVersion)).rfind("genisoimage ", 0), 0u);
    EXPECT_NE(std::string(orEmpty(c->settings().cdrecordVersion)), "cdrecord");
    EXPECT_NE(std::string(orEmpty(c->settings().soxVersion)), "");
    EXPECT_NE(std::string(orEmpty(c->settings().mpg123Version)), "");
    EXPECT_NE(std::string(orEmpty(c->settings().ogg123Version)), "");
    ASSERT_EQ(c->settings().writers.count, 1);
    EXPECT_STREQ(c->settings().writers[0].device, "0,0,0");
    EXPECT_EQ(std::string(c->settings().writers[0].rawDevice), state + "/dev/scd0");
    EXPECT_TRUE(c->settings().writers[0].modelFromInquiry);
    EXPECT_EQ(std::string(c->settings().writers[0].model).rfind("VDRIVE CD-RW", 0), 0u)
        << c->settings().writers[0].model;
    ASSERT_EQ(c->settings().readers.count, 1);
    EXPECT_STREQ(c->settings().readers[0].device, "1,0,0");
    EXPECT_TRUE(logged("CDROMs = 1, writers = 1"));
    EXPECT_EQ(c->getActiveInt("gracetime"), 2);
    // Prints the resolved paths and, below, the versions, so that the test output tells which
    // programs were really used. Nothing is checked here.
    for (const std::string &m : log.messages()) {
        if (m.find(" = /") != std::string::npos) std::cout << "    " << m << "\n";
    }
    std::cout << "    versions: cdrecord <" << orEmpty(c->settings().cdrecordVersion)
              << "> mkisofs <" << orEmpty(c->settings().mkisofsVersion) << "> mpg123 <"
              << orEmpty(c->settings().mpg123Version) << "> ogg123 <"
              << orEmpty(c->settings().ogg123Version) << "> sox <"
              << orEmpty(c->settings().soxVersion) << ">\n";
}

// ---------------------------------------------------------------- as a user

// The reload as the nobody account, which is what the daemon is after
// start-up: the permission checks only run for a user that is not root.
class ReloadAsUserTest : public ReloadFixture {
  protected:
    // Used both as uid and as gid; it matches the nobody and nogroup entries that the fixture
    // writes.
    static constexpr int kNobody = 65534;

    void SetUp() override {
        // Set ahead of the base SetUp, because that call creates the directories, and the forked
        // child must reach them as nobody.
        reach = testutil::Reach::everyone;
        ReloadFixture::SetUp();
        // Skipping in SetUp leaves this function and also keeps the test body from running.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
        settings["user"] = "nobody";
        settings["group"] = "nogroup";
        settings["verify"] = "off";
        writeFile("etc/greeting", "hello\n");
        writeFile("etc/waitForCD", "wait\n");
        writeFile("etc/accounts", "");
        chmod(path("etc/accounts").c_str(), 0600);
        for (const char *p : {"etc", "etc/accounts", "home", "log", "spool"}) {
            // Names without a slash are directories and need the execute bit to be entered, so
            // "etc" gets 0700 and "etc/accounts" 0600.
            give(p, kNobody, 0600 | ((std::string(p).find('/') == std::string::npos) ? 0100 : 0));
        }
        // What start-up makes of the recording tools, readable for the shell.
        for (const char *t : {"tools/cdrecord", "tools/mkisofs", "tools/setScheduler"}) {
            ASSERT_EQ(chown(path(t).c_str(), 0, kNobody), 0);
            ASSERT_EQ(chmod(path(t).c_str(), 04750), 0);
        }
        chmod(path("dev/scd0").c_str(), 0666);
        chmod(path("dev/scd1").c_str(), 0666);
    }
    // The number serves as owner and group alike. The mode is set second, since chown can clear
    // mode bits.
    void give(const std::string &p, int owner, mode_t mode) {
        ASSERT_EQ(chown(path(p).c_str(), owner, owner), 0) << p;
        ASSERT_EQ(chmod(path(p).c_str(), mode), 0) << p;
    }

    // Message and hint of the pending error after a reload as nobody.
    std::pair<std::string, std::string> reloadAsNobody() {
        // Written by the parent while it is still root; the child just opens the finished file.
        writeFile("etc/config", configText());
        int fds[2];
        if (pipe(fds) != 0) return {"pipe failed", ""};
        // A process cannot become root again after giving up its uid, so a child does the reload
        // and sends the outcome back through the pipe.
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            // The groups are dropped before the uid, because nobody may no longer change them.
            // Supplementary groups kept from root could open files that the daemon could not
            // reach.
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                // _exit ends the child without running the exit handlers or the clean-up of the
                // test framework, which belong to the parent.
                _exit(3);
            }
            std::string out = "no error";
            {
                // The inner block ends the Config's life before the result is sent.
                auto c = configAt(path("etc/config"));
                c->reload();
                if (c->pendingError()) {
                    // A zero byte separates message and hint, as neither C string can contain one.
                    out = std::string(c->pendingError()->message.c_str()) + '\0' +
                          c->pendingError()->hint.c_str();
                }
            }
            ssize_t n = write(fds[1], out.data(), out.size());
            _exit(n == (ssize_t)out.size() ? 0 : 4);
        }
        // The parent must close its copy of the write end, or the read loop would never see the
        // end of the data.
        close(fds[1]);
        std::string in;
        char buf[1024];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) in.append(buf, (size_t)n);
        close(fds[0]);
        int status = 0;
        // Waiting comes after reading: a child blocked on a full pipe could not exit, and both
        // sides would hang.
        waitpid(child, &status, 0);
        // Status 3 means the child could not change its account, 4 that the result was not written
        // completely.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        size_t zero = in.find('\0');
        // No zero byte means that the child sent its plain "no error" text, which has no hint.
        if (zero == std::string::npos) return {in, ""};
        return {in.substr(0, zero), in.substr(zero + 1)};
    }
};

TEST_F(ReloadAsUserTest, SetUidToolsAndOwnDirectoriesPass) {
    // The baseline for the failures below: the prepared machine passes as nobody, so each error
    // there comes from the one thing that was changed.
    EXPECT_EQ(reloadAsNobody().first, "no error");
}

TEST_F(ReloadAsUserTest, EachPermissionFailureWithItsHint) {
    struct Case {
        const char *name;
        // Runs in the parent as root, before the fork; the child then meets the changed files.
        std::function<void()> breakIt;
        std::string message;
        std::string hint;
    };
    const std::string d = dir;
    const std::string f = path("etc/config");
    // Reading alone is not enough: the configuration directory with 0755 and the accounts file
    // with 0644 stay readable for nobody but not writable. The log and spool rows leave the
    // directory alone and add a file owned by root, since the checks go below the top. Spool is
    // judged by owner and log by access, hence the different messages.
    const std::vector<Case> cases = {
        {"configDir", [&] { give("etc", 0, 0755); },
         "configDir " + d + "/etc/ is not read and writable by user nobody / group nogroup.",
         "Try\n<ul>\n<li>run<br>[chown nobody " + d + "/etc/]</li></ul>"},
        {"accounts", [&] { give("etc/accounts", 0, 0644); },
         "accountsFile " + d +
             "/etc/accounts is not read and writable by user nobody / group nogroup.",
         "Try\n<ul>\n<li>run<br>[chown nobody " + d + "/etc/accounts]</li></ul>"},
        {"log", [&] { writeFile("log/old", ""); },
         "logDir " + d +
             "/log or a file below it is not read and writable by user nobody / group nogroup.",
         "Try one of\n<ul>\n<li>change <b>logDir</b> in " + f + "</li>\n<li>run<br>[chown nobody " +
             d + "/log -R]</li></ul>"},
        {"spool", [&] { writeFile("spool/old", ""); },
         "spoolDir " + d + "/spool or a file below it is not owned by user nobody.",
         "Try one of\n<ul>\n<li>change <b>spoolDir</b> in " + f +
             "</li>\n<li>run<br>[chown nobody " + d + "/spool -R]</li></ul>"},
        {"cdrecord", [&] { give("tools/cdrecord", 0, 0755); },
         "Cannot run " + d + "/tools/cdrecord as root.",
         "Try one of\n<ul>\n<li>run<br>[chown root.nogroup " + d +
             "/tools/cdrecord<br>\nchmod 4750 " + d +
             "/tools/cdrecord]</li>\n<li>set <b>user=root</b> in " + f + "</li></ul>"},
        {"raw device", [&] { chmod(path("dev/scd0").c_str(), 0600); },
         "Cannot read and write the raw device " + d + "/dev/scd0!",
         "Try\n<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td><pre>$ chown nobody " + d +
             "/dev/scd0\n$ chmod u+rw " + d + "/dev/scd0</pre></td></tr></table>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.breakIt();
        auto [message, hint] = reloadAsNobody();
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(hint, c.hint);
        // Repair for the next case.
        give("etc", kNobody, 0700);
        give("etc/accounts", kNobody, 0600);
        // Everything is repaired after every row, whichever part it changed. Removing a file that
        // was not created just fails without effect.
        unlink(path("log/old").c_str());
        unlink(path("spool/old").c_str());
        // Back to root with the group nogroup, then the mode, because the chown would clear the
        // set-uid bit.
        ASSERT_EQ(chown(path("tools/cdrecord").c_str(), 0, kNobody), 0);
        chmod(path("tools/cdrecord").c_str(), 04750);
        chmod(path("dev/scd0").c_str(), 0666);
    }
}

}  // namespace
