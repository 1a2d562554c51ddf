// The control command: drives, media, tray and the state it leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "run.h"

using namespace vdrive::test;

namespace {

// Runs the built vdrive command as a separate process and checks its exit status, its output and
// the files it leaves. The test cases start from an empty temporary directory, add the drives they
// need through vd, and read the result back with status, list or disc. Some look past the command
// at the state directory itself: the dev/scdN links, a drive's record, the disc image. The only
// thing that carries from one command to the next is that directory, so the order of the commands
// within a case matters.
class vdriveControl : public ::testing::Test {
  protected:
    // The directory goes in by --dir, before the verb. A failure is not checked here but returned,
    // as several cases expect one.
    Result vd(std::vector<std::string> args) {
        args.insert(args.begin(), {vdriveBin(), "--dir", state()});
        return run(args);
    }
    // The fixture only names this directory and does not create it; the first command has to.
    std::string state() const { return tmp.path() + "/state"; }
    std::string status(const std::string &dev) { return vd({"status", dev}).output; }

    TempDir tmp;
};

// The index follows the order of the addresses, not of the commands, and it is also the number in
// dev/scdN.
TEST_F(vdriveControl, ScanOrderGivesIndexAndRawDevice) {
    ASSERT_EQ(vd({"add-writer", "0,3,0"}).status, 0);
    ASSERT_EQ(vd({"add-reader", "0,1,0", "--dvd"}).status, 0);
    ASSERT_EQ(vd({"add-writer", "1,0,0", "--dvd", "--vendor", "ACME", "--product",
                  "DVD+-RW GSA-H10N", "--revision", "A100"})
                  .status,
              0);
    // 0,1,0 sorts before 0,3,0 although it was added later.
    EXPECT_NE(status("0,1,0").find("index: 0\n"), std::string::npos);
    // This drive was alone at first; the later 0,1,0 sorts before it and takes index 0.
    EXPECT_NE(status("0,3,0").find("index: 1\n"), std::string::npos);
    std::string s = status("1,0,0");
    EXPECT_NE(s.find("index: 2\n"), std::string::npos);
    EXPECT_NE(s.find("kind: dvd+rw-writer\n"), std::string::npos);
    EXPECT_NE(s.find("product: DVD+-RW GSA-H10N\n"), std::string::npos);
    EXPECT_NE(s.find("raw-device: " + state() + "/dev/scd2\n"), std::string::npos);
    for (int i = 0; i < 3; ++i) {
        struct stat st;
        // stat follows links, so this also shows that each scdN leads to something that exists.
        EXPECT_EQ(stat((state() + "/dev/scd" + std::to_string(i)).c_str(), &st), 0) << i;
        EXPECT_EQ(st.st_size, 0);  // no disc in any drive yet
    }
}

TEST_F(vdriveControl, DrivesNamedByAPath) {
    // The directory lies beside the state directory, so the paths are outside what the command
    // manages by itself.
    std::string dev = tmp.path() + "/dev";
    std::filesystem::create_directories(dev);
    std::string sr0 = dev + "/sr0", sr1 = dev + "/sr1";
    Result added = vd({"add-writer", "0,0,0", "--path", sr0});
    ASSERT_EQ(added.status, 0) << added.output;
    // The path is printed as the drive's name, and nothing else.
    EXPECT_EQ(added.output, sr0 + "\n");
    ASSERT_EQ(vd({"add-reader", "0,1,0", "--path", sr1}).status, 0);
    // This drive has no path; it is there to be missing from the list of devices below, which
    // finds two.
    ASSERT_EQ(vd({"add-reader", "0,2,0"}).status, 0);
    // Every verb takes the path for the drive.
    ASSERT_EQ(vd({"insert", sr0, "cd-r"}).status, 0);
    EXPECT_NE(status("0,0,0").find("path: " + sr0 + "\n"), std::string::npos);
    EXPECT_NE(status(sr0).find("medium: cd-r\n"), std::string::npos);
    // The path is what the drive reads, as its dev/scdN is.
    std::string master = tmp.path() + "/master.iso";
    // What the image holds does not matter; dev is just a directory at hand to make a valid master
    // from.
    ASSERT_EQ(run({"genisoimage", "-quiet", "-o", master, dev}).status, 0);
    ASSERT_EQ(vd({"insert", sr1, "--master", master}).status, 0);
    // The link leads to the master itself, not to a copy in the state directory.
    EXPECT_EQ(std::filesystem::read_symlink(sr1), master);
    ASSERT_EQ(vd({"eject", sr1}).status, 0);
    // After the eject the path still exists but reads as an empty file, as a drive without a disc
    // does.
    EXPECT_EQ(std::filesystem::file_size(sr1), 0u);
    // wodim's overview lists the drives that have a path, in its format.
    RunOptions o;
    // cdrecord is given no --dir here; it finds the drives through the environment.
    o.env["VDRIVE_DIR"] = state();
    Result listed = run({cdrecordBin(), "--devices"}, o);
    EXPECT_EQ(listed.status, 0);
    const std::string dashes(73, '-');
    // Read and write for owner, group and others, as the file allows them.
    auto perms = [](const std::string &path) {
        struct stat st;
        stat(path.c_str(), &st);
        std::string p;
        for (mode_t r : {S_IRUSR, S_IRGRP, S_IROTH}) {
            p += st.st_mode & r ? 'r' : '-';
            // Each write bit lies one below its read bit: 0400 >> 1 is 0200. A mode of 0644 gives
            // "rwr-r-".
            p += st.st_mode & (r >> 1) ? 'w' : '-';
        }
        return p;
    };
    EXPECT_EQ(listed.output, "wodim: Overview of accessible drives (2 found) :\n" + dashes +
                                 "\n 0  dev='" + sr0 + "'\t" + perms(sr0) +
                                 " : 'VDRIVE' 'CD-RW VD-5232'\n 1  dev='" + sr1 + "'\t" +
                                 perms(sr1) + " : 'VDRIVE' 'CD-ROM VD-5200'\n" + dashes + "\n");
    Result inq = run({cdrecordBin(), "dev=" + sr0, "-inq"}, o);
    EXPECT_EQ(inq.status, 0);
    // The product is padded to the 16 characters of the SCSI inquiry field: 13 of text and 3
    // spaces.
    EXPECT_NE(inq.output.find("Identification : 'CD-RW VD-5232   '"), std::string::npos);
    // A second drive by the same name, or a file the state does not own.
    EXPECT_EQ(vd({"add-reader", "0,3,0", "--path", sr1}).status, 1);
    std::string plain = dev + "/plain";
    { std::ofstream(plain) << "x"; }
    EXPECT_EQ(vd({"add-reader", "0,3,0", "--path", plain}).status, 1);
    // A relative path ends with 2, unlike the refusals around it, which depend on the state and
    // end with 1.
    EXPECT_EQ(vd({"add-reader", "0,3,0", "--path", "relative/sr3"}).status, 2);
    EXPECT_EQ(vd({"status", dev + "/sr9"}).status, 1);
}

TEST_F(vdriveControl, MisuseIsRefusedWithAMessage) {
    ASSERT_EQ(vd({"add-writer", "0,0,0"}).status, 0);
    ASSERT_EQ(vd({"add-reader", "0,1,0"}).status, 0);
    // The list runs against one CD writer at 0,0,0 and one reader at 0,1,0. Entries share that
    // state, so a command that wrongly succeeded could change a later one: the last needs 0,0,0 to
    // be empty still after all the refused inserts. A new entry should have a single reason to
    // fail.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"add-writer", "0,0,0"},  // exists
        {"add-writer", "0,x,0"},
        {"add-writer", "0,2,0", "--product", "CD-ROM XY"},  // would scan as a reader
        {"add-reader", "0,2,0", "--product", "CD-RW XY"},   // would scan as a writer
        {"add-writer", "0,2,0", "--vendor", "TOO-LONG-VENDOR"},
        {"add-writer", "0,2,0", "--colour", "red"},
        {"insert", "0,0,0", "floppy"},
        {"insert", "0,0,0", "dvd+rw"},  // a CD writer
        {"insert", "0,1,0", "cd-r"},    // readers take masters only
        {"insert", "0,1,0", "--master", "/nonexistent.iso"},
        {"insert", "0,1,0", "--audio", "/nonexistent.cdda"},
        {"insert", "0,1,0", "--audio"},
        {"insert", "0,1,0", "--audio", "/dev/null"},  // holds no audio
        {"fault", "0,0,0", "corrupt-after-write", "now"},
        {"insert", "0,0,0", "cd-r", "--blocks", "many"},
        {"insert", "5,5,5", "cd-r"},
        {"speed", "0,0,0", "fast"},
        {"fault", "0,0,0", "not-ready"},
        {"fault", "0,0,0", "write-error", "3", "0C"},
        {"fault", "0,0,0", "write-error", "3", "ZZ", "00", "text"},
        {"fault", "0,0,0", "smoke"},
        {"disc", "0,0,0"},  // no disc
    };
    for (const auto &args : bad) {
        Result r = vd(args);
        std::string shown;
        for (const auto &a : args) shown += a + " ";
        EXPECT_NE(r.status, 0) << shown;
        // rfind from position 0 can match only at the start, so this checks that the output begins
        // with the program's name.
        EXPECT_EQ(r.output.rfind("vdrive: ", 0), 0u) << shown << "\n" << r.output;
    }
    // No --dir is given, and the entry replaces any VDRIVE_DIR inherited from the caller, so the
    // result does not depend on where the tests run. The message has to name the variable.
    Result noDir = run({vdriveBin(), "status", "0,0,0"}, {{{"VDRIVE_DIR", ""}}, ""});
    EXPECT_NE(noDir.status, 0);
    EXPECT_NE(noDir.output.find("VDRIVE_DIR"), std::string::npos);
}

