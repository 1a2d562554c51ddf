// TCP descriptors: the buffered input stream, the accepted and the listening
// socket, and the writer with its time-out.
#include "base/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "base/tls.h"

// poll rather than select throughout: a connection numbered above
// FD_SETSIZE would otherwise be written past the end of an fd_set.
namespace {

// One wait for the descriptor; EINTR is reported to the caller as -1 with
// errno set, so each caller decides whether a signal restarts the wait.
int waitFor(int fd, short events, int ms) {
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, ms);
}

int waitForRestarting(int fd, short events, int ms) {
    int r;
    do {
        r = waitFor(fd, events, ms);
    } while (r < 0 && errno == EINTR);
    return r;
}

// A blocking write of a long block to a socket waits until all of it is
// taken, however long the peer dawdles, so the time-out before it would
// never fire. A socket therefore takes only what fits now; O_NONBLOCK is no
// option, it would also hit the reader sharing the open file.
ssize_t writeSome(int fd, const char *p, size_t n) {
    ssize_t r = send(fd, p, n, MSG_DONTWAIT);
    if (r < 0 && errno == ENOTSOCK) r = ::write(fd, p, n);
    return r;
}

long long monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000 + now.tv_nsec;
}

String *errnoText(const char *what, int err) {
    return String::empty + what + ": errno = " + err + " <" + strerror(err) + ">";
}

}  // namespace

// ---------------------------------------------------------------- BufferedInputStream

BufferedInputStream::BufferedInputStream(int fd, int size)
    : fd(fd),
      buffer(nullptr),
      capacity(size > 0 ? size : 1),
      count(0),
      position(0),
      markPos(-1),
      markLimit(0),
      deadline(-1),
      expired(false) {
    // Allocated by the first read: a connection that turns out to speak
    // the burning protocol reads through a stream of its own and never
    // needs this one.
}

BufferedInputStream::~BufferedInputStream() {
    delete[] buffer;
}

int BufferedInputStream::read() {
    if (position < count) return buffer[position++];
    if (markPos < 0 || position - markPos > markLimit) {
        count = 0;
        position = 0;
        markPos = -1;
    } else if (markPos > 0) {
        memmove(buffer, buffer + markPos, count - markPos);
        count -= markPos;
        position -= markPos;
        markPos = 0;
    }
    bool decrypted = tls != nullptr && tls->pending() > 0;
    while (deadline >= 0 && !decrypted) {
        // Rounded up: the wait must never end before the deadline.
        long long left = (deadline - monotonicNs() + 999999) / 1000000;
        int r = left > 0 ? waitFor(fd, POLLIN, left > 2147483647 ? 2147483647 : (int)left) : 0;
        if (r > 0 || (r < 0 && errno != EINTR)) break;
        if (r == 0) {
            expired = true;
            return -1;
        }
    }
    if (buffer == nullptr) buffer = new unsigned char[capacity];
    ssize_t n;
    if (tls != nullptr) {
        // The rest of a record may still be on its way after the descriptor
        // turned readable: the deadline holds for that wait as well.
        tls->setReadDeadline(deadline);
        n = tls->read(buffer + count, capacity - count);
        tls->setReadDeadline(-1);
        if (n < 0 && errno == EAGAIN && deadline >= 0 && monotonicNs() >= deadline) expired = true;
    } else {
        do {
            n = ::read(fd, buffer + count, capacity - count);
        } while (n < 0 && errno == EINTR);
    }
    if (n < 1) return -1;
    count += (int)n;
    return buffer[position++];
}

void BufferedInputStream::setDeadline(int ms) {
    deadline = ms < 0 ? -1 : monotonicNs() + (long long)ms * 1000000;
    expired = false;
}

void BufferedInputStream::mark(int readLimit) {
    if (readLimit < 0) readLimit = 0;
    // The marked bytes must never fill the buffer, or a refill would find no
    // room and report end of stream.
    if (capacity < readLimit + 1024) {
        int bigger = readLimit + 1024;
        auto *b = new unsigned char[bigger];
        if (buffer != nullptr) memcpy(b, buffer, count);
        delete[] buffer;
        buffer = b;
        capacity = bigger;
    }
    markPos = position;
    markLimit = readLimit;
}

int BufferedInputStream::reset() {
    if (markPos < 0) return 0;
    int back = position - markPos;
    if (back > markLimit) {
        markPos = -1;
        return back;
    }
    position = markPos;
    return back;
}

bool BufferedInputStream::isReadable(int ms) {
    if (position < count) return true;
    if (tls != nullptr && tls->pending() > 0) return true;
    // A signal ends the wait early; the caller then simply reads.
    return waitFor(fd, POLLIN, ms) != 0;
}

