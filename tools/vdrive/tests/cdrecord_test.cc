// The cdrecord stand-in, driven with the argument vectors the daemon uses,
// checked against what real wodim prints and against the real ISO tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "emulator_fixture.h"

using namespace vdrive::test;

namespace {

// A CD writer holding a blank CD-R, and a reader.
class vdriveCdrecord : public EmulatorFixture {
  protected:
    vdriveCdrecord()
        : EmulatorFixture(
              {{"add-writer", "0,0,0"}, {"add-reader", "0,1,0"}, {"insert", "0,0,0", "cd-r"}}) {}

    // Index 0 is the writer at 0,0,0 and 1 the reader at 0,1,0; 2 is the DVD writer that one test
    // adds at 1,0,0.
    std::string raw(int index) const { return state() + "/dev/scd" + std::to_string(index); }
    // The fixture's options are copied before the input file is set, so one run's standard input
    // does not carry over to the next.
    Result cdr(std::vector<std::string> args, const std::string &stdinFile = "") {
        args.insert(args.begin(), cdrecordBin());
        RunOptions o = opt;
        o.stdinFile = stdinFile;
        return run(args, o);
    }
    // The daemon's write of an image file (closeCD as asked).
    Result writeImage(const std::string &iso, bool multi, const std::string &dev = "dev=0,0,0") {
        // Without -multi the write closes the disc, so a test that goes on to add a session must
        // pass true, and one that writes again needs a new or blanked disc.
        std::vector<std::string> a = {dev, "gracetime=2"};
        if (multi) a.push_back("-multi");
        for (const char *s : {"speed=4", "-v", "-data"}) a.push_back(s);
        a.push_back(iso);
        return cdr(a);
    }
    // The command prints the path with a line end; dropping the last character makes it usable as
    // a file name.
    std::string disc() {
        Result r = vd({"disc", "0,0,0"});
        return r.output.substr(0, r.output.size() - 1);
    }

