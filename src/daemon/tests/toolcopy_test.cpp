#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/tests/test_log.h"
#include "base/tests/test_util.h"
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
        EXPECT_EQ((int)st.st_gid, config->gid);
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

}  // namespace
