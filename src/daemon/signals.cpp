// Signal handling: the signal thread for SIGHUP, SIGTERM and SIGINT, and
// the handlers for fatal signals and broken pipes.
#include "daemon/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/exception.h"
#include "base/log.h"

namespace {

Log *theLog = nullptr;
pid_t theMainPid = 0;
bool theLogToStdout = false;
// Set once while the signal thread may already run: it reads the hook
// through this pointer, which is written once and never freed.
std::atomic<std::function<void()> *> theHangupHook{nullptr};
// Offset of local time from UTC, read once: localtime is not safe inside a
// handler, and a fatal line a daylight-saving hour off is acceptable.
long utcOffset = 0;

// Formats "HHMMSS T00000 L1 text\n" without anything that may allocate or lock.
void safeLine(const char *text) {
    int fd = theLog ? theLog->descriptor() : -1;
    if (fd < 0) return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long secs = (now.tv_sec + utcOffset) % 86400;
    if (secs < 0) secs += 86400;
    char line[256];
    int n = 0;
    auto two = [&](long v) {
        line[n++] = (char)('0' + v / 10);
        line[n++] = (char)('0' + v % 10);
    };
    two(secs / 3600);
    two(secs / 60 % 60);
    two(secs % 60);
    line[n++] = ' ';
    line[n++] = 'T';
    long tid = (long)gettid() % 100000;
    for (long div = 10000; div > 0; div /= 10) line[n++] = (char)('0' + tid / div % 10);
    const char *level = " L1 ";
    for (const char *p = level; *p; p++) line[n++] = *p;
    for (const char *p = text; *p && n < (int)sizeof line - 1; p++) line[n++] = *p;
    line[n++] = '\n';
    ssize_t ignored = write(fd, line, n);
    (void)ignored;
}

void fatalHandler(int sig) {
    const char *text = sig == SIGABRT  ? "sigAbrtHandler: preparing for termination"
                       : sig == SIGBUS ? "sigBusHandler: preparing for termination"
                                       : "sigSegvHandler: preparing for termination";
    safeLine(text);
    // The process ends by the signal itself, as if no handler had caught
    // it: ending with status 0 told a service manager (and anyone who
    // watches exit statuses) that a crash was a clean stop, and a unit with
    // Restart=on-failure left the station down.
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void pipeHandler(int) {
    // Hand the log line to the signal thread; the failing write itself
    // returns EPIPE to its caller.
    kill(getpid(), SIGUSR2);
}

void serviceSignals(sigset_t &set) {
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR2);
}

void *signalThread(void *) {
    sigset_t set;
    serviceSignals(set);
    while (true) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGHUP) {
            theLog->log(1, "sigHupHandler: reopening the log file");
            theLog->reopen();
            if (std::function<void()> *hook = theHangupHook.load()) (*hook)();
        } else if (sig == SIGUSR2) {
            theLog->log(4, "sigPipeHandler: broken pipe");
        } else if (sig == SIGTERM || sig == SIGINT) {
            // A process-directed SIGTERM is taken here on behalf of the
            // whole process, which is what the main thread would do.
            if (getpid() == theMainPid) {
                // Start-up may not have opened the log yet (it may be
                // waiting for its port): the line must be written anyway.
                if (theLog->descriptor() < 0) theLog->open(theLogToStdout);
                theLog->log(1, sig == SIGTERM ? "sigTermHandler: preparing for termination"
                                              : "sigIntHandler: preparing for termination");
                // Connection threads may still be running (a client that
                // just said quit is being logged off): exit() would destroy
                // the process's static objects under them. What is written
                // is flushed, and the process ends without the destructors.
                fflush(nullptr);
                _exit(0);
            }
            theLog->log(1, "sigTermHandler: not main thread");
        }
    }
    return nullptr;
}

// Blocks the signals the signal thread waits for in the calling thread and
// in every thread it creates afterwards.
void blockServiceSignals() {
    sigset_t set;
    serviceSignals(set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

void installSignalHandlers(Log &log, pid_t mainPid, bool logToStdout) {
    theLog = &log;
    theMainPid = mainPid;
    theLogToStdout = logToStdout;
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    utcOffset = local.tm_gmtoff;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = fatalHandler;
    sigaction(SIGABRT, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    sigaction(SIGSEGV, &sa, nullptr);
    sa.sa_handler = pipeHandler;
    sigaction(SIGPIPE, &sa, nullptr);

    blockServiceSignals();
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int failed = pthread_create(&thread, &attr, signalThread, nullptr);
    pthread_attr_destroy(&attr);
    // Without the thread SIGTERM and SIGHUP stay blocked in every thread: a
    // daemon that nothing but SIGKILL could stop must not start serving.
    if (failed != 0) {
        throw new Exception("installSignalHandlers: cannot start the signal thread: %s",
                            strerror(failed));
    }
}

void setHangupHook(std::function<void()> hook) {
    theHangupHook.store(new std::function<void()>(std::move(hook)));
}
