// Tests of path names, PATH lookup and directory creation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/tests/test_util.h"

namespace {

// A missing path gives false just as a plain file does, so a false result only says that no
// directory is there. A symbolic link to a directory counts as one, because stat follows links.
bool isDir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(File, TrailingSlashes) {
    struct Case {
        // Every trailing slash goes, but the root keeps one: "///" becomes "/" with an empty name,
        // while "/a/b///" becomes "/a/b" with the name "b".
        const char *in, *path, *name;
    } cases[] = {{"/a/b///", "/a/b", "b"}, {"/", "/", ""}, {"///", "/", ""}, {"x", "x", "x"}};
    for (auto &c : cases) {
        File f(c.in);
        EXPECT_STREQ(f.getPath().c_str(), c.path) << c.in;
        EXPECT_STREQ(f.getName().c_str(), c.name) << c.in;
    }
}

class PathFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = testutil::makeTempDir("bstfile");
        const char *p = getenv("PATH");
        // Copied into a string because the pointer from getenv may not survive the setenv calls in
        // the tests. An unset PATH is remembered as empty text.
        oldPath = p ? p : "";
    }
    void TearDown() override {
        // PATH belongs to the whole process, so later tests would search this test's directories
        // without this.
        setenv("PATH", oldPath.c_str(), 1);
        std::string cmd = dir;
        // Removal without a shell: the tree is tiny and known.
        for (const char *sub : {"/bin2/tool", "/bin1/other", "/tool"}) unlink((dir + sub).c_str());
        // Children come before parents, since rmdir removes only empty directories. Entries a test
        // did not create fail silently, and a test that makes a new name must add it to these
        // lists or the tree stays behind.
        for (const char *sub : {"/a/b/c", "/a/b", "/a", "/bin1", "/bin2"})
            rmdir((dir + sub).c_str());
        rmdir(dir.c_str());
    }
    void touch(const std::string &p) { close(creat(p.c_str(), 0755)); }
    std::string dir, oldPath;
};

TEST_F(PathFixture, FindInPathTakesFirstExistingCandidate) {
    mkdir((dir + "/bin1").c_str(), 0700);
    mkdir((dir + "/bin2").c_str(), 0700);
    touch(dir + "/bin2/tool");
    // bin1 exists but holds no tool, so the search has to go past its first candidate to reach
    // bin2.
    setenv("PATH", (dir + "/bin1:" + dir + "/bin2").c_str(), 1);
    File f("tool");
    EXPECT_EQ(std::string(f.findInPath()), dir + "/bin2/tool");
    EXPECT_STREQ(f.getName().c_str(), "tool");

    File missing("nosuchtool");
    // A failed search hands back the name as given, not null.
    EXPECT_STREQ(missing.findInPath(), "nosuchtool");
}

