// The cdrdao stand-in, driven with the daemon's argument vector: copies of
// data, mixed and audio masters, what it prints, what it refuses, and a disc
// damaged after its write.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "emulator_fixture.h"

using namespace vdrive::test;

namespace {

// A CD writer holding a blank CD-R, and a reader.
class vdriveCdrdao : public EmulatorFixture {
  protected:
    // The reader gets no disc here, so each test inserts its own master into 0,1,0 before it
    // copies.
    vdriveCdrdao()
        : EmulatorFixture(
              {{"add-writer", "0,0,0"}, {"add-reader", "0,1,0"}, {"insert", "0,0,0", "cd-r"}}) {}
    // The daemon's copy command line with the default words of cdrdaoArgs.
    static std::vector<std::string> copyArgs(bool simulate = false) {
        // The options that take a value stay next to it, and --simulate is slipped in between two
        // complete groups, so neither pair is split.
        std::vector<std::string> a = {
            "copy",     "-n",         "--on-the-fly", "--source-driver", "generic-mmc-raw",
            "--driver", "generic-mmc"};
        if (simulate) a.push_back("--simulate");
        for (const char *s :
             {"--speed", "4", "-v", "2", "--source-device", "0,1,0", "--device", "0,0,0"})
            a.push_back(s);
        return a;
    }
    // The vector is taken by value, so putting the program's path in front leaves the caller's
    // list unchanged.
    Result cdrdao(std::vector<std::string> args) {
        args.insert(args.begin(), cdrdaoBin());
        return run(args, opt);
    }
    std::string status(const std::string &dev) { return vd({"status", dev}).output; }
    std::string media(const std::string &name) { return state() + "/media/" + name; }
    // The generator's sequence is fixed by its seed, so the same size and seed give the same bytes
    // on each run. Only the low eight bits of a draw are kept.
    std::string bytes(size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        std::string s(n, '\0');
        for (auto &c : s) c = static_cast<char>(rng());
        return s;
    }
    // An ISO image of a tree holding one large file.
    std::string makeIso(size_t bigBytes) {
        // The tree stays in the temporary directory after the image is made; the corruption test
        // reads big.bin from it again to find where the file lies in the image.
        std::string dir = tmp.path() + "/tree";
        std::filesystem::create_directories(dir);
        writeFile(dir + "/big.bin", bytes(bigBytes, 7));
        writeFile(dir + "/small.txt", "small\n");
        std::string iso = tmp.path() + "/master.iso";
        Result r = run({"genisoimage", "-quiet", "-R", "-o", iso, dir});
        // A failed expectation does not stop the test here, so the path is returned even if the
        // image tool failed.
        EXPECT_EQ(r.status, 0) << r.output;
        return iso;
    }
};

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST_F(vdriveCdrdao, DataAndAudioTracksAreCopied) {
    std::string iso = makeIso(3 << 20);
    // An audio sector holds 2352 bytes and 75 of them play in a second, so 300 sectors are four
    // seconds of sound, 705600 bytes.
    std::string pcm = bytes(2352 * 300, 1);
    writeFile(tmp.path() + "/song.cdda", pcm);
    ASSERT_EQ(vd({"insert", "0,1,0", "--master", iso, "--audio", tmp.path() + "/song.cdda"}).status,
              0);
    Result r = cdrdao(copyArgs());
    ASSERT_EQ(r.status, 0) << r.output;
    // The table of contents as cdrdao prints it, then its progress.
    std::vector<std::string> l = lines(r.output);
    auto at = std::find(l.begin(), l.end(), "Track   Mode    Flags  Start                Length");
    // The assertion must come before the increments below, since moving an iterator past the end
    // is undefined.
    ASSERT_NE(at, l.end()) << r.output;
    EXPECT_EQ(*++at, std::string(60, '-'));
    int first = 0, second = 0, total = 0;
    ++at;
    // The flags column tells the kinds of track apart: 4 marks data, and the audio rows below
    // carry 0.
    EXPECT_EQ(std::sscanf(at->c_str(), "%d DATA %d", &first, &second), 2) << *at;
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 4);
    EXPECT_TRUE(contains(*++at, " 2      AUDIO   0      ")) << *at;
    // The iterator stays on the audio row, and the index looks one row ahead at the lead-out.
    EXPECT_TRUE(at[1].rfind("Leadout AUDIO   0      ", 0) == 0) << at[1];
    int progress = 0, last = -1, written = 0, fill = 0;
    for (const std::string &line : l) {
        // Only a line that yields all three numbers counts as progress. The amount written may
        // repeat but must not fall; last starts at -1 so that a first line with 0 MB passes.
        if (std::sscanf(line.c_str(), "Wrote %d of %d MB (Buffer %d", &written, &total, &fill) ==
            3) {
            EXPECT_GE(written, last);
            last = written;
            progress++;
        }
    }
    EXPECT_GE(progress, 3);
    EXPECT_EQ(last, total);
    // The image and the audio, in whole megabytes.
    EXPECT_EQ(total, (long)((readFile(iso).size() + pcm.size()) >> 20));

    std::string disc = readFile(media("0,0,0.img"));
    std::string master = readFile(iso);
    // The disc may be longer than the master, so only its leading part is compared, and a shorter
    // one stops the test here.
    ASSERT_GE(disc.size(), master.size());
    EXPECT_TRUE(disc.compare(0, master.size(), master) == 0);
    // Audio is kept apart from the data image, in a file numbered after its track; the data track
    // is number 1, so the sound is t02.
    EXPECT_TRUE(readFile(media("0,0,0.t02.cdda")) == pcm);
    std::string st = status("0,0,0");
    EXPECT_TRUE(contains(st, "blank: no\n")) << st;
    EXPECT_TRUE(contains(st, "appendable: no\n")) << st;
    EXPECT_TRUE(contains(st, "audio session 1\n")) << st;

