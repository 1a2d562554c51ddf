// Hostile clients against the real daemon: each row is one attack (who sends
// what), the replies it must get, and what must not change on disk (the
// accounts file, other users' projects and sessions, the spool, the mail).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/tests/harness.h"
#include "server/accounts.h"

namespace {

using e2e::Client;
using e2e::Sandbox;
using Lines = std::vector<std::string>;

// One connection of a row. user: the account it logs in as first (under
// protocol 4), "" for an anonymous one. Each send is written as it is (a
// command line with its LF, or the data of an upload) and answered by the
// lines of expect in turn: an expected line is the final line of a reply,
// or "<eof>" when the daemon must have closed the connection. A send with
// no expected lines is answered by nothing (data, say).
struct Step {
    std::string send;
    Lines expect;
};
struct Conn {
    std::string user;
    std::vector<Step> steps;
    // The loopback address the connection comes from (nullptr: 127.0.0.1).
    const char *from = nullptr;
};

struct Attack {
    const char *what;
    // Connections made first and held open through the attack: they build
    // what the attacker must not reach.
    std::vector<Conn> setup;
    Conn attack;
    // Paths below the sandbox that may change, by their beginnings (a
    // directory is written with its "/"): a path changes when it appears,
    // goes or gets other bytes, another mode or another link target.
    std::vector<std::string> mayChange;
    // Changes the sandbox by hand after the setup (what a local user could
    // have done), or nullptr.
    void (*prepare)(const std::string &sandbox) = nullptr;
};

// The accounts every row can use, with their passwords.
const std::map<std::string, std::string> &knownAccounts() {
    static const std::map<std::string, std::string> accounts = {
        {"alice", "alicepw"},
        {"bob", "bobpw"},
        {"carol", "carolpw"},
        // Two accounts sharing their first 63 characters.
        {std::string(63, 'u') + "a", "longapw"},
        {std::string(63, 'u') + "b", "longbpw"},
    };
    return accounts;
}

std::string bytes(size_t n, char c) {
    return std::string(n, c);
}

// A putFile line and its data.
std::string upload(const std::string &name, const std::string &data) {
    return "putFile " + name + " " + std::to_string(data.size()) + " 644 0\n" + data;
}

// A path of 95 directories, about 1,150 characters on the line.
std::string deepPath() {
    std::string path;
    for (int i = 0; i < 95; i++) path += "dir" + std::to_string(1000000 + i) + "/";
    return path + "f";
}

const std::string kTwoMB = bytes(2 << 20, 's');

// An account from before yescrypt: its line holds the DES form, which
// counts only the first 8 characters of "davepw8X".
void appendOldAccount(const std::string &sandbox) {
    std::ofstream(sandbox + "/etc/accounts", std::ios::app)
        << "dave:" << maskPassword("davepw8X") << ":dave@example.org\n";
}

// An account made since, with a password of 9 characters.
void appendNewAccount(const std::string &sandbox) {
    std::ofstream(sandbox + "/etc/accounts", std::ios::app)
        << "erin:" << hashPassword("abcdefgh1") << ":erin@example.org\n";
}

const std::vector<Attack> &attacks() {
    const std::string longA = std::string(63, 'u') + "a";
    const std::string longB = std::string(63, 'u') + "b";
    const std::string longAnonymous = "user noID " + bytes(120, 'n') + "\n";
    static const std::vector<Attack> rows = {
        {"an upload whose line is long but legal stores its data, which never runs",
         {},
         {"alice",
          {{"newSession deep\n", {"OK "}},
           {upload(deepPath(), "changePassword OWNEDBYFILE\n"), {"OK file stored"}},
           {"noop\n", {"OK "}}}},
         {"spool/alice-deep/"}},
        {"a line longer than any legal one closes the connection before its data runs",
         {},
         {"alice",
          {{"newSession long\n", {"OK "}},
           {upload(bytes(40000, 'x'), "changePassword OWNEDBYFILE\n"),
            {"ERR command line too long", "<eof>"}}}},
         {"spool/alice-long/"}},
        {"an upload with an argument missing closes the connection before its data runs",
         {},
         {"alice",
          {{"newSession missing\n", {"OK "}},
           {"putFile a 1 644\nXchangePassword OWNEDBYFILE\n", {"ERR error in command", "<eof>"}}}},
         {"spool/alice-missing/"}},
        {"an upload whose size is no number closes the connection before its data runs",
         {},
         {"alice",
          {{"newSession nosize\n", {"OK "}},
           {"putFile a x 644 0\nchangePassword OWNEDBYFILE\n", {"ERR error in command", "<eof>"}}}},
         {"spool/alice-nosize/"}},
        {"an upload whose size parses but whose mode does not drops its data",
         {},
         {"alice",
          {{"newSession nomode\n", {"OK "}},
           {"putFile a 27 9x9 0\nchangePassword OWNEDBYFILE\n", {"ERR error in command"}},
           {"noop\n", {"OK "}}}},
         {"spool/alice-nomode/"}},
        {"an account named \".\" is refused and no mail goes out",
         {},
         {"", {{"newAccount . me@example.org\n", {"ERR invalid user name"}}}},
         {}},
        {"an account name with a leading \".\" is refused",
         {},
         {"", {{"newAccount .profile me@example.org\n", {"ERR invalid user name"}}}},
         {}},
        {"an account name longer than its directory allows is refused",
         {},
         {"", {{"newAccount " + bytes(300, 'l') + " me@example.org\n", {"ERR invalid user name"}}}},
         {}},
        {"an account \".\" from before does not reach the projects of others",
         {{"alice", {{"saveProject diary\n", {"OK "}}, {"add secret\n", {"OK "}}}}},
         {"",
          {{"setProtocol 4\n", {"OK "}},
           {"login . dotpw\n", {"ERR invalid user name"}},
           {"loadProject alice/diary\n", {"ERR Not logged in."}},
           {"saveProject alice/diary\n", {"ERR Not logged in."}}}},
         {},
         // An account a station may hold from before names were checked.
         [](const std::string &sandbox) {
             std::ofstream(sandbox + "/etc/accounts", std::ios::app)
                 << ".:" << hashPassword("dotpw") << ":dot@example.org\n";
         }},
        {"a project name with a \"/\" is refused",
         {{"alice", {{"saveProject diary\n", {"OK "}}, {"add secret\n", {"OK "}}}}},
         {"bob",
          {{"saveProject sub/diary\n", {"ERR invalid project name"}},
           {"loadProject sub/diary\n", {"ERR invalid project name"}}}},
         {}},
        {"a project that is a link in the user's directory is not followed",
         {{"alice", {{"saveProject diary\n", {"OK "}}, {"add secret\n", {"OK "}}}},
          {"bob", {{"saveProject own\n", {"OK "}}, {"add mine\n", {"OK "}}, {"noop\n", {"OK "}}}}},
         {"bob",
          {{"loadProject peek\n", {"ERR Cannot open peek"}},
           {"saveProject peek\n", {"ERR Cannot open peek"}},
           {"add overwritten\n", {"ERR unknown command"}}}},
         {},
         // bob's project "peek" is a link to alice's.
         [](const std::string &sandbox) {
             std::string peek = sandbox + "/home/bob/peek";
             unlink(peek.c_str());
             if (symlink((sandbox + "/home/alice/diary").c_str(), peek.c_str()) != 0)
                 ADD_FAILURE() << "cannot make " << peek;
         }},
        {"two users with the same first 63 characters keep their sessions apart",
         {{longA,
           {{"newSession s\n", {"OK "}},
            {upload("secret.txt", "alice's long secret\n"), {"OK file stored"}},
            {"closeSession\n", {"OK "}}}}},
         {longB,
          {{"openSession s\n", {"OK "}},
           {"remove secret.txt\n", {"OK file removed"}},
           {upload("secret.txt", "overwritten\n"), {"OK file stored"}}}},
         {"spool/" + longB + "-s/"}},
        {"two anonymous clients with the same long names keep their connection's session",
         {{"", {{longAnonymous, {"OK "}}, {"newSession\n", {"OK "}}}}},
         {"", {{longAnonymous, {"OK "}}, {"newSession\n", {"OK "}}}},
         {"spool/:"}},
        {"an upload that cannot fit the spool deletes no stored session",
         {{"alice",
           {{"newSession s1\n", {"OK "}},
            {upload("two.bin", kTwoMB), {"OK file stored"}},
            {"newSession s2\n", {"OK "}},
            {upload("two.bin", kTwoMB), {"OK file stored"}},
            {"closeSession\n", {"OK "}}}},
          {"carol",
           {{"newSession open\n", {"OK "}},
            {upload("three.bin", bytes(3 << 20, 'e')), {"OK file stored"}}}}},
         // 7 MB stored, 3 MB of it in use: 6 MB more fit nowhere.
         {"",
          {{"newSession\n", {"OK "}},
           {upload("big.bin", bytes(6 << 20, 'b')), {"ERR out of disk space"}},
           {"noop\n", {"OK "}}}},
         {"spool/:"}},
        {"a client name too long for the image's preparer text still burns",
         {},
         {"",
          {{"user noID " + bytes(1000, 'p') + "\n", {"OK "}},
           {"newSession\n", {"OK "}},
           {upload("a.txt", "data\n"), {"OK file stored"}},
           {"burnSession\n", {"OK cdrecord success"}}}},
         {"spool/:", "spool/cdimage", "log/"}},
        {"an e-mail address with a control character is refused and no mail goes out",
         {},
         {"",
          {{"setProtocol 4\n", {"OK "}},
           {"newAccount eve4 a%09b@example.org\n", {"ERR invalid e-mail address"}}}},
         {}},
        {"an e-mail address without \"@\" is refused and no mail goes out",
         {},
         {"", {{"newAccount eve5 nobody\n", {"ERR invalid e-mail address"}}}},
         {}},
        {"a logged-out connection cannot change a password",
         {},
         {"",
          {{"setProtocol 4\n", {"OK "}},
           {"changePassword OWNED\n", {"ERR Not logged in."}},
           {"login alice OWNED\n", {"ERR Invalid password."}}}},
         {}},
        {"a login under protocol 1 checks nothing and so opens nothing",
         {},
         {"",
          {{"login alice guessed\n", {"OK LOGIN completed"}},
           {"saveProject diary\n", {"ERR Not logged in."}},
           {"changePassword OWNED\n", {"ERR Not logged in."}}}},
         {}},
        {"a wrong guess at an old DES line leaves it as it is",
         {},
         {"", {{"setProtocol 4\n", {"OK "}}, {"login dave wrongpw\n", {"ERR Invalid password."}}}},
         {},
         appendOldAccount},
        {"the right password turns an old DES line into yescrypt",
         {},
         {"", {{"setProtocol 4\n", {"OK "}}, {"login dave davepw8X\n", {"OK LOGIN completed"}}}},
         {"etc/accounts"},
         appendOldAccount},
        {"a password differing only in its 9th character is refused for a new entry",
         {},
         {"",
          {{"setProtocol 4\n", {"OK "}}, {"login erin abcdefgh2\n", {"ERR Invalid password."}}}},
         {},
         appendNewAccount},
        {"guesses from one address leave a login from another as it was",
         {{"",
           {{"setProtocol 4\n", {"OK "}},
            {"login bob guess1\n", {"ERR Invalid password."}},
            {"login bob guess2\n", {"ERR Invalid password."}},
            {"login bob guess3\n", {"ERR Invalid password."}}},
           "127.0.0.5"}},
         {"bob", {{"noop\n", {"OK "}}}, "127.0.0.6"},
         {}},
    };
    return rows;
}

// Everything below the sandbox that an attack could touch, path to a text of
// its type, mode and bytes. The daemon's own logs and the emulated drives
// are not part of it.
using Snapshot = std::map<std::string, std::string>;

void snapshotInto(const std::string &top, const std::string &rel, Snapshot &out) {
    DIR *dir = opendir((top + "/" + rel).c_str());
    if (!dir) return;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = rel.empty() ? name : rel + "/" + name;
        if (path == "log" || path == "run" || path == "vdrive" || path == "stdout" ||
            path == "prefix")
            continue;
        std::string full = top + "/" + path;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        std::string mode = std::to_string(st.st_mode);
        if (S_ISDIR(st.st_mode)) {
            out[path + "/"] = "dir " + mode;
            snapshotInto(top, path, out);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            out[path] = "link " + std::string(target, n > 0 ? n : 0);
        } else {
            out[path] = "file " + mode + " " + e2e::readFile(full);
        }
    }
    closedir(dir);
}

