// What the benchmarks share: ending what they started when they fail,
// pinning to the cores a variable names, the minimum, median and maximum of
// a series, and a reference server in a process of its own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// The benchmark's name in its failures.
inline std::string &programName() {
    static std::string name = "bench";
    return name;
}

// What the benchmark started, ended also when it fails.
inline std::vector<pid_t> &started() {
    static std::vector<pid_t> pids;
    return pids;
}

[[noreturn]] inline void fail(const std::string &what) {
    fprintf(stderr, "%s: %s\n", programName().c_str(), what.c_str());
    for (pid_t pid : started()) kill(pid, SIGTERM);
    exit(1);
}

// Cores named by the variable ("2,3", "2-5"); false when it is not set.
inline bool cpusOf(const char *variable, cpu_set_t &set) {
    const char *text = getenv(variable);
    if (text == nullptr || *text == 0) return false;
    CPU_ZERO(&set);
    for (const char *p = text; *p;) {
        char *end;
        long from = strtol(p, &end, 10), to = from;
        if (*end == '-') to = strtol(end + 1, &end, 10);
        for (long c = from; c <= to; c++) CPU_SET((int)c, &set);
        if (end == p) break;
        p = *end == ',' ? end + 1 : end;
    }
    return true;
}

// Pins the calling process to the cores the variable names, when it is set
// (BENCH_SERVER_CPUS for the daemon and the references, BENCH_CLIENT_CPUS
// for the clients).
inline void pin(const char *variable) {
    cpu_set_t set;
    if (cpusOf(variable, set) && sched_setaffinity(0, sizeof set, &set) != 0)
        fail(std::string("cannot pin to ") + getenv(variable));
}

struct Figures {
    std::vector<double> values;
    double at(size_t i) {
        std::sort(values.begin(), values.end());
        return values[i];
    }
    double min() { return at(0); }
    double median() { return at(values.size() / 2); }
    double max() { return at(values.size() - 1); }
    std::string text(const char *format = "%.0f") {
        char b[160], f[64];
        snprintf(f, sizeof f, "min %s  median %s  max %s", format, format, format);
        snprintf(b, sizeof b, f, min(), median(), max());
        return b;
    }
};

// A reference server in a process of its own, on the daemon's cores, ended
// with this object. With a port line, the child prints the port it listens
// on first; its other output goes to log.
struct Child {
    pid_t pid = -1;
    int port = 0;
    Child(const std::vector<std::string> &argv, bool portLine, const std::string &log) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) fail("pipe");
        pid = fork();
        if (pid == 0) {
            pin("BENCH_SERVER_CPUS");
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(portLine ? out[1] : fd, 1);
            dup2(fd, 2);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        started().push_back(pid);
        close(out[1]);
        if (portLine) {
            char line[32] = "";
            ssize_t n = read(out[0], line, sizeof line - 1);
            port = n > 0 ? atoi(line) : 0;
            if (port <= 0) fail(argv[0] + " did not start");
        }
        close(out[0]);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

}  // namespace bench
