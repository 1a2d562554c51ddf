// The one way a test runs a program: an argument vector (no shell), its
// streams in files, the environment the test's own with some names changed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/tests/wait.h"

extern char **environ;

namespace testutil {

// How the program is run; the defaults give it /dev/null for every stream.
struct RunOptions {
    std::string in = "/dev/null";
    // Truncated first.
    std::string out = "/dev/null";
    // Truncated first; empty: where standard output goes.
    std::string err = "/dev/null";
    // Names taken out of the test's environment, then the names set.
    std::vector<std::string> unset = {};
    std::map<std::string, std::string> set = {};
    // How long runProgram waits for the end before it kills the program.
    int seconds = 300;
};

// Starts argv[0] (looked up in PATH when it has no slash): its pid, or -1
// when it cannot be started.
inline pid_t startProgram(const std::vector<std::string> &argv, const RunOptions &run = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, run.in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (run.err.empty())
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        bool keep = true;
        for (const std::string &name : run.unset) {
            if (strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=')
                keep = false;
        }
        if (keep) env.push_back(*e);
    }
    for (const auto &[name, value] : run.set) env.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (std::string &s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char *> args;
    for (const std::string &s : argv) args.push_back(const_cast<char *>(s.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return r == 0 ? pid : -1;
}

// Runs the program to its end: its exit status, 128 + the signal that ended
// it, or -1 when it cannot be started.
inline int runProgram(const std::vector<std::string> &argv, const RunOptions &run = {}) {
    pid_t pid = startProgram(argv, run);
    return pid < 0 ? -1 : waitForExit(pid, run.seconds);
}

}  // namespace testutil
