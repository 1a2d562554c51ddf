// The administrator's commands of the real daemon program in a sandbox: the
// options it lists, the configuration check, and local accounts made while
// the daemon serves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Client;
using e2e::Sandbox;

const std::string kServer = std::string(BST_BINARY_DIR) + "/sbin/BSTserver";

// Whether text matches pattern, where each '*' stands for any run of
// characters.
bool matches(const std::string &text, const std::string &pattern) {
    size_t star = pattern.find('*');
    if (star == std::string::npos) return text == pattern;
    if (text.compare(0, star, pattern, 0, star) != 0) return false;
    std::string rest = pattern.substr(star + 1);
    for (size_t at = star; at <= text.size(); at++) {
        if (matches(text.substr(at), rest)) return true;
    }
    return false;
}

struct Ran {
    int status;
    std::string output;
};

Ran runServer(const Sandbox &box, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kServer};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = box.dir + "/admin.out";
    int status = e2e::runProgram(argv, out, box.env);
    return {status, e2e::readFile(out)};
}

TEST(DaemonOptions, HelpAndVersionListEveryOptionAndWrongOnesAreUsageErrors) {
    Sandbox box;
    Ran help = runServer(box, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("BSTserver 2.5.1b\n", 0), 0u) << help.output;
    for (const char *option : {"--fg ", "--stdout ", "--check-config ", "--add-account NAME EMAIL ",
                               "--remove-account NAME ", "--list-accounts ",
                               "--reset-password NAME ", "--help ", "--version "}) {
        EXPECT_NE(help.output.find(std::string("\n  ") + option), std::string::npos)
            << option << " missing in\n"
            << help.output;
    }
    Ran version = runServer(box, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "BSTserver 2.5.1b\n");

    struct Case {
        std::vector<std::string> args;
        const char *error;
    } usage[] = {
        {{"--fg", "--bogus"}, "BSTserver: unknown option '--bogus'\n"},
        {{"--add-account", "ann"}, "BSTserver: --add-account needs NAME EMAIL\n"},
        {{"--check-config", "--list-accounts"},
         "BSTserver: one action at a time: '--list-accounts' after another\n"},
    };
    for (const Case &c : usage) {
        Ran r = runServer(box, c.args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_EQ(r.output.rfind(c.error, 0), 0u) << r.output;
        EXPECT_NE(r.output.find("--check-config"), std::string::npos) << "no usage after the error";
    }
    // Nothing of the service ran: no pid file, no log.
    EXPECT_NE(access((box.dir + "/run/BSTserver.pid").c_str(), F_OK), 0);
}

TEST(CheckConfig, AGoodConfigurationPassesWithoutAPort) {
    Sandbox box;
    ASSERT_TRUE(box.made) << e2e::readFile(box.dir + "/sandbox.out");
    // The port is taken: the check needs none of it.
    int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(box.port);
    // The check needs no port: whether the bind succeeds changes nothing.
    (void)bind(blocker, (struct sockaddr *)&addr, sizeof addr);
    listen(blocker, 1);
    Ran r = runServer(box, {"--check-config"});
    close(blocker);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "BSTserver: " + box.configPath() + " is fine: 1 writer, 1 reader\n");
}

TEST(CheckConfig, EveryBadLineAndAFailedCheckWithItsHint) {
    struct Case {
        std::vector<std::string> settings;
        std::vector<std::string> expected;  // patterns of matches(), one per line, in order
    } cases[] = {
        // Every refused line, with its number, not only the first.
        {{"speed 4", "bogus 1", "maxCopies x"},
         {"BSTserver: error in */etc/config: line *: \"speed=4\": use defaultSpeed and maxSpeed",
          "BSTserver: error in */etc/config: line *: \"bogus=1\": unknown symbol",
          "BSTserver: error in */etc/config: line *: \"maxCopies=x\": invalid integer value",
          "BSTserver: the checks of the machine run once every line is right"}},
        // A check of the machine, and its hint as plain lines.
        {{"DVDSupport on", "growisofsPath /bin/false"},
         {"BSTserver: growisofs --version failed", "    Install the dvd+rw-tools *"}},
        {{"spoolDir /nonexistent/spool"},
         {"BSTserver: spoolDir /nonexistent/spool does not exist"}},
        // The encrypted port without its certificate, and what to set.
        {{"tlsPort 12443", "tlsCertificateFile /nonexistent/station.pem",
          "tlsKeyFile /etc/hostname"},
         {"BSTserver: Cannot read the certificate file /nonexistent/station.pem: No such file *",
          "    Try", "*set tlsCertificateFile to the certificate (PEM, *"}},
        {{"tlsPort 70000"}, {"BSTserver: tlsPort 70000 is no port of its own"}},
    };
    for (const Case &c : cases) {
        Sandbox box(c.settings);
        Ran r = runServer(box, {"--check-config"});
        EXPECT_EQ(r.status, 1) << r.output;
        std::vector<std::string> lines;
        std::istringstream in(r.output);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        ASSERT_GE(lines.size(), c.expected.size()) << r.output;
        for (size_t i = 0; i < c.expected.size(); i++) {
            EXPECT_TRUE(matches(lines[i], c.expected[i]))
                << "line " << i << ": " << lines[i] << "\nwanted: " << c.expected[i];
        }
    }
}

