// Waiting in tests: every wait has its own deadline, well below ctest's,
// so that a test that gives up can say what it waited for. Free of the test
// framework, so that the benchmarks that borrow the harness can use it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

namespace testutil {

// Asks done() every 20 ms until it holds or about seconds have passed;
// whether it held.
inline bool waitUntil(const std::function<bool()> &done, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Waits for the child pid to end, at most seconds: its status as a shell
// gives it (the exit status, or 128 and the signal). A child still running
// then is killed and named on the test's output, and the status tells the
// kill.
inline int waitForExit(pid_t pid, int seconds = 300) {
    int status = 0;
    // A descriptor of the process wakes the wait the moment it ends; a
    // system without them is waited for without a deadline.
    int process = (int)syscall(SYS_pidfd_open, pid, 0);
    if (process >= 0) {
        struct pollfd ended = {process, POLLIN, 0};
        int r;
        while ((r = poll(&ended, 1, seconds * 1000)) < 0 && errno == EINTR) {
        }
        close(process);
        if (r == 0) {
            fprintf(stderr, "process %d still ran after %d s: killed\n", (int)pid, seconds);
            kill(pid, SIGKILL);
        }
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testutil
