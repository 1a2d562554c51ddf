// End-to-end harness: a throw-away sandbox made by scripts/sandbox.sh, the
// real daemon started in it with --fg --stdout, and a small protocol client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/temp_dir.h"
#include "base/tests/wait.h"

namespace e2e {

// Runs argv (no shell) and returns its exit status; output goes to outFile.
// inChild runs in the child just before the program is started.
inline int runProgram(const std::vector<std::string> &argv, const std::string &outFile,
                      const std::map<std::string, std::string> &env = {},
                      const std::function<void()> &inChild = nullptr) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (inChild) inChild();
        for (auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return testutil::waitForExit(pid);
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits up to seconds for text to appear in a file; says so on the test's
// output when it gives up.
inline bool waitForText(const std::string &path, const std::string &text, int seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (readFile(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            fprintf(stderr, "waited %d s for \"%s\" in %s\n", seconds, text.c_str(), path.c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

using testutil::waitUntil;

// A port held by this process for the life of the object, handed out by
// the system (bind to port 0): nobody else can be handed it while it is
// held, neither another test's sandbox nor the local end of some client's
// connection. Picking a free port and letting it go before the daemon
// binds it let two sandboxes meet on one port.
class HeldPort {
  public:
    enum Use {
        // Listening: connections queue until a daemon it is handed to takes them.
        listening,
        // Bound only: connections are refused; a daemon told the port may
        // bind it as well (with SO_REUSEADDR, as the daemon's sockets do).
        bound,
    };
    // Both families where the machine has IPv6, as the daemon binds its own
    // port: one IPv6 socket that takes IPv4 peers as well.
    explicit HeldPort(Use use) : fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        struct sockaddr_storage addr = {};
        socklen_t len;
        if (fd >= 0) {
            int v6only = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
            auto *in6 = (struct sockaddr_in6 *)&addr;
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_any;
            len = sizeof *in6;
        } else {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            auto *in = (struct sockaddr_in *)&addr;
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_ANY);
            len = sizeof *in;
        }
        if (fd < 0 || bind(fd, (struct sockaddr *)&addr, len) != 0 ||
            (use == listening && listen(fd, SOMAXCONN) != 0) ||
            getsockname(fd, (struct sockaddr *)&addr, &(len = sizeof addr)) != 0) {
            fprintf(stderr, "cannot hold a port: %s\n", strerror(errno));
            release();
            return;
        }
        // Set after the bind, so that the system handed out a port nobody held.
        int on = 1;
        if (use == bound) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        port = ntohs(addr.ss_family == AF_INET6 ? ((struct sockaddr_in6 *)&addr)->sin6_port
                                                : ((struct sockaddr_in *)&addr)->sin_port);
    }
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;
    ~HeldPort() { release(); }
    void release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    int fd;
    int port = 0;
};

class Sandbox {
  public:
    // extra: configuration lines added to the sandbox's file.
    // options: further arguments of the sandbox script (e.g. "--no-reader").
    // reach: everyone when the daemon is to drop to another account.
    explicit Sandbox(const std::vector<std::string> &extra = {},
                     const std::vector<std::string> &options = {},
                     testutil::Reach reach = testutil::Reach::owner) {
        dir = testutil::makeTempDir("bst-e2e-", reach);
        std::string prefix = BST_BINARY_DIR;
        if (reach == testutil::Reach::everyone) {
            // The daemon's account runs the tools the configuration names: a
            // build tree in a private directory is out of its reach, so the
            // sandbox gets copies of its own.
            prefix = dir + "/prefix";
            std::vector<std::string> copy = {"/bin/cp", "-a"};
            for (const char *part : {"bin", "sbin", "libexec", "share"}) {
                copy.push_back(std::string(BST_BINARY_DIR) + "/" + part);
            }
            copy.push_back(prefix);
            runProgram({"/bin/mkdir", "-p", prefix}, "/dev/null");
            runProgram(copy, dir + "/copy.out");
        }
        std::vector<std::string> argv = {
            "/bin/bash", std::string(BST_SOURCE_DIR) + "/scripts/sandbox.sh",
            "--prefix",  prefix,
            "--dir",     dir,
            "--start",   "none"};
        if (listener.fd >= 0) {
            argv.push_back("--port");
            argv.push_back(std::to_string(listener.port));
        }
        for (auto &e : extra) {
            argv.push_back("--set");
            argv.push_back(e);
        }
        argv.insert(argv.end(), options.begin(), options.end());
        made = runProgram(argv, dir + "/sandbox.out") == 0;
        std::istringstream envText(readFile(dir + "/env"));
        std::string line;
        while (std::getline(envText, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        std::string out = readFile(dir + "/sandbox.out");
        size_t p = out.find("port:");
        if (p != std::string::npos) port = atoi(out.c_str() + p + 5);
        made = made && listener.fd >= 0 && port == listener.port;
    }
    ~Sandbox() {
        stop();
        if (getenv("BST_KEEP_SANDBOX") == nullptr) {
            runProgram({"/bin/rm", "-rf", dir}, "/dev/null");
        }
    }

    std::string configPath() const { return dir + "/etc/config"; }
    std::string outputPath() const { return dir + "/stdout"; }
    std::string logText() const { return readFile(dir + "/stdout"); }

    // Starts the daemon in the foreground mode the tests watch, and waits
    // until it accepts connections. inChild runs in the daemon's process
    // just before the program is started (to set a resource limit, say).
    // The sandbox's listening socket is handed over as a service manager
    // does (fd 3, LISTEN_FDS, LISTEN_PID), again to each daemon started;
    // once released, the daemon binds the port itself.
    bool start(const std::vector<std::string> &args = {"--fg", "--stdout"},
               const std::function<void()> &inChild = nullptr) {
        launch(args, inChild);
        return waitUntilServing();
    }

    // Starts the daemon as start() does without waiting for it.
    void launch(const std::vector<std::string> &args = {"--fg", "--stdout"},
                const std::function<void()> &inChild = nullptr) {
        pid = fork();
        if (pid == 0) {
            int fd = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            handOver();
            if (inChild) inChild();
            for (auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char *> argv;
            std::string server = std::string(BST_BINARY_DIR) + "/sbin/BSTserver";
            argv.push_back(const_cast<char *>(server.c_str()));
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    // Waits until the daemon launched serves; false when it ended first
    // (exitStatus then tells how) or took no connection in kStartSeconds.
    bool waitUntilServing() {
        // A loaded machine running the sanitizer build may take a while to
        // get through the reload's tool checks. The held socket queues a
        // connection before any daemon takes it: the daemon is up once it
        // has answered a probe (with nothing sent, it reads the end at once
        // and closes).
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
        int probe = -1;
        while (std::chrono::steady_clock::now() < deadline) {
            if (probe < 0) {
                probe = connectTo(port);
                if (probe >= 0) shutdown(probe, SHUT_WR);
            }
            struct pollfd answered = {probe, POLLIN, 0};
            if (probe >= 0 && poll(&answered, 1, 50) > 0) {
                close(probe);
                return true;
            }
            if (probe < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid = -1;
                if (probe >= 0) close(probe);
                return false;
            }
        }
        if (probe >= 0) close(probe);
        fprintf(stderr, "the daemon on port %d took no connection in %d s; its output:\n%s\n", port,
                kStartSeconds, logText().c_str());
        return false;
    }

    // In the child that is to become the daemon: hands the sandbox's
    // listening socket over (nothing once it is released).
    void handOver() const {
        if (listener.fd < 0) return;
        if (listener.fd == kFirstFd) {
            fcntl(kFirstFd, F_SETFD, 0);
        } else {
            dup2(listener.fd, kFirstFd);
        }
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    }

    // Sends SIGTERM and returns the exit status (-1 when not running). A
    // daemon still running a minute later is killed, and says so. A
    // ThreadSanitizer report in the daemon's output goes to the test's
    // output, where ctest fails the test for it (the build with the option
    // says so), whether or not the report stopped the daemon, and also when
    // the daemon had ended before.
    int stop(int sig = SIGTERM) {
        int exit = -1;
        if (pid > 0) {
            kill(pid, sig);
            int status = 0;
            if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60)) {
                fprintf(stderr, "the daemon still ran 60 s after signal %d: killed\n", sig);
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            pid = -1;
            exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        copySanitizerReports();
        return exit;
    }

    // Copies what the daemons started so far reported after the output
    // copied before (the start of it: the first report says enough).
    void copySanitizerReports() {
        std::string out = logText();
        size_t report = out.find("WARNING: ThreadSanitizer", reportedUpTo);
        if (report == std::string::npos) return;
        fprintf(stderr, "the daemon on port %d reported:\n%s\n", port,
                out.substr(report, 12000).c_str());
        reportedUpTo = out.size();
    }

    // from: the loopback address the connection comes from; the daemon
    // tells its peers apart by address, and all of 127/8 is this machine.
    static int connectTo(int port, const char *from = nullptr) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from != nullptr) {
            struct sockaddr_in local = {};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            if (bind(fd, (struct sockaddr *)&local, sizeof local) != 0) {
                close(fd);
                return -1;
            }
        }
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // The longest wait for a daemon to take its first connection.
    static constexpr int kStartSeconds = 120;
    // Where a service manager puts the first socket it hands over.
    static constexpr int kFirstFd = 3;

    // Made first: the port goes into the sandbox's configuration.
    HeldPort listener{HeldPort::listening};
    std::string dir;
    std::map<std::string, std::string> env;
    int port = 0;
    pid_t pid = -1;
    // The status of a daemon that ended during start(), else -1.
    int exitStatus = -1;
    bool made = false;
    // How much of the output copySanitizerReports() has looked at.
    size_t reportedUpTo = 0;
};

// Reads reply lines of the burning protocol. Each line is waited for at
// most kLineMs unless a call says otherwise; "<timeout>" tells a test that
// gave up.
class Client {
  public:
    // Long enough for a loaded machine running the sanitizer build.
    static constexpr int kLineMs = 60000;

    // With bstp the client enters the protocol at once by the "BSTP" method
    // instead of waiting out the server's silence.
    Client(int port, bool bstp = true, const char *from = nullptr)
        : fd(Sandbox::connectTo(port, from)) {
        if (fd >= 0 && bstp) send("BSTP\n");
    }
    ~Client() {
        if (fd >= 0) close(fd);
    }
    bool ok() const { return fd >= 0; }
    void send(const std::string &text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += n;
        }
    }
    // One line without its LF; "<eof>" at end of stream.
    std::string line(int timeoutMs = kLineMs) {
        while (true) {
            size_t nl = buffer.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return l;
            }
            if (fd < 0) return "<eof>";
            // poll, not select: a test may hold more descriptors than an
            // fd_set has room for.
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return "<timeout>";
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return "<eof>";
            buffer.append(buf, n);
        }
    }
    // Lines up to and including the final "OK " or "ERR " line.
    std::vector<std::string> reply(int timeoutMs = kLineMs) {
        std::vector<std::string> lines;
        while (true) {
            std::string l = line(timeoutMs);
            lines.push_back(l);
            if (l.rfind("OK ", 0) == 0 || l.rfind("ERR ", 0) == 0 || l == "<eof>" ||
                l == "<timeout>") {
                return lines;
            }
        }
    }
    std::vector<std::string> command(const std::string &cmd) {
        send(cmd + "\n");
        return reply();
    }

    int fd;
    std::string buffer;
};

// Sends one HTTP request to the daemon's port and returns all it answers
// up to its close, "" when it cannot connect (each wait for more of the
// answer lasts at most a minute).
inline std::string httpExchange(int port, const std::string &request) {
    Client c(port, false);
    if (!c.ok()) return "";
    c.send(request);
    std::string raw;
    while (true) {
        struct pollfd p = {c.fd, POLLIN, 0};
        if (poll(&p, 1, Client::kLineMs) <= 0) break;
        char buf[8192];
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n <= 0) break;
        raw.append(buf, n);
    }
    return raw;
}

// The body of a GET of uri on the daemon's port, or "" when no answer came.
inline std::string httpGet(int port, const std::string &uri) {
    std::string raw = httpExchange(port, "GET " + uri + " HTTP/1.0\r\n\r\n");
    size_t body = raw.find("\r\n\r\n");
    return body == std::string::npos ? "" : raw.substr(body + 4);
}

}  // namespace e2e