TEST_F(vdriveControl, InsertEjectAndCloseMoveTheTrayAndTheDisc) {
    ASSERT_EQ(vd({"add-writer", "0,0,0"}).status, 0);
    // 333000 blocks at 75 a second are 74 minutes; the default checked at the end, 360000, is 80.
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-rw", "--blocks", "333000"}).status, 0);
    std::string s = status("0,0,0");
    for (const char *line :
         {"tray: closed\n", "tray-openings: 0\n", "medium: cd-rw\n", "erasable: yes\n",
          "sessions: 0\n", "blocks-total: 333000\n", "blocks-used: 0\n", "blocks-free: 333000\n"})
        EXPECT_NE(s.find(line), std::string::npos) << line << s;
    Result disc = vd({"disc", "0,0,0"});
    ASSERT_EQ(disc.status, 0);
    // The path is printed with a line end, which is cut off here.
    std::string image = disc.output.substr(0, disc.output.size() - 1);
    // Both sides are resolved through their links, so this compares the files reached and not the
    // spelling of the paths.
    EXPECT_EQ(std::filesystem::canonical(state() + "/dev/scd0"), std::filesystem::canonical(image));

    ASSERT_EQ(vd({"eject", "0,0,0"}).status, 0);
    s = status("0,0,0");
    EXPECT_NE(s.find("tray: open\n"), std::string::npos);
    EXPECT_NE(s.find("tray-openings: 1\n"), std::string::npos) << s;
    EXPECT_NE(s.find("medium: none\n"), std::string::npos);
    // Ejecting removes the disc's image and does not merely unlink it from the drive.
    EXPECT_FALSE(std::filesystem::exists(image));
    ASSERT_EQ(vd({"close", "0,0,0"}).status, 0);
    EXPECT_NE(status("0,0,0").find("tray: closed\n"), std::string::npos);

    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}).status, 0);
    // This copy is taken while the disc is in; the check of blocks-total at the end still reads
    // it, after the ejects.
    s = status("0,0,0");
    EXPECT_NE(s.find("erasable: no\n"), std::string::npos);
    // Only openings count; an eject of an open tray is none.
    ASSERT_EQ(vd({"eject", "0,0,0"}).status, 0);
    ASSERT_EQ(vd({"eject", "0,0,0"}).status, 0);
    // One opening before the close and one after it make 2; the third eject found the tray open.
    EXPECT_NE(status("0,0,0").find("tray-openings: 2\n"), std::string::npos) << status("0,0,0");
    EXPECT_NE(s.find("blocks-total: 360000\n"), std::string::npos);
}

