// Tests of the accounts file and password masking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/exception.h"
#include "base/tests/test_util.h"
#include "server/accounts.h"

namespace {

// Accounts on a file of the test's own, with a stand-in mail program that
// records its arguments, its input and the accounts file as it finds it,
// and fails when told to.
class AccountsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = testutil::makeTempDir("bstacc");
        file = dir + "/accounts";
        mail = dir + "/mail";
        std::ofstream(mail) << "#!/bin/sh\n"
                            << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << dir
                            << "/mail.args\n"
                            << "cat > " << dir << "/mail.input\n"
                            << "cat " << file << " > " << dir << "/mail.accounts 2>/dev/null\n"
                            << "[ -e " << dir << "/mail.fail ] && exit 1\nexit 0\n";
        chmod(mail.c_str(), 0755);
        accounts.reset(new Accounts(file.c_str(), mail.c_str()));
    }
    void TearDown() override {
        for (const char *f : {"/accounts", "/accounts.new", "/mail", "/mail.args", "/mail.input",
                              "/mail.fail", "/mail.accounts"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
    }

    std::string dir, file, mail;
    std::unique_ptr<Accounts> accounts;
};

TEST(MaskPassword, ElevenCharactersAfterTheSalt) {
    std::string m = maskPassword("secret");
    EXPECT_EQ(m.size(), 11u);
    EXPECT_EQ(m, maskPassword("secret"));
    EXPECT_NE(m, maskPassword("secreT"));
    for (char c : m) EXPECT_TRUE(isalnum((unsigned char)c) || c == '.' || c == '/') << m;
}

// The stored form of new passwords: yescrypt with a salt of its own, every
// character counted; the old DES form still matches (its first 8 only).
TEST(PasswordForms, YescryptForNewOnesAndTheOldFormStillMatches) {
    std::string a = hashPassword("abcdefgh1"), b = hashPassword("abcdefgh1");
    EXPECT_EQ(a.rfind("$y$", 0), 0u) << a;
    EXPECT_NE(a, b) << "the salt is not random";
    EXPECT_EQ(a.find(':'), std::string::npos);
    std::string des = maskPassword("abcdefgh1");
    struct Case {
        const char *password;
        const std::string &stored;
        bool matches;
    } cases[] = {
        {"abcdefgh1", a, true},       {"abcdefgh1", b, true},
        {"abcdefgh2", a, false},  // the 9th character counts
        {"abcdefgh", a, false},       {"", a, false},
        {"abcdefgh1", des, true},     {"abcdefgh2", des, true},  // the old form never counted it
        {"abcdefgX", des, false},     {"abcdefgh1", std::string("$zz$nonsense"), false},
        {"", std::string(""), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(passwordMatches(c.password, c.stored), c.matches)
            << c.password << " against " << c.stored;
    }
}

TEST_F(AccountsFixture, NewAccountMailsAPasswordThatLogsIn) {
    accounts->newAccount("alice", "alice@example.org");
    std::string args = testutil::readFile(dir + "/mail.args");
    EXPECT_EQ(args, "-s\nemberline Account\nalice@example.org\n");
    std::string input = testutil::readFile(dir + "/mail.input");
    ASSERT_EQ(input.rfind("User: alice, Password: ", 0), 0u) << input;
    std::string password = input.substr(23, 8);
    EXPECT_EQ(input.size(), 23u + 8 + 1);
    for (char c : password) EXPECT_TRUE(c >= 'A' && c <= 'Z') << password;

    std::string line = testutil::readFile(file);
    ASSERT_EQ(line.rfind("alice:$y$", 0), 0u) << line;
    std::string stored = line.substr(6, line.find(':', 6) - 6);
    EXPECT_EQ(line.substr(6 + stored.size()), ":alice@example.org\n");
    EXPECT_TRUE(passwordMatches(password.c_str(), stored));
    EXPECT_EQ(accounts->login("alice", password.c_str()), stored);
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->login("alice", "wrong"); }),
              "Invalid password.");
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->login("bob", "x"); }), "Unknown user.");
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->newAccount("alice", "other@example.org"); }),
              "ID already in use.");
    EXPECT_EQ(testutil::readFile(file), line);
}

// A file written before yescrypt: its DES lines log in, and the first
// successful login rewrites that line (and only it) in the new form.
TEST_F(AccountsFixture, OldDesLineLogsInAndIsRewritten) {
    std::string other = "other:" + maskPassword("otherpw") + ":o@x\n";
    std::ofstream(file) << "# kept\nold:" << maskPassword("Sesame7x") << ":old@x\n" << other;
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->login("old", "Sesame7"); }),
              "Invalid password.");
    EXPECT_EQ(testutil::readFile(file).find("$y$"), std::string::npos) << "rewritten on a failure";
    // The old form ignores everything after the 8th character, so this is
    // the same password to it.
    std::string stored = accounts->login("old", "Sesame7xTAIL");
    ASSERT_EQ(stored.rfind("$y$", 0), 0u) << stored;
    EXPECT_EQ(testutil::readFile(file), "# kept\nold:" + stored + ":old@x\n" + other);
    EXPECT_NE(access((file + ".new").c_str(), F_OK), 0);
    // From now on every character counts.
    EXPECT_EQ(accounts->login("old", "Sesame7xTAIL"), stored);
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->login("old", "Sesame7x"); }),
              "Invalid password.");
    EXPECT_EQ(testutil::readFile(file), "# kept\nold:" + stored + ":old@x\n" + other);
}

