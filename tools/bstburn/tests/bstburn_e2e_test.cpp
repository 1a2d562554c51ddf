// bstburn against the real daemon in a sandbox on emulated drives: data
// discs read back with isoinfo, offline burns, audio CDs, refusals and
// exit statuses, the progress line on a terminal and through a pipe,
// Ctrl-C during a wait, and accounts.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/tests/run_program.h"
#include "base/tests/test_certs.h"
#include "server/tests/jobs_fixture.h"

namespace {

using jobs::Args;
using jobs::Lines;
namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class BstburnE2E : public jobs::JobsE2E {
  protected:
    std::string program() const { return std::string(BST_BINARY_DIR) + "/bin/bstburn"; }
    std::string server() const { return "localhost:" + std::to_string(box->port); }

    // The environment of a client: the test's own, without a station
    // address unless one is given.
    std::vector<std::string> clientEnv(const std::map<std::string, std::string> &extra) {
        std::vector<std::string> env;
        for (char **e = environ; *e; e++) {
            if (strncmp(*e, "BSTSERVER=", 10) != 0) env.push_back(*e);
        }
        for (auto &[k, v] : extra) env.push_back(k + "=" + v);
        return env;
    }

    // Starts bstburn with its output into files, in the environment of a
    // client; the pid.
    pid_t spawn(const Args &args, const std::string &outFile, const std::string &errFile,
                const std::map<std::string, std::string> &env = {}) {
        Args all = {program()};
        all.insert(all.end(), args.begin(), args.end());
        return testutil::startProgram(
            all, {.out = outFile, .err = errFile, .unset = {"BSTSERVER"}, .set = env});
    }

    // A client is given ten minutes: the big tree's upload and burn under
    // the sanitizer build on a loaded machine.
    static int waitFor(pid_t pid) { return testutil::waitForExit(pid, 600); }
    // bstburn with standard output and error through pipes (files here).
    Outcome run(const Args &args, const std::map<std::string, std::string> &env = {}) {
        static int calls = 0;
        std::string base = box->dir + "/bstburn." + std::to_string(calls++);
        pid_t pid = spawn(args, base + ".out", base + ".err", env);
        Outcome r;
        if (pid < 0) return r;
        r.status = waitFor(pid);
        r.out = e2e::readFile(base + ".out");
        r.err = e2e::readFile(base + ".err");
        return r;
    }

    // bstburn on a pseudo-terminal: everything it wrote there.
    Outcome runOnTerminal(const Args &args) {
        std::vector<std::string> envText = clientEnv({{"TERM", "xterm"}});
        std::vector<std::string> all = {program()};
        all.insert(all.end(), args.begin(), args.end());
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            std::vector<char *> argv, envp;
            for (std::string &s : all) argv.push_back(s.data());
            argv.push_back(nullptr);
            for (std::string &s : envText) envp.push_back(s.data());
            envp.push_back(nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        Outcome r;
        if (pid < 0) return r;
        char buf[4096];
        while (true) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 120000) <= 0) break;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the client has gone
            r.out.append(buf, (size_t)n);
        }
        close(master);
        r.status = waitFor(pid);
        return r;
    }

    // A tree of one big file and many small ones, with a link to a file
    // (sent as the file it points to).
    std::string bigTree(size_t bigBytes, int smallFiles) {
        std::string root = makeTree("tree", bigBytes);
        for (int i = 0; i < smallFiles; i++) {
            std::string dir = root + "/many/d" + std::to_string(i / 100);
            fs::create_directories(dir);
            std::ofstream(dir + "/f" + std::to_string(i) + ".txt")
                << "small file " << i << "\n"
                << std::string((size_t)(i % 97), 'x');
        }
        fs::create_symlink("top.txt", root + "/link to top");
        return root;
    }

    // The tree on the disc: every path, every file byte for byte; a link
    // is there as the file it points to.
    void expectOnDisc(const std::string &root) {
        std::string text = isoinfo({"-R", "-f"}, disc());
        std::set<std::string> listed, expected;
        std::istringstream lines(text);
        for (std::string l; std::getline(lines, l);) listed.insert(l);
        for (auto &e : fs::recursive_directory_iterator(root)) {
            std::string name = "/" + e.path().lexically_relative(root).string();
            expected.insert(name);
            if (e.is_regular_file()) {
                EXPECT_TRUE(isoinfo({"-R", "-x", name}, disc()) == e2e::readFile(e.path().string()))
                    << name;
            }
        }
        EXPECT_EQ(listed, expected);
    }

    // Waits until the emulated writer's disc holds data and the writer is
    // free again (the daemon wrote its statistics line).
    bool waitForBurn(size_t sessionsLines, int seconds = 120) {
        for (int i = 0; i < seconds * 10; i++) {
            if (statistics("sessions").size() >= sessionsLines) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

// A file of 300 MB beside the small ones: about ten seconds on two cores.
constexpr size_t kBigFileBytes = 300 * 1000 * 1000;

TEST_F(BstburnE2E, BurnsATreeThatReadsBackByteForByte) {
    start({"maxMBytesPerSession 700", "maxMBytesInSpoolDir 1500", "logLevel 4"});
    std::string root = bigTree(kBigFileBytes, 1000);
    Outcome r = run({"--server", server(), "burn", "--volume-id", "big tree", root});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Through a pipe: plain lines, nothing drawn over.
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("upload 100 %"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("done: cdrecord success\n")) << r.out;
    expectOnDisc(root);
    EXPECT_NE(isoinfo({"-d"}, disc()).find("Volume id: big tree"), std::string::npos);
    // Files are started, continued and ended, never sent as one putFile.
    std::string log = box->logText();
    EXPECT_EQ(log.find("command: <putFile "), std::string::npos);
    EXPECT_NE(log.find("command: <putFileContinue " + std::to_string(kBigFileBytes) + ">"),
              std::string::npos);
    EXPECT_NE(log.find("command: <putFileEnd 644 "), std::string::npos);
}

TEST_F(BstburnE2E, OfflineReturnsAfterTheUploadAndTheDiscIsStillBurnt) {
    start();
    std::string root = makeTree("offline", 3 * 1000 * 1000);
    // No disc until the client is back: it cannot have waited for the burn,
    // however slow the machine.
    ASSERT_EQ(vd({"eject", "0,0,0"}), 0);
    Outcome r = run({"--server", server(), "burn", "--offline", root});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("offline"), std::string::npos) << r.out;
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
    ASSERT_TRUE(waitForBurn(1)) << "no statistics line of the offline burn in 120 s\n"
                                << box->logText();
    EXPECT_TRUE(statistics("sessions")[0].ends_with(" OK")) << statistics("sessions")[0];
    expectOnDisc(root);
}

TEST_F(BstburnE2E, BurnsAudioFilesAsTracksInTheirOrder) {
    for (const char *tool : {"sox", "lame", "oggenc", "mpg123", "ogg123"}) {
        if (!jobs::onPath(tool)) GTEST_SKIP() << tool << " is needed";
    }
    start();
    std::string dir = box->dir + "/audio";
    fs::create_directories(dir);
    // One, three and five seconds: the tracks' lengths tell their order.
    auto tone = [&](const std::string &wav, const char *seconds) {
        return jobs::runTo({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
                            seconds, "sine", "440"},
                           "/dev/null");
    };
    ASSERT_EQ(tone(dir + "/a.wav", "1"), 0);
    ASSERT_EQ(tone(dir + "/b.wav", "3"), 0);
    ASSERT_EQ(tone(dir + "/c.wav", "5"), 0);
    ASSERT_EQ(jobs::runTo({"lame", "--quiet", dir + "/a.wav", dir + "/a.mp3"}, "/dev/null"), 0);
    ASSERT_EQ(jobs::runTo({"oggenc", "-Q", "-o", dir + "/b.ogg", dir + "/b.wav"}, "/dev/null"), 0);
    Outcome r =
        run({"--server", server(), "audio", dir + "/a.mp3", dir + "/b.ogg", dir + "/c.wav"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string st = status();
    EXPECT_NE(st.find("tracks: 3\n"), std::string::npos) << st;
    std::vector<long> sizes;
    for (int t = 1; t <= 3; t++) {
        std::string prefix = "track " + std::to_string(t) + ": ";
        size_t at = st.find(prefix);
        ASSERT_NE(at, std::string::npos) << st;
        std::string line = st.substr(at, st.find('\n', at) - at);
        EXPECT_NE(line.find("audio"), std::string::npos) << line;
        long start = 0, size = 0;
        ASSERT_EQ(sscanf(line.c_str() + prefix.size(), "start %ld size %ld", &start, &size), 2);
        sizes.push_back(size);
    }
    // 75 blocks a second, give or take the decoders' padding.
    EXPECT_NEAR(sizes[0], 75, 30);
    EXPECT_NEAR(sizes[1], 225, 30);
    EXPECT_NEAR(sizes[2], 375, 30);
}

TEST_F(BstburnE2E, ExitStatusesTellRefusalsFromUnreachableStationsAndUsageErrors) {
    start();
    std::string root = makeTree("statuses", 0);
    // A disc burnt once: a second burn of a closed disc is refused.
    ASSERT_EQ(run({"--server", server(), "burn", root}).status, 0);
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    // Bound but not listening: connections to it are refused.
    e2e::HeldPort closed(e2e::HeldPort::bound);
    int closedPort = closed.port;
    struct Case {
        const char *what;
        Args args;
        std::map<std::string, std::string> env;
        int status;
        std::string stderrHas;
    };
    std::vector<Case> cases = {
        {"refused by the station",
         {"--server", server(), "burn", root},
         {},
         1,
         "medium is not empty"},
        {"nothing listens",
         {"--server", "localhost:" + std::to_string(closedPort), "burn", root},
         {},
         3,
         "cannot reach localhost:" + std::to_string(closedPort)},
        {"the address from BSTSERVER",
         {"burn", root},
         {{"BSTSERVER", "localhost:" + std::to_string(closedPort)}},
         3,
         "cannot reach"},
        {"no such host", {"--server", "no-such-host.invalid", "status"}, {}, 3, "cannot reach"},
        {"unknown option", {"--server", server(), "burn", "--bogus", root}, {}, 2, "--bogus"},
        {"no paths", {"--server", server(), "burn"}, {}, 2, "PATH"},
        {"no sub-command", {}, {}, 2, ""},
        {"a mistyped command",
         {"--server", server(), "burm", root},
         {},
         2,
         "bstburn: unknown command 'burm'; did you mean 'burn'?\n"},
        {"a path that is not there",
         {"--server", server(), "burn", root + "/none"},
         {},
         2,
         "No such file or directory"},
        {"not an audio file",
         {"--server", server(), "audio", root + "/top.txt"},
         {},
         2,
         "not a WAV, MP3 or Ogg Vorbis file"},
        {"a bad address", {"--server", "host:port", "status"}, {}, 2, "not a station address"},
    };
    for (const Case &c : cases) {
        Outcome r = run(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << c.what << ": " << r.err;
    }
    // The station's own address in BSTSERVER is used when --server is not.
    Outcome s = run({"status"}, {{"BSTSERVER", server()}});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("writer 1 (VDRIVE DVD+-RW"), std::string::npos) << s.out;
}

TEST_F(BstburnE2E, TheProgressLineRedrawsOnATerminalAndJsonGivesOneObjectPerEvent) {
    start();
    std::string root = makeTree("terminal", 4 * 1000 * 1000);
    // A paced writer, so that the writing shows in several steps.
    ASSERT_EQ(vd({"speed", "0,0,0", "16"}), 0);
    Outcome t = runOnTerminal({"--server", server(), "burn", root});
    EXPECT_EQ(t.status, 0) << t.out;
    // Each redraw starts at the line's beginning; the segments between
    // carriage returns are the states shown one after the other.
    Lines shown;
    size_t start = 0;
    for (size_t cr; (cr = t.out.find('\r', start)) != std::string::npos; start = cr + 1)
        shown.push_back(t.out.substr(start, cr - start));
    shown.push_back(t.out.substr(start));
    auto seen = [&](const std::string &text) {
        return std::any_of(shown.begin(), shown.end(),
                           [&](const std::string &s) { return s.rfind(text, 0) == 0; });
    };
    EXPECT_TRUE(seen("upload 100 %")) << t.out;
    EXPECT_TRUE(seen("writing 100 %")) << t.out;
    EXPECT_GT(std::count_if(shown.begin(), shown.end(),
                            [](const std::string &s) { return s.rfind("writing ", 0) == 0; }),
              2)
        << t.out;
    EXPECT_TRUE(t.out.ends_with("done: cdrecord success\033[K\r\n")) << t.out;
    // The address of the job's page, where the user may follow it too.
    EXPECT_NE(t.out.find("job 1, its progress on http://" + server() + "/job/1\r\n"),
              std::string::npos)
        << t.out;

    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
    ASSERT_EQ(vd({"speed", "0,0,0", "0"}), 0);
    Outcome j = run({"--server", server(), "--json", "burn", root});
    EXPECT_EQ(j.status, 0) << j.err;
    std::vector<std::string> events;
    std::string page;
    std::istringstream lines(j.out);
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(e.is_discarded()) << line;
        events.push_back(e.value("event", ""));
        if (events.back() == "upload" && e["percent"] == 100) {
            EXPECT_EQ(e["bytes"], e["total"]) << line;
        }
        if (events.back() == "done") {
            EXPECT_EQ(e["ok"], true) << line;
        }
        if (events.back() == "job") {
            EXPECT_EQ(e["job"], 2) << line;
            EXPECT_EQ(e["page"], "http://" + server() + "/job/2") << line;
            // The page is there, and once the burn is over holds its result.
            page = e["page"].get<std::string>().substr(("http://" + server()).size());
        }
    }
    for (const char *want : {"job", "upload", "uploaded", "disc", "writing", "fixating", "done"})
        EXPECT_NE(std::find(events.begin(), events.end(), want), events.end()) << want;
    EXPECT_EQ(events.back(), "done");
    ASSERT_FALSE(page.empty());
    EXPECT_NE(e2e::httpGet(box->port, page).find("id=\"job-result\""), std::string::npos);
}

TEST_F(BstburnE2E, CtrlCWhileWaitingForADiscCancelsTheWait) {
    start();
    std::string root = makeTree("cancel", 0);
    // Ctrl-C once the client shows the wait, and once its upload is done
    // but before the station has said that the job waits.
    struct Case {
        Args style;
        std::string shown;
    } cases[] = {{{}, "insert a disc"}, {{"--json"}, "\"event\":\"uploaded\""}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.shown);
        ASSERT_EQ(vd({"eject", "0,0,0"}), 0);
        std::string out = box->dir + "/cancel.out", err = box->dir + "/cancel.err";
        Args args = {"--server", server()};
        args.insert(args.end(), k.style.begin(), k.style.end());
        args.insert(args.end(), {"burn", root});
        pid_t pid = spawn(args, out, err);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(e2e::waitForText(out, k.shown, 60)) << e2e::readFile(out);
        kill(pid, SIGINT);
        int status = -1;
        for (int i = 0; i < 300 && status < 0; i++) {
            int raw;
            if (waitpid(pid, &raw, WNOHANG) == pid)
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (status < 0) {
            kill(pid, SIGKILL);
            waitFor(pid);
        }
        EXPECT_EQ(status, 130) << e2e::readFile(out);
        EXPECT_NE(e2e::readFile(err).find("reservation cancelled"), std::string::npos)
            << e2e::readFile(err);
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
        expectWriterFree();
    }
}

TEST_F(BstburnE2E, LeavesLinksOutWithNoFollow) {
    start();
    std::string root = makeTree("links", 0);
    fs::create_symlink("top.txt", root + "/a link");
    fs::create_directory_symlink(root + "/dir with blanks", root + "/dir link");
    Outcome r = run({"--server", server(), "burn", "--no-follow", root});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("skipping the symbolic link " + root + "/a link"), std::string::npos);
    std::string listed = isoinfo({"-R", "-f"}, disc());
    EXPECT_EQ(listed.find("link"), std::string::npos) << listed;
    EXPECT_NE(listed.find("/top.txt"), std::string::npos) << listed;
}

TEST_F(BstburnE2E, AccountsLogInAndChangeTheirPassword) {
    start();
    std::string dir = box->dir + "/secrets";
    fs::create_directories(dir);
    Outcome made = run({"--server", server(), "account", "new", "alice", "alice@example.org"});
    ASSERT_EQ(made.status, 0) << made.err;
    // The stand-in mail program kept the message with the password.
    std::string mail = e2e::readFile(box->dir + "/mails.txt");
    size_t at = mail.find("Password: ");
    ASSERT_NE(at, std::string::npos) << mail;
    std::string password = mail.substr(at + 10, 8);
    std::ofstream(dir + "/good") << password << "\n";
    std::ofstream(dir + "/bad") << "WRONGPWD\n";
    std::ofstream(dir + "/new") << "a new secret\n";
    Args as = {"--server", server(), "--user", "alice", "--password-file"};
    auto with = [&](const std::string &file, Args rest) {
        Args a = as;
        a.push_back(dir + "/" + file);
        a.insert(a.end(), rest.begin(), rest.end());
        return run(a);
    };
    Outcome bad = with("bad", {"sessions"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("Invalid password."), std::string::npos) << bad.err;
    Outcome again = run({"--server", server(), "account", "new", "alice", "a@example.org"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("ID already in use."), std::string::npos) << again.err;
    EXPECT_EQ(with("good", {"sessions"}).status, 0);
    Outcome changed = with("good", {"account", "password", "--new-password-file", dir + "/new"});
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(with("good", {"sessions"}).status, 1);
    EXPECT_EQ(with("new", {"sessions"}).status, 0);
}

TEST_F(BstburnE2E, ImagesBlankingAndDiscOptionsReachTheStation) {
    start();
    std::string root = makeTree("image", 200 * 1000);
    std::string iso = box->dir + "/tree.iso";
    ASSERT_EQ(jobs::runTo({"genisoimage", "-quiet", "-R", "-V", "AN IMAGE", "-o", iso, root},
                          "/dev/null"),
              0);
    Outcome image = run({"--server", server(), "image", iso});
    EXPECT_EQ(image.status, 0) << image.out << image.err;
    EXPECT_NE(isoinfo({"-d"}, disc()).find("Volume id: AN IMAGE"), std::string::npos);
    expectOnDisc(root);

    // A CD-RW written, then blanked.
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-rw"}), 0);
    ASSERT_EQ(run({"--server", server(), "burn", root}).status, 0);
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    EXPECT_NE(status().find("blank: no\n"), std::string::npos);
    Outcome blank = run({"--server", server(), "blank", "fast"});
    EXPECT_EQ(blank.status, 0) << blank.out << blank.err;
    EXPECT_NE(status().find("blank: yes\n"), std::string::npos) << status();
    // All of it, with nothing said unless it fails.
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    Outcome all = run({"--server", server(), "--quiet", "blank", "all"});
    EXPECT_EQ(all.status, 0) << all.out << all.err;
    EXPECT_EQ(all.out + all.err, "");
    EXPECT_NE(box->logText().find("command: <blank all>"), std::string::npos);

    // The laser off: the job runs through and the disc stays blank.
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
    Outcome dummy = run({"--server", server(), "burn", "--dummy", "--speed", "4", root});
    EXPECT_EQ(dummy.status, 0) << dummy.out << dummy.err;
    EXPECT_NE(status().find("blank: yes\n"), std::string::npos) << status();
    std::string log = box->logText();
    EXPECT_NE(log.find("command: <setLaserOff>"), std::string::npos);
    EXPECT_NE(log.find("command: <setSpeed 4>"), std::string::npos);

    // An option the station refuses (more copies than its maxCopies) ends
    // the client before any upload.
    Outcome r = run({"--server", server(), "burn", "--copies", "11", root});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("--copies: missing or invalid argument"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("upload"), std::string::npos) << r.out;
}

// The disc options the other tests leave out: a verified first session
// left open, a second one with a boot image and without Joliet names, and
// a DVD+RW asked for by its medium.
TEST_F(BstburnE2E, VerifiedSessionsBootImageAndMediumThroughTheClient) {
    start();
    std::string one = box->dir + "/one", two = box->dir + "/two";
    fs::create_directories(one);
    fs::create_directories(two);
    std::ofstream(one + "/first.txt") << "the first session\n";
    std::ofstream(two + "/second.txt") << "the second session\n";
    std::string boot = box->dir + "/floppy.img";
    std::ofstream(boot, std::ios::binary) << std::string(1474560, '\xf6');

    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
    Outcome first = run({"--server", server(), "burn", "--multi", "--verify", one});
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("verifying"), std::string::npos) << first.out;
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    EXPECT_NE(status().find("appendable: yes\n"), std::string::npos) << status();

    Outcome second =
        run({"--server", server(), "burn", "--multi", "--no-joliet", "--boot", boot, two});
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    std::string st = status();
    EXPECT_NE(st.find("sessions: 2\n"), std::string::npos) << st;
    // The second session holds the first one's files as well.
    std::string start2 = sessionStart(2);
    ASSERT_NE(start2, "") << st;
    EXPECT_EQ(isoinfo({"-R", "-T", start2, "-x", "/first.txt"}, disc()), "the first session\n");
    EXPECT_EQ(isoinfo({"-R", "-T", start2, "-x", "/second.txt"}, disc()), "the second session\n");
    std::string described = isoinfo({"-d", "-T", start2}, disc());
    EXPECT_NE(described.find("El Torito"), std::string::npos) << described;
    std::string log = box->logText();
    EXPECT_NE(log.find("command: <setVerify>"), std::string::npos);
    EXPECT_NE(log.find("command: <burnSession multi>"), std::string::npos);
    EXPECT_NE(log.find("command: <setBootImage floppy.img>"), std::string::npos);

    ASSERT_EQ(vd({"insert", "0,0,0", "dvd+rw"}), 0);
    Outcome dvd = run({"--server", server(), "burn", "--medium", "dvd+rw", one});
    EXPECT_EQ(dvd.status, 0) << dvd.out << dvd.err;
    log = box->logText();
    EXPECT_NE(log.find("command: <setMedium DVD+RW>"), std::string::npos);
    // Joliet names for the first and the third run, not with --no-joliet.
    size_t joliet = 0;
    for (size_t at = 0; (at = log.find("command: <setJoliet>", at)) != std::string::npos; at++)
        joliet++;
    EXPECT_EQ(joliet, 2u);
    EXPECT_EQ(isoinfo({"-R", "-x", "/first.txt"}, disc()), "the first session\n");
}

// On a BD writer: status says it writes BD, a BD-R takes a session left
// open and one added, a BD-RE is burnt and blanked.
TEST_F(BstburnE2E, BDMediaAndTheWritersThatWriteThem) {
    start({}, {"--bd-writer"});
    Outcome s = run({"--server", server(), "status"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("writer 1 (VDRIVE BD-RE 1.00), writes BD: free"), std::string::npos)
        << s.out;
    std::string one = box->dir + "/one", two = box->dir + "/two";
    std::filesystem::create_directories(one);
    std::filesystem::create_directories(two);
    std::ofstream(one + "/first.txt") << "the first session\n";
    std::ofstream(two + "/second.txt") << "the second session\n";

    ASSERT_EQ(vd({"insert", "0,0,0", "bd-r"}), 0);
    Outcome r = run({"--server", server(), "burn", "--medium", "bd-r", "--multi", one});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    r = run({"--server", server(), "burn", "--medium", "bd-r", "--multi", two});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    std::string start2 = sessionStart(2);
    ASSERT_NE(start2, "") << status();
    EXPECT_EQ(isoinfo({"-R", "-T", start2, "-x", "/first.txt"}, disc()), "the first session\n");
    EXPECT_EQ(isoinfo({"-R", "-T", start2, "-x", "/second.txt"}, disc()), "the second session\n");

    ASSERT_EQ(vd({"insert", "0,0,0", "bd-re"}), 0);
    r = run({"--server", server(), "burn", "--medium", "bd-re", one});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    EXPECT_EQ(isoinfo({"-R", "-x", "/first.txt"}, disc()), "the first session\n");
    r = run({"--server", server(), "blank", "--medium", "bd-re", "fast"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(isoinfo({"-R", "-f"}, disc()), "");
    std::string log = box->logText();
    EXPECT_NE(log.find("command: <setMedium BD-R>"), std::string::npos);
    EXPECT_NE(log.find("command: <setMedium BD-RE>"), std::string::npos);
    // A BD-R is not blanked: the client refuses the medium.
    r = run({"--server", server(), "blank", "--medium", "bd-r"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
}

}  // namespace

namespace {

// A station whose configuration is broken refuses every client: bstburn
// status, /status.json and /metrics all say so, with the error's text.
TEST_F(BstburnE2E, ABrokenConfigurationShowsInStatusJsonAndMetrics) {
    // The check of ogg123 comes after the drives are known.
    start({"ogg123Path /nonexistent/ogg123"});
    Outcome s = run({"--server", server(), "status"});
    EXPECT_EQ(s.status, 1) << s.out << s.err;
    EXPECT_NE(s.out.find("writer 1 ("), std::string::npos) << s.out;
    EXPECT_NE(s.err.find(
                  "bstburn: the station reports an error: Cannot run ogg123 (/nonexistent/ogg123)\n"
                  "Try one of\n  - install the vorbis-tools and/or adjust ogg123Path in "),
              std::string::npos)
        << s.err;
    Outcome j = run({"--server", server(), "--json", "status"});
    EXPECT_EQ(j.status, 1) << j.out << j.err;
    nlohmann::json doc = nlohmann::json::parse(j.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << j.out;
    EXPECT_EQ(doc["health"]["ok"], false);
    EXPECT_EQ(doc["health"]["error"], "Cannot run ogg123 (/nonexistent/ogg123)");
    EXPECT_EQ(doc["health"]["hint"].get<std::string>().rfind("Try one of\n  - install the", 0), 0u)
        << doc["health"];
    std::string metrics = e2e::httpGet(box->port, "/metrics");
    EXPECT_NE(metrics.find("\nbst_up 0\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nbst_config_error 1\n"), std::string::npos) << metrics;
}

// The events of a --json run, one object per line of standard output;
// a line that is not one fails the test.
std::vector<nlohmann::json> eventsOf(const std::string &out) {
    std::vector<nlohmann::json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(e.is_object() && e.contains("event")) << line;
        if (e.is_object()) events.push_back(e);
    }
    return events;
}

TEST_F(BstburnE2E, WithJsonEveryErrorIsAnEventOfTheKindTheExitStatusTells) {
    start();
    std::string root = makeTree("jsonerrors", 0);
    e2e::HeldPort closed(e2e::HeldPort::bound);
    std::string nobody = box->dir + "/nobody.password";
    std::ofstream(nobody) << "secret\n";
    struct Case {
        const char *what;
        Args args;
        int status;
        std::string kind;
        std::string text;
    } cases[] = {
        {"nothing listens",
         {"--server", "localhost:" + std::to_string(closed.port), "burn", root},
         3,
         "unreachable",
         "cannot reach localhost:" + std::to_string(closed.port)},
        {"the login refused",
         {"--server", server(), "--user", "nobody", "--password-file", nobody, "sessions"},
         1,
         "failed",
         "login: "},
        {"an option that is not one",
         {"--server", server(), "burn", "--bogus", root},
         2,
         "usage",
         "--bogus"},
        {"a value out of range",
         {"--server", server(), "burn", "--copies", "0", root},
         2,
         "usage",
         "--copies"},
        {"a mistyped command", {"burm", root}, 2, "usage", "unknown command 'burm'"},
        {"a path that is not there",
         {"--server", server(), "burn", root + "/none"},
         2,
         "usage",
         "No such file or directory"},
        {"a list of stations where one is meant",
         {"--server", server() + "," + server(), "sessions"},
         2,
         "usage",
         "name one with --server"},
        {"a bad address", {"--server", "host:port", "status"}, 2, "usage", "not a station address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Args args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = run(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        std::vector<nlohmann::json> events = eventsOf(r.out);
        auto error = std::find_if(events.begin(), events.end(),
                                  [](const nlohmann::json &e) { return e["event"] == "error"; });
        ASSERT_NE(error, events.end()) << r.out;
        EXPECT_EQ((*error)["kind"], c.kind) << r.out;
        EXPECT_NE((*error)["text"].get<std::string>().find(c.text), std::string::npos) << r.out;
        // Standard error keeps saying it for a person.
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        // A refusal still ends the stream with its "done".
        if (c.kind == "failed") {
            EXPECT_EQ(events.back()["event"], "done") << r.out;
            EXPECT_EQ(events.back()["ok"], false) << r.out;
        }
    }
}

// Two stations: one whose writer is held by a job waiting for a disc (and
// one more job queued behind it), one whose writer is free; a port where
// nothing listens stands for a station that is down.
TEST_F(BstburnE2E, AListOfStationsSendsTheJobToAFreeWriterElseTheShortestQueue) {
    // The held writer waits a minute for its disc, longer than the test.
    start({"discWaitPercent 100", "waitForCD 1", "maxOpenSessions 6"});
    std::string root = makeTree("stations", 0);
    ASSERT_EQ(vd({"eject", "0,0,0"}), 0);
    // Holds the station's writer, and queues a second job behind it.
    auto hold = [&](e2e::Client &k, bool first) {
        upload(k, root);
        k.send("burnSession\n");
        std::string want = first ? "HINT writer reserved" : "HINT rank 1";
        for (std::string l; (l = k.line()) != want;)
            ASSERT_TRUE(jobs::startsWith(l, "INFO ") || jobs::startsWith(l, "HINT job "))
                << "waiting for \"" << want << "\": " << l;
    };
    auto heldA = connect(), queuedA = connect();
    hold(*heldA, true);
    hold(*queuedA, false);
    std::unique_ptr<e2e::Sandbox> busy = std::move(box);
    std::string busyStation = "localhost:" + std::to_string(busy->port);

    start();
    std::string freeStation = server();
    e2e::HeldPort closed(e2e::HeldPort::bound);
    std::string down = "localhost:" + std::to_string(closed.port);

    Outcome r = run({"--server", down + "," + busyStation + "," + freeStation, "burn", root});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("bstburn: station " + down + " passed over: cannot reach " + down),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("station " + freeStation + ": 1 writer(s) free"), std::string::npos)
        << r.out;
    expectOnDisc(root);

    // Now both writers are held: the job goes where fewer wait, though
    // that station comes last in the list (from BSTSERVER this time).
    ASSERT_EQ(vd({"eject", "0,0,0"}), 0);
    auto heldB = connect();
    hold(*heldB, true);
    std::string out = box->dir + "/queue.out", err = box->dir + "/queue.err";
    pid_t pid =
        spawn({"--json", "burn", root}, out, err, {{"BSTSERVER", busyStation + "," + freeStation}});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(e2e::waitForText(out, "\"event\":\"queued\"", 60)) << e2e::readFile(out);
    kill(pid, SIGINT);
    EXPECT_EQ(testutil::waitForExit(pid, 60), 130) << e2e::readFile(err);
    std::vector<nlohmann::json> events = eventsOf(e2e::readFile(out));
    auto chosen = std::find_if(events.begin(), events.end(),
                               [](const nlohmann::json &e) { return e["event"] == "station"; });
    ASSERT_NE(chosen, events.end()) << e2e::readFile(out);
    EXPECT_EQ((*chosen)["station"], freeStation);
    EXPECT_EQ((*chosen)["freeWriters"], 0);
    EXPECT_EQ((*chosen)["waiting"], 0);

    // status shows every station of the list, and says which is down.
    Outcome s = run({"--server", busyStation + "," + down + "," + freeStation, "status"});
    EXPECT_EQ(s.status, 3) << s.out << s.err;
    EXPECT_NE(s.out.find("station " + busyStation + ","), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("station " + freeStation + ","), std::string::npos) << s.out;
    EXPECT_NE(s.err.find("cannot reach " + down), std::string::npos) << s.err;

    // The first station's writer held its job all along: the burns went
    // past it.
    nlohmann::json a =
        nlohmann::json::parse(e2e::httpGet(busy->port, "/status.json"), nullptr, false);
    ASSERT_TRUE(a.is_object());
    EXPECT_EQ(a["writers"][0]["state"], "reserved") << a;
    EXPECT_EQ(a["queues"]["writersWaiting"], 1) << a;
}

}  // namespace

namespace {

// A station named by its IPv6 address in brackets is reached on both the
// protocol and the status page.
TEST_F(BstburnE2E, AStationByItsIPv6Address) {
    int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 loop = {};
    loop.sin6_family = AF_INET6;
    loop.sin6_addr = in6addr_loopback;
    bool haveIPv6 = probe >= 0 && bind(probe, (struct sockaddr *)&loop, sizeof loop) == 0;
    if (probe >= 0) close(probe);
    if (!haveIPv6) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    start();
    std::string station = "[::1]:" + std::to_string(box->port);
    Outcome s = run({"--server", station, "status"});
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_NE(s.out.find("station [::1]:" + std::to_string(box->port) + ","), std::string::npos)
        << s.out;
    std::string root = makeTree("six", 0);
    Outcome b = run({"--server", station, "--quiet", "burn", root});
    EXPECT_EQ(b.status, 0) << b.out << b.err;
}

// The encrypted port, with a throw-away authority made for the test: "ca"
// signs the station's certificate and an expired one, "renewal" the one
// that replaces it, "other" signs nothing this station shows.
class BstburnTls : public BstburnE2E {
  protected:
    void SetUp() override {
        BstburnE2E::SetUp();
        if (IsSkipped()) return;
        if (!testcerts::haveOpenssl()) GTEST_SKIP() << "no openssl to make the test certificates";
        certs = testutil::makeTempDir("bst-tls-client-");
        ASSERT_TRUE(testcerts::makeAuthority(certs, "ca") &&
                    testcerts::makeAuthority(certs, "other") &&
                    testcerts::makeAuthority(certs, "renewal") &&
                    testcerts::makeServer(certs, "station", "ca", "DNS:localhost,IP:127.0.0.1") &&
                    testcerts::makeServer(certs, "renewed", "renewal", "DNS:localhost", 2, 7) &&
                    testcerts::makeServer(certs, "expired", "ca", "DNS:localhost", 0, 9))
            << e2e::readFile(certs + "/openssl.out");
        expiredAt = std::chrono::steady_clock::now();
        std::ofstream(certs + "/password") << "SECRET99\n";
    }
    void TearDown() override {
        BstburnE2E::TearDown();
        if (!certs.empty()) testutil::removeTree(certs);
    }
    // The station with its encrypted port serving.
    void startTls() {
        start({"tlsPort " + port(), "tlsCertificateFile " + certs + "/station.pem",
               "tlsKeyFile " + certs + "/station.key", "logLevel 4"});
        ASSERT_TRUE(e2e::waitForText(box->outputPath(), "TLS: certificate CN=station"))
            << box->logText();
    }
    // Moves the files of certificate name over the station's, as a
    // certificate robot does, and has the daemon read them.
    void replaceCertificate(const std::string &name) {
        for (const char *part : {".pem", ".key"}) {
            ASSERT_EQ(
                rename((certs + "/" + name + part).c_str(), (certs + "/station" + part).c_str()),
                0);
        }
        kill(box->pid, SIGHUP);
        ASSERT_TRUE(e2e::waitForText(box->outputPath(), "TLS: certificate CN=" + name))
            << box->logText();
    }
    std::string port() const { return std::to_string(held.port); }
    std::string ca(const std::string &name = "ca") const { return certs + "/" + name + ".pem"; }
    // The options of a login as alice with the password file.
    Args alice() const { return {"--user", "alice", "--password-file", certs + "/password"}; }
    // Whether anything of a login reached the daemon.
    bool loginSeen() const {
        std::string log = box->logText();
        return log.find("SECRET99") != std::string::npos ||
               log.find("command: <login") != std::string::npos;
    }

    // Held bound for the whole test (no other sandbox is handed it) and
    // bound again by the daemon.
    e2e::HeldPort held{e2e::HeldPort::bound};
    std::string certs;
    std::chrono::steady_clock::time_point expiredAt;
};

Args operator+(Args a, const Args &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int occurrences(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST_F(BstburnTls, ABurnReadsBackAndACertificateThatFailsGetsNoPassword) {
    startTls();
    std::string root = makeTree("encrypted", 2 * 1000 * 1000);
    Outcome b = run({"--tls", "--server", "localhost:" + port(), "--ca-file", ca(), "burn", root});
    EXPECT_EQ(b.status, 0) << b.out << b.err;
    EXPECT_EQ(b.err, "");
    expectOnDisc(root);
    // The line is written once the daemon has ended the connection.
    EXPECT_TRUE(e2e::waitUntil(
        [&] {
            return e2e::readFile(box->dir + "/log/connects").find(" tls/" + port()) !=
                   std::string::npos;
        },
        60))
        << "no connects line of the encrypted port in 60 s\n"
        << e2e::readFile(box->dir + "/log/connects");
    Outcome st = run({"--server", "bsts://localhost:" + port(), "--ca-file", ca(), "status"});
    EXPECT_EQ(st.status, 0) << st.out << st.err;

    // Each with a login to make: the check fails in the handshake, before
    // a word of the protocol.
    struct Row {
        Args args;
        int status;
        std::string says;
    } rows[] = {
        // Another name than the certificate's (the station listens there too).
        {{"--server", "bsts://127.0.0.2:" + port(), "--ca-file", ca()},
         3,
         "TLS with 127.0.0.2:" + port() +
             " failed: The certificate is NOT trusted. The name in "
             "the certificate does not match the expected."},
        {{"--tls", "--server", "localhost:" + port(), "--ca-file", ca("other")},
         3,
         "TLS with localhost:" + port() +
             " failed: The certificate is NOT trusted. The certificate issuer is unknown."},
        // The wrong protocol on either port: refused, not hung.
        {{"--tls", "--server", server(), "--ca-file", ca()},
         3,
         "TLS with " + server() + " failed: "},
        {{"--server", "localhost:" + port()},
         3,
         "the station at localhost:" + port() +
             " closed the connection before its greeting (an encrypted port? --tls)"},
        {{"--insecure", "--server", server()}, 2, "--ca-file and --insecure are for TLS"},
    };
    for (const Row &row : rows) {
        std::string trace;
        for (const std::string &a : row.args) trace += a + " ";
        SCOPED_TRACE(trace);
        Outcome r = run(row.args + alice() + Args{"sessions"});
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    }
    // Unchecked, and the check would have failed: no password goes. It says
    // it is unchecked on every run, once.
    for (int i = 0; i < 2; i++) {
        Outcome kept = run(Args{"--tls", "--insecure", "--server", "localhost:" + port(),
                                "--ca-file", ca("other")} +
                           alice() + Args{"sessions"});
        EXPECT_EQ(kept.status, 1);
        EXPECT_NE(kept.err.find("not sending the password of alice: the station's certificate "
                                "failed the check: The certificate is NOT trusted."),
                  std::string::npos)
            << kept.err;
        EXPECT_EQ(occurrences(kept.err,
                              "warning: --insecure: the station's certificate is not "
                              "checked; for tests only"),
                  1)
            << kept.err;
    }
    EXPECT_FALSE(loginSeen()) << box->logText();

    // In clear: said once a run, though the run asks two stations, and the
    // login goes (and fails: there is no alice).
    std::string warning =
        "warning: the password of alice travels in clear text (--tls encrypts it)";
    Outcome clear = run(Args{"--server", server()} + alice() + Args{"sessions"});
    EXPECT_EQ(occurrences(clear.err, warning), 1) << clear.err;
    EXPECT_TRUE(loginSeen());
    Outcome both = run(Args{"--server", server() + "," + server()} + alice() + Args{"status"});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(occurrences(both.err, warning), 1) << both.err;
    // Over TLS there is nothing to warn of.
    Outcome tls = run(Args{"--tls", "--server", "localhost:" + port(), "--ca-file", ca()} +
                      alice() + Args{"status"});
    EXPECT_EQ(tls.status, 0) << tls.err;
    EXPECT_EQ(tls.err, "");
}

TEST_F(BstburnTls, ACertificateRenewedDuringABurnServesTheNextClientAndAnExpiredOneIsRefused) {
    startTls();
    std::string root = makeTree("renewal", 1000 * 1000);
    // A paced writer: the burn is still writing when the certificate changes.
    ASSERT_EQ(vd({"speed", "0,0,0", "1"}), 0);
    std::string out = box->dir + "/running.out", err = box->dir + "/running.err";
    pid_t running = spawn(
        {"--tls", "--server", "localhost:" + port(), "--ca-file", ca(), "burn", root}, out, err);
    ASSERT_GT(running, 0);
    EXPECT_TRUE(e2e::waitUntil(
        [&] {
            nlohmann::json s =
                nlohmann::json::parse(e2e::httpGet(box->port, "/status.json"), nullptr, false);
            return !s.is_discarded() && s["writers"][0].value("state", "") == "writing";
        },
        120))
        << "the burn did not start writing in 120 s\n"
        << e2e::readFile(err);

    replaceCertificate("renewed");
    Outcome renewed =
        run({"--tls", "--server", "localhost:" + port(), "--ca-file", ca("renewal"), "status"});
    EXPECT_EQ(renewed.status, 0) << renewed.err;
    Outcome old = run({"--tls", "--server", "localhost:" + port(), "--ca-file", ca(), "status"});
    EXPECT_EQ(old.status, 3) << "the old certificate is still in use";
    EXPECT_NE(old.err.find("The certificate issuer is unknown."), std::string::npos) << old.err;

    // The burn that began with the old certificate ends as it would have.
    ASSERT_EQ(vd({"speed", "0,0,0", "0"}), 0);
    EXPECT_EQ(waitFor(running), 0) << e2e::readFile(out) << e2e::readFile(err);
    EXPECT_EQ(e2e::readFile(err), "");
    expectOnDisc(root);

    // Made with no days to live: gone by the second after it was made.
    std::this_thread::sleep_until(expiredAt + std::chrono::seconds(2));
    replaceCertificate("expired");
    Outcome expired = run(Args{"--tls", "--server", "localhost:" + port(), "--ca-file", ca()} +
                          alice() + Args{"sessions"});
    EXPECT_EQ(expired.status, 3) << expired.err;
    EXPECT_NE(expired.err.find("TLS with localhost:" + port() +
                               " failed: The certificate is NOT trusted. The certificate chain "
                               "uses expired certificate."),
              std::string::npos)
        << expired.err;
    EXPECT_FALSE(loginSeen()) << box->logText();
}

}  // namespace
