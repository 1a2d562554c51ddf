// Commands against the real daemon in a sandbox.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/tests/harness.h"
#include "server/accounts.h"
#include "server/client_connection.h"

namespace {

using e2e::Client;
using e2e::Sandbox;
using Lines = std::vector<std::string>;

// A sandbox whose PATH starts with a stand-in "mail" that records its
// arguments and input, and fails while the file mail.fail exists.
class CommandsE2E : public ::testing::Test {
  protected:
    void start(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> settings = {"logLevel 4"};
        settings.insert(settings.end(), extra.begin(), extra.end());
        box.reset(new Sandbox(settings));
        ASSERT_TRUE(box->made);
        std::string bin = box->dir + "/mailbin";
        mkdir(bin.c_str(), 0755);
        // The temporary stream is destroyed at the end of this statement, so the script is closed
        // and complete before chmod and before anything runs it. Arguments are recorded one per
        // line, and both they and the input are written before mail.fail is looked at, so a
        // failing run leaves its records too.
        std::ofstream(bin + "/mail") << "#!/bin/sh\n"
                                     << "printf '%s\\n' \"$@\" > " << box->dir << "/mail.args\n"
                                     << "cat > " << box->dir << "/mail.input\n"
                                     << "[ -e " << box->dir << "/mail.fail ] && exit 3\nexit 0\n";
        chmod((bin + "/mail").c_str(), 0755);
        box->env["PATH"] = bin + ":" + box->env["PATH"];
        ASSERT_TRUE(box->start()) << box->logText();
    }
    // Consumes the greeting, so the first reply a test reads afterwards belongs to its own
    // command. Just the last greeting line is compared, because HINT lines may come before it.
    std::unique_ptr<Client> connect() {
        std::unique_ptr<Client> c(new Client(box->port));
        EXPECT_EQ(c->reply().back(), "OK connected");
        return c;
    }
    // Appends one "user:hash:address" line. It needs box, so it can be called after start() and
    // not before; the tests rely on the running daemon noticing the new line at the next login.
    void writeAccount(const std::string &user, const std::string &password) {
        std::ofstream(box->dir + "/etc/accounts", std::ios::app)
            << user << ":" << maskPassword(password.c_str()) << ":" << user << "@example.org\n";
    }
    // Every file below the log directory, and the daemon's output.
    std::string everythingLogged() {
        std::string all = box->logText();
        std::vector<std::string> dirs = {box->dir + "/log"};
        // Walks the tree with a list of directories still to read instead of recursion. A
        // directory that cannot be opened, or an entry that cannot be examined, is passed over
        // without failing the test.
        while (!dirs.empty()) {
            std::string d = dirs.back();
            dirs.pop_back();
            DIR *dir = opendir(d.c_str());
            if (!dir) continue;
            while (struct dirent *e = readdir(dir)) {
                std::string name = e->d_name;
                // Without this the walk would queue the directory itself and its parent again and
                // never end.
                if (name == "." || name == "..") continue;
                std::string p = d + "/" + name;
                struct stat st;
                if (stat(p.c_str(), &st) != 0) continue;
                if (S_ISDIR(st.st_mode)) {
                    dirs.push_back(p);
                } else {
                    all += e2e::readFile(p);
                }
            }
            closedir(dir);
        }
        return all;
    }

    // The names of everything below a directory, with their paths from it.
    std::vector<std::string> namesBelow(const std::string &top) {
        std::vector<std::string> names;
        // The empty start entry stands for top itself, so each result begins with a slash: a file
        // f in directory d comes out as "/d/f". Directories are listed as well as files.
        std::vector<std::string> dirs = {""};
        while (!dirs.empty()) {
            std::string rel = dirs.back();
            dirs.pop_back();
            DIR *dir = opendir((top + rel).c_str());
            if (!dir) continue;
            while (struct dirent *e = readdir(dir)) {
                std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                names.push_back(rel + "/" + name);
                if (e->d_type == DT_DIR) dirs.push_back(rel + "/" + name);
            }
            closedir(dir);
        }
        return names;
    }

