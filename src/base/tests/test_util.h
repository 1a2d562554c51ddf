// Small helpers the test suites share.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/exception.h"
#include "base/tests/temp_dir.h"

namespace testutil {

// The message of the Exception that f throws (the Exception is deleted), or
// the empty text when it throws none.
template <class F>
std::string thrownMessage(F f) {
    try {
        f();
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        std::string m = e->message.c_str();
        return m;
    }
    return "";
}

// Names in a directory that do not start with '.', or -1 when it cannot be
// read (/proc/PID/task and /proc/PID/fd count threads and descriptors).
inline int countEntries(const std::string &path) {
    DIR *d = opendir(path.c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A connected pair of stream sockets: the code under test gets fd[0], the
// test speaks and listens on fd[1].
struct SocketPair {
    int fd[2];
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    ~SocketPair() {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
    void send(const std::string &s) const {
        ASSERT_EQ(::write(fd[1], s.data(), s.size()), (ssize_t)s.size());
    }
    // Everything that arrives at fd[1] until the other end is closed.
    std::string receiveAll() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd[1], buf, sizeof buf)) > 0) out.append(buf, n);
        return out;
    }
};

}  // namespace testutil