TEST_F(vdriveControl, FaultsAreRecordedAndCleared) {
    ASSERT_EQ(vd({"add-writer", "0,0,0"}).status, 0);
    ASSERT_EQ(vd({"fault", "0,0,0", "not-ready", "3"}).status, 0);
    ASSERT_EQ(vd({"fault", "0,0,0", "no-medium"}).status, 0);
    ASSERT_EQ(vd({"fault", "0,0,0", "reload"}).status, 0);
    ASSERT_EQ(vd({"fault", "0,0,0", "high-speed"}).status, 0);
    // The numbers are given loosely and the text as separate words, to show below that the record
    // holds them as two hex digits, "0C 00", and one joined text.
    ASSERT_EQ(vd({"fault", "0,0,0", "write-error", "3", "0c", "0", "write", "error"}).status, 0);
    ASSERT_EQ(vd({"fault", "0,0,0", "corrupt-after-write"}).status, 0);
    // The faults are listed in the order they were set. The count of not-ready is shown, while the
    // details of write-error are only in the drive's record.
    EXPECT_NE(status("0,0,0").find("faults: not-ready 3 no-medium reload high-speed write-error "
                                   "corrupt-after-write\n"),
              std::string::npos);
    EXPECT_NE(readFile(state() + "/drives/0,0,0").find("fault-write-error: 3 0C 00 write error\n"),
              std::string::npos);
    // One clear removes all six faults at once.
    ASSERT_EQ(vd({"fault", "0,0,0", "clear"}).status, 0);
    EXPECT_NE(status("0,0,0").find("faults: none\n"), std::string::npos);
}