    // Null until start() has run. Clients are locals of the test bodies and so are destroyed
    // before the fixture and its sandbox.
    std::unique_ptr<Sandbox> box;
};

TEST_F(CommandsE2E, AnonymousUseGate) {
    start({"anonymousUse off"});
    // Connects directly instead of through connect(), which would swallow the greeting lines
    // examined here.
    Client c(box->port);
    Lines greeting = c.reply();
    EXPECT_EQ(std::count(greeting.begin(), greeting.end(), "HINT anonymousUse"), 0);
    EXPECT_EQ(c.command("noop"), Lines{"ERR Anonymous use is not permitted."});
    EXPECT_EQ(c.command("listProjects"), Lines{"ERR Anonymous use is not permitted."});
    // These two are answered before any login, unlike noop above. The client needs them: under
    // protocol 1 a login is accepted unchecked and stays anonymous, so it must be able to choose
    // protocol 3 first.
    EXPECT_EQ(c.command("system Linux 6.1"), Lines{"OK "});
    EXPECT_EQ(c.command("setProtocol 3"), Lines{"OK "});
    // The account is added while the connection is already open, and the login on that same
    // connection must still find it.
    writeAccount("ann", "annpw");
    EXPECT_EQ(c.command("login ann annpw"), Lines{"OK LOGIN completed"});
    EXPECT_EQ(c.command("noop"), Lines{"OK "});
    EXPECT_EQ(c.command("quit"), Lines{"OK "});
}

TEST_F(CommandsE2E, LoginProtocolsAndPasswordsNeverInTheClear) {
    start();
    writeAccount("bob", "Sesame7x");
    {
        // Protocol 1 accepts any login without checking, and stays anonymous.
        auto c = connect();
        EXPECT_EQ(c->command("LOGIN bob Wrong1pw"), Lines{"OK LOGIN completed"});
        // The refusal is the proof that the accepted login above changed nothing: a project can be
        // saved only by a user who is really logged in.
        EXPECT_EQ(c->command("saveProject p"), Lines{"ERR Not logged in."});
    }
    {
        auto c = connect();
        EXPECT_EQ(c->command("setProtocol 3"), Lines{"OK "});
        EXPECT_EQ(c->command("login bob Wrong2pw"), Lines{"ERR Invalid password."});
        EXPECT_EQ(c->command("login nobody Wrong3pw"), Lines{"ERR Unknown user."});
        EXPECT_EQ(c->command("login bob Sesame7x"), Lines{"OK LOGIN completed"});
        EXPECT_EQ(c->command("changePassword Fresh9pw"), Lines{"OK "});
        // The connection is already logged in, yet the old password is refused: each login is
        // checked against the password as last changed.
        EXPECT_EQ(c->command("login bob Sesame7x"), Lines{"ERR Invalid password."});
        EXPECT_EQ(c->command("login bob Fresh9pw"), Lines{"OK LOGIN completed"});
        EXPECT_EQ(c->command("bogusCommand Sesame7x"), Lines{"ERR unknown command"});
        // A clear password longer than its masked form leaves nothing behind
        // for the next saved line.
        EXPECT_EQ(c->command("changePassword AVeryLongClearPassword99"), Lines{"OK "});
        EXPECT_EQ(c->command("qq"), Lines{"ERR unknown command"});
        EXPECT_EQ(c->command("changePassword Fresh9pw"), Lines{"OK "});
        // Malformed lines carry passwords too. The wrong number of arguments must not keep them
        // from being hidden in the log, which is why these words are searched for below.
        EXPECT_EQ(c->command("login bob Fresh9pw trailing"), Lines{"ERR error in command"});
        EXPECT_EQ(c->command("login Solo1pw"), Lines{"ERR error in command"});
        EXPECT_EQ(c->command("changePassword Two2pw words"), Lines{"ERR error in command"});
        EXPECT_EQ(c->command("quit"), Lines{"OK "});
    }
    std::string logged = everythingLogged();
    // Sesame7x is sent once as the argument of an unknown command, which is
    // logged as it is.
    for (const char *clear :
         {"Wrong1pw", "Wrong2pw", "Wrong3pw", "Fresh9pw", "Password99", "Solo1pw", "Two2pw"}) {
        // "Password99" is the tail of the long password sent above. Searching for the tail catches
        // a log line in which just the front of the password was overwritten.
        EXPECT_EQ(logged.find(clear), std::string::npos) << clear << " in the log";
        EXPECT_EQ(logged.find(maskPassword(clear)), std::string::npos) << clear << " masked";
    }
    EXPECT_NE(logged.find("command: <login bob *****>"), std::string::npos);
    // The number counts checked failures from this address: Wrong2pw was the first and the unknown
    // user is the second. The protocol 1 login with Wrong1pw was never checked and does not count.
    EXPECT_NE(logged.find("login failed from 127.0.0.1, failure 2, user nobody: Unknown user."),
              std::string::npos)
        << logged;
    std::string accounts = e2e::readFile(box->dir + "/etc/accounts");
    // rfind with position 0 matches at the start or not at all, so this is a "starts with" test.
    // "$y$" is the crypt prefix of a yescrypt hash.
    ASSERT_EQ(accounts.rfind("bob:$y$", 0), 0u) << accounts;
    // "bob:" takes indexes 0 to 3, so the hash starts at 4 and runs up to the next colon.
    std::string stored = accounts.substr(4, accounts.find(':', 4) - 4);
    // Comparing the whole file shows that three password changes left a single line for the user,
    // with the mail address intact.
    EXPECT_EQ(accounts, "bob:" + stored + ":bob@example.org\n");
    EXPECT_TRUE(passwordMatches("Fresh9pw", stored));
    // Looks for the part after the last "$", the digest itself, so the hash is found even if it
    // was logged without its prefix and salt.
    EXPECT_EQ(logged.find(stored.substr(stored.rfind('$'))), std::string::npos) << "hash logged";
}

TEST_F(CommandsE2E, OverLongLinesLeaveNoPieceInTheLogs) {
    start();
    writeAccount("bob", "Sesame7x");
    auto c = connect();
    EXPECT_EQ(c->command("setProtocol 3"), Lines{"OK "});
    std::string password;
    while (password.size() < ClientConnection::kLineLength) password += "Qz7";
    // The line is longer than the limit, so it is answered with one error and the connection is
    // closed; the rest of the line is never run as a command.
    EXPECT_EQ(c->command("login bob " + password), Lines{"ERR command line too long"});
    EXPECT_EQ(c->line(), "<eof>");
    c = connect();
    // The other side of the limit: kLineLength - 1 characters are still read as one line, get an
    // ordinary error, and leave the connection usable for the noop that follows.
    EXPECT_EQ(c->command(std::string(ClientConnection::kLineLength - 1, 'x')),
              Lines{"ERR unknown command"});
    EXPECT_EQ(c->command("noop"), Lines{"OK "});
    EXPECT_EQ(c->command("quit"), Lines{"OK "});
    c.reset();
    // The password repeats "Qz7", so a leftover piece of eight characters or more contains
    // "Qz7Qz7" wherever it was cut: at most two characters come before the first whole group.
    EXPECT_EQ(everythingLogged().find("Qz7Qz7"), std::string::npos);
}

TEST_F(CommandsE2E, NewAccountMailsThePassword) {
    start();
    auto c = connect();
    EXPECT_EQ(c->command("newAccount log x@example.org"), Lines{"ERR reserved user name"});
    EXPECT_EQ(c->command("newAccount a-b x@example.org"), Lines{"ERR invalid user name"});
    // An address beginning with "-" would reach the mail program as an option, since the address
    // is passed as an argument of its own.
    EXPECT_EQ(c->command("newAccount eve -oEvil"), Lines{"ERR invalid e-mail address"});
    EXPECT_EQ(c->command("newAccount eve"), Lines{"ERR error in command"});
    // mail.args must not exist yet: the four refused commands have to fail before the mail program
    // is started.
    EXPECT_NE(access((box->dir + "/mail.args").c_str(), F_OK), 0);

    EXPECT_EQ(c->command("newAccount carol carol@example.org"), Lines{"OK added"});
    // One line per argument, so this also proves that the two-word subject arrives as a single
    // argument.
    EXPECT_EQ(e2e::readFile(box->dir + "/mail.args"), "-s\nemberline Account\ncarol@example.org\n");
    std::string mail = e2e::readFile(box->dir + "/mail.input");
    ASSERT_EQ(mail.rfind("User: carol, Password: ", 0), 0u) << mail;
    // "User: " is 6 characters, the name 5 and ", Password: " 12, so the password starts at index
    // 23; it is 8 characters long.
    std::string password = mail.substr(23, 8);
    EXPECT_EQ(c->command("newAccount carol other@example.org"), Lines{"ERR ID already in use."});
    EXPECT_EQ(c->command("setProtocol 3"), Lines{"OK "});
    EXPECT_EQ(c->command("login carol " + password), Lines{"OK LOGIN completed"});

    std::ofstream(box->dir + "/mail.fail") << "";
    EXPECT_EQ(c->command("newAccount dave dave@example.org"),
              Lines{"ERR Sending an eMail to dave@example.org failed."});
    std::string accounts = e2e::readFile(box->dir + "/etc/accounts");
    EXPECT_EQ(accounts.find("dave"), std::string::npos) << accounts;
    EXPECT_NE(accounts.find("carol:"), std::string::npos);
    EXPECT_EQ(everythingLogged().find(password), std::string::npos);
}

// A daemon killed while the mail program of "newAccount" runs leaves no
// account behind: nobody got its password, and the name is free again once
// the daemon is back.
TEST_F(CommandsE2E, AnAccountWhoseMailWasCutOffByACrashIsNotKept) {
    start();
    std::string mail = box->dir + "/mailbin/mail";
    std::string normal = e2e::readFile(mail);
    // This mail program says it has started and then waits until the test
    // lets it go (a minute at most).
    std::string started = box->dir + "/mail.started", release = box->dir + "/mail.release";
    // Rewriting an existing file keeps its mode, so no new chmod is needed. The loop allows 600
    // rounds of 0.1 s, which gives the minute.
    std::ofstream(mail) << "#!/bin/sh\ncat > /dev/null\necho started > " << started << "\n"
                        << "i=0; while [ ! -e " << release << " ] && [ $i -lt 600 ]; do\n"
                        << "  sleep 0.1; i=$((i+1)); done\nexit 0\n";
    {
        auto c = connect();
        // Uses send() and not command(), because no answer can come while the mail program is
        // still waiting.
        c->send("newAccount dave dave@example.org\n");
        ASSERT_TRUE(e2e::waitForText(started, "started", 30))
            << "the mail program did not start within 30 s";
        // Stopping before the start marker is seen could kill the daemon too early to test
        // anything. 128 plus the signal number, 137 here, is the shell's way of reporting death by
        // a signal.
        EXPECT_EQ(box->stop(SIGKILL), 128 + SIGKILL);
    }
    // The script can outlive the killed daemon; this file lets it finish instead of polling for
    // the rest of its minute.
    std::ofstream(release) << "";
    // Read before the restart, so the entry must be missing from what the killed daemon left
    // behind, not tidied away by the next start.
    std::string accounts = e2e::readFile(box->dir + "/etc/accounts");
    EXPECT_EQ(accounts.find("dave"), std::string::npos) << accounts;

    std::ofstream(mail) << normal;
    // Restarts the same sandbox. The fixture's start() would build a new one and lose the accounts
    // file under test.
    ASSERT_TRUE(box->start()) << box->logText();
    auto c = connect();
    EXPECT_EQ(c->command("newAccount dave dave@example.org"), Lines{"OK added"});
    std::string input = e2e::readFile(box->dir + "/mail.input");
    ASSERT_EQ(input.rfind("User: dave, Password: ", 0), 0u) << input;
    EXPECT_EQ(c->command("setProtocol 3"), Lines{"OK "});
    // The name is one character shorter than in the previous test, so the password starts at index
    // 22 instead of 23.
    EXPECT_EQ(c->command("login dave " + input.substr(22, 8)), Lines{"OK LOGIN completed"});
}

// Escapes that decode to control characters must not split the lines of the
// accounts file or put line ends into the names of spool files.
TEST_F(CommandsE2E, EscapesNeverYieldControlCharacters) {
    start();
    auto c = connect();
    // Protocol 4 is the one that decodes percent escapes, so "%0A" becomes a line end inside the
    // argument unless it is replaced.
    EXPECT_EQ(c->command("setProtocol 4"), Lines{"OK "});
    std::ofstream(box->dir + "/mail.fail") << "";
    EXPECT_EQ(c->command("newAccount x%0Aevil me@example.org"),
              Lines{"ERR Sending an eMail to me@example.org failed."});
    std::string accounts = e2e::readFile(box->dir + "/etc/accounts");
    EXPECT_EQ(accounts.find("evil"), std::string::npos) << accounts;
    unlink((box->dir + "/mail.fail").c_str());
    // Were the line end kept, the file would gain a second line beginning with the reserved name
    // "log". It becomes "_" instead, giving the one account y_log.
    EXPECT_EQ(c->command("newAccount y%0Alog me@example.org"), Lines{"OK added"});
    accounts = e2e::readFile(box->dir + "/etc/accounts");
    EXPECT_EQ(accounts.rfind("y_log:", 0), 0u) << accounts;
    EXPECT_EQ(std::count(accounts.begin(), accounts.end(), '\n'), 1) << accounts;

    EXPECT_EQ(c->command("newSession"), Lines{"OK "});
    c->send("putFile evil%0Aname%09tab 3 644 0\nabc");
    EXPECT_EQ(c->reply(), Lines{"OK file stored"});
    std::vector<std::string> names = namesBelow(box->dir + "/spool");
    std::string all;
    // The "|" marks the end of each path, so the search below matches a complete last component
    // and not just the beginning of a longer name.
    for (auto &n : names) all += n + "|";
    EXPECT_NE(all.find("/evil_name_tab|"), std::string::npos) << all;
    EXPECT_EQ(all.find_first_of("\n\t"), std::string::npos) << all;
}

TEST_F(CommandsE2E, ProjectsAreRecordedAndLoaded) {
    start();
    writeAccount("pat", "patpw");
    auto c = connect();
    EXPECT_EQ(c->command("setProtocol 3"), Lines{"OK "});
    EXPECT_EQ(c->command("login pat patpw"), Lines{"OK LOGIN completed"});
    EXPECT_EQ(c->command("saveProject ../escape"), Lines{"ERR file name contains /../"});
    EXPECT_EQ(c->command("saveProject p"), Lines{"OK "});
    EXPECT_EQ(c->command("add x"), Lines{"OK "});
    EXPECT_EQ(c->command("mkdir y"), Lines{"OK "});
    EXPECT_EQ(c->command("list ."), Lines{"OK list done"});
    EXPECT_EQ(c->command("type z"), Lines{"OK "});
    // noop ends the recording, which is why the next add is unknown. The list before it neither
    // ended it nor was recorded: the replay below holds add, mkdir and type.
    EXPECT_EQ(c->command("noop"), Lines{"OK "});
    EXPECT_EQ(c->command("add after"), Lines{"ERR unknown command"});
    EXPECT_EQ(c->command("loadProject p"),
              (Lines{"HINT add x", "HINT mkdir y", "HINT type z", "OK "}));
    Lines projects = c->command("listProjects");
    ASSERT_EQ(projects.size(), 2u);
    EXPECT_EQ(projects[0].rfind("HINT p 0 0 0 ", 0), 0u) << projects[0];
    EXPECT_EQ(projects[1], "OK ");
}

TEST_F(CommandsE2E, ListingDecodesArgumentsAndEncodesNames) {
    start();
    std::string exportDir = box->dir + "/etc/export";
    mkdir((exportDir + "/x y").c_str(), 0755);
    std::ofstream(exportDir + "/x y/a b") << "12345";
    std::ofstream(exportDir + "/x y/100%") << "";
    mkdir((exportDir + "/x y/sub").c_str(), 0755);
    mkdir((exportDir + "/_z").c_str(), 0755);
    // A WAV header announcing two seconds of CD audio.
    std::string wav(44, '\0');
    // Stores the value lowest byte first, as WAV requires.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) wav[at + i] = (char)(v >> (8 * i));
    };
    memcpy(&wav[0], "RIFF", 4);
    memcpy(&wav[8], "WAVE", 4);
    wav[20] = 1;
    wav[22] = 2;
    put32(24, 44100);
    // 44100 samples of 2 channels with 2 bytes each make 176400 bytes a second. The data size of
    // 352800 is twice that, hence "WAV 2" in the listing although the file holds just the 44
    // header bytes.
    put32(28, 176400);
    wav[32] = 4;
    put32(40, 352800);
    std::ofstream(exportDir + "/_z/two.WAV", std::ios::binary) << wav;
    std::ofstream(exportDir + "/_z/bad.mp3") << "no frame here";
    auto c = connect();
    // Before protocol 4 is chosen a blank is written as "\_"; the second backslash belongs to the
    // C++ literal.
    EXPECT_EQ(c->command("list x\\_y").back(), "OK list done");
    EXPECT_EQ(c->command("setProtocol 4"), Lines{"OK "});
    Lines listing = c->command("list x%20y");
    // Directory order is not defined, so the lines are sorted. "HINT" sorts before "OK", which
    // keeps the closing line last.
    std::sort(listing.begin(), listing.end());
    EXPECT_EQ(listing,
              (Lines{"HINT d 4096 sub", "HINT f 0 100%25", "HINT f 5 a%20b", "OK list done"}));
    // "%zz" is no valid escape. It is not refused but ends up naming the directory "_z". The file
    // without a usable MP3 frame is still listed, with its size and no audio details.
    Lines audio = c->command("list %zz");
    std::sort(audio.begin(), audio.end());
    EXPECT_EQ(audio, (Lines{"HINT f 13 bad.mp3", "HINT f 44 two.WAV WAV 2", "OK list done"}));
    EXPECT_EQ(c->command("list nothing"), Lines{"ERR not a directory"});
    EXPECT_EQ(c->command("list ../.."), Lines{"ERR file name contains /../"});
}

