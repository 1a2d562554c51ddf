// The work of setScheduler PID POLICY PRIORITY: checks and changes one and
// the same process.
//
// Gives process PID the scheduling POLICY ("RR", "FIFO" or "OTHER") at
// PRIORITY. Exit status 0 when it did, 1 when the system refused, 2 for bad
// arguments; every failure says why on standard error.
//
// The daemon installs this program set-user-id root so that its children may
// get real-time scheduling. Run that way by someone other than root, it only
// touches processes of the calling user: otherwise anybody allowed to run it
// could give any process of the machine a real-time priority.
//
// The process is pinned by a pidfd before anything is checked. Its owner is
// read from /proc by number, and counts only when the pinned process is
// still there afterwards (until it is reaped nobody else can hold its
// number). The change, too, can only name a number: when the pinned
// process is gone after it, the change may have hit a newcomer with the
// same number, and it is put back as it was before.
#include "scheduler.h"

#include <sched.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool parseNumber(const char *text, long &out) {
    if (*text == 0) return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (*end != 0 || errno == ERANGE) return false;
    out = v;
    return true;
}

bool parsePolicy(const char *text, int &policy) {
    if (strcmp(text, "RR") == 0) {
        policy = SCHED_RR;
    } else if (strcmp(text, "FIFO") == 0) {
        policy = SCHED_FIFO;
    } else if (strcmp(text, "OTHER") == 0) {
        policy = SCHED_OTHER;
    } else {
        return false;
    }
    return true;
}

// The real user id of a process, from /proc; -1 when it cannot be read.
long realUidOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 4, "Uid:") != 0) continue;
        return strtol(line.c_str() + 4, nullptr, 10);
    }
    return -1;
}

// A descriptor closed on every way out.
struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int fd;
};

// True while the pinned process has not been reaped, so that its number
// still names it. EPERM: it is there, only not ours to signal.
bool stillThere(int pidfd) {
    return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

int usage() {
    fputs("usage: setScheduler PID RR|FIFO|OTHER PRIORITY\n", stderr);
    return 2;
}

}  // namespace

int setSchedulerMain(int argc, char **argv, const std::function<void()> &beforeChange) {
    if (argc != 4) return usage();
    long pidValue;
    long priority;
    int policy;
    if (!parseNumber(argv[1], pidValue) || pidValue <= 0 || pidValue > INT_MAX) {
        fprintf(stderr, "setScheduler: invalid process id %s\n", argv[1]);
        return usage();
    }
    if (!parsePolicy(argv[2], policy)) {
        fprintf(stderr, "setScheduler: unknown policy %s\n", argv[2]);
        return usage();
    }
    int low = sched_get_priority_min(policy);
    int high = sched_get_priority_max(policy);
    if (!parseNumber(argv[3], priority) || priority < low || priority > high) {
        fprintf(stderr, "setScheduler: priority %s is not in %d..%d for %s\n", argv[3], low, high,
                argv[2]);
        return usage();
    }
    pid_t pid = (pid_t)pidValue;

    Fd pinned((int)syscall(SYS_pidfd_open, pid, 0));
    if (pinned.fd < 0) {
        if (errno == ESRCH) {
            fprintf(stderr, "setScheduler: no process %d\n", (int)pid);
        } else {
            fprintf(stderr, "setScheduler: cannot hold process %d: %s\n", (int)pid,
                    strerror(errno));
        }
        return 1;
    }

    uid_t caller = getuid();
    if (caller != 0) {
        long owner = realUidOf(pid);
        if (owner < 0 || !stillThere(pinned.fd)) {
            fprintf(stderr, "setScheduler: no process %d\n", (int)pid);
            return 1;
        }
        if (owner != (long)caller) {
            fprintf(stderr, "setScheduler: process %d does not belong to user %d\n", (int)pid,
                    (int)caller);
            return 1;
        }
    }

    // What to put back should the change hit another process.
    int previousPolicy = sched_getscheduler(pid);
    struct sched_param previous;
    memset(&previous, 0, sizeof previous);
    if (previousPolicy < 0 || sched_getparam(pid, &previous) != 0 || !stillThere(pinned.fd)) {
        fprintf(stderr, "setScheduler: no process %d\n", (int)pid);
        return 1;
    }
    if (beforeChange) beforeChange();

    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = (int)priority;
    if (sched_setscheduler(pid, policy, &param) != 0) {
        fprintf(stderr, "setScheduler: cannot set scheduler of %d to %s %ld: %s\n", (int)pid,
                argv[2], priority, strerror(errno));
        return 1;
    }
    if (!stillThere(pinned.fd)) {
        sched_setscheduler(pid, previousPolicy, &previous);
        fprintf(stderr,
                "setScheduler: process %d ended before its scheduling was set; the number "
                "now names another process, whose scheduling was put back\n",
                (int)pid);
        return 1;
    }
    return 0;
}
