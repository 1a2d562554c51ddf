// The process runner: fork and exec with an argument vector, the pipes, output lines, time-outs and
// results.
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/exception.h"
#include "base/file.h"
#include "base/log.h"
#include "base/socket.h"
#include "base/string.h"

namespace {

bool isLineEnd(char c) {
    return c == '\b' || c == '\r' || c == '\n';
}

void closeFd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Everything the child needs, prepared before fork so that the child side
// neither allocates nor takes a lock (another thread may hold the heap or
// log lock at the moment of the fork).
struct ChildPlan {
    char *const *argv;
    char *const *envp;
    const char *workDir;
    int stdinFd;
    int stdoutFd;
    int stderrFd;  // -1: merged into standard output
    bool trace;
    char tracePath[PATH_MAX];
    size_t tracePrefixLen;
};

void mark(int fd, const char *text) {
    if (fd < 0) return;
    ssize_t r = write(fd, text, strlen(text));
    (void)r;
}

void appendNumber(char *out, size_t room, long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < (int)sizeof digits);
    if ((size_t)n >= room) {
        out[0] = '\0';
        return;
    }
    for (int i = 0; i < n; i++) out[i] = digits[n - 1 - i];
    out[n] = '\0';
}

// Descriptors 0..2 may be free in the daemon, so a pipe end can itself be
// one of them; move such an end out of the way before the dup2 calls.
int liftAboveStdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

void closeFrom(unsigned first, unsigned last) {
    if (first > last) return;
    if (close_range(first, last, 0) == 0) return;
    struct rlimit rl;
    unsigned limit = 65536;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = (unsigned)rl.rlim_cur;
    if (last > limit) last = limit;
    for (unsigned fd = first; fd <= last; fd++) ::close((int)fd);
}

[[noreturn]] void runChild(ChildPlan &plan) {
    // The daemon ignores SIGPIPE and blocks the signals its signal thread
    // waits for; a tool must start with none of that, or SIGTERM from
    // terminate and broken pipes would not end it. Dispositions first, so
    // that nothing unblocked can reach one of the daemon's handlers here.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; s++) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        sigaction(s, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    int traceFd = -1;
    if (plan.trace) {
        appendNumber(plan.tracePath + plan.tracePrefixLen,
                     sizeof plan.tracePath - plan.tracePrefixLen, (long)getpid());
        traceFd = open(plan.tracePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        traceFd = liftAboveStdio(traceFd);
        mark(traceFd, "1\n");
    }

    int in = liftAboveStdio(plan.stdinFd);
    int out = liftAboveStdio(plan.stdoutFd);
    int err = plan.stderrFd >= 0 ? liftAboveStdio(plan.stderrFd) : out;
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    mark(traceFd, "2\n");

    // Nothing of the server (other connections' sockets, files, pipes of
    // other children) may reach the tool.
    if (traceFd >= 3) {
        closeFrom(3, (unsigned)traceFd - 1);
        closeFrom((unsigned)traceFd + 1, ~0U);
    } else {
        closeFrom(3, ~0U);
    }
    mark(traceFd, "3\n");

    if (plan.workDir && chdir(plan.workDir) != 0) _exit(129);

    mark(traceFd, "4\n");
    execvpe(plan.argv[0], plan.argv, plan.envp);
    mark(traceFd, "5\n");
    if (traceFd >= 0) ::close(traceFd);
    _exit(128);
}

}  // namespace

// ---------------------------------------------------------------------------

LineReader::LineReader(int fd)
    : fd(fd), filled(0), scan(0), eof(false), swallowLineFeed(false), lineLen(0) {
    lineBuf[0] = '\0';
}

bool LineReader::lineReady() const {
    return scan < filled || scan >= bufferSize;
}

void LineReader::dropSwallowedLineFeed() {
    if (!swallowLineFeed || filled == 0) return;
    swallowLineFeed = false;
    if (inBuf[0] == '\n') consume(1);
}

void LineReader::consume(int n) {
    if (n > filled) n = filled;
    memmove(inBuf, inBuf + n, (size_t)(filled - n));
    filled -= n;
    scan = 0;
}

void LineReader::fill(int timeoutSeconds) {
    struct pollfd p = {fd, POLLIN, 0};
    if (timeoutSeconds > 0) {
        int r = poll(&p, 1, timeoutSeconds * 1000);
        if (r == 0) throw new Exception("timeout");
        // A failed wait (a signal) goes on to the read.
    }
    for (;;) {
        ssize_t n = read(fd, inBuf + filled, (size_t)(bufferSize - filled));
        if (n > 0) {
            filled += (int)n;
            return;
        }
        if (n == 0) {
            eof = true;
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The descriptor was switched to non-blocking mode (raw use).
            int r = poll(&p, 1, timeoutSeconds > 0 ? timeoutSeconds * 1000 : -1);
            if (r == 0) throw new Exception("timeout");
            continue;
        }
        // A broken descriptor would otherwise be read again forever.
        eof = true;
        return;
    }
}

