// The example configuration the build installs: the documented accounts, and
// the same bytes whatever accounts the building machine has.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/tests/test_util.h"

namespace {

// Checks the configuration file the build has already produced, first by searching its text and
// then by running the writer program again and comparing the results byte for byte. The second
// check gives the writer substitute account files through bind mounts made in a forked child, so
// it needs root and is skipped where the mounts cannot be set up. The child reports back through
// its exit status alone.
const std::string kBuilt = std::string(BST_BINARY_DIR) + "/examples/config.eg";
const std::string kWriter = std::string(BST_BINARY_DIR) + "/examples/write_example_config";

TEST(ExampleConfig, NamesTheDocumentedAccounts) {
    std::string text = testutil::readFile(kBuilt);
    ASSERT_NE(text, "") << kBuilt;
    // The newlines on both sides demand a whole line, so "#group = cdwriter" or "group =
    // cdwriter2" does not count.
    EXPECT_NE(text.find("\ngroup = cdwriter\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nuser = cdwriter\n"), std::string::npos) << text;
}

// Writes the example in a private mount namespace whose /etc/passwd and
// /etc/group are the given files; the exit status, or -1 when the machine
// cannot be swapped.
int writeOnMachine(const std::string &passwd, const std::string &group, const std::string &out) {
    pid_t child = fork();
    if (child == 0) {
        // Status 120 is kept for a failed setup, which the parent turns into -1 and the test into
        // a skip; 121 means the writer could not be started and fails the test.
        if (unshare(CLONE_NEWNS) != 0) _exit(120);
        // Nothing mounted here may reach the real machine.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(120);
        if (mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) _exit(120);
        if (mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) _exit(120);
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        execl(kWriter.c_str(), kWriter.c_str(), out.c_str(), (char *)nullptr);
        _exit(121);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 120) return -1;
    // Death by a signal also gives a nonzero status, for example 128 + 11 = 139 for SIGSEGV.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ExampleConfig, SameWhateverTheMachineAccounts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the writer other account files";
    // One machine has the cdwriter account under unusual ids, the other lacks it and even names
    // uid 0 differently.
    struct Machine {
        const char *name;
        std::string passwd, group;
    } machines[] = {
        {"cdwriter", "root:x:0:0:root:/root:/bin/sh\ncdwriter:x:123:456::/home/cd:/bin/false\n",
         "root:x:0:\ncdwriter:x:456:\n"},
        {"none", "toor:x:0:0:root:/root:/bin/sh\nburner:x:1000:1000::/:/bin/sh\n",
         "wheel:x:0:\nburners:x:1000:\n"},
    };
    testutil::TempDir dir("bstexample");
    for (const Machine &m : machines) {
        SCOPED_TRACE(m.name);
        std::string passwd = dir / (std::string(m.name) + ".passwd");
        std::string group = dir / (std::string(m.name) + ".group");
        std::ofstream(passwd) << m.passwd;
        std::ofstream(group) << m.group;
        std::string out = dir / m.name;
        // Each machine gets a fresh directory, because the writer exits with 2 when its target
        // file exists.
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
        int status = writeOnMachine(passwd, group, out + "/config");
        if (status == -1) GTEST_SKIP() << "cannot give the writer a mount namespace of its own";
        ASSERT_EQ(status, 0);
        EXPECT_EQ(testutil::readFile(out + "/config"), testutil::readFile(kBuilt));
    }
}

}  // namespace