    // A tree with a large random file, a small text and a subdirectory.
    std::string makeTree(const std::string &name, size_t bigBytes, unsigned seed) {
        // big.bin has the same name in each tree while the text file is named after its tree. The
        // session test needs both: merged trees then show one collision and two files side by
        // side.
        std::string dir = tmp.path() + "/" + name;
        std::filesystem::create_directories(dir + "/sub");
        std::mt19937 rng(seed);
        std::string big(bigBytes, '\0');
        for (auto &c : big) c = static_cast<char>(rng());
        writeFile(dir + "/big.bin", big);
        writeFile(dir + "/sub/" + name + ".txt", "file of " + name + "\n");
        return dir;
    }
    // This only builds the argument list and runs nothing; extra options go before the tree, which
    // stays the last word.
    std::vector<std::string> mkisofs(const std::string &tree, std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {"genisoimage", "-quiet", "-R", "-J"};
        a.insert(a.end(), extra.begin(), extra.end());
        a.push_back(tree);
        return a;
    }
    // The image is put beside its tree under the tree's name plus .iso, and some tests rely on
    // that to name it again without keeping the returned path.
    std::string makeIso(const std::string &tree, std::vector<std::string> extra = {}) {
        std::string iso = tree + ".iso";
        extra.insert(extra.end(), {"-o", iso});
        Result r = run(mkisofs(tree, extra));
        EXPECT_EQ(r.status, 0) << r.output;
        return iso;
    }
    // With -R the Rock Ridge names are used, so paths can be given as they were in the tree, in
    // lower case and without version numbers.
    std::string isoinfo(const std::string &image, std::vector<std::string> args) {
        args.insert(args.begin(), {"isoinfo", "-R", "-i", image});
        Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }
    // The lead-out has a line of its own with the same beginning, so a disc with one track counts
    // 2, one with two audio tracks 3, and a blank one 0.
    int trackLines(const std::string &output) {
        int n = 0;
        for (const auto &l : lines(output)) n += l.rfind("track:", 0) == 0;
        return n;
    }
};

// The "start,next" line of -msinfo, wherever it stands among wodim's warnings.
std::string msinfoOf(const Result &r) {
    // %n stores how many characters were read and is not counted as a conversion. Requiring it to
    // equal the line's length accepts only a bare pair: "0,12900" ends at 7 of 7, while "0,0,0"
    // matches two numbers but ends at 3 of 5 and is passed over. An empty result means no such
    // line.
    for (const std::string &line : lines(r.output)) {
        int a, b, end = -1;
        if (std::sscanf(line.c_str(), "%d,%d%n", &a, &b, &end) == 2 &&
            static_cast<size_t>(end) == line.size())
            return line;
    }
    return "";
}

// wodim's warning as the real tool printed it (its recorded transcript).
std::string pseudoScsiWarning() {
    std::ifstream in(std::string(BST_SOURCE_DIR) +
                     "/tools/vdrive/tests/transcripts/wodim-msinfo-missing/stderr");
    std::string all, line;
    for (int i = 0; i < 4 && std::getline(in, line); i++) all += line + "\n";
    // An unreadable transcript must stop the test: an empty warning would be found at the start of
    // any output, and the comparison that uses it would pass without checking anything.
    if (all.rfind("WARNING: ", 0) != 0)
        throw std::runtime_error("no wodim transcript to read its warning from");
    return all;
}
bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The predicate gets one line at a time, and the search ends at the first line it accepts; text
// without lines gives false.
template <class Pred>
bool anyLine(const std::string &text, Pred pred) {
    for (const auto &l : lines(text))
        if (pred(l)) return true;
    return false;
}

// Searching backwards from position 0 can match only at the very start, so this is a prefix test
// on each line.
bool lineStarts(const std::string &text, const std::string &prefix) {
    return anyLine(text, [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
}

// A line that sscanf() matches with at least n conversions.
bool lineScans(const std::string &text, const char *format, int n) {
    // Three integers are passed whatever the format asks for, so a format may hold at most three
    // %d and no other kind of conversion. Formats with fewer leave the rest at 0.
    return anyLine(text, [&](const std::string &l) {
        int a = 0, b = 0, c = 0;
        return std::sscanf(l.c_str(), format, &a, &b, &c) >= n;
    });
}

TEST_F(vdriveCdrecord, StartUpChecksSeeTheDrives) {
    Result scan = cdr({"-scanbus"});
    EXPECT_EQ(scan.status, 0);
    EXPECT_TRUE(contains(scan.output, "scsibus0:\n"));
    // The names are padded to the fixed widths of a SCSI inquiry answer: 8 characters for the
    // vendor, 16 for the product and 4 for the revision.
    EXPECT_TRUE(contains(scan.output,
                         "\t0,0,0\t  0) 'VDRIVE  ' 'CD-RW VD-5232   ' '1.00' Removable CD-ROM\n"));
    EXPECT_TRUE(contains(scan.output,
                         "\t0,1,0\t  1) 'VDRIVE  ' 'CD-ROM VD-5200  ' '1.00' Removable CD-ROM\n"));
    // An address without a drive is still listed, with a star in place of the names.
    EXPECT_TRUE(contains(scan.output, "\t0,2,0\t  2) *\n"));

    Result inq = cdr({"dev=0,0,0", "-inq"});
    EXPECT_EQ(inq.status, 0);
    for (const char *l : {"Vendor_info    : 'VDRIVE  '\n", "Identification : 'CD-RW VD-5232   '\n",
                          "Revision       : '1.00'\n"})
        EXPECT_TRUE(contains(inq.output, l)) << l;

    Result version = cdr({"-version"});
    EXPECT_EQ(version.status, 0);
    char a[100], b[100];
    // The version is the second word of the first line. The width 99 leaves room for the
    // terminating zero in arrays of 100.
    ASSERT_EQ(std::sscanf(lines(version.output)[0].c_str(), "%99s %99s", a, b), 2);
    EXPECT_STREQ(b, "2.01.01a03-dvd");
    EXPECT_TRUE(contains(cdr({"-help"}).output, "\tgracetime=#\t"));

    // These options are made afresh instead of taken from the fixture, so that the state directory
    // can point to a place the test never creates.
    RunOptions none;
    none.env["VDRIVE_DIR"] = tmp.path() + "/nothing";
    Result empty = run({cdrecordBin(), "-scanbus"}, none);
    EXPECT_EQ(empty.status, 255);
    EXPECT_TRUE(contains(empty.output, "Cannot open SCSI driver!"));
    // A reader of this output looks for address triples, so a failed scan must not contain a line
    // that starts like one.
    EXPECT_FALSE(lineScans(empty.output, "%d,%d,%d", 3));
}

TEST_F(vdriveCdrecord, ImageFileWrittenReadsBackIdentically) {
    // The 123 odd bytes end big.bin inside its 1537th block, so extracting it gives equal bytes
    // only if the recorded length is respected and not rounded up.
    std::string tree = makeTree("one", 3 * 1024 * 1024 + 123, 1);
    std::string iso = makeIso(tree);
    Result w = writeImage(iso, false);
    ASSERT_EQ(w.status, 0) << w.output;

    // Sizes are counted in blocks of 2048 bytes. The blank disc has 360000 of them, 80 minutes at
    // 75 a second, and the remaining count below is what the image leaves of that.
    int64_t blocks = static_cast<int64_t>(std::filesystem::file_size(iso) / 2048);
    for (const char *l :
         {"Current Secsize: 2048\n", "Track 01: data     3 MB        \n", "Fixating...\n"})
        EXPECT_TRUE(contains(w.output, l)) << l;
    EXPECT_TRUE(
        contains(w.output, "Blocks total: 360000 Blocks current: 360000 Blocks remaining: " +
                               std::to_string(360000 - blocks) + "\n"));
    EXPECT_TRUE(contains(w.output,
                         "Starting to write CD/DVD at speed   4.0 in real TAO mode for "
                         "single session.\n"));
    EXPECT_TRUE(contains(w.output, "Last chance to quit, starting real write in    2 seconds."));
    EXPECT_TRUE(contains(w.output, "\rTrack 01:    3 of    3 MB written (fifo 100%)"));

    std::string image = readFile(iso);
    // Only as many bytes as the image has are compared, so the check does not depend on what may
    // follow it on the device.
    EXPECT_EQ(readFile(raw(0)).substr(0, image.size()), image);
    EXPECT_TRUE(contains(isoinfo(raw(0), {"-f"}), "/sub/one.txt"));
    EXPECT_EQ(isoinfo(raw(0), {"-x", "/big.bin"}), readFile(tree + "/big.bin"));
    EXPECT_EQ(isoinfo(raw(0), {"-x", "/sub/one.txt"}), "file of one\n");

    Result toc = cdr({"dev=0,0,0", "-toc"});
    // Block 0 stands at 00:02:00 because disc time starts 150 sectors, two seconds, before it.
    // Control 4 marks a data track.
    EXPECT_TRUE(contains(
        toc.output, "track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\n"));
    EXPECT_EQ(trackLines(toc.output), 2);  // the track and the lead-out
    // Without -multi the disc is closed.
    Result ms = cdr({"dev=0,0,0", "-msinfo"});
    // A closed disc has no next writable address, so both this query and a further write must
    // fail.
    EXPECT_NE(ms.status, 0);
    EXPECT_TRUE(contains(ms.output, "Cannot read first writable address"));
    EXPECT_NE(writeImage(iso, false).status, 0);
}

TEST_F(vdriveCdrecord, ImageOnTheFlyFromStandardInput) {
    // Small enough that the daemon adds padsize= up to 512 sectors.
    std::string tree = makeTree("fly", 200 * 1024, 2);
    std::string iso = makeIso(tree);
    int64_t sectors = static_cast<int64_t>(std::filesystem::file_size(iso) / 2048);
    // The padding is 512 minus this size, so the assertion keeps it from becoming zero or
    // negative.
    ASSERT_LT(sectors, 512);
    // The image goes through a pipe as the image tool would send it; a second
    // run of the tool would stamp other times into it and could not be compared.
    Result w = pipeline({"/bin/cat", iso},
                        {cdrecordBin(), "dev=0,0,0", "gracetime=2", "speed=4", "-v",
                         "tsize=" + std::to_string(sectors) + "s", "-waiti",
                         "padsize=" + std::to_string(512 - sectors) + "s", "-data", "-"},
                        opt);
    ASSERT_EQ(w.status, 0) << w.output;
    std::string image = readFile(iso);
    std::string written = readFile(raw(0));
    // The size and the padding add up to 512 sectors whatever the image's length, which makes
    // 1048576 bytes on the disc.
    EXPECT_EQ(written.size(), 512u * 2048);
    EXPECT_EQ(written.substr(0, image.size()), image);
    EXPECT_EQ(written.substr(image.size()), std::string(written.size() - image.size(), '\0'));
    EXPECT_EQ(isoinfo(raw(0), {"-x", "/big.bin"}), readFile(tree + "/big.bin"));
    // The session's size includes the padding, not just the sectors that came from the input.
    EXPECT_TRUE(contains(vd({"status", "0,0,0"}).output, "session 1: start 0 size 512\n"));
}

TEST_F(vdriveCdrecord, StandardInputEndingEarlyIsAFailure) {
    std::string tree = makeTree("short", 100 * 1024, 3);
    std::string iso = makeIso(tree);
    int64_t sectors = static_cast<int64_t>(std::filesystem::file_size(iso) / 2048);
    // The announced size is ten sectors more than the image on standard input holds, so the data
    // runs out before the track is complete.
    Result w = cdr({"dev=0,0,0", "gracetime=2", "speed=4", "-v",
                    "tsize=" + std::to_string(sectors + 10) + "s", "-waiti", "-data", "-"},
                   iso);
    EXPECT_EQ(w.status, 255);
    // An aborted write must not be recorded as a track, even though some data went in.
    EXPECT_EQ(trackLines(cdr({"dev=0,0,0", "-toc"}).output), 0);
}

TEST_F(vdriveCdrecord, SecondSessionKeepsBothReadable) {
    std::string one = makeTree("one", 1024 * 1024, 4);
    ASSERT_EQ(writeImage(makeIso(one), true).status, 0);
    int64_t size1 = static_cast<int64_t>(std::filesystem::file_size(one + ".iso") / 2048);

    Result ms = cdr({"dev=0,0,0", "-msinfo"});
    ASSERT_EQ(ms.status, 0);
    // Behind the first session come a lead-out of 6750 sectors, the next lead-in of 4500 and a
    // pre-gap of 150, 11400 together.
    int64_t next = size1 + 11400;
    // wodim's warning about the bus,target,lun form comes first, as wodim's.
    EXPECT_EQ(ms.output.rfind(pseudoScsiWarning(), 0), 0u) << ms.output;
    // The pair is the start of the last session and the next writable address.
    EXPECT_EQ(msinfoOf(ms), "0," + std::to_string(next));

    std::string two = makeTree("two", 50 * 1024, 5);
    // -C and -M let the image tool merge the old tree and number its blocks from the next address,
    // so the pair has to be queried before the image is made, and the image is valid only at that
    // place on the disc.
    std::string iso2 = makeIso(two, {"-C", msinfoOf(ms), "-M", raw(0)});
    Result w = writeImage(iso2, true);
    ASSERT_EQ(w.status, 0) << w.output;
    EXPECT_TRUE(contains(w.output, "Blocks current: " + std::to_string(360000 - next) + " "));
    int64_t size2 = static_cast<int64_t>(std::filesystem::file_size(iso2) / 2048);

    ms = cdr({"dev=0,0,0", "-msinfo"});
    // After later sessions the gap is shorter, 6900 blocks. The first number has moved on to the
    // second session's start.
    EXPECT_EQ(msinfoOf(ms), std::to_string(next) + "," + std::to_string(next + size2 + 6900));
    Result toc = cdr({"dev=0,0,0", "-toc"});
    // The block address is right-aligned in nine columns: a five-digit address has four spaces
    // before it.
    EXPECT_TRUE(contains(toc.output,
                         "track:   2 lba: " + std::string(9 - std::to_string(next).size(), ' ') +
                             std::to_string(next) + " ("));

    // The first session as it was; the second merges both trees.
    std::string first = isoinfo(raw(0), {"-f"});
    // Without -T the tool reads the first session's volume descriptor, which the second write must
    // not have changed.
    EXPECT_TRUE(contains(first, "/sub/one.txt"));
    EXPECT_FALSE(contains(first, "/sub/two.txt"));
    std::string last = std::to_string(next);
    // -T names the block where the session begins, so this reading starts from the second
    // session's merged file system.
    std::string both = isoinfo(raw(0), {"-T", last, "-f"});
    EXPECT_TRUE(contains(both, "/sub/one.txt"));
    EXPECT_TRUE(contains(both, "/sub/two.txt"));
    EXPECT_EQ(isoinfo(raw(0), {"-T", last, "-x", "/sub/one.txt"}), "file of one\n");
    EXPECT_EQ(isoinfo(raw(0), {"-T", last, "-x", "/sub/two.txt"}), "file of two\n");
    // Both trees have a big.bin: the second session's wins, the first's is still on the disc.
    EXPECT_EQ(isoinfo(raw(0), {"-T", last, "-x", "/big.bin"}), readFile(two + "/big.bin"));
    EXPECT_EQ(isoinfo(raw(0), {"-x", "/big.bin"}), readFile(one + "/big.bin"));

    // blank=session takes away the second session only.
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-rw"}).status, 0);
    // The same first image ends at the same block as before, so iso2, numbered for the address in
    // next, still belongs right behind it.
    ASSERT_EQ(writeImage(one + ".iso", true).status, 0);
    ASSERT_EQ(writeImage(iso2, true).status, 0);
    Result b = cdr({"dev=0,0,0", "blank=session", "gracetime=2", "speed=4", "-v"});
    EXPECT_EQ(b.status, 0) << b.output;
    EXPECT_TRUE(contains(b.output, "Blanking last session\n"));
    EXPECT_EQ(msinfoOf(cdr({"dev=0,0,0", "-msinfo"})), "0," + std::to_string(next));
    // The device shrinks back to exactly the first image: neither the second session nor the gap
    // before it is left.
    EXPECT_EQ(std::filesystem::file_size(raw(0)), static_cast<uintmax_t>(size1) * 2048);
}

TEST_F(vdriveCdrecord, MediumQueriesDescribeTheDisc) {
    // The disc is still the fixture's blank CD-R here, so its manufacturing data can be read while
    // the contents and session queries find nothing.
    Result atip = cdr({"dev=0,0,0", "-atip"});
    EXPECT_EQ(atip.status, 0);
    EXPECT_TRUE(contains(atip.output, "  Is not erasable\n"));
    EXPECT_TRUE(lineScans(atip.output, "Manuf. index: %d", 1));
    // The time again includes the two seconds before block 0: 360000 + 150 sectors are 80 minutes
    // and 2 seconds.
    EXPECT_TRUE(contains(atip.output, "  ATIP start of lead out: 360000 (80:02/00)\n"));

    Result toc = cdr({"dev=0,0,0", "-toc"});
    EXPECT_EQ(trackLines(toc.output), 0);
    EXPECT_TRUE(contains(toc.output, "Cannot read TOC header"));
    Result ms = cdr({"dev=0,0,0", "-msinfo"});
    EXPECT_FALSE(lineScans(ms.output, "%d,%d", 2));
    EXPECT_TRUE(contains(ms.output, "Cannot read session offset"));

    ASSERT_EQ(vd({"insert", "0,0,0", "cd-rw"}).status, 0);
    atip = cdr({"dev=0,0,0", "-atip"});
    EXPECT_TRUE(contains(atip.output, "  Is erasable\n"));
    EXPECT_TRUE(contains(atip.output, "  ATIP start of lead in:  -11849 (97:22/01)\n"));
}

TEST_F(vdriveCdrecord, BlankingNeedsAnErasableDisc) {
    // The fixture's disc is a CD-R, so the drive must answer with a sense code instead of blanking
    // it.
    Result r = cdr({"dev=0,0,0", "blank=fast", "gracetime=2", "speed=4", "-v"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.output, "  Is not erasable\n"));
    EXPECT_TRUE(contains(r.output,
                         "Sense Code: 0x30 Qual 0x05 (cannot write medium - incompatible format)"));

    ASSERT_EQ(vd({"insert", "0,0,0", "cd-rw"}).status, 0);
    std::string tree = makeTree("rw", 64 * 1024, 6);
    ASSERT_EQ(writeImage(makeIso(tree), false).status, 0);
    // Each round begins with a written disc and writes the image again after blanking it. That
    // gives the second mode, and the dummy blank after the loop, something to erase.
    for (const char *mode : {"fast", "all"}) {
        r = cdr({"dev=0,0,0", std::string("blank=") + mode, "gracetime=2", "speed=4", "-v"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(contains(
            r.output,
            "Starting to write CD/DVD at speed   4.0 in real BLANK mode for single session.\n"));
        // The time differs from run to run, so only its form is checked.
        EXPECT_TRUE(lineScans(r.output, "Blanking time: %d.%ds", 2));
        EXPECT_EQ(trackLines(cdr({"dev=0,0,0", "-toc"}).output), 0) << mode;
        EXPECT_EQ(std::filesystem::file_size(raw(0)), 0u);
        ASSERT_EQ(writeImage(tree + ".iso", false).status, 0);  // blank again, so writable
    }
    EXPECT_TRUE(
        contains(cdr({"dev=0,0,0", "blank=all", "-v", "-dummy"}).output, "dummy BLANK mode"));
    EXPECT_EQ(trackLines(cdr({"dev=0,0,0", "-toc"}).output), 2);  // dummy changed nothing
    EXPECT_EQ(cdr({"dev=0,0,0", "blank=help"}).status, 0);
    EXPECT_EQ(cdr({"dev=0,0,0", "blank=sideways"}).status, 255);
}

TEST_F(vdriveCdrecord, FaultsProduceWhatTheDriverParses) {
    // Each not-ready count is one unit check, then the drive is ready.
    ASSERT_EQ(vd({"fault", "0,0,0", "not-ready", "2"}).status, 0);
    // The inquiry itself succeeds in both rounds. The trouble shows only in the unit check that -V
    // prints, whose six zero bytes are the SCSI command TEST UNIT READY.
    for (int i = 0; i < 2; ++i) {
        Result r = cdr({"dev=0,0,0", "-inq", "-V"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(contains(r.output, "CDB:  00 00 00 00 00 00\n"));
        EXPECT_TRUE(contains(r.output, "Sense Key: 0x2 Not Ready, Segment 0\n"));
        EXPECT_TRUE(contains(
            r.output, "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready)"));
    }
    Result ready = cdr({"dev=0,0,0", "-inq", "-V"});
    EXPECT_FALSE(contains(ready.output, "Sense Code:"));
    // The command line is followed at once by the finishing line, which leaves no room for sense
    // data between them.
    EXPECT_TRUE(contains(ready.output, "CDB:  00 00 00 00 00 00\ncmd finished after "));

    // A disc that the drive does not see; operations on it give up.
    ASSERT_EQ(vd({"fault", "0,0,0", "no-medium"}).status, 0);
    Result nm = cdr({"dev=0,0,0", "-inq", "-V"});
    EXPECT_TRUE(
        contains(nm.output, "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed)"));
    // This fault is not used up by a command: the inquiry above has already met it and the query
    // still fails, so it has to be cleared before the tray checks.
    Result atip = cdr({"dev=0,0,0", "-atip"});
    EXPECT_EQ(atip.status, 255);
    EXPECT_TRUE(contains(atip.output, "No disk / Wrong disk!"));
    ASSERT_EQ(vd({"fault", "0,0,0", "clear"}).status, 0);

    // The daemon's eject opens the tray (and counts); load closes it with
    // the disc still there.
    EXPECT_TRUE(contains(vd({"status", "0,0,0"}).output, "tray-openings: 0\n"));
    EXPECT_EQ(cdr({"dev=0,0,0", "-eject"}).status, 0);
    EXPECT_TRUE(contains(vd({"status", "0,0,0"}).output, "tray-openings: 1\n"));
    // Qualifier 2 tells an open tray from the closed one without a disc, which the fault above
    // reported as 1.
    EXPECT_TRUE(contains(cdr({"dev=0,0,0", "-inq", "-V"}).output,
                         "Sense Code: 0x3A Qual 0x02 (medium not present - tray open)"));
    EXPECT_EQ(cdr({"dev=0,0,0", "-load"}).status, 0);
    EXPECT_FALSE(contains(cdr({"dev=0,0,0", "-inq", "-V"}).output, "Sense Code:"));

    // The next write fails with the sense data given, and only that one.
    ASSERT_EQ(vd({"fault", "0,0,0", "write-error", "3", "0C", "00", "write error"}).status, 0);
    std::string iso = makeIso(makeTree("bad", 512 * 1024, 7));
    Result w = writeImage(iso, false);
    EXPECT_EQ(w.status, 255);
    // 2A is the SCSI command WRITE(10), so the error is tied to the writing of data and not to a
    // check before it.
    EXPECT_TRUE(lineStarts(w.output, "CDB:  2A "));
    EXPECT_TRUE(contains(w.output, "Sense Key: 0x3 Medium Error, Segment 0\n"));
    EXPECT_TRUE(contains(w.output, "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0\n"));
    EXPECT_FALSE(contains(w.output, "Fixating..."));
    EXPECT_EQ(trackLines(cdr({"dev=0,0,0", "-toc"}).output), 0);
    // The failed write left no track and used up the fault, so the same image goes onto the same
    // disc.
    EXPECT_EQ(writeImage(iso, false).status, 0);
}

// The drive faults behind the driver's fatal lines: the write and the blank
// stop on them and leave the disc as it was.
TEST_F(vdriveCdrecord, TrayAndMediumFaultsStopWritesAndBlanks) {
    // A rewritable disc is needed because each round blanks it for the next one.
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-rw"}).status, 0);
    std::string iso = makeIso(makeTree("fault", 64 * 1024, 14));
    struct Case {
        const char *fault;
        const char *line;
        // True if the first operation that meets the fault removes it; otherwise it stays until it
        // is cleared.
        bool usedUp;
    } cases[] = {
        {"reload", "Re-load disk and hit <CR>", true},
        {"high-speed", "Trying to use high speed medium on low speed writer.", false},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(vd({"fault", "0,0,0", c.fault}).status, 0);
        Result w = writeImage(iso, false);
        EXPECT_EQ(w.status, 255) << c.fault;
        EXPECT_TRUE(contains(w.output, c.line)) << w.output;
        EXPECT_FALSE(contains(w.output, "Starting to write")) << c.fault;
        EXPECT_EQ(trackLines(cdr({"dev=0,0,0", "-toc"}).output), 0) << c.fault;
        // A lasting fault must stop a blank as well. It is then cleared by hand, or the write
        // below would fail too.
        if (!c.usedUp) {
            Result b = cdr({"dev=0,0,0", "blank=fast", "gracetime=2", "speed=4", "-v"});
            EXPECT_EQ(b.status, 255) << c.fault;
            EXPECT_TRUE(contains(b.output, c.line)) << b.output;
            ASSERT_EQ(vd({"fault", "0,0,0", "clear"}).status, 0);
        }
        // The same disc must still take the image, which shows that the refused operations changed
        // nothing on it.
        EXPECT_EQ(writeImage(iso, false).status, 0) << c.fault;
        Result b = cdr({"dev=0,0,0", "blank=fast", "gracetime=2", "speed=4", "-v"});
        EXPECT_EQ(b.status, 0) << b.output;
    }
    // Inside the loop this fault was spent on the write, so it is set once more to meet a blank.
    ASSERT_EQ(vd({"fault", "0,0,0", "reload"}).status, 0);
    Result b = cdr({"dev=0,0,0", "blank=fast", "gracetime=2", "speed=4", "-v"});
    EXPECT_EQ(b.status, 255);
    EXPECT_TRUE(contains(b.output, "Re-load disk and hit <CR>")) << b.output;
}

TEST_F(vdriveCdrecord, DataThatDoesNotFit) {
    std::string iso = makeIso(makeTree("big", 3 * 1024 * 1024, 8));
    int64_t blocks = static_cast<int64_t>(std::filesystem::file_size(iso) / 2048);
    // Just beyond the disc in the drive: wodim stops before the countdown
    // and points to -overburn.
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r", "--blocks", std::to_string(blocks - 10)}).status, 0);
    Result w = writeImage(iso, false);
    EXPECT_EQ(w.status, 255);
    EXPECT_TRUE(contains(w.output, "wodim: Data may not fit on current disk.\n"));
    EXPECT_TRUE(contains(w.output, "Use -overburn option"));
    // Since the refusal comes before the countdown, the disc is untouched and the overburn below
    // can use it.
    EXPECT_FALSE(contains(w.output, "Last chance to quit"));
    EXPECT_FALSE(contains(w.output, "will not fit on any disk"));
    // With -overburn it is written, the warning kept.
    Result ob =
        cdr({"dev=0,0,0", "-dao", "-overburn", "gracetime=2", "speed=4", "-v", "-data", iso});
    // The image is ten blocks too long, which is within the fiftieth of its size that the disc
    // takes beyond its end; the next part goes past that margin.
    EXPECT_EQ(ob.status, 0) << ob.output;
    EXPECT_TRUE(contains(ob.output, "may not fit on current disk"));
    // -dao is reported under the name SAO.
    EXPECT_TRUE(contains(ob.output, "in real SAO mode"));
    EXPECT_EQ(isoinfo(raw(0), {"-x", "/big.bin"}), readFile(tmp.path() + "/big/big.bin"));

    // Far beyond a small disc: still only "may not fit"; an overburn writes
    // what the disc takes and fails at the first block past it.
    int64_t small = blocks / 3;
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r", "--blocks", std::to_string(small)}).status, 0);
    Result far = cdr({"dev=0,0,0", "-overburn", "gracetime=2", "-v", "-data", iso});
    EXPECT_EQ(far.status, 255);
    EXPECT_TRUE(contains(far.output, "may not fit on current disk"));
    EXPECT_FALSE(contains(far.output, "will not fit on any disk"));
    EXPECT_TRUE(contains(far.output, "Sense Code: 0x21 Qual 0x00 (lba out of range)"));
    // The drive stops a fiftieth past the disc's nominal size: with small at 500 it takes 510
    // blocks, 1044480 bytes. What was written up to there stays, but no track is recorded for it.
    EXPECT_EQ(std::filesystem::file_size(raw(0)),
              static_cast<uintmax_t>(small + small / 50) * 2048);
    EXPECT_EQ(trackLines(cdr({"dev=0,0,0", "-toc"}).output), 0);

    // Past the largest CD there is: refused on any disc, with or without
    // -overburn, before a byte is read.
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}).status, 0);
    for (bool overburn : {false, true}) {
        // The announced size alone decides, so standard input needs no data for this case.
        std::vector<std::string> a = {"dev=0,0,0", "-v", "tsize=404701s", "-data", "-"};
        if (overburn) a.insert(a.begin() + 1, "-overburn");
        Result any = cdr(a);
        EXPECT_EQ(any.status, 255);
        EXPECT_TRUE(contains(any.output, "wodim: Data will not fit on any disk.\n")) << any.output;
        EXPECT_FALSE(contains(any.output, "may not fit")) << any.output;
    }
}

TEST_F(vdriveCdrecord, DummyWriteLeavesTheDiscBlank) {
    std::string iso = makeIso(makeTree("dummy", 64 * 1024, 9));
    Result w = cdr({"dev=0,0,0", "gracetime=2", "-dummy", "speed=4", "-v", "-data", iso});
    EXPECT_EQ(w.status, 0) << w.output;
    EXPECT_TRUE(contains(w.output, "in dummy TAO mode for single session"));
    EXPECT_EQ(trackLines(cdr({"dev=0,0,0", "-toc"}).output), 0);
    // The device holds no bytes at all, so the data of a dummy run was not stored and then hidden.
    EXPECT_EQ(std::filesystem::file_size(raw(0)), 0u);
}

TEST_F(vdriveCdrecord, CopyFromTheReadersRawDevice) {
    std::string tree = makeTree("master", 700 * 1024, 10);
    std::string iso = makeIso(tree);
    // Trailing bytes after the file system must not be copied.
    std::string withTail = readFile(iso) + std::string(4096, 'x');
    writeFile(tmp.path() + "/tail.iso", withTail);
    ASSERT_EQ(vd({"insert", "0,1,0", "--master", tmp.path() + "/tail.iso"}).status, 0);
    EXPECT_EQ(cdr({"dev=0,1,0", "-inq"}).status, 0);
    // The copy must work both by the path in the state directory and by the plain system name,
    // which has to lead to the emulated reader.
    for (const std::string &dev : {raw(1), std::string("/dev/scd1")}) {
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}).status, 0);
        // -isosize takes the length from the file system and not from the device, so the two
        // blocks of tail stay behind.
        Result w = cdr({"dev=0,0,0", "gracetime=2", "speed=4", "-v", "-isosize", dev});
        ASSERT_EQ(w.status, 0) << w.output;
        EXPECT_EQ(readFile(raw(0)), readFile(iso)) << dev;
    }
    // A reader records nothing, and a reader's eject works.
    Result r = writeImage(iso, false, "dev=0,1,0");
    // The reader does answer an inquiry above, so it is refused for its kind and not for being
    // absent.
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.output, "Sorry, no CD/DVD-Recorder"));
    EXPECT_EQ(cdr({"dev=0,1,0", "-eject"}).status, 0);
    EXPECT_TRUE(contains(vd({"status", "0,1,0"}).output, "tray: open\n"));
}

