// The DVD+RW tools' stand-ins on emulated BD-R and BD-RE: sessions of their
// own on a BD-R, one grown file system on a BD-RE, pre-formatting and
// formatting, the profiles dvd+rw-mediainfo reports, and what a writer
// without BD and a closed or full disc refuse.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "emulator_fixture.h"

using namespace vdrive::test;

namespace {

class vdriveBD : public EmulatorFixture {
  protected:
    vdriveBD() : EmulatorFixture({{"add-writer", "0,0,0", "--bd"}}, kCLocale) {}
};

TEST_F(vdriveBD, MediaAndTheirProfiles) {
    struct Case {
        std::vector<std::string> insert;
        const char *mounted;
        long long blocks;
    } cases[] = {
        {{"bd-r"}, " Mounted Media:         41h, BD-R SRM\n", 12219392},
        {{"bd-r", "--gb", "50"}, " Mounted Media:         41h, BD-R SRM\n", 24438784},
        {{"bd-re"}, " Mounted Media:         43h, BD-RE\n", 12219392},
        {{"bd-re", "--gb", "50"}, " Mounted Media:         43h, BD-RE\n", 24438784},
        {{"dvd+rw"}, " Mounted Media:         1Ah, DVD+RW\n", 2295104},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.insert.front() + (c.insert.size() > 1 ? " 50" : ""));
        std::vector<std::string> args = {"insert", "0,0,0"};
        args.insert(args.end(), c.insert.begin(), c.insert.end());
        ASSERT_EQ(vd(args).status, 0);
        Result r = tool("dvd+rw-mediainfo", {raw()});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(has(r, c.mounted)) << r.output;
        EXPECT_TRUE(has(r, " Disc status:           blank\n")) << r.output;
        EXPECT_TRUE(has(r, " Free Blocks:           " + std::to_string(c.blocks) + "*2KB\n"))
            << r.output;
        EXPECT_TRUE(has(status(), "blocks-total: " + std::to_string(c.blocks) + "\n"));
        // A disc of that size costs nothing on disk until written.
        struct stat st;
        ASSERT_EQ(stat(disc().c_str(), &st), 0);
        EXPECT_EQ(st.st_blocks, 0);
    }
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}).status, 0);
    Result r = tool("dvd+rw-mediainfo", {raw()});
    EXPECT_EQ(r.status, 0x80 | 124);
    EXPECT_TRUE(has(r, ":-( non-DVD media mounted, exiting...")) << r.output;
    ASSERT_EQ(vd({"eject", "0,0,0"}).status, 0);
    r = tool("dvd+rw-mediainfo", {raw()});
    EXPECT_TRUE(has(r, ":-( no media mounted, exiting...")) << r.output;

    // A writer without BD takes no BD: the emulator refuses to insert one
    // there, and its product text names no BD.
    ASSERT_EQ(vd({"add-writer", "0,1,0", "--dvd"}).status, 0);
    Result refused = vd({"insert", "0,1,0", "bd-re"});
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(has(refused, "0,1,0 is not a BD drive: no BD media")) << refused.output;
    EXPECT_TRUE(has(vd({"status", "0,1,0"}), "product: DVD+-RW VD-1640\n"));
    EXPECT_TRUE(has(status(), "product: BD-RE VD-2160\n"));
    EXPECT_NE(vd({"insert", "0,0,0", "bd-r", "--gb", "40"}).status, 0);
}

TEST_F(vdriveBD, BDRTakesSessionsOfTheirOwnUntilClosed) {
    ASSERT_EQ(vd({"insert", "0,0,0", "bd-r"}).status, 0);
    Result r = tool("growisofs", {"-M", raw(), "-R", tree("one")});
    EXPECT_EQ(r.status, 0x80 | 124);
    EXPECT_TRUE(has(r, ":-( " + raw() + " doesn't look like isofs...")) << r.output;

    // Without spare areas a blank BD-R is written at once; with them it is
    // pre-formatted first.
    r = tool("growisofs", {"-Z", raw(), "-use-the-force-luke=spare:none", "-R", tree("one")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r, "pre-formatting")) << r.output;
    EXPECT_TRUE(has(r, raw() + ": closing track\n" + raw() + ": closing session\n")) << r.output;
    EXPECT_TRUE(has(status(), "formatted: no\n"));
    std::string st = status();
    long long end = atoll(st.c_str() + st.find("session 1: start 0 size ") + 24);
    long long next = (end + 15) / 16 * 16;

    // -Z again would start a write-once disc anew: refused.
    r = tool("growisofs", {"-Z", raw(), "-R", tree("again")});
    EXPECT_EQ(r.status, 0x80 | 124);
    EXPECT_TRUE(has(r, "FATAL: " + raw() + " already carries isofs!")) << r.output;

    r = tool("growisofs", {"-M", raw(), "-use-the-force-luke=spare:none", "-R", tree("two")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "Executing 'genisoimage -C 0," + std::to_string(next) + " -M " + raw() +
                           " -R " + tmp.path() + "/two | builtin_dd of=" + raw() +
                           " obs=32k seek=" + std::to_string(next / 16) + "'"))
        << r.output;
    st = status();
    EXPECT_TRUE(has(st, "session 2: start " + std::to_string(next) + " size ")) << st;
    // The first session's file system stays as it was; the second one's
    // holds both trees.
    EXPECT_EQ(files(0), "/one.txt\n");
    EXPECT_EQ(files(next), "/one.txt\n/two.txt\n");
    Result info = tool("dvd+rw-mediainfo", {raw()});
    EXPECT_TRUE(has(info, " Disc status:           appendable\n")) << info.output;

    // -dvd-compat closes the disc with the third session.
    r = tool("growisofs",
             {"-M", raw(), "-dvd-compat", "-use-the-force-luke=spare:none", "-R", tree("three")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, raw() + ": closing disc\n")) << r.output;
    EXPECT_TRUE(has(status(), "appendable: no\n"));
    info = tool("dvd+rw-mediainfo", {raw()});
    EXPECT_TRUE(has(info, " Disc status:           complete\n")) << info.output;
    r = tool("growisofs", {"-M", raw(), "-R", tree("four")});
    EXPECT_EQ(r.status, 0x80 | 124);
    EXPECT_TRUE(has(r, ":-( media is not appendable")) << r.output;

    // A fresh BD-R with spare areas: pre-formatted, and reported with them.
    ASSERT_EQ(vd({"insert", "0,0,0", "bd-r", "--gb", "50"}).status, 0);
    r = tool("growisofs", {"-Z", raw(), "-R", tree("spare")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, raw() + ": pre-formatting blank BD-R for 50.1GB...\n")) << r.output;
    EXPECT_TRUE(has(tool("dvd+rw-mediainfo", {raw()}), "41h, BD-R SRM+POW\n"));
}