TEST_F(AccountsFixture, RefusedNamesAndAddresses) {
    const std::string tooLong(65, 'l');
    struct Case {
        const char *user, *mail, *error;
    } cases[] = {
        {"log", "a@b", "reserved user name"},
        {"x.vlog", "a@b", "reserved user name"},
        {"y.log2", "a@b", "reserved user name"},
        {"sessions", "a@b", "reserved user name"},
        {"a-b", "a@b", "invalid user name"},
        {"a:b", "a@b", "invalid user name"},
        {"a/b", "a@b", "invalid user name"},
        {"a..b", "a@b", "invalid user name"},
        {"ok", "-oProxy=x", "invalid e-mail address"},
        {"ok", "a b@c", "invalid e-mail address"},
        {"ok", "a\nb@c", "invalid e-mail address"},
        // A line end in the name would add a second account line.
        {"x\nevil", "a@b", "invalid user name"},
        {"x\tlog", "a@b", "invalid user name"},
        {"del\x7F", "a@b", "invalid user name"},
        {"", "a@b", "invalid user name"},
        // A user name is one path component that stays in its directory.
        {".", "a@b", "invalid user name"},
        {".profile", "a@b", "invalid user name"},
        {"-rf", "a@b", "invalid user name"},
        {":x", "a@b", "invalid user name"},
        {tooLong.c_str(), "a@b", "invalid user name"},
        {"ok", "nobody", "invalid e-mail address"},
        {"ok", "a\tb@c", "invalid e-mail address"},
    };
    // The administrator's local command takes the same names as the protocol.
    for (auto &c : cases) {
        EXPECT_EQ(testutil::thrownMessage([&] { accounts->newAccount(c.user, c.mail); }), c.error)
            << c.user;
        EXPECT_EQ(testutil::thrownMessage([&] { accounts->addWithPassword(c.user, c.mail); }),
                  c.error)
            << c.user;
    }
    EXPECT_NE(access((dir + "/mail.args").c_str(), F_OK), 0) << "the mail program ran";
    EXPECT_EQ(testutil::readFile(file), "");
}

// A crash while the mail program runs must leave no account that nobody
// knows the password of: the record is written once the mail is out.
TEST_F(AccountsFixture, TheAccountIsWrittenOnlyAfterItsMail) {
    std::ofstream(file) << "# hand-made comment\nold:AAAAAAAAAAA:o@x\n";
    accounts->newAccount("carol", "carol@example.org");
    EXPECT_EQ(testutil::readFile(dir + "/mail.accounts"),
              "# hand-made comment\nold:AAAAAAAAAAA:o@x\n");
    std::string input = testutil::readFile(dir + "/mail.input");
    ASSERT_EQ(input.rfind("User: carol, Password: ", 0), 0u) << input;
    std::string kept = "# hand-made comment\nold:AAAAAAAAAAA:o@x\ncarol:";
    std::string now = testutil::readFile(file);
    ASSERT_EQ(now.rfind(kept, 0), 0u) << now;
    std::string stored = now.substr(kept.size(), now.find(':', kept.size()) - kept.size());
    EXPECT_TRUE(passwordMatches(input.substr(23, 8).c_str(), stored)) << now;
    EXPECT_EQ(now.substr(kept.size() + stored.size()), ":carol@example.org\n");
}

TEST_F(AccountsFixture, FailedMailLeavesNoAccount) {
    std::ofstream(file) << "# hand-made comment\nold:AAAAAAAAAAA:o@x\n";
    std::ofstream(dir + "/mail.fail") << "";
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->newAccount("carol", "carol@example.org"); }),
              "Sending an eMail to carol@example.org failed.");
    EXPECT_EQ(testutil::readFile(file), "# hand-made comment\nold:AAAAAAAAAAA:o@x\n");
    accounts.reset(new Accounts(file.c_str(), (dir + "/no-such-mail").c_str()));
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->newAccount("dave", "d@x"); }),
              "Sending an eMail to d@x failed.");
    EXPECT_EQ(testutil::readFile(file), "# hand-made comment\nold:AAAAAAAAAAA:o@x\n");
}

// Lines written before names were checked: those that name no directory of
// their own are refused, the others keep logging in.
TEST_F(AccountsFixture, OldLinesLogInWhenTheyNameADirectoryOfTheirOwn) {
    const std::string longName(100, 'n');
    const std::string stored = ":" + hashPassword("pw") + ":x@x\n";
    std::ofstream(file) << "." << stored << ".." << stored << "a/b" << stored << "a-b" << stored
                        << ".old" << stored << longName << stored;
    for (const char *user : {".", "..", "a/b"}) {
        EXPECT_EQ(testutil::thrownMessage([&] { accounts->login(user, "pw"); }),
                  "invalid user name")
            << user;
    }
    for (const std::string &user : {std::string("a-b"), std::string(".old"), longName}) {
        EXPECT_EQ(testutil::thrownMessage([&] { accounts->login(user.c_str(), "pw"); }), "")
            << user;
    }
}