TEST_F(CommandsE2E, BurnSessionClosesTheSessionAndOfflineGoesSilent) {
    start();
    auto c = connect();
    EXPECT_EQ(c->command("burnSession"), Lines{"ERR no open session"});
    EXPECT_EQ(c->command("newSession"), Lines{"OK "});
    // The job is announced before the session is found empty, and the failure still closes the
    // session, as the next command shows.
    EXPECT_EQ(c->command("burnSession multi"), (Lines{"HINT job 1 /job/1", "ERR empty session"}));
    EXPECT_EQ(c->command("putFileStart x"), Lines{"ERR no open session"});
    EXPECT_EQ(c->command("newSession"), Lines{"OK "});
    EXPECT_EQ(c->command("burnSession --reserveWriterOffline"),
              Lines{"OK reserving and burning offline"});
    c->send("noop\n");
    // A timeout and not "<eof>": after going offline the daemon leaves the connection open but
    // stops answering on it.
    EXPECT_EQ(c->line(1500), "<timeout>");
}

TEST_F(CommandsE2E, UploadsWithoutASessionConsumeTheirData) {
    start();
    auto c = connect();
    c->send("putFile a/../b 10 644 0\n0123456789");
    EXPECT_EQ(c->reply(), Lines{"ERR no open session"});
    // Shows that exactly the ten data bytes were consumed. Had they stayed in the stream, this
    // command would have been read as "0123456789noop".
    EXPECT_EQ(c->command("noop"), Lines{"OK "});
    EXPECT_EQ(c->command("setSpeed 60"), Lines{"ERR missing or invalid argument"});
    EXPECT_EQ(c->command("setCopies 0"), Lines{"ERR missing or invalid argument"});
    EXPECT_EQ(c->command("setProtocol x"), Lines{"ERR invalid"});
    EXPECT_EQ(c->command("setVolumeID"), Lines{"ERR setVolumeID <ID>"});
    EXPECT_EQ(c->command("setMedium"), Lines{"ERR setMedium [CD-R | DVD+RW | DVD+R]"});
    // Sizes that would wrap or go negative are no sizes at all: data of
    // unknown length follows, and the connection ends after the error.
    for (const char *size : {"x3", "-5", "4294967296", "99999999999999999999"}) {
        auto d = connect();
        // 4294967296 is 2^32 and would become 0 in 32 bits; the twenty nines exceed 64 bits. The
        // noop stands where the data would be and must not be answered. Each size needs its own
        // connection, since the error ends it.
        d->send(std::string("putFile a ") + size + " 644 0\nnoop\n");
        EXPECT_EQ(d->reply(), Lines{"ERR error in command"}) << size;
        EXPECT_EQ(d->line(), "<eof>") << size;
    }
}