// Builds a WAV file of random stereo sound with 16-bit samples, four bytes to a frame. The inner
// helper writes numbers low byte first: 44100, hexadecimal AC44, becomes 44 AC 00 00.
std::string wav(size_t frames, unsigned seed) {
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
        return s;
    };
    std::mt19937 rng(seed);
    std::string pcm(frames * 4, '\0');
    for (auto &c : pcm) c = static_cast<char>(rng());
    // The header is 44 bytes long. Its first size leaves out the eight bytes up to and including
    // itself, hence 36 plus the sound; the second, after "data", counts the sound alone.
    return "RIFF" + le(static_cast<uint32_t>(36 + pcm.size()), 4) + "WAVEfmt " + le(16, 4) +
           le(1, 2) + le(2, 2) + le(44100, 4) + le(44100 * 4, 4) + le(4, 2) + le(16, 2) + "data" +
           le(static_cast<uint32_t>(pcm.size()), 4) + pcm;
}

TEST_F(vdriveCdrecord, AudioTracks) {
    std::string a = tmp.path() + "/a.wav", b = tmp.path() + "/b.wav";
    writeFile(a, wav(44100 * 2 + 17, 11));  // not a whole number of sectors
    // 588 frames of four bytes fill one audio sector of 2352 bytes, so this is exactly 300
    // sectors, or four seconds.
    writeFile(b, wav(588 * 300, 12));
    Result w = cdr({"dev=0,0,0", "gracetime=2", "speed=4", "-v", "-pad", "-dao", a, b});
    ASSERT_EQ(w.status, 0) << w.output;
    // The first track is 150 sectors and 17 frames, a little over two seconds, so the fraction is
    // left open.
    EXPECT_TRUE(lineScans(w.output, "Track 01: audio %d MB (00:02.%d)", 2));
    EXPECT_TRUE(lineStarts(w.output, "Track 02: audio    0 MB (00:04.00)"));
    Result toc = cdr({"dev=0,0,0", "-toc"});
    EXPECT_EQ(trackLines(toc.output), 3);
    EXPECT_TRUE(contains(toc.output, "control: 0 mode: 0\n"));
    // The 44 header bytes are cut off, because only the sound itself goes onto the disc.
    std::string pcm = readFile(b).substr(44);
    EXPECT_EQ(readFile(state() + "/media/0,0,0.t02.cdda"), pcm);
    // Without -pad, a size that is not whole sectors is refused as wodim does.
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}).status, 0);
    // The first file is the one with the incomplete sector, so it is refused as soon as nothing
    // allows it to be filled up.
    EXPECT_EQ(cdr({"dev=0,0,0", "-v", "-dao", a}).status, 255);
}

