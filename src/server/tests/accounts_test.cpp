// Tests of the accounts file and password masking.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/exception.h"
#include "base/tests/test_util.h"
#include "server/accounts.h"

namespace {

// Accounts on a file of the test's own, with a stand-in mail program that
// records its arguments and input and fails when told to.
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
                            << "[ -e " << dir << "/mail.fail ] && exit 1\nexit 0\n";
        chmod(mail.c_str(), 0755);
        accounts.reset(new Accounts(file.c_str(), mail.c_str()));
    }
    void TearDown() override {
        for (const char *f :
             {"/accounts", "/accounts.new", "/mail", "/mail.args", "/mail.input", "/mail.fail"})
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
    EXPECT_EQ(line, "alice:" + maskPassword(password.c_str()) + ":alice@example.org\n");
    EXPECT_EQ(line.find(password), std::string::npos);
    accounts->login("alice", maskPassword(password.c_str()).c_str());
    EXPECT_EQ(
        testutil::thrownMessage([&] { accounts->login("alice", maskPassword("wrong").c_str()); }),
        "Invalid password.");
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->login("bob", "x"); }), "Unknown user.");
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->newAccount("alice", "other@example.org"); }),
              "ID already in use.");
}

TEST_F(AccountsFixture, RefusedNamesAndAddresses) {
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
    };
    for (auto &c : cases) {
        EXPECT_EQ(testutil::thrownMessage([&] { accounts->newAccount(c.user, c.mail); }), c.error)
            << c.user;
    }
    EXPECT_NE(access((dir + "/mail.args").c_str(), F_OK), 0) << "the mail program ran";
    EXPECT_EQ(testutil::readFile(file), "");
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

TEST_F(AccountsFixture, ChangePasswordRewritesEveryMatchingLineAndKeepsComments) {
    std::ofstream(file) << "#dup:comment:line\ndup:AAAAAAAAAAA:first@x\nother:BBBBBBBBBBB:o@x\n"
                        << "dup:CCCCCCCCCCC:second@x\n";
    accounts->login("dup", "AAAAAAAAAAA");
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->login("dup", "CCCCCCCCCCC"); }),
              "Invalid password.");
    accounts->changePassword("dup", "NEWNEWNEWNE");
    EXPECT_EQ(testutil::readFile(file),
              "#dup:comment:line\ndup:NEWNEWNEWNE:first@x\nother:BBBBBBBBBBB:o@x\n"
              "dup:NEWNEWNEWNE:first@x\n");
    accounts->changePassword("nobody", "XXXXXXXXXXX");
    accounts->remove("other");
    EXPECT_EQ(testutil::readFile(file),
              "#dup:comment:line\ndup:NEWNEWNEWNE:first@x\n"
              "dup:NEWNEWNEWNE:first@x\n");
    EXPECT_NE(access((file + ".new").c_str(), F_OK), 0);
}

TEST_F(AccountsFixture, ColonsBecomeUnderscores) {
    accounts->add("we:ird", "PPPPPPPPPPP", "m:ail@x");
    EXPECT_EQ(testutil::readFile(file), "we_ird:PPPPPPPPPPP:m_ail@x\n");
    accounts->login("we:ird", "PPPPPPPPPPP");
    char pw[32], mailText[32];
    accounts->getByID("we_ird", pw, mailText, sizeof pw);
    EXPECT_STREQ(pw, "PPPPPPPPPPP");
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->getByID("we_ird", pw, mailText, 19); }),
              "Accounts::getByID: size = 19.");
}

TEST_F(AccountsFixture, UnreadableFileIsAnError) {
    mkdir(file.c_str(), 0700);  // a directory cannot be read as the file
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->login("x", "y"); }),
              "Cannot open " + file + ".");
    rmdir(file.c_str());
    EXPECT_EQ(testutil::thrownMessage([&] { accounts->login("x", "y"); }), "Unknown user.");
}

}  // namespace