bool LineReader::hasPendingLine() const {
    int from = (swallowLineFeed && filled > 0 && inBuf[0] == '\n') ? 1 : 0;
    if (filled - from >= bufferSize) return true;
    for (int i = from; i < filled; i++)
        if (isLineEnd(inBuf[i])) return true;
    return eof && filled > from;
}

const char *LineReader::readLine(int timeoutSeconds) {
    dropSwallowedLineFeed();
    for (;;) {
        while (scan < filled && !isLineEnd(inBuf[scan])) scan++;
        if (lineReady() || eof) break;
        fill(timeoutSeconds);
        dropSwallowedLineFeed();
    }
    if (filled == 0) return nullptr;

    // A line built over a backspace continuation is cut at the buffer's
    // end rather than written past it.
    int room = bufferSize - lineLen;
    int take = scan < room ? scan : room;
    memcpy(lineBuf + lineLen, inBuf, (size_t)take);
    lineBuf[lineLen + take] = '\0';

    if (scan < filled && inBuf[scan] == '\b') {
        lineLen += take;
        int end = scan;
        while (end < filled && inBuf[end] == '\b') {
            if (lineLen > 0) lineLen--;
            end++;
        }
        consume(end);
        return lineBuf;
    }

    lineLen = 0;
    int end = scan;
    if (scan < filled) {
        end++;  // the line end itself
        if (end < filled) {
            if (inBuf[end] == '\n') end++;
        } else if (!eof) {
            swallowLineFeed = true;
        }
    }
    consume(end);
    return lineBuf;
}

// ---------------------------------------------------------------------------

Process::Process(const char *path)
    : argc(1),
      pid(-1),
      result(-1),
      stdinPipe{-1, -1},
      stdoutPipe{-1, -1},
      stderrPipe{-1, -1},
      reader(nullptr),
      outputFile(nullptr),
      outputToMainLog(false) {
    for (char *&a : argv) a = nullptr;
    argv[0] = strdup(path ? path : "");
}

Process::~Process() {
    if (pid > 0 && result == -1) {
        kill(pid, SIGKILL);
        collect();
    }
    logger().trace("Process", "~Process() %s %d result = %d", argv[0], (int)pid, result);
    closeOutputLog();
    delete reader;
    reader = nullptr;
    for (int i = 0; i < argc; i++) ::free(argv[i]);
    for (int *fd : {&stdinPipe[0], &stdinPipe[1], &stdoutPipe[0], &stdoutPipe[1], &stderrPipe[0],
                    &stderrPipe[1]})
        closeFd(*fd);
}

void Process::addArg(const char *format, ...) {
    if (argc >= maxArgs) throw new Exception("Process::addArg: to many args");
    char buf[argBufferSize];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) buf[0] = '\0';
    argv[argc++] = strdup(buf);
    argv[argc] = nullptr;
}

void Process::setStdinFd(int fd) {
    closeFd(stdinPipe[0]);
    stdinPipe[0] = fd;
}

void Process::setEnv(const char *name, const char *value) {
    std::string prefix = std::string(name) + "=";
    for (std::string &set : extraEnv) {
        if (set.compare(0, prefix.size(), prefix) == 0) {
            set = prefix + value;
            return;
        }
    }
    extraEnv.push_back(prefix + value);
}

void Process::closeOutputLog() {
    if (outputFile) fclose(outputFile);
    outputFile = nullptr;
    outputToMainLog = false;
}

void Process::setOutputLog(const char *path) {
    closeOutputLog();
    if (logger().level() > 8) {
        if (!path) return;
        makeParentDirs(path);
        outputFile = fopen(path, "we");
    } else {
        outputToMainLog = true;
    }
}

void Process::logCommand() {
    logger().logVerbose("Process: <%s>", argv[0]);
    for (int i = 1; i < argc; i++) logger().logVerbose("%8d: <%s>", i, argv[i]);
}

