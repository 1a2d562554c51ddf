// Takes a listening socket handed over by the process that started the
// daemon instead of binding the port itself.
#include "daemon/activation.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A whole decimal number, else -1.
long wholeNumber(const char *text) {
    if (text == nullptr || *text == 0) return -1;
    errno = 0;
    char *end = nullptr;
    long n = strtol(text, &end, 10);
    if (errno != 0 || *end != 0 || n < 0) return -1;
    return n;
}

// Why fd is not a socket the daemon can serve on, or "" when it is one.
std::string unfitness(int fd) {
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
        return std::string("fd 3 is no socket: ") + strerror(errno);
    }
    if (type != SOCK_STREAM) return "fd 3 is not a stream socket";
    len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
        return "fd 3 is not listening";
    }
    // Peers are told apart (and limited) by their IP address.
    struct sockaddr_storage addr = {};
    len = sizeof addr;
    if (getsockname(fd, (struct sockaddr *)&addr, &len) != 0 ||
        (addr.ss_family != AF_INET && addr.ss_family != AF_INET6)) {
        return "fd 3 is not an IPv4 or IPv6 socket";
    }
    return "";
}

}  // namespace

InheritedListener takeInheritedListener() {
    InheritedListener taken;
    const char *pidText = getenv("LISTEN_PID");
    const char *fdsText = getenv("LISTEN_FDS");
    if (pidText == nullptr && fdsText == nullptr) {
        taken.note = "no socket handed over";
        return taken;
    }
    long forPid = wholeNumber(pidText);
    long count = wholeNumber(fdsText);
    std::string pidCopy = pidText ? pidText : "";
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    // The variables may have been meant for a parent (a shell that started
    // us): its descriptors are not ours to take.
    if (forPid != (long)getpid()) {
        taken.note = "LISTEN_PID " + pidCopy + " is not this process";
        return taken;
    }
    if (count < 1) {
        taken.note = "LISTEN_FDS names no socket";
        return taken;
    }
    for (long i = 0; i < count; i++) {
        int fd = kFirstInheritedFd + (int)i;
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    std::string why = unfitness(kFirstInheritedFd);
    if (!why.empty()) {
        taken.note = why;
        return taken;
    }
    // Only the first is served; further ones are closed, not leaked.
    for (long i = 1; i < count; i++) close(kFirstInheritedFd + (int)i);
    taken.fd = kFirstInheritedFd;
    taken.note = "inherited socket";
    return taken;
}