TEST_F(AccountsFixture, ChangePasswordRewritesEveryMatchingLineAndKeepsComments) {
    std::string other = "other:" + maskPassword("otherpw") + ":o@x\n";
    std::ofstream(file) << "#dup:comment:line\ndup:" << maskPassword("first1pw") << ":first@x\n"
                        << other << "dup:" << maskPassword("second2pw") << ":second@x\n";
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->login("dup", "second2pw"); }),
              "Invalid password.");
    accounts->changePassword("dup", "abcdefgh1");
    std::string text = testutil::readFile(file);
    size_t start = text.find("\ndup:") + 5;
    std::string stored = text.substr(start, text.find(':', start) - start);
    ASSERT_EQ(stored.rfind("$y$", 0), 0u) << text;
    EXPECT_EQ(text, "#dup:comment:line\ndup:" + stored + ":first@x\n" + other + "dup:" + stored +
                        ":first@x\n");
    EXPECT_EQ(accounts->login("dup", "abcdefgh1"), stored);
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->login("dup", "abcdefgh2"); }),
              "Invalid password.");
    accounts->changePassword("nobody", "XXXXXXXXXXX");
    accounts->remove("other");
    EXPECT_EQ(testutil::readFile(file),
              "#dup:comment:line\ndup:" + stored + ":first@x\n" + "dup:" + stored + ":first@x\n");
    EXPECT_NE(access((file + ".new").c_str(), F_OK), 0);
}

// Without a mail server: the password comes back to the caller, and the
// account then logs in, changes, lists and goes like any other.
TEST_F(AccountsFixture, LocalAccountsWithoutMail) {
    std::ofstream(file) << "# hand-made comment\nold:AAAAAAAAAAA:o@x\n";
    std::string password = accounts->addWithPassword("alice", "alice@example.org");
    ASSERT_EQ(password.size(), 8u);
    for (char c : password) EXPECT_TRUE(c >= 'A' && c <= 'Z') << password;
    EXPECT_NE(access((dir + "/mail.args").c_str(), F_OK), 0) << "the mail program ran";
    accounts->login("alice", password.c_str());
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->addWithPassword("alice", "a@x"); }),
              "ID already in use.");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(accounts->list(), (Pairs{{"old", "o@x"}, {"alice", "alice@example.org"}}));

    std::string fresh = accounts->resetPassword("alice");
    accounts->login("alice", fresh.c_str());
    if (fresh != password) {
        EXPECT_EQ(testutil::thrownMessage([&] { accounts->login("alice", password.c_str()); }),
                  "Invalid password.");
    }
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->resetPassword("bob"); }), "Unknown user.");
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->removeExisting("bob"); }), "Unknown user.");
    accounts->removeExisting("alice");
    EXPECT_EQ(testutil::readFile(file), "# hand-made comment\nold:AAAAAAAAAAA:o@x\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Another process (the daemon, or the administrator's command) that holds
// the lock on the accounts' directory holds every change back until it is
// done, so that neither writes over what the other just wrote.
TEST_F(AccountsFixture, ChangesWaitForAnotherProcessesLock) {
    int held = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::atomic<bool> done{false};
    std::string password;
    std::thread change([&] {
        password = accounts->addWithPassword("late", "l@x");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load()) << "the change did not wait for the lock";
    EXPECT_EQ(testutil::readFile(file), "");
    close(held);
    change.join();
    std::string line = testutil::readFile(file);
    ASSERT_EQ(line.rfind("late:$y$", 0), 0u) << line;
    EXPECT_TRUE(passwordMatches(password.c_str(), line.substr(5, line.rfind(':') - 5))) << line;
}

TEST_F(AccountsFixture, ColonsBecomeUnderscores) {
    std::string masked = maskPassword("pw");
    accounts->add("we:ird", masked.c_str(), "m:ail@x");
    EXPECT_EQ(testutil::readFile(file), "we_ird:" + masked + ":m_ail@x\n");
    char pw[32], mailText[32];
    accounts->getByID("we_ird", pw, mailText, sizeof pw);
    EXPECT_EQ(pw, masked);
    EXPECT_STREQ(mailText, "m_ail@x");
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->getByID("we_ird", pw, mailText, 19); }),
              "Accounts::getByID: size = 19.");
    accounts->login("we:ird", "pw");
}

TEST_F(AccountsFixture, UnreadableFileIsAnError) {
    mkdir(file.c_str(), 0700);  // a directory cannot be read as the file
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->login("x", "y"); }),
              "Cannot open " + file + ".");
    rmdir(file.c_str());
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->login("x", "y"); }), "Unknown user.");
}

}  // namespace