TEST_F(PathFixture, FindInPathIgnoresPathForNamesWithSlash) {
    mkdir((dir + "/bin1").c_str(), 0700);
    touch(dir + "/bin1/other");
    setenv("PATH", (dir + "/bin1").c_str(), 1);
    // bin1/other exists, so a lookup that joined this name to PATH would find it as bin1/./other
    // and return that longer path.
    File f("./other");
    EXPECT_STREQ(f.findInPath(), "./other");
    // An empty element stands for the bare name, relative to the cwd.
    touch(dir + "/tool");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    setenv("PATH", (":" + dir + "/bin1").c_str(), 1);
    File g("tool");
    EXPECT_STREQ(g.findInPath(), "tool");
    unsetenv("PATH");
    File h("other");
    EXPECT_STREQ(h.findInPath(), "other");
    // The working directory is shared by the process and TearDown is about to remove this one; a
    // later getcwd would fail in a deleted directory.
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(PathFixture, MkdirsCreatesEveryPrefix) {
    File f((dir + "/a/b/c/").c_str());
    EXPECT_TRUE(f.mkdirs());
    EXPECT_TRUE(isDir(dir + "/a/b/c"));
    struct stat st;
    ASSERT_EQ(stat((dir + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Directories that already exist count as success, so the call can be repeated.
    EXPECT_TRUE(f.mkdirs());
    touch(dir + "/tool");
    // The parent here is a regular file, so no directory can be made below it.
    File blocked((dir + "/tool/sub").c_str());
    EXPECT_FALSE(blocked.mkdirs());
}

}  // namespace

// ---------------------------------------------------------------- parent directories

class MakeParentDirs : public ::testing::Test {
  protected:
    void SetUp() override { dir = testutil::makeTempDir("bstfile"); }
    void TearDown() override {
        std::vector<std::string> made;
        for (auto &p : created) made.push_back(p);
        // Walked backwards because created lists parents before children: "a/b" must go before "a"
        // can be empty.
        for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
    std::vector<std::string> created;
};

TEST_F(MakeParentDirs, RelativePath) {
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The last component is taken as a file still to be written, so only "a" and "a/b" are made,
    // unlike mkdirs, which creates the whole path.
    makeParentDirs("a/b/c");
    EXPECT_TRUE(isDir("a"));
    EXPECT_TRUE(isDir("a/b"));
    EXPECT_FALSE(isDir("a/b/c"));
    struct stat st;
    ASSERT_EQ(stat("a/b", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(chdir(old), 0);
    created = {dir + "/a", dir + "/a/b"};
}

TEST_F(MakeParentDirs, LongerThanAnyFixedBuffer) {
    std::string path = dir;
    for (int i = 0; i < 30; i++) {
        // Each round adds 91 characters, so 30 rounds give 2730 plus the base directory, while a
        // single name stays at 90, below the usual limit of 255 for one component.
        path += "/" + std::string(90, (char)('a' + i % 26));
        created.push_back(path);
    }
    ASSERT_GT(path.size(), 2048u);
    makeParentDirs((path + "/leaf").c_str());
    EXPECT_TRUE(isDir(path));
    EXPECT_FALSE(isDir(path + "/leaf"));
}

// ---------------------------------------------------------------- whole files

namespace {

TEST(ReplaceFile, ReadersSeeTheOldOrTheNewTextWhole) {
    testutil::TempDir dir;
    std::string path = dir / "info";
    // The two texts differ in length as well as content, so a truncated or half overwritten file
    // equals neither of them.
    const std::string a = "sizeInKBytes=1\nfiles=1\ntracks=1\n";
    const std::string b = "sizeInKBytes=22222\nfiles=333\ntracks=4444\n";
    ASSERT_TRUE(replaceFile(path, a, 0640));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Even rounds write b and odd ones a, so each call really changes the content, starting
        // from the a written above.
        for (int i = 0; i < 300; i++) replaceFile(path, i % 2 ? a : b);
        done = true;
    });
    int torn = 0;
    while (!done) {
        std::string seen = testutil::readFile(path);
        // Empty text counts as torn too, which would expose a replacement that truncates the file
        // in place before writing.
        if (seen != a && seen != b) torn++;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_FALSE(access((path + ".new").c_str(), F_OK) == 0);
}

TEST(ReplaceFile, AFailureLeavesTheOldFileAndNoTemporary) {
    testutil::TempDir dir;
    // A directory with something in it cannot be renamed over.
    std::string busy = dir / "busy";
    mkdir(busy.c_str(), 0700);
    mkdir((busy + "/inside").c_str(), 0700);
    EXPECT_FALSE(replaceFile(busy, "text"));
    EXPECT_TRUE(isDir(busy + "/inside"));
    EXPECT_FALSE(access((busy + ".new").c_str(), F_OK) == 0);
    EXPECT_FALSE(replaceFile(dir / "missing/info", "text"));
    // The caller learns the cause from errno, so cleaning up after the failed step must not
    // overwrite it.
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