TEST_F(CommandsE2E, RefusedUploadsInASessionConsumeTheirData) {
    start();
    // The size parses and a later check fails: its bytes are dropped.
    auto c = connect();
    EXPECT_EQ(c->command("newSession"), Lines{"OK "});
    // "noop" and a line end are 5 bytes, so the two lines are exactly the 10 announced. 999 is no
    // octal mode, which makes the command fail after its size is known.
    c->send("putFile m 10 999 0\nnoop\nnoop\n");
    EXPECT_EQ(c->reply(), Lines{"ERR error in command"});
    // This expects an error on purpose: if the data had been run as commands, an "OK " from one of
    // the noops would be read here instead.
    EXPECT_EQ(c->command("setSpeed 60"), Lines{"ERR missing or invalid argument"});
    // An argument too few or too many: the size cannot be trusted, and the
    // connection ends after the error.
    for (const char *line : {"putFile m 10 644", "putFileContinue 10 x", "putTrack 10"}) {
        auto d = connect();
        EXPECT_EQ(d->command("newSession"), Lines{"OK "});
        d->send(std::string(line) + "\nnoop\nnoop\n");
        EXPECT_EQ(d->reply(), Lines{"ERR error in command"}) << line;
        EXPECT_EQ(d->line(), "<eof>") << line;
    }
}

