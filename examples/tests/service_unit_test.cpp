// The example service unit brings the daemon back after the ways it ends by
// itself, as measured on the real daemon; its confinement as systemd rates
// it; and what the daemon does for the service manager: socket activation,
// readiness and status, and the journal's priorities.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/tests/test_util.h"
#include "daemon/tests/harness.h"

namespace {

// The unit's Restart= value ("no" when it has none).
std::string restartPolicy() {
    std::istringstream unit(
        testutil::readFile(std::string(BST_SOURCE_DIR) + "/examples/BSTserver.service"));
    std::string line, policy = "no";
    while (std::getline(unit, line)) {
        if (line.rfind("Restart=", 0) == 0) policy = line.substr(8);
    }
    return policy;
}

// systemd's rule: which policies restart a service after an exit with the
// given status (the process exited by itself, it was not stopped).
bool restarts(const std::string &policy, int status) {
    bool clean = status == 0;
    if (policy == "always") return true;
    if (policy == "on-success") return clean;
    if (policy == "on-failure") return !clean;
    if (policy == "on-abnormal" || policy == "on-abort") return status >= 128;
    return false;
}

TEST(ServiceUnit, RestartsTheDaemonAfterAFatalSignal) {
    std::string policy = restartPolicy();
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT}) {
        SCOPED_TRACE(strsignal(sig));
        e2e::Sandbox box;
        // The daemon dies by the signal: no core file for the test's sake.
        ASSERT_TRUE(box.start({"--fg", "--stdout"}, [] {
            struct rlimit none = {0, 0};
            setrlimit(RLIMIT_CORE, &none);
        })) << box.logText();
        {
            // Greeted: the daemon is in its accept loop, its handlers are set.
            e2e::Client c(box.port);
            std::string last = c.reply().back();
            ASSERT_TRUE(last.rfind("OK ", 0) == 0 || last.rfind("ERR ", 0) == 0) << last;
        }
        int status = box.stop(sig);
        EXPECT_TRUE(restarts(policy, status))
            << "Restart=" << policy << " leaves the daemon down after exit status " << status;
    }
}

const std::string kUnit = std::string(BST_SOURCE_DIR) + "/examples/BSTserver.service";

// What systemd itself rates the unit's confinement, measured without a
// running systemd: at most 5.0 ("OK" and better).
TEST(ServiceUnit, ExposureAtMostFive) {
    const char *analyze = "/usr/bin/systemd-analyze";
    if (access(analyze, X_OK) != 0) GTEST_SKIP() << "no systemd-analyze (package systemd)";
    testutil::TempDir dir("bst-unit");
    std::string out = dir.path + "/security.out";
    int status = e2e::runProgram({analyze, "security", "--offline=true", kUnit}, out);
    std::string text = testutil::readFile(out);
    ASSERT_EQ(status, 0) << text;
    std::string marker = "Overall exposure level for BSTserver.service: ";
    size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    double exposure = atof(text.c_str() + at + marker.size());
    EXPECT_GT(exposure, 0.0) << text;
    EXPECT_LE(exposure, 5.0) << text;
}

// The daemon started by systemd-socket-activate, as the socket unit starts
// it: it serves on the socket it is handed and greets.
TEST(ServiceUnit, GreetsUnderSocketActivation) {
    const char *activate = "/usr/bin/systemd-socket-activate";
    if (access(activate, X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate (package systemd)";
    e2e::Sandbox box;
    ASSERT_TRUE(box.made);
    box.listener.release();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(box.outputPath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        // The tool gives the program only the variables named with -E.
        std::vector<std::string> args = {activate, "-l", std::to_string(box.port)};
        for (auto &[k, v] : box.env) {
            args.push_back("-E");
            args.push_back(k + "=" + v);
        }
        for (const char *a : {"--fg", "--stdout"}) args.push_back(a);
        args.insert(args.end() - 2, std::string(BST_BINARY_DIR) + "/sbin/BSTserver");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(activate, argv.data());
        _exit(127);
    }
    box.pid = pid;  // stopped and reaped by the sandbox
    // The socket is there once the tool listens; the daemon behind it
    // answers the connection that waits in its queue.
    int fd = -1;
    for (int i = 0; i < 600 && fd < 0; i++) {
        fd = e2e::Sandbox::connectTo(box.port);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(fd, 0) << "systemd-socket-activate listened on no port " << box.port << " in 60 s";
    close(fd);
    e2e::Client c(box.port);
    EXPECT_EQ(c.reply(60000).back(), "OK connected") << box.logText();
    EXPECT_NE(
        box.logText().find("listening on port " + std::to_string(box.port) + " (inherited socket"),
        std::string::npos)
        << box.logText();
}

// A datagram socket standing in for the service manager's NOTIFY_SOCKET.
struct NotifySocket {
    explicit NotifySocket(const std::string &path) : path(path) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~NotifySocket() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
    // The next message, "" when none came within seconds.
    std::string next(int seconds) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) <= 0) return "";
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, n) : "";
    }
    std::string path;
    int fd;
};