// ---------------------------------------------------------------- Socket

Socket::Socket(int fd)
    : fd(fd),
      input(new BufferedInputStream(fd, kInputBufferSize)),
      peerAddress("unknown"),
      drainWaitMs(kDrainWaitMs) {}

Socket::~Socket() {
    delete input;
    if (fd < 0) return;
    if (tls) tls->bye();
    tls.reset();
    // Closing at once could reset the connection while the peer still sends,
    // and a reset discards what we sent but the peer has not read yet.
    shutdown(fd, SHUT_WR);
    char discard[4096];
    for (;;) {
        if (waitForRestarting(fd, POLLIN, drainWaitMs) == 0) break;
        ssize_t n;
        do {
            n = ::read(fd, discard, sizeof discard);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) break;
    }
    ::close(fd);
}

bool Socket::startTls(std::shared_ptr<const TlsCredentials> credentials, int ms,
                      std::string &error) {
    try {
        tls = std::make_unique<TlsSession>(fd, std::move(credentials));
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        error = e->message.c_str();
        return false;
    }
    if (!tls->handshake(ms, error)) {
        tls.reset();
        return false;
    }
    input->useTls(tls.get());
    return true;
}

std::string peerAddressText(int fd, int *port) {
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (getpeername(fd, (struct sockaddr *)&addr, &len) != 0) return "";
    char text[INET6_ADDRSTRLEN];
    if (addr.ss_family == AF_INET) {
        const auto *in = (const struct sockaddr_in *)&addr;
        if (port) *port = ntohs(in->sin_port);
        return inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) ? text : "";
    }
    if (addr.ss_family != AF_INET6) return "";
    const auto *in6 = (const struct sockaddr_in6 *)&addr;
    if (port) *port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        return inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text) ? text : "";
    }
    return inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) ? text : "";
}

namespace {
int boundPort(int fd);
}

std::string connectionPortLabel(int fd, bool tls) {
    return std::string(tls ? "tls/" : "tcp/") + std::to_string(boundPort(fd));
}

String &Socket::getPeerAddress() {
    std::string text = peerAddressText(fd);
    if (!text.empty()) peerAddress = text.c_str();
    return peerAddress;
}

// ---------------------------------------------------------------- ServerSocket