Snapshot snapshot(const std::string &top) {
    Snapshot s;
    snapshotInto(top, "", s);
    return s;
}

bool mayChange(const std::string &path, const std::vector<std::string> &allowed) {
    for (const std::string &a : allowed) {
        if (path.compare(0, a.size(), a) == 0) return true;
    }
    return false;
}

// What differs between two snapshots outside the allowed paths, one path a
// line, "" when nothing does.
std::string changes(const Snapshot &before, const Snapshot &after,
                    const std::vector<std::string> &allowed) {
    std::string out;
    auto show = [](const std::string &v) { return v.size() > 60 ? v.substr(0, 60) + "..." : v; };
    for (auto &[path, value] : before) {
        if (mayChange(path, allowed)) continue;
        auto other = after.find(path);
        if (other == after.end()) {
            out += "gone: " + path + "\n";
        } else if (other->second != value) {
            out += "changed: " + path + " (" + show(value) + " -> " + show(other->second) + ")\n";
        }
    }
    for (auto &[path, value] : after) {
        if (!mayChange(path, allowed) && before.find(path) == before.end())
            out += "new: " + path + "\n";
    }
    return out;
}

// One daemon for the whole table: a spool of 8 MB for four sessions of at
// most 7 MB, short waits for a disc,
// a CD-R in the writer, and a stand-in "mail" that leaves a file behind.
class HostileE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        box = new Sandbox({"logLevel 3", "discWaitPercent 2", "ejectOnReservation off",
                           "maxMBytesInSpoolDir 8", "maxMBytesPerSession 7", "maxOpenSessions 4"});
        if (!box->made) return;
        std::string bin = box->dir + "/mailbin";
        mkdir(bin.c_str(), 0755);
        std::ofstream(bin + "/mail") << "#!/bin/sh\n"
                                     << "printf '%s\\n' \"$@\" >> " << box->dir << "/mail.args\n"
                                     << "cat >> " << box->dir << "/mail.input\n";
        chmod((bin + "/mail").c_str(), 0755);
        box->env["PATH"] = bin + ":" + box->env["PATH"];
        box->env["LC_ALL"] = "C";
        writeAccounts();
        std::string vdrive = std::string(BST_BINARY_DIR) + "/bin/vdrive";
        e2e::runProgram({vdrive, "insert", "0,0,0", "cd-r"}, box->dir + "/vdrive.out",
                        {{"VDRIVE_DIR", box->dir + "/vdrive"}});
        started = box->start();
    }
    static void TearDownTestSuite() {
        delete box;
        box = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(box != nullptr && box->made);
        ASSERT_TRUE(started) << box->logText();
    }

    // Every row starts from the known accounts, whatever the rows before it
    // did to them.
    static void writeAccounts() {
        std::ofstream accounts(box->dir + "/etc/accounts");
        for (auto &[user, password] : knownAccounts())
            accounts << user << ":" << hashPassword(password.c_str()) << ":nobody@example.org\n";
    }

    // The protocol connections the daemon holds, by its metrics; -1 when
    // it does not say.
    static int openConnections() {
        std::string metrics = e2e::httpGet(box->port, "/metrics");
        size_t at = metrics.find("\nbst_connections ");
        return at == std::string::npos ? -1 : atoi(metrics.c_str() + at + 17);
    }

    // Opens a connection as the Conn says and runs its steps; failures
    // name the row and the step.
    std::unique_ptr<Client> run(const Conn &conn, const std::string &role) {
        auto c = std::make_unique<Client>(box->port, true, conn.from);
        EXPECT_EQ(c->reply().back(), "OK connected") << role;
        if (!conn.user.empty()) {
            EXPECT_EQ(c->command("setProtocol 4").back(), "OK ") << role;
            EXPECT_EQ(c->command("login " + conn.user + " " + knownAccounts().at(conn.user)).back(),
                      "OK LOGIN completed")
                << role << ": login as " << conn.user.substr(0, 70);
        }
        for (size_t i = 0; i < conn.steps.size(); i++) {
            const Step &step = conn.steps[i];
            c->send(step.send);
            std::string shown = step.send.substr(0, step.send.find('\n')).substr(0, 70);
            for (const std::string &want : step.expect) {
                // A burn under the sanitizers takes a while on a loaded machine.
                std::string got = want == "<eof>" ? c->line(20000) : c->reply(120000).back();
                EXPECT_EQ(got, want) << role << ", step " << i + 1 << " <" << shown << ">";
                replies += (replies.empty() ? "" : " | ") + got;
            }
        }
        return c;
    }

    static Sandbox *box;
    static bool started;
    // The replies the rows got, in turn (shown with BST_SHOW_REPLIES set).
    std::string replies;
};