TEST_F(CommandsE2E, AudioTracksNeedAudioSupport) {
    start({"audioCDSupport off"});
    auto c = connect();
    c->send("putTrack wav 4\nnoop");
    EXPECT_EQ(c->reply(), Lines{"ERR no open session"});
    EXPECT_EQ(c->command("newSession"), Lines{"OK "});
    for (const char *kind : {"wav", "MP3", "ogg"}) {
        // The four data bytes spell a command without a line end. If a refusal left them unread,
        // they would run into the next line and spoil its reply.
        c->send(std::string("putTrack ") + kind + " 4\nnoop");
        EXPECT_EQ(c->reply(), Lines{"ERR no audio CD support"}) << kind;
    }
    EXPECT_EQ(c->command("noop"), Lines{"OK "});
}

}  // namespace

// n characters "A", each percent-encoded.
std::string encodedA(int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += "%41";
    return out;
}

// A project replays each recorded line as the client sent it: decoding it
// would lose where a name with a blank or an escape ends.
TEST_F(CommandsE2E, ProjectsReplayTheLinesAsSent) {
    start();
    writeAccount("pat", "patpw");
    struct Case {
        int protocol;
        std::string line;
    } cases[] = {
        {4, "mv a%20b c"},
        {4, "add dir/x%25y%0Az 12"},
        {4, "type  two  blanks"},
        {3, "mv a\\_b c"},
        {2, "rm a\\_b"},
        {1, "mkdir one\\_two"},
        // A name of 1,500 characters, three times as long encoded: one line.
        {4, "mv " + encodedA(1500) + " b"},
    };
    for (const Case &c : cases) {
        auto client = connect();
        // Logging in needs protocol 3, because protocol 1 would leave the client anonymous and
        // unable to save. The login survives the switch to the protocol of the case.
        EXPECT_EQ(client->command("setProtocol 3"), Lines{"OK "});
        EXPECT_EQ(client->command("login pat patpw"), Lines{"OK LOGIN completed"});
        EXPECT_EQ(client->command("setProtocol " + std::to_string(c.protocol)), Lines{"OK "});
        // The cases share one project name, so saving again must replace the earlier recording;
        // otherwise loadProject would return more than one HINT.
        EXPECT_EQ(client->command("saveProject replay"), Lines{"OK "});
        EXPECT_EQ(client->command(c.line), Lines{"OK "}) << c.line;
        EXPECT_EQ(client->command("loadProject replay"), (Lines{"HINT " + c.line, "OK "}))
            << "protocol " << c.protocol;
    }
}

