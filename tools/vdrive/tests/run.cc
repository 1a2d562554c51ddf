// Running the emulator's programs from the tests, with their output and status.
#include "run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/tests/temp_dir.h"

// Starts programs with posix_spawnp and collects their output and exit status, with small file and
// text helpers beside that. run, pipeline and fed share one order: make close-on-exec pipes,
// spawn, close the parent's copies of the child's ends, drain the output to its end, then wait.
// Closing comes before draining because end of file arrives only when no process holds a write
// end. Draining comes before waiting because a child facing a full pipe would never exit.
extern char **environ;

namespace vdrive::test {

namespace {

// Inherited variables that opt.env also names are left out before its own are appended, so the
// child sees one value for such a key.
std::vector<std::string> environment(const RunOptions &opt) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string s = *e;
        std::string key = s.substr(0, s.find('='));
        if (opt.env.count(key) == 0) env.push_back(s);
    }
    for (const auto &[k, v] : opt.env) env.push_back(k + "=" + v);
    return env;
}

// The pointers lead into v's strings, so v must outlive the result and stay unchanged. The closing
// null is what marks the end of argv and envp.
std::vector<char *> cstrings(std::vector<std::string> &v) {
    std::vector<char *> r;
    for (auto &s : v) r.push_back(s.data());
    r.push_back(nullptr);
    return r;
}

// A negative in means no pipe: standard input is then opt.stdinFile, or /dev/null. argv is taken
// by value because cstrings needs strings it may hand out as writable.
pid_t spawn(std::vector<std::string> argv, const RunOptions &opt, int in, int out, int err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&fa, in, 0);
    else if (!opt.stdinFile.empty())
        posix_spawn_file_actions_addopen(&fa, 0, opt.stdinFile.c_str(), O_RDONLY, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 lose the close-on-exec flag, so 1 and 2 survive the exec while the
    // pipe's original descriptors close in the child.
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    auto env = environment(opt);
    auto cargv = cstrings(argv);
    auto cenv = cstrings(env);
    pid_t pid;
    // A name without a slash, such as isoinfo, is looked up in PATH. The error comes back as the
    // return value, not in errno.
    int r = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(r));
    return pid;
}

// A child ended by a signal gives 128 plus its number, so SIGKILL gives 137; -1 means that waitpid
// itself failed.
int wait(pid_t pid) {
    int st;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// An error other than EINTR ends the reading, and what was read so far is returned.
std::string drain(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

}  // namespace

Result run(const std::vector<std::string> &argv, const RunOptions &opt) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = spawn(argv, opt, -1, p[1], p[1]);
    close(p[1]);
    Result r;
    r.output = drain(p[0]);
    close(p[0]);
    r.status = wait(pid);
    return r;
}

Result pipeline(const std::vector<std::string> &producer, const std::vector<std::string> &consumer,
                const RunOptions &opt) {
    int data[2], outp[2];
    if (pipe2(data, O_CLOEXEC) != 0 || pipe2(outp, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The producer's messages go to /dev/null, so the result holds the consumer's output alone.
    pid_t prod = spawn(producer, opt, -1, data[1], devnull);
    close(data[1]);
    close(devnull);
    pid_t cons = spawn(consumer, opt, data[0], outp[1], outp[1]);
    // With the parent's read end gone, a producer that outlives the consumer gets SIGPIPE instead
    // of blocking on a full pipe.
    close(data[0]);
    close(outp[1]);
    Result r;
    r.output = drain(outp[0]);
    close(outp[0]);
    r.status = wait(cons);
    // The status stays the consumer's; a failed producer shows only in this added text.
    if (wait(prod) != 0) r.output += "\n[producer failed]";
    return r;
}

Result fed(const std::vector<std::string> &consumer, const std::function<void(int)> &feed,
           const RunOptions &opt) {
    int data[2], outp[2];
    if (pipe2(data, O_CLOEXEC) != 0 || pipe2(outp, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_t cons = spawn(consumer, opt, data[0], outp[1], outp[1]);
    close(data[0]);
    close(outp[1]);
    // Feeding needs its own thread: the consumer may fill its output pipe before it has read all
    // its input, and both sides would then wait for each other.
    std::thread feeder([&] {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        // The mask covers this thread only, and the consumer was spawned before it, so the
        // consumer does not inherit the blocked signal.
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        feed(data[1]);
        close(data[1]);
    });
    Result r;
    r.output = drain(outp[0]);
    close(outp[0]);
    r.status = wait(cons);
    // The thread uses feed and data by reference, so it must end before they go out of scope.
    feeder.join();
    return r;
}

std::string vdriveBin() {
    return std::string(BST_BINARY_DIR) + "/bin/vdrive";
}
std::string cdrecordBin() {
    return std::string(BST_BINARY_DIR) + "/libexec/vdrive/cdrecord";
}
std::string cdrdaoBin() {
    return std::string(BST_BINARY_DIR) + "/libexec/vdrive/cdrdao";
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// Empty pieces are dropped, so "a\r\nb\n\n" gives "a" and "b"; a last line without a line end is
// kept.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> r;
    std::string cur;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            if (!cur.empty()) r.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) r.push_back(cur);
    return r;
}

TempDir::TempDir() : path_(testutil::makeTempDir("vdrive-test-")) {
    if (path_.empty()) throw std::runtime_error("mkdtemp");
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace vdrive::test