Sandbox *HostileE2E::box = nullptr;
bool HostileE2E::started = false;

TEST_F(HostileE2E, NoAttackReachesWhatItMustNot) {
    for (const Attack &row : attacks()) {
        SCOPED_TRACE(row.what);
        writeAccounts();
        replies.clear();
        std::vector<std::unique_ptr<Client>> held;
        for (const Conn &conn : row.setup) {
            held.push_back(run(conn, "setup"));
        }
        if (row.prepare) row.prepare(box->dir);
        // A recording ends at the next command that is not recorded: the
        // setup's projects are whole once their connections have said noop.
        for (auto &c : held) c->command("noop");
        Snapshot before = snapshot(box->dir);
        { std::unique_ptr<Client> attacker = run(row.attack, "attack"); }
        Snapshot after = snapshot(box->dir);
        if (getenv("BST_SHOW_REPLIES")) std::cerr << row.what << ": " << replies << "\n";
        EXPECT_EQ(changes(before, after, row.mayChange), "");
        held.clear();
        // The next row starts once the daemon is done with these connections
        // (and has removed their temporary sessions).
        bool done = false;
        for (int i = 0; i < 1000 && !done; i++) {
            done = openConnections() == 0;
            if (!done) usleep(20000);
        }
        EXPECT_TRUE(done) << "the daemon did not end the row's connections within 20 s (it holds "
                          << openConnections() << ")";
    }
}

}  // namespace