void Process::start(const char *workDir, bool separateStderr) {
    if (stdinPipe[0] < 0 && pipe2(stdinPipe, O_CLOEXEC) != 0) {
        stdinPipe[0] = stdinPipe[1] = -1;
        throw new Exception("outPipe failed");
    }
    if (pipe2(stdoutPipe, O_CLOEXEC) != 0) {
        stdoutPipe[0] = stdoutPipe[1] = -1;
        throw new Exception("inPipe failed");
    }
    if (separateStderr && pipe2(stderrPipe, O_CLOEXEC) != 0) {
        stderrPipe[0] = stderrPipe[1] = -1;
        throw new Exception("errPipe failed");
    }

    // Built before the fork, as everything the child uses; without a
    // variable of its own the child has the daemon's environment as it is.
    std::vector<char *> envp;
    for (char **e = environ; !extraEnv.empty() && *e != nullptr; e++) {
        bool replaced = false;
        for (const std::string &set : extraEnv) {
            size_t name = set.find('=') + 1;
            replaced = replaced || strncmp(*e, set.c_str(), name) == 0;
        }
        if (!replaced) envp.push_back(*e);
    }
    for (std::string &set : extraEnv) envp.push_back(set.data());
    envp.push_back(nullptr);

    ChildPlan plan;
    plan.argv = argv;
    plan.envp = extraEnv.empty() ? environ : envp.data();
    plan.workDir = workDir;
    plan.stdinFd = stdinPipe[0];
    plan.stdoutFd = stdoutPipe[1];
    plan.stderrFd = separateStderr ? stderrPipe[1] : -1;
    // Only a debug setting that names the topic asks for trace files; a high
    // level alone would leave one file per child ever started.
    plan.trace = logger().topicListed("Process::start");
    plan.tracePrefixLen = 0;
    plan.tracePath[0] = '\0';
    if (plan.trace) {
        int n = snprintf(plan.tracePath, sizeof plan.tracePath, "%s/childs/", logger().logDir());
        if (n < 0 || n >= (int)sizeof plan.tracePath - 24) {
            plan.trace = false;
        } else {
            plan.tracePrefixLen = (size_t)n;
            makeParentDirs(plan.tracePath);
        }
    }

    pid_t child = fork();
    if (child < 0) throw new Exception("fork failed");
    if (child == 0) runChild(plan);

    pid = child;
    logger().trace("Process", "start() %s %d", argv[0], (int)pid);
    closeFd(stdinPipe[0]);
    closeFd(stdoutPipe[1]);
    closeFd(stderrPipe[1]);
    reader = new LineReader(separateStderr ? stderrPipe[0] : stdoutPipe[0]);
}

void Process::copyToOutputLog(const char *line) {
    if (outputFile) {
        fputs(line, outputFile);
        fputc('\n', outputFile);
        fflush(outputFile);
    } else if (outputToMainLog && logger().level() >= 5) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "S%05d ", (int)pid);
        logger().log(5, String::empty + prefix + line);
    }
}

const char *Process::readLine(int timeoutSeconds) {
    if (!reader) return nullptr;
    const char *line = reader->readLine(timeoutSeconds);
    if (line) copyToOutputLog(line);
    return line;
}

bool Process::hasPendingLine() const {
    return reader && reader->hasPendingLine();
}

int Process::collect() {
    delete reader;
    reader = nullptr;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // 256: no status to be had (waitpid failed, or one of no known kind).
    if (r >= 0 && WIFEXITED(status))
        result = WEXITSTATUS(status);
    else if (r >= 0 && WIFSIGNALED(status))
        result = 1000 + WTERMSIG(status);
    else if (r >= 0 && WIFSTOPPED(status))
        result = 257;
    else
        result = 256;
    return result;
}

int Process::getResult() {
    if (pid <= 0 || result != -1) return result;
    collect();
    logger().trace("Process", "getResult() %d %d", (int)pid, result);
    return result;
}

int Process::run() {
    start(nullptr, false);
    while (readLine(0) != nullptr) {
    }
    return getResult();
}

int Process::terminate() {
    if (pid > 0 && result == -1) {
        kill(pid, SIGTERM);
        return getResult();
    }
    return result;
}

ssize_t Process::readRaw(void *buffer, size_t n) {
    if (stdoutPipe[0] < 0) {
        errno = EBADF;
        return -1;
    }
    setNonBlocking(stdoutPipe[0]);
    return read(stdoutPipe[0], buffer, n);
}

ssize_t Process::writeRaw(const void *buffer, size_t n) {
    if (stdinPipe[1] < 0) {
        errno = EBADF;
        return -1;
    }
    setNonBlocking(stdinPipe[1]);
    // A child that has already exited must give the caller EPIPE, not end
    // the whole process: the daemon ignores SIGPIPE, but a program that uses
    // the runner need not. The signal is held for this thread only, and a
    // SIGPIPE the write raised is taken off again before the mask returns.
    sigset_t pipeOnly, before;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    ssize_t r = write(stdinPipe[1], buffer, n);
    int saved = errno;
    if (r < 0 && saved == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
        struct timespec none = {0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
    return r;
}

void Process::closeStdin() {
    closeFd(stdinPipe[1]);
}

void Process::waitIO() {
    struct pollfd p[2];
    int n = 0;
    if (stdoutPipe[0] >= 0) p[n++] = {stdoutPipe[0], POLLIN, 0};
    if (stdinPipe[1] >= 0) p[n++] = {stdinPipe[1], POLLOUT, 0};
    // With neither end held there is nothing to wait for.
    if (n == 0) return;
    while (poll(p, (nfds_t)n, -1) < 0 && errno == EINTR) {
    }
}