// Type=notify: READY=1 once the daemon serves, with a status line naming
// the drives or the configuration error; under the journal (JOURNAL_STREAM)
// each log line goes to standard error too, with its syslog priority, an
// error as <3>.
TEST(ServiceUnit, ReadinessStatusAndJournalPriorities) {
    struct Case {
        std::vector<std::string> settings;
        std::string status;
    } cases[] = {
        {{}, "READY=1\nSTATUS=1 writer, 1 reader"},
        {{"ogg123Path /nonexistent/ogg123"},
         "READY=1\nSTATUS=1 writer, 1 reader, configuration error: Cannot run ogg123 "
         "(/nonexistent/ogg123)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        e2e::Sandbox box(c.settings);
        // The socket's path must fit a sockaddr_un: short, beside the sandbox.
        NotifySocket manager("/tmp/bst-notify-" + std::to_string(getpid()));
        ASSERT_GE(manager.fd, 0) << strerror(errno);
        std::string socketPath = manager.path;
        // Without --stdout: the log goes to its file, the journal's copy to
        // standard error, which the sandbox collects.
        ASSERT_TRUE(box.start({"--fg"}, [&socketPath] {
            setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
            struct stat st;
            fstat(2, &st);
            std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
            setenv("JOURNAL_STREAM", stream.c_str(), 1);
        })) << box.logText();
        EXPECT_EQ(manager.next(60), c.status);
        std::string journal = box.logText();
        EXPECT_NE(journal.find("<5>*** BSTserver 2.5.1b, "), std::string::npos) << journal;
        bool broken = !c.settings.empty();
        EXPECT_EQ(journal.find("<3>Cannot run ogg123 (/nonexistent/ogg123)") != std::string::npos,
                  broken)
            << journal;
        // The file has the same lines without priorities.
        std::string file = testutil::readFile(box.dir + "/log/log");
        EXPECT_NE(file.find("*** BSTserver 2.5.1b, "), std::string::npos) << file;
        EXPECT_EQ(file.find("<5>"), std::string::npos) << file;
    }
}

// A reload that changes the status line (a status page's visit reloads a
// broken configuration) tells the service manager the new line; one that
// changes nothing tells it nothing.
TEST(ServiceUnit, TheStatusLineFollowsTheConfigurationAsItIsRepaired) {
    // The repair names the real ogg123.
    std::string ogg123;
    std::istringstream path(getenv("PATH") ? getenv("PATH") : "");
    for (std::string dir; ogg123.empty() && std::getline(path, dir, ':');) {
        if (!dir.empty() && access((dir + "/ogg123").c_str(), X_OK) == 0) ogg123 = dir + "/ogg123";
    }
    if (ogg123.empty()) GTEST_SKIP() << "ogg123 (vorbis-tools) is needed";
    e2e::Sandbox box({"ogg123Path /nonexistent/ogg123"});
    NotifySocket manager("/tmp/bst-notify-" + std::to_string(getpid()));
    ASSERT_GE(manager.fd, 0) << strerror(errno);
    std::string socketPath = manager.path;
    ASSERT_TRUE(box.start({"--fg", "--stdout"}, [&socketPath] {
        setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    })) << box.logText();
    const std::string drives = "STATUS=1 writer, 1 reader";
    EXPECT_EQ(
        manager.next(60),
        "READY=1\n" + drives + ", configuration error: Cannot run ogg123 (/nonexistent/ogg123)");
    // The configuration's ogg123 line replaced.
    auto setOgg123 = [&](const std::string &line) {
        std::istringstream in(testutil::readFile(box.configPath()));
        std::string text;
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("ogg123Path", 0) != 0) text += l + "\n";
        }
        std::ofstream(box.configPath()) << text << line;
    };
    // The same error again: no message. The next one is the other error's.
    ASSERT_FALSE(e2e::httpGet(box.port, "/status.html").empty());
    setOgg123("ogg123Path /nonexistent/other\n");
    ASSERT_FALSE(e2e::httpGet(box.port, "/status.html").empty());
    EXPECT_EQ(manager.next(60),
              drives + ", configuration error: Cannot run ogg123 (/nonexistent/other)");
    setOgg123("ogg123Path " + ogg123 + "\n");
    std::string page = e2e::httpGet(box.port, "/status.html");
    EXPECT_EQ(page.find("Server Configuration Error"), std::string::npos) << page;
    EXPECT_EQ(manager.next(60), drives);
}

}  // namespace