// Failed logins slow down the address they come from, not another one, and
// each failure is one numbered line in the log.
TEST_F(CommandsE2E, FailedLoginsSlowTheirAddressOnly) {
    // Long enough that the other address's login is done well before the
    // first address's delayed attempt, even on a loaded machine.
    start({"loginFailureDelay 20000"});
    writeAccount("bob", "Sesame7x");
    Client guesser(box->port, true, "127.0.0.1");
    ASSERT_EQ(guesser.reply().back(), "OK connected");
    EXPECT_EQ(guesser.command("setProtocol 4"), Lines{"OK "});
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(guesser.command("login bob guess" + std::to_string(i)),
                  Lines{"ERR Invalid password."});
    }
    // Sent without waiting for the reply; command() would hold up the test until the delay is over
    // and leave nothing to compare.
    guesser.send("login bob guess4\n");  // waits its 20 s turn
    Client other(box->port, true, "127.0.0.2");
    ASSERT_EQ(other.reply().back(), "OK connected");
    EXPECT_EQ(other.command("setProtocol 4"), Lines{"OK "});
    EXPECT_EQ(other.command("login bob Sesame7x"), Lines{"OK LOGIN completed"});
    // Checked after the other address has finished its login, with no further waiting: a reply
    // already there would mean that the fourth guess was not delayed.
    EXPECT_EQ(guesser.line(0), "<timeout>") << "the fourth guess was not held back";
    // The fourth guess is still waiting at this point, so the lines looked for are failures 1 to
    // 3.
    std::string logged = everythingLogged();
    for (int i = 1; i <= 3; i++) {
        std::string line = "login failed from 127.0.0.1, failure " + std::to_string(i) +
                           ", user bob: Invalid password.";
        EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
    }
}