    // The disc is not blank any more: a second copy is refused.
    r = cdrdao(copyArgs());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.output, "ERROR: Medium in recorder is not empty.")) << r.output;
}

TEST_F(vdriveCdrdao, AudioMasterAndSimulation) {
    // The 17 bytes beyond 100 whole sectors leave the last sector incomplete, which forces the
    // copy to pad it.
    std::string pcm = bytes(2352 * 100 + 17, 2);
    writeFile(tmp.path() + "/a.cdda", pcm);
    writeFile(tmp.path() + "/b.cdda", pcm);
    ASSERT_EQ(vd({"insert", "0,1,0", "--audio", tmp.path() + "/a.cdda", "--audio",
                  tmp.path() + "/b.cdda"})
                  .status,
              0);
    Result r = cdrdao(copyArgs(true));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(contains(r.output, " DATA ")) << r.output;
    EXPECT_TRUE(contains(r.output, " 1      AUDIO   0      00:00:00(     0)")) << r.output;
    EXPECT_TRUE(contains(status("0,0,0"), "blank: yes\n")) << "a simulation writes nothing";

    // The same disc serves the real copy, which works only because the simulation left it blank.
    r = cdrdao(copyArgs());
    ASSERT_EQ(r.status, 0) << r.output;
    // 17 + 2335 zeros fill one sector, so each track ends up 101 sectors long.
    std::string padded = pcm + std::string(2352 - 17, '\0');
    EXPECT_TRUE(readFile(media("0,0,0.t01.cdda")) == padded);
    EXPECT_TRUE(readFile(media("0,0,0.t02.cdda")) == padded);
}

TEST_F(vdriveCdrdao, OtherArgumentsAreRefused) {
    std::string iso = makeIso(100000);
    ASSERT_EQ(vd({"insert", "0,1,0", "--master", iso}).status, 0);
    // In order: no command, a command other than copy, no source device, an unknown option, a
    // speed that is no number, -v without its value, no --on-the-fly, and an address without a
    // drive.
    std::vector<std::vector<std::string>> bad = {
        {},
        {"write", "--device", "0,0,0", "x.toc"},
        {"copy", "--on-the-fly", "--device", "0,0,0"},
        {"copy", "--on-the-fly", "--source-device", "0,1,0", "--device", "0,0,0", "--frob"},
        {"copy", "--on-the-fly", "--source-device", "0,1,0", "--device", "0,0,0", "--speed",
         "fast"},
        {"copy", "--on-the-fly", "--source-device", "0,1,0", "--device", "0,0,0", "-v"},
        {"copy", "--source-device", "0,1,0", "--device", "0,0,0"},
        {"copy", "--on-the-fly", "--source-device", "0,1,0", "--device", "5,5,5"},
    };
    for (const auto &args : bad) {
        std::string shown;
        for (const auto &a : args) shown += a + " ";
        Result r = cdrdao(args);
        EXPECT_EQ(r.status, 1) << shown << "\n" << r.output;
    }
    // One check after the loop covers all the rows, because a row that wrote anything would have
    // left the disc no longer blank.
    EXPECT_TRUE(contains(status("0,0,0"), "blank: yes\n"));
}

TEST_F(vdriveCdrdao, ADiscCorruptedAfterItsWrite) {
    std::string iso = makeIso(1 << 20);
    std::string master = readFile(iso);
    ASSERT_EQ(vd({"insert", "0,1,0", "--master", iso}).status, 0);
    struct Case {
        const char *tool;
        std::vector<std::string> args;
    } cases[] = {
        {"cdrdao", copyArgs()},
        {"cdrecord", {"dev=0,0,0", "speed=4", "-v", "-data", iso}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.tool);
        // Each tool needs a new disc, as the previous round has filled the old one, and the fault
        // is set anew because a write uses it up.
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}).status, 0);
        ASSERT_EQ(vd({"fault", "0,0,0", "corrupt-after-write"}).status, 0);
        EXPECT_TRUE(contains(status("0,0,0"), "faults: corrupt-after-write\n"));
        std::vector<std::string> argv = k.args;
        argv.insert(argv.begin(), std::string(k.tool) == "cdrdao" ? cdrdaoBin() : cdrecordBin());
        Result r = run(argv, opt);
        // The write itself reports success; the damage shows only when the disc is read back and
        // compared.
        ASSERT_EQ(r.status, 0) << r.output;
        std::string disc = readFile(media("0,0,0.img"));
        ASSERT_GE(disc.size(), master.size());
        // One byte changed, in the middle of the large file.
        std::vector<size_t> changed;
        for (size_t i = 0; i < master.size(); i++)
            if (disc[i] != master[i]) changed.push_back(i);
        ASSERT_EQ(changed.size(), 1u);
        std::string inFile = readFile(tmp.path() + "/tree/big.bin");
        // big.bin is 1 MiB long, so its middle lies 524288 bytes in. Taking that from the changed
        // offset must give the place where the file starts in the image.
        EXPECT_EQ(master.find(inFile), changed[0] - (1 << 19));
        EXPECT_TRUE(contains(status("0,0,0"), "faults: none\n")) << "used up by the write";
    }
}

}  // namespace
