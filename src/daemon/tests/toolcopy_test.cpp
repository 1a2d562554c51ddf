// The private set-user-id tool copies and the directory they are made in.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/tests/test_log.h"
#include "base/tests/test_util.h"
#include "base/tests/wait.h"
#include "config/config.h"
#include "daemon/toolcopy.h"

namespace {

using testutil::TempDir;

// A configuration whose tool items point into a directory of the test's own,
// one with blanks and shell characters in its name.
class ToolCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        tools = dir / "tools; $(x) `y`";
        mkdir(tools.c_str(), 0755);
        home = dir / "home dir";
        std::ofstream(dir / "config") << "homeDir " << home << "\n"
                                      << "logDir " << dir.path << "\n"
                                      << "cdrecordPath " << tools << "/cdrecord\n"
                                      << "mkisofsPath " << tools << "\n"
                                      << "cdrdaoPath " << tools << "/missing\n";
        config.reset(new Config((dir / "config").c_str()));
        const char *oldHome = getenv("HOME");
        savedHome = oldHome ? oldHome : "";
    }
    void TearDown() override { setenv("HOME", savedHome.c_str(), 1); }
    void makeTool(const std::string &name) {
        std::string p = tools + "/" + name;
        std::ofstream(p) << "#!/bin/sh\necho " << name << "\n";
        chmod(p.c_str(), 0755);
    }

    TempDir dir{"bsttoolcopy"};
    std::string tools, home, savedHome;
    std::unique_ptr<Config> config;
};

using testutil::countEntries;

TEST_F(ToolCopy, CopiesWithSetUidModeAndKeepsContent) {
    CapturedLog log(2);
    makeTool("cdrecord");
    prepareToolCopy(*config, "cdrecordPath", false);
    std::string copy = home + "/bin/cdrecord";
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(testutil::readFile(copy), testutil::readFile(tools + "/cdrecord"));
    EXPECT_EQ(st.st_mode & 07777, 04710u);
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ((int)st.st_gid, config->settings().gid);
    }
    ASSERT_EQ(stat((home + "/bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_NE(log.text().find("prepared cdrecordPath = " + copy), std::string::npos);

    // A second start replaces the copy, also when a directory is in its way.
    unlink(copy.c_str());
    mkdir(copy.c_str(), 0700);
    std::ofstream(copy + "/inside") << "x";
    prepareToolCopy(*config, "cdrecordPath", false);
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ToolCopy, SimulationCopiesTheDummyTool) {
    makeTool("cdrecord-dummy");
    prepareToolCopy(*config, "cdrecordPath", true);
    EXPECT_EQ(access((home + "/bin/cdrecord-dummy").c_str(), F_OK), 0);
    EXPECT_NE(access((home + "/bin/cdrecord").c_str(), F_OK), 0);
}

TEST_F(ToolCopy, BareNamesAreLookedUpAlongPath) {
    makeTool("mytool");
    std::ofstream(dir / "config2")
        << "homeDir " << home << "\nlogDir " << dir.path << "\ncdrecordPath mytool\n";
    Config bare((dir / "config2").c_str());
    const char *oldPath = getenv("PATH");
    std::string saved = oldPath ? oldPath : "";
    setenv("PATH", ("/nonexistent:" + tools).c_str(), 1);
    prepareToolCopy(bare, "cdrecordPath", false);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(access((home + "/bin/mytool").c_str(), F_OK), 0);
}

TEST_F(ToolCopy, DirectoryOrMissingToolLeavesNoCopyAndNoLine) {
    CapturedLog log(2);
    prepareToolCopy(*config, "mkisofsPath", false);  // names a directory
    prepareToolCopy(*config, "cdrdaoPath", false);   // names nothing
    EXPECT_NE(access((home + "/bin").c_str(), F_OK), 0);
    EXPECT_EQ(log.text().find("prepared"), std::string::npos);
}

// The bin directory is the only thing between the daemon's user and a
// set-user-id copy: a link there is refused, and one that exists with
// another owner or mode is taken over before anything is copied into it.
TEST_F(ToolCopy, BinDirectoryIsRefusedOrTakenOver) {
    makeTool("cdrecord");
    std::string bin = home + "/bin", elsewhere = dir / "elsewhere";
    mkdir(home.c_str(), 0755);
    mkdir(elsewhere.c_str(), 0777);
    struct Case {
        const char *name;
        std::function<void()> make;
        std::string line;  // the log line, after the bin path
        bool copied;
    } cases[] = {
        {"a link to a directory", [&] { symlink(elsewhere.c_str(), bin.c_str()); },
         " is a symbolic link: no tool copies made", false},
        {"a dangling link", [&] { symlink((dir / "nothing").c_str(), bin.c_str()); },
         " is a symbolic link: no tool copies made", false},
        {"a file", [&] { std::ofstream(bin) << "x"; }, " is not a directory: no tool copies made",
         false},
        {"writable by all",
         [&] {
             mkdir(bin.c_str(), 0700);
             chmod(bin.c_str(), 0777);
         },
         (" belonged to uid " + std::to_string(geteuid()) + " with mode 0777: now uid " +
          std::to_string(geteuid()) + " with mode 0755"),
         true},
    };
    for (auto &c : cases) {
        CapturedLog log(2);
        testutil::removeTree(bin);
        unlink(bin.c_str());
        c.make();
        prepareToolCopy(*config, "cdrecordPath", false);
        EXPECT_NE(log.text().find("prepareToolCopy: " + bin + c.line), std::string::npos)
            << c.name << "\n"
            << log.text();
        EXPECT_EQ(countEntries(elsewhere), 0) << c.name;
        struct stat st;
        EXPECT_EQ(lstat((bin + "/cdrecord").c_str(), &st) == 0, c.copied) << c.name;
        if (c.copied) {
            ASSERT_EQ(lstat(bin.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
        }
        EXPECT_EQ(log.text().find("prepared") != std::string::npos, c.copied) << c.name;
    }
}

// Only root can give a directory of the daemon's user to root.
TEST_F(ToolCopy, BinOfAnotherUserBecomesRoots) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    makeTool("cdrecord");
    std::string bin = home + "/bin";
    mkdir(home.c_str(), 0755);
    mkdir(bin.c_str(), 0755);
    ASSERT_EQ(chown(bin.c_str(), 65534, 65534), 0);
    prepareToolCopy(*config, "cdrecordPath", false);
    struct stat st;
    ASSERT_EQ(stat(bin.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((bin + "/cdrecord").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 04710u);
}

// Whatever stands under the copy's name by the time the copy is complete,
// only the file that was written becomes set-user-id. The tool is a pipe
// here, so that the copy waits while the test swaps the file under it.
TEST_F(ToolCopy, FileSwappedInDuringTheCopyNeverBecomesSetUid) {
    std::string tool = tools + "/cdrecord", copy = home + "/bin/cdrecord";
    ASSERT_EQ(mkfifo(tool.c_str(), 0755), 0);
    std::thread writer([&] {
        int fd = open(tool.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st;
        EXPECT_TRUE(testutil::waitUntil([&] { return lstat(copy.c_str(), &st) == 0; }, 60))
            << "the copy was not begun in 60 s";
        unlink(copy.c_str());
        std::ofstream(copy) << "not the tool\n";
        chmod(copy.c_str(), 0755);
        ASSERT_EQ(write(fd, "the tool\n", 9), 9);
        close(fd);
    });
    prepareToolCopy(*config, "cdrecordPath", false);
    writer.join();
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(testutil::readFile(copy), "not the tool\n");
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