TEST_F(vdriveBD, BDREGrowsInPlaceAndIsFormatted) {
    ASSERT_EQ(vd({"insert", "0,0,0", "bd-re"}).status, 0);
    EXPECT_TRUE(has(status(), "formatted: no\n"));
    Result r = tool("growisofs", {"-Z", raw(), "-R", tree("one")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, raw() + ": pre-formatting blank BD-RE for 25.0GB...\n")) << r.output;
    EXPECT_FALSE(has(r, "closing")) << r.output;
    EXPECT_TRUE(has(status(), "formatted: yes\n"));
    r = tool("growisofs", {"-M", raw(), "-R", tree("two")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "Executing 'genisoimage -C 16,")) << r.output;
    EXPECT_FALSE(has(r, "pre-formatting")) << r.output;
    EXPECT_EQ(files(0), "/one.txt\n/two.txt\n");
    EXPECT_TRUE(has(status(), "tracks: 1\n"));
    EXPECT_TRUE(has(tool("dvd+rw-mediainfo", {raw()}), " Disc status:           complete\n"));

    // dvd+rw-format leaves it blank, with the BD's size and the progress.
    r = tool("dvd+rw-format", {"-force", "-gui", raw()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "* 25.0GB BD media detected.\n")) << r.output;
    EXPECT_TRUE(has(r, "* formatting 50.0%\n")) << r.output;
    EXPECT_TRUE(has(status(), "blank: yes\n"));
    EXPECT_TRUE(has(status(), "formatted: yes\n"));

    // A quick blank: the empty file system of an empty directory.
    ASSERT_EQ(tool("growisofs", {"-Z", raw(), "-R", tree("three")}).status, 0);
    std::string empty = tmp.path() + "/empty";
    std::filesystem::create_directories(empty);
    r = tool("growisofs", {"-Z", raw(), empty, "-use-the-force-luke"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(files(0), "");

    // A BD-R cannot be formatted by dvd+rw-format the BD-RE way.
    ASSERT_EQ(vd({"insert", "0,0,0", "bd-r"}).status, 0);
    r = tool("dvd+rw-format", {raw()});
    EXPECT_EQ(r.status, 0x80 | 124);
    EXPECT_TRUE(has(r, ":-( mounted media doesn't appear to be DVD\xb1RW, DVD-RAM or Blu-ray"))
        << r.output;
}

TEST_F(vdriveBD, FaultsAndAFullDisc) {
    ASSERT_EQ(vd({"insert", "0,0,0", "bd-r", "--blocks", "1000"}).status, 0);
    std::string image = tmp.path() + "/image.iso";
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4 << 20), 0);
    close(fd);
    Result r = tool("growisofs", {"-Z", raw() + "=" + image, "-use-the-force-luke=spare:none"});
    EXPECT_EQ(r.status, 0x80 | 28);
    EXPECT_TRUE(has(r, ":-( " + raw() + ": 1000 blocks are free, 2048 to be written!")) << r.output;

    ASSERT_EQ(vd({"insert", "0,0,0", "bd-re"}).status, 0);
    ASSERT_EQ(vd({"fault", "0,0,0", "write-error", "3", "0C", "00", "write error"}).status, 0);
    r = tool("growisofs", {"-Z", raw() + "=" + image});
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(has(r, " failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error")) << r.output;
    ASSERT_EQ(vd({"fault", "0,0,0", "no-medium"}).status, 0);
    r = tool("growisofs", {"-Z", raw(), "-R", tree("x")});
    EXPECT_TRUE(has(r, ":-( unable to open64(\"" + raw() + "\",O_RDONLY): No medium found"))
        << r.output;
    EXPECT_TRUE(has(tool("dvd+rw-mediainfo", {raw()}), ":-( no media mounted, exiting..."));
}

}  // namespace