// Many invocations at once must neither lose a drive nor leave a torn file.
TEST_F(vdriveControl, ConcurrentChangesAllSurvive) {
    std::vector<pid_t> kids;
    for (int t = 0; t < 16; ++t) {
        pid_t pid = fork();
        if (pid == 0) {
            // Each child has an address of its own, so the children compete for the shared state
            // directory but never for the same drive.
            std::string dev = "2," + std::to_string(t) + ",0";
            Result a = vd({"add-writer", dev});
            Result b = vd({"insert", dev, "cd-r"});
            // _exit skips destructors and the test framework's exit work; a normal exit path could
            // remove the temporary directory the other children still use.
            _exit(a.status == 0 && b.status == 0 ? 0 : 1);
        }
        kids.push_back(pid);
    }
    // All children must have ended before the state is read, or the list could miss a drive still
    // being added.
    for (pid_t pid : kids) {
        int st;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    Result list = vd({"list"});
    ASSERT_EQ(list.status, 0);
    // The list has one line for each drive, so a lost one shows as a count below 16.
    EXPECT_EQ(lines(list.output).size(), 16u);
    std::set<std::string> targets;
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(std::filesystem::is_symlink(state() + "/dev/scd" + std::to_string(i)));
        // The set drops duplicates: two links to the same image would leave fewer than 16 targets.
        targets.insert(std::filesystem::read_symlink(state() + "/dev/scd" + std::to_string(i)));
    }
    EXPECT_EQ(targets.size(), 16u);  // every raw device reads its own disc
}

}  // namespace