// The eight capitals after "password: " at the end of a line, or "".
std::string passwordIn(const std::string &output) {
    size_t at = output.find("password: ");
    if (at == std::string::npos || output.size() < at + 19 || output[at + 18] != '\n') return "";
    std::string password = output.substr(at + 10, 8);
    for (char c : password) {
        if (c < 'A' || c > 'Z') return "";
    }
    return password;
}

// Made, listed, given a new password and removed by the administrator's
// command while the daemon serves: the daemon reads each change at once,
// and a change the daemon makes itself meanwhile is kept.
TEST(LocalAccounts, ChangesWhileTheDaemonServes) {
    Sandbox box;
    ASSERT_TRUE(box.start()) << box.logText();
    Ran add = runServer(box, {"--add-account", "ann", "ann@example.org"});
    ASSERT_EQ(add.status, 0) << add.output;
    std::string password = passwordIn(add.output);
    ASSERT_FALSE(password.empty()) << add.output;
    EXPECT_EQ(add.output, "BSTserver: account ann made, password: " + password + "\n");
    {
        Client c(box.port);
        c.reply();
        // From protocol 3 on the daemon checks the password.
        ASSERT_EQ(c.command("setProtocol 3").back(), "OK ");
        EXPECT_EQ(c.command("login ann " + password).back(), "OK LOGIN completed");
        EXPECT_EQ(c.command("changePassword Sesame7x").back(), "OK ");
    }
    Ran again = runServer(box, {"--add-account", "ann", "x@example.org"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("ID already in use."), std::string::npos) << again.output;
    ASSERT_EQ(runServer(box, {"--add-account", "bob", "bob@example.org"}).status, 0);
    Ran list = runServer(box, {"--list-accounts"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.output, "ann\tann@example.org\nbob\tbob@example.org\n");

    Ran reset = runServer(box, {"--reset-password", "ann"});
    ASSERT_EQ(reset.status, 0) << reset.output;
    std::string fresh = passwordIn(reset.output);
    ASSERT_FALSE(fresh.empty()) << reset.output;
    {
        Client c(box.port);
        c.reply();
        // From protocol 3 on the daemon checks the password.
        ASSERT_EQ(c.command("setProtocol 3").back(), "OK ");
        EXPECT_EQ(c.command("login ann Sesame7x").back(), "ERR Invalid password.");
        EXPECT_EQ(c.command("login ann " + fresh).back(), "OK LOGIN completed");
    }
    EXPECT_EQ(runServer(box, {"--remove-account", "ann"}).status, 0);
    Ran gone = runServer(box, {"--remove-account", "ann"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.output.find("Unknown user."), std::string::npos) << gone.output;
    EXPECT_EQ(runServer(box, {"--list-accounts"}).output, "bob\tbob@example.org\n");
    {
        Client c(box.port);
        c.reply();
        // From protocol 3 on the daemon checks the password.
        ASSERT_EQ(c.command("setProtocol 3").back(), "OK ");
        EXPECT_EQ(c.command("login ann " + fresh).back(), "ERR Unknown user.");
    }
    // The file stays the daemon's own, closed to others.
    struct stat st;
    ASSERT_EQ(stat((box.dir + "/etc/accounts").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
}

}  // namespace
