// The growisofs and dvd+rw-format stand-ins, driven with the argument
// vectors the daemon uses: where sessions land on the emulated DVD, what is
// refused, and that holes in the data stay holes in the disc image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "emulator_fixture.h"

using namespace vdrive::test;

namespace {

// The writer holds a blank DVD+RW.
class vdriveDVD : public EmulatorFixture {
  protected:
    // SetUp of the base runs these commands in order, so the writer exists before the disc goes
    // in; a command that fails ends the test before its body.
    vdriveDVD()
        : EmulatorFixture({{"add-writer", "0,0,0", "--dvd"}, {"insert", "0,0,0", "dvd+rw"}},
                          kCLocale) {}
};

// The steps build on one disc: refused while blank, first session, second session merged, dry run,
// then wiped. Moving one changes what the later ones find.
TEST_F(vdriveDVD, SessionsGrowOneFileSystem) {
    Result r = tool("growisofs", {"-M", raw(), "-R", tree("one")});
    // growisofs reports an errno with the high bit set: 124 is EMEDIUMTYPE on Linux, so the exit
    // status is 252.
    EXPECT_EQ(r.status, 0x80 | 124);
    EXPECT_NE(r.output.find(":-( " + raw() + " doesn't look like isofs..."), std::string::npos)
        << r.output;

    r = tool("growisofs", {"-Z", raw(), "-R", tree("one")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Executing 'genisoimage -R " + tmp.path() +
                            "/one | builtin_dd of=" + raw() + " obs=32k seek=0'"),
              std::string::npos)
        << r.output;
    struct stat st;
    ASSERT_EQ(stat(disc().c_str(), &st), 0);
    // The next session starts at a multiple of 16 blocks of 2048 bytes, so the size is rounded up:
    // 180 blocks give 195 / 16 * 16 = 192. It must be taken before -M makes the image larger. The
    // seek below counts units of 32k, here 192 / 16 = 12.
    long long next = (st.st_size / 2048 + 15) / 16 * 16;

    r = tool("growisofs", {"-M", raw(), "-R", tree("two")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Executing 'genisoimage -C 16," + std::to_string(next) + " -M " +
                            raw() + " -R " + tmp.path() + "/two | builtin_dd of=" + raw() +
                            " obs=32k seek=" + std::to_string(next / 16) + "'"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(files(), "/one.txt\n/two.txt\n");
    std::string status = vd({"status", "0,0,0"}).output;
    // DVD+RW has no sessions of its own: after two writes the disc still shows a single track from
    // block 0.
    EXPECT_NE(status.find("tracks: 1\n"), std::string::npos) << status;
    EXPECT_NE(status.find("track 1: start 0 size "), std::string::npos) << status;

    // A dry run writes nothing; zeros over the disc leave it blank.
    r = tool("growisofs", {"-Z", raw(), "-R", tree("three"), "-dry-run"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(files(), "/one.txt\n/two.txt\n");
    r = tool("growisofs", {"-Z", raw() + "=/dev/zero", "-use-the-force-luke"});
    ASSERT_EQ(r.status, 0) << r.output;
    // The total is the whole disc: 2295104 blocks of 2048 bytes.
    EXPECT_NE(r.output.find("/4700372992 (100.0%)"), std::string::npos) << r.output;
    EXPECT_NE(vd({"status", "0,0,0"}).output.find("blank: yes\n"), std::string::npos);
}

TEST_F(vdriveDVD, HolesStayHolesAndTooMuchIsRefused) {
    std::string image = tmp.path() + "/image.iso";
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // 64 MiB is 32768 blocks, the number the refusal below must name. Only the last three bytes
    // are written, so the rest of the image is a hole.
    const long long size = 64LL << 20;
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, "end", 3, size - 3), 3);
    close(fd);
    Result r = tool("growisofs", {"-Z", raw() + "=" + image});
    ASSERT_EQ(r.status, 0) << r.output;
    struct stat st;
    ASSERT_EQ(stat(disc().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    // st_blocks counts units of 512 bytes whatever the file system's block size. Below 4 MiB
    // allocated for a 64 MiB file means that the holes were not filled with zeros.
    EXPECT_LT(st.st_blocks * 512, 4 << 20);
    char end[4] = "";
    fd = open(disc().c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, end, 3, size - 3), 3);
    close(fd);
    EXPECT_STREQ(end, "end");

    // A smaller disc replaces the full one without an eject, and the same image no longer fits.
    ASSERT_EQ(vd({"insert", "0,0,0", "dvd+rw", "--blocks", "1000"}).status, 0);
    r = tool("growisofs", {"-Z", raw() + "=" + image});
    EXPECT_EQ(r.status, 0x80 | 28);
    EXPECT_NE(r.output.find(":-( " + raw() + ": 1000 blocks are free, 32768 to be written!"),
              std::string::npos)
        << r.output;
    r = tool("growisofs", {"-Z", raw(), "-o", image, tree("x")});
    // 22 is EINVAL: the output belongs to growisofs, so -o is refused.
    EXPECT_EQ(r.status, 0x80 | 22);

    ASSERT_EQ(vd({"eject", "0,0,0"}).status, 0);
    r = tool("growisofs", {"-Z", raw(), tree("y")});
    // 123 is ENOMEDIUM, whose text ends the message below.
    EXPECT_EQ(r.status, 0x80 | 123);
    EXPECT_NE(r.output.find(":-( unable to open64(\"" + raw() + "\",O_RDONLY): No medium found"),
              std::string::npos)
        << r.output;
}

TEST_F(vdriveDVD, FormatRedrawsItsPercentage) {
    // Data goes on first, as a disc that was blank from the start would prove nothing about the
    // format.
    ASSERT_EQ(tool("growisofs", {"-Z", raw(), "-R", tree("old")}).status, 0);
    Result r = tool("dvd+rw-format", {raw()});
    ASSERT_EQ(r.status, 0) << r.output;
    // One backspace takes back the dot, then six take back each "0.0% |", which is six characters
    // long. The percentage moves in steps of 2.5 and the last character turns with it.
    size_t at = r.output.find("* formatting .\b0.0% |\b\b\b\b\b\b2.5% /\b\b\b\b\b\b5.0% -");
    EXPECT_NE(at, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\b100.0% |\n"), std::string::npos) << r.output;
    EXPECT_NE(vd({"status", "0,0,0"}).output.find("blank: yes\n"), std::string::npos);

    // With -gui each step is a line of its own, without backspaces.
    r = tool("dvd+rw-format", {"-gui", raw()});
    EXPECT_NE(r.output.find("* formatting 97.5%\n* formatting 100.0%\n"), std::string::npos);

    ASSERT_EQ(vd({"insert", "0,0,0", "dvd+r"}).status, 0);
    r = tool("dvd+rw-format", {raw()});
    // DVD+R can be written only once, so formatting it is refused as the wrong medium type.
    EXPECT_EQ(r.status, 0x80 | 124);
}

}  // namespace