namespace {

// The port of a bound socket of either family, or 0.
int boundPort(int fd) {
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (getsockname(fd, (struct sockaddr *)&addr, &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(((struct sockaddr_in *)&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(((struct sockaddr_in6 *)&addr)->sin6_port);
    return 0;
}

// The socket address to bind: the one address asked for, or every address
// (IPv6 when the system has it, IPv4 else). False when the text is neither
// an IPv4 nor an IPv6 address.
bool bindAddress(const std::string &text, int port, bool haveIPv6, struct sockaddr_storage &addr,
                 socklen_t &len) {
    memset(&addr, 0, sizeof addr);
    std::string host = text;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto *in = (struct sockaddr_in *)&addr;
    auto *in6 = (struct sockaddr_in6 *)&addr;
    if (host.empty() && !haveIPv6) {
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (host.empty()) {
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
    } else if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
    } else {
        return false;
    }
    if (addr.ss_family == AF_INET) {
        in->sin_port = htons((uint16_t)port);
        len = sizeof *in;
    } else {
        in6->sin6_port = htons((uint16_t)port);
        len = sizeof *in6;
    }
    return true;
}

}  // namespace

ServerSocket::ServerSocket(int port, int bindAttempts, int bindRetryMs, const std::string &address)
    : port(port), fd(-1) {
    // Every address: one IPv6 socket takes the IPv4 peers as well, unless
    // the system has no IPv6 at all.
    bool haveIPv6 = true;
    if (address.empty()) {
        int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        haveIPv6 = probe >= 0;
        if (probe >= 0) ::close(probe);
    }
    struct sockaddr_storage addr;
    socklen_t addrLen = 0;
    if (!bindAddress(address, port, haveIPv6, addr, addrLen)) {
        throw new Exception(String::empty + "listenAddress " + address.c_str() +
                            " is no IPv4 or IPv6 address");
    }
    fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw new Exception("socket() failed");

    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
        logger().log(1, "SO_REUSEADDR activated");
    } else {
        logger().log(1, errnoText("set SO_REUSEADDR", errno));
    }
    if (addr.ss_family == AF_INET6) {
        // Both families on the wildcard; one address alone when one is named.
        int v6only = address.empty() ? 0 : 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
            logger().log(1, errnoText("set IPV6_V6ONLY", errno));
        }
    }

    // An old instance may still hold the port for a while after it ended.
    // A number that is no port would wrap to another one; no wait helps it.
    bool bound = false;
    bool isPort = port >= 0 && port <= 65535;
    for (int attempt = 0; isPort && attempt < bindAttempts; attempt++) {
        if (attempt > 0) usleep((useconds_t)bindRetryMs * 1000);
        if (bind(fd, (struct sockaddr *)&addr, addrLen) == 0) {
            bound = true;
            break;
        }
        // Only a port in use comes free by waiting; an address this machine
        // does not have never does.
        if (errno != EADDRINUSE) break;
    }
    if (!bound) {
        ::close(fd);
        fd = -1;
        throw new Exception(String::empty + "cannot bind socket to port " + port);
    }
    if (listen(fd, backlog()) != 0) {
        ::close(fd);
        fd = -1;
        throw new Exception("listen() failed");
    }
    this->port = boundPort(fd);
}

ServerSocket::ServerSocket(Listening listening) : port(0), fd(listening.fd) {
    port = boundPort(fd);
}

int ServerSocket::backlog() {
    int n = 0;
    if (FILE *f = fopen("/proc/sys/net/core/somaxconn", "re")) {
        if (fscanf(f, "%d", &n) != 1) n = 0;
        fclose(f);
    }
    return n > 0 ? n : SOMAXCONN;
}

ServerSocket::~ServerSocket() {
    if (fd >= 0) ::close(fd);
}

Socket *ServerSocket::accept() {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        acceptError = errno;
        throw new Exception(String::empty + "accept() failed on port " + port + ": " +
                            strerror(acceptError));
    }
    return new Socket(c);
}

// ---------------------------------------------------------------- PrintWriter

PrintWriter::PrintWriter(int fd, int timeoutMs) : fd(-1), timeoutMs(timeoutMs) {
    // Children started later must not inherit the duplicate.
    this->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (this->fd < 0) {
        int err = errno;
        throw new Exception("PrintWriter::PrintWriter: dup %d %s", err, strerror(err));
    }
}

PrintWriter::PrintWriter(Borrowed, int fd, int timeoutMs)
    : fd(fd), timeoutMs(timeoutMs), owned(false) {}

PrintWriter::PrintWriter(Borrowed, int fd, TlsSession *tls, int timeoutMs)
    : fd(fd), timeoutMs(timeoutMs), owned(false), tls(tls) {}

PrintWriter::PrintWriter(PrintWriter *temporary) : fd(-1), timeoutMs(kWriteTimeoutMs) {
    if (temporary == nullptr) return;
    fd = temporary->fd;
    timeoutMs = temporary->timeoutMs;
    owned = temporary->owned;
    tls = temporary->tls;
    temporary->fd = -1;
    delete temporary;
}

PrintWriter::~PrintWriter() {
    close();
}

void PrintWriter::close() {
    if (fd >= 0 && owned) ::close(fd);
    fd = -1;
}

void PrintWriter::print(const char *text) {
    if (text) write(text, 0, (int)strlen(text));
}

void PrintWriter::print(const String &text) {
    print(text.getBuffer());
}

void PrintWriter::print(const StringBuffer &text) {
    std::vector<char> bytes(text.length() + 1);
    text.copyTo(bytes.data());
    write(bytes.data(), 0, text.length());
}

void PrintWriter::write(const char *data, int offset, int length) {
    if (fd < 0 || data == nullptr) return;
    const char *p = data + offset;
    // A socket with room takes the data at once, and asking first whether it
    // has room cost a system call for every reply: the wait comes only once
    // it is full. Anything else (a pipe, a file) is waited for first.
    bool wait = false;
    while (length > 0) {
        if (wait) {
            int r = waitForRestarting(fd, POLLOUT, timeoutMs);
            if (r == 0) throw new Exception("timeout");
            if (r < 0) logger().debug("PrintWriter::write", errnoText("select", errno));
        }
        ssize_t n;
        do {
            // After EAGAIN the session is given the same bytes again, as
            // it requires: p and length move only with what was taken.
            if (tls != nullptr) {
                n = tls->writeSome(p, length);
            } else {
                n = wait ? writeSome(fd, p, length) : send(fd, p, length, MSG_DONTWAIT);
            }
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || (errno == ENOTSOCK && !wait))) {
            wait = true;
            continue;
        }
        if (n < 0) {
            logger().debug("PrintWriter::write", errnoText("write", errno));
            return;
        }
        if (n == 0) return;
        p += n;
        length -= (int)n;
    }
}