TEST_F(vdriveCdrecord, UnknownArgumentsAreUsageErrors) {
    // The rows hold an unknown switch, a speed that is no number, a size with an unknown unit, and
    // an unknown name before an equals sign. Each has at least two words, as the failure message
    // prints the second.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"dev=0,0,0", "-frobnicate"},
                                               {"dev=0,0,0", "speed=fast", "-v", "x.iso"},
                                               {"dev=0,0,0", "tsize=12q", "-"},
                                               {"colour=red", "-scanbus"}}) {
        Result r = cdr(args);
        EXPECT_EQ(r.status, 255) << args[1];
        EXPECT_TRUE(contains(r.output, "wodim: Bad Option: ")) << r.output;
        EXPECT_TRUE(contains(r.output, "Usage: wodim")) << r.output;
    }
    // An address without a drive is well formed, so it fails on opening the drive and not as a
    // usage error.
    Result nodev = cdr({"dev=3,3,3", "-inq"});
    EXPECT_EQ(nodev.status, 255);
    EXPECT_TRUE(contains(nodev.output, "Cannot open SCSI driver!"));
}

}  // namespace

namespace {

TEST_F(vdriveCdrecord, DvdPlusRIsWrittenTheCdWayDvdPlusRwIsNot) {
    // This is the third drive, which is why its contents are read through raw(2) below.
    ASSERT_EQ(vd({"add-writer", "1,0,0", "--dvd"}).status, 0);
    ASSERT_EQ(vd({"insert", "1,0,0", "dvd+r"}).status, 0);
    Result atip = cdr({"dev=1,0,0", "-atip"});
    EXPECT_TRUE(contains(atip.output, "Manuf. index: -1\n"));
    std::string iso = makeIso(makeTree("dvd", 256 * 1024, 13));
    Result w = writeImage(iso, true, "dev=1,0,0");
    ASSERT_EQ(w.status, 0) << w.output;
    EXPECT_TRUE(contains(w.output, "Blocks total: 2295104 Blocks current: 2295104 "));
    EXPECT_EQ(readFile(raw(2)), readFile(iso));

    ASSERT_EQ(vd({"insert", "1,0,0", "dvd+rw"}).status, 0);
    EXPECT_TRUE(contains(cdr({"dev=1,0,0", "-atip"}).output, "Manuf. index: -1\n"));
    // The write must be turned away before it records anything; the status then still shows no
    // session.
    w = writeImage(iso, false, "dev=1,0,0");
    EXPECT_EQ(w.status, 255);
    EXPECT_TRUE(contains(vd({"status", "1,0,0"}).output, "sessions: 0\n"));
}

// At unlimited speed a data track from a pipe is spliced into the disc
// image; it must come out as the same input read from a file does: whole
// blocks, a last block filled with zeros, an input that ends before its
// tsize refused, and nothing written beyond where the drive stops at the
// end of a disc too small.
TEST_F(vdriveCdrecord, PipedInputAtUnlimitedSpeedWritesWhatAFileWrites) {
    // Each case runs twice, from a file and through a pipe, and the file's result is the measure
    // for the pipe's. The third announces ten blocks more than it sends, and the last sends 1500
    // blocks and 5 bytes to a disc of 1000.
    struct Case {
        const char *name;
        size_t bytes;
        std::string tsize;  // empty: none
        int discBlocks;     // 0: a whole CD-R
        bool written;
    } cases[] = {
        {"whole blocks, told their size", 700 * 2048, "tsize=700s", 0, true},
        {"a part of a last block, no size told", 700 * 2048 + 100, "", 0, true},
        {"less than its size", 700 * 2048, "tsize=710s", 0, false},
        {"more than the disc holds", 1500 * 2048 + 5, "", 1000, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string data(k.bytes, '\0');
        std::mt19937 rng(static_cast<unsigned>(k.bytes));
        for (auto &c : data) c = static_cast<char>(rng());
        std::string input = tmp.path() + "/input";
        writeFile(input, data);
        // Both runs share these arguments, so the kind of standard input is the only difference
        // between them.
        std::vector<std::string> args = {"dev=0,0,0", "gracetime=0", "-v", "-data"};
        if (!k.tsize.empty()) args.push_back(k.tsize);
        args.push_back("-");
        struct Outcome {
            int status;
            std::string disc, layout;
        };
        // Inserts a new disc, does one write, and returns its exit status, the disc's bytes and
        // the status text. The disc must be new each time, or the first run would decide the
        // second.
        auto outcome = [&](bool piped) {
            std::vector<std::string> insert = {"insert", "0,0,0", "cd-r"};
            if (k.discBlocks > 0)
                insert.insert(insert.end(), {"--blocks", std::to_string(k.discBlocks)});
            // The lambda returns a value, and the ASSERT macros work only in functions returning
            // void, so this has to be an EXPECT.
            EXPECT_EQ(vd(insert).status, 0);
            Result w;
            if (piped) {
                // A copy takes the program's path, because args is used again for the file run,
                // where cdr() adds the path itself.
                std::vector<std::string> a = args;
                a.insert(a.begin(), cdrecordBin());
                w = fed(
                    a,
                    [&](int fd) {
                        for (size_t done = 0; done < data.size();) {
                            // 100000 bytes are not a multiple of 2048, so pieces end in the middle
                            // of a block and the writer has to join them.
                            size_t piece = std::min<size_t>(100000, data.size() - done);
                            ssize_t n = write(fd, data.data() + done, piece);
                            // When the tool stops early, as in the cases that fail, the pipe takes
                            // no more and the feeder simply ends.
                            if (n <= 0) return;
                            done += static_cast<size_t>(n);
                        }
                    },
                    opt);
            } else {
                w = cdr(args, input);
            }
            return Outcome{w.status, readFile(disc()), vd({"status", "0,0,0"}).output};
        };
        Outcome fromFile = outcome(false);
        Outcome fromPipe = outcome(true);
        EXPECT_EQ(fromFile.status == 0, k.written);
        EXPECT_EQ(fromPipe.status, fromFile.status);
        // The status text is compared in the failing cases too, so both ways must leave the same
        // sessions and tracks.
        EXPECT_EQ(fromPipe.layout, fromFile.layout);
        // What an input that ended early moved stays, as a laser's would,
        // and a piece read from a file is not written at all: only the
        // track records of that failure are compared.
        if (k.written || k.discBlocks > 0) {
            EXPECT_TRUE(fromPipe.disc == fromFile.disc)
                << fromPipe.disc.size() << " bytes against " << fromFile.disc.size();
        }
        if (k.written) {
            // Rounds up to whole blocks: 1433700 bytes need 701 blocks, and the last 1948 bytes
            // must be zeros. An input of whole blocks leaves an empty remainder.
            size_t blocks = (k.bytes + 2047) / 2048;
            EXPECT_EQ(fromPipe.disc.substr(0, k.bytes), data);
            EXPECT_EQ(fromPipe.disc.substr(k.bytes, blocks * 2048 - k.bytes),
                      std::string(blocks * 2048 - k.bytes, '\0'));
        }
    }
}

// A write at the drive's speed takes its data through the drive's buffer:
// fed faster than it writes, the buffer stays full; an input that stops for
// longer than the buffer lasts breaks the write as the real drive reports
// it, unless the drive can wait (burnproof), and the disc then holds all.
TEST_F(vdriveCdrecord, TheDrivesBufferFeedsTheLaser) {
    // 10x: 1.5 MB a second through a buffer of 1 MB, 2 MB in all. The
    // buffer lasts two thirds of a second, and the stop is three times as
    // long: a loaded machine's pauses must not look like either.
    ASSERT_EQ(vd({"speed", "0,0,0", "10"}).status, 0);
    // 2 MiB are 1024 blocks, the size announced to the tool, and twice what the buffer holds.
    const size_t kBytes = 2 << 20;
    std::string data(kBytes, '\0');
    std::mt19937 rng(7);
    for (auto &c : data) c = static_cast<char>(rng());
    struct Case {
        const char *name;
        // How long the input pauses halfway, in milliseconds; 0 means no pause.
        int stallMs;
        bool burnproof;
        bool written;
    } cases[] = {{"steady input", 0, false, true},
                 {"input that stops", 2000, false, false},
                 {"input that stops, burnproof", 2000, true, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}).status, 0);
        std::vector<std::string> args = {cdrecordBin(),
                                         "dev=0,0,0",
                                         "gracetime=0",
                                         "fs=1m",
                                         "-v",
                                         "-data",
                                         "tsize=" + std::to_string(kBytes / 2048) + "s"};
        // The third case differs from the second in this option alone, so it must be what saves
        // the write.
        if (k.burnproof) args.push_back("driveropts=burnproof");
        args.push_back("-");
        Result w = fed(
            args,
            [&](int fd) {
                for (size_t done = 0; done < kBytes;) {
                    // The stop comes once the buffer is full and writing.
                    if (k.stallMs > 0 && done == kBytes / 2)
                        std::this_thread::sleep_for(std::chrono::milliseconds(k.stallMs));
                    // Halfway is exactly 16 pieces of 64 KiB, so the test for the stop above is
                    // met. A piece size that does not divide 1 MiB would step over it, and the
                    // input would never pause.
                    size_t piece = std::min<size_t>(64 * 1024, kBytes - done);
                    ssize_t n = write(fd, data.data() + done, piece);
                    // In the case that breaks off, the tool may be gone when the pause ends, and
                    // the feeder then leaves quietly.
                    if (n <= 0) return;
                    done += static_cast<size_t>(n);
                }
            },
            opt);
        std::vector<int> fills;
        // Collects the buffer's fill in percent from the progress output; lines without that part
        // are skipped.
        for (const std::string &l : lines(w.output)) {
            int fill;
            size_t at = l.find("(fifo ");
            if (at != std::string::npos && sscanf(l.c_str() + at, "(fifo %d%%)", &fill) == 1)
                fills.push_back(fill);
        }
        if (k.written) {
            EXPECT_EQ(w.status, 0) << w.output;
            EXPECT_EQ(readFile(raw(0)).substr(0, kBytes), data);
        } else {
            EXPECT_NE(w.status, 0);
            // Qualifier 9 names the loss of streaming, which sets this failure apart from the
            // plain write error with qualifier 0.
            for (const char *l :
                 {"Sense Key: 0x3 Medium Error, Segment 0\n",
                  "Sense Code: 0x0C Qual 0x09 (write error - loss of streaming) Fru 0x0\n",
                  "write track data: error after ", "wodim: A write error occured.\n"})
                EXPECT_TRUE(contains(w.output, l)) << l << "\n" << w.output;
        }
        // Without a single reading the minimum below would be taken from an empty list, so the
        // test must stop here.
        ASSERT_FALSE(fills.empty()) << w.output;
        // The burnproof case has no limit on the fill, because there the buffer may run dry; its
        // exit status and the disc's contents are checked above.
        if (k.stallMs == 0) {
            // Filled faster than it drains, the buffer never runs low.
            EXPECT_GE(*std::min_element(fills.begin(), fills.end()), 90) << w.output;
        } else if (!k.written) {
            // It ran dry while the input stopped.
            EXPECT_LE(*std::min_element(fills.begin(), fills.end()), 10) << w.output;
        }
    }
}

}  // namespace
