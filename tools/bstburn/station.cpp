// The client's connection to a station: connect with a time-out, the
// greeting, line-by-line replies, data after commands, and Ctrl-C.
#include "station.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/exception.h"
#include "base/tls.h"

namespace bstburn {

namespace {

volatile sig_atomic_t interruptFlag = 0;
// Written by the handler so that a poll() in progress returns at once.
int wakePipe[2] = {-1, -1};

void onInterrupt(int) {
    int saved = errno;
    interruptFlag = 1;
    if (wakePipe[1] >= 0) {
        char c = 1;
        ssize_t ignored = write(wakePipe[1], &c, 1);
        (void)ignored;
    }
    errno = saved;
}

void drainWakePipe() {
    char buf[64];
    while (wakePipe[0] >= 0 && read(wakePipe[0], buf, sizeof buf) > 0) {
    }
}

long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Connects one address within the time left; the descriptor or -1 (errno).
int connectWithin(const struct addrinfo *a, int ms) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) return -1;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int r;
        while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (r == 0)
            err = ETIMEDOUT;
        else if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err != 0) {
            ::close(fd);
            errno = err;
            return -1;
        }
    }
    // Blocking from here on: sends wait for the station to take the data.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

Line splitLine(const std::string &raw) {
    size_t blank = raw.find(' ');
    if (blank == std::string::npos) return {raw, ""};
    return {raw.substr(0, blank), raw.substr(blank + 1)};
}

void catchInterrupts() {
    if (wakePipe[0] < 0 && pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
    }
    struct sigaction sa = {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A station that goes away while data is sent shows as a failed send.
    signal(SIGPIPE, SIG_IGN);
}

bool interruptPending() {
    return interruptFlag != 0;
}

void clearInterrupt() {
    interruptFlag = 0;
    drainWakePipe();
}

bool waitReadable(int fd) {
    while (true) {
        if (interruptFlag != 0) return false;
        // The handler writes the pipe: a Ctrl-C just before the poll ends
        // it at once, where a flag looked at first would be missed.
        struct pollfd p[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        int r = poll(p, wakePipe[0] >= 0 ? 2 : 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (interruptFlag != 0) return false;
        if (r < 0 || p[0].revents != 0) return true;
    }
}

Station::Station() = default;

Station::~Station() {
    close();
}

namespace {

int connectTo(const std::string &host, int port, int timeoutMs) {
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    std::string service = std::to_string(port);
    int r = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    std::string where = host + ":" + service;
    if (r != 0) throw Unreachable("cannot reach " + where + ": " + gai_strerror(r));
    long long deadline = nowMs() + timeoutMs;
    int lastError = ECONNREFUSED, fd = -1;
    for (struct addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        long long left = deadline - nowMs();
        if (left <= 0) {
            lastError = ETIMEDOUT;
            break;
        }
        fd = connectWithin(a, (int)left);
        if (fd < 0) lastError = errno;
    }
    freeaddrinfo(found);
    if (fd < 0) throw Unreachable("cannot reach " + where + ": " + strerror(lastError));
    return fd;
}

// The client's side of the handshake on fd; Unreachable, with the reason,
// when it fails or the certificate does not pass.
std::unique_ptr<TlsSession> startTls(int fd, const std::string &host, int port,
                                     const Security &security, int timeoutMs) {
    std::string where = host + ":" + std::to_string(port);
    std::shared_ptr<const TlsCredentials> trusted;
    try {
        trusted = TlsCredentials::client(security.caFile);
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        throw Unreachable(std::string("TLS: ") + e->message.c_str());
    }
    auto session = std::make_unique<TlsSession>(fd, trusted, host, !security.insecure);
    std::string error;
    if (!session->handshake(timeoutMs, error)) {
        throw Unreachable("TLS with " + where + " failed: " + error);
    }
    return session;
}

// Sends all of data, through tls when it is not null; the errno of a
// failure, 0 when all went. A full socket is waited for, as a plain
// blocking send would; a signal ends the wait (EINTR).
int sendAll(int fd, TlsSession *tls, const char *data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = tls ? tls->writeSome(data + done, length - done)
                        : ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN && tls) {
            // The same bytes again once there is room, as the session asks.
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno == EINTR) return EINTR;
            continue;
        }
        if (n < 0) return errno;
        if (n == 0) return EPIPE;
        done += (size_t)n;
    }
    return 0;
}

}  // namespace

std::string httpGet(const std::string &host, int port, const std::string &path, int timeoutMs,
                    const Security &security) {
    int fd = connectTo(host, port, timeoutMs);
    std::unique_ptr<TlsSession> tls;
    if (security.tls) {
        try {
            tls = startTls(fd, host, port, security, timeoutMs);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    // An IPv6 address goes in brackets, as in a URL.
    std::string hostField = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + hostField + "\r\n\r\n";
    if (sendAll(fd, tls.get(), request.data(), request.size()) != 0) {
        tls.reset();
        ::close(fd);
        throw Unreachable("the station closed the connection");
    }
    std::string response;
    long long deadline = nowMs() + timeoutMs;
    while (true) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = tls && tls->pending() > 0 ? 1 : poll(&p, 1, (int)std::max(0LL, deadline - nowMs()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            tls.reset();
            ::close(fd);
            throw Unreachable("no answer from " + host + ":" + std::to_string(port));
        }
        char chunk[16384];
        ssize_t n = tls ? tls->read(chunk, sizeof chunk) : recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        response.append(chunk, (size_t)n);
    }
    tls.reset();
    ::close(fd);
    size_t end = response.find("\r\n\r\n");
    size_t lineEnd = response.find("\r\n");
    if (end == std::string::npos || response.compare(0, 5, "HTTP/") != 0)
        throw Unreachable("no HTTP answer from " + host + ":" + std::to_string(port));
    std::string status = response.substr(0, lineEnd);
    size_t blank = status.find(' ');
    if (blank == std::string::npos || status.compare(blank + 1, 3, "200") != 0)
        throw std::runtime_error(path + ": " + status);
    return response.substr(end + 4);
}

void Station::close() {
    if (tls) tls->bye();
    tls.reset();
    if (fd >= 0) ::close(fd);
    fd = -1;
    buffer.clear();
}

Reply Station::open(const std::string &host, int port, int timeoutMs, const Security &security) {
    std::string where = host + ":" + std::to_string(port);
    long long deadline = nowMs() + timeoutMs;
    close();
    untrusted.clear();
    fd = connectTo(host, port, timeoutMs);
    if (security.tls) {
        try {
            tls = startTls(fd, host, port, security, timeoutMs);
        } catch (...) {
            close();
            throw;
        }
        untrusted = tls->verificationError();
    }

    // The method line enters the protocol at once, instead of the station
    // waiting out a silence to tell a protocol client from a browser.
    send("BSTP");
    Reply greeting;
    std::string raw;
    while (true) {
        long long left = deadline - nowMs();
        if (left < 5000) left = 5000;
        bool read;
        try {
            read = readLine(raw, (int)left, false);
        } catch (const Unreachable &) {
            // Most often a plain client on the encrypted port, which
            // closes at the first bytes that are no handshake.
            throw Unreachable("the station at " + where + " closed the connection before its " +
                              "greeting" + (security.tls ? "" : " (an encrypted port? --tls)"));
        }
        if (!read) {
            close();
            throw Unreachable("no greeting from " + where);
        }
        Line l = splitLine(raw);
        greeting.lines.push_back(l);
        if (l.tag == "INFO" && serverVersion.empty()) serverVersion = l.text;
        if (l.tag == "HINT") capabilities.insert(l.text.substr(0, l.text.find(' ')));
        if (l.final()) return greeting;
    }
}

void Station::send(const std::string &commandLine) {
    std::string line = commandLine + "\n";
    sendData(line.data(), line.size());
}

void Station::sendData(const char *data, size_t length) {
    if (fd < 0) throw Unreachable("the connection to the station is closed");
    size_t done = 0;
    while (done < length) {
        // A station that takes nothing must not keep Ctrl-C from working:
        // the signal ends a blocked send (EINTR, or a short count).
        if (interruptFlag) throw Interrupted();
        ssize_t n;
        if (tls) {
            n = tls->writeSome(data + done, length - done);
            if (n < 0 && errno == EAGAIN) {
                // Room is waited for here, so that Ctrl-C ends the wait;
                // then the same bytes go to the session again.
                struct pollfd p[2] = {{fd, POLLOUT, 0}, {wakePipe[0], POLLIN, 0}};
                poll(p, wakePipe[0] >= 0 ? 2 : 1, -1);
                continue;
            }
        } else {
            n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string why = n < 0 ? strerror(errno) : "closed";
            close();
            throw Unreachable("the connection to the station broke: " + why);
        }
        done += (size_t)n;
    }
}

size_t Station::sendFile(int fileFd, size_t length, const std::function<void(size_t)> &progress) {
    // A thread reads ahead into a ring of blocks while this one sends, so
    // that reading the file and waiting for the station overlap. (On
    // loopback, sendfile() from the page cache measured slower than this
    // copy.)
    static constexpr size_t kBlock = 256 * 1024, kBlocks = 8;
    fileBuffer.resize(kBlock * kBlocks);
    std::mutex lock;
    std::condition_variable changed;
    size_t produced = 0, consumed = 0;
    size_t sizes[kBlocks] = {};
    bool ended = false, stop = false;
    // Ctrl-C must reach the sending thread, whose blocked send it ends:
    // the reader is started with the signals blocked.
    sigset_t interrupts, saved;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupts, &saved);
    std::thread reader([&] {
        size_t readBytes = 0;
        while (readBytes < length) {
            {
                std::unique_lock<std::mutex> g(lock);
                changed.wait(g, [&] { return produced - consumed < kBlocks || stop; });
                if (stop) break;
            }
            size_t slot = produced % kBlocks;
            ssize_t n = read(fileFd, fileBuffer.data() + slot * kBlock,
                             std::min(kBlock, length - readBytes));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            readBytes += (size_t)n;
            std::lock_guard<std::mutex> g(lock);
            sizes[slot] = (size_t)n;
            produced++;
            changed.notify_all();
        }
        std::lock_guard<std::mutex> g(lock);
        ended = true;
        changed.notify_all();
    });
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    auto finish = [&] {
        {
            std::lock_guard<std::mutex> g(lock);
            stop = true;
            changed.notify_all();
        }
        reader.join();
    };
    size_t done = 0;
    try {
        while (!interruptFlag) {
            size_t slot, n;
            {
                std::unique_lock<std::mutex> g(lock);
                changed.wait(g, [&] { return produced > consumed || ended; });
                if (produced == consumed) break;
                slot = consumed % kBlocks;
                n = sizes[slot];
            }
            sendData(fileBuffer.data() + slot * kBlock, n);
            done += n;
            if (progress) progress(n);
            std::lock_guard<std::mutex> g(lock);
            consumed++;
            changed.notify_all();
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return done;
}

int Station::pollIncoming(struct pollfd p[2], int wait) const {
    // Decrypted bytes already in the session: the descriptor does not
    // show them.
    bool decrypted = tls && tls->pending() > 0;
    int r = poll(p, wakePipe[0] >= 0 ? 2 : 1, decrypted ? 0 : wait);
    if (r == 0 && decrypted) {
        r = 1;
        p[0].revents = POLLIN;
    }
    return r;
}

bool Station::readLine(std::string &out, int ms, bool interruptible) {
    long long deadline = ms < 0 ? -1 : nowMs() + ms;
    while (true) {
        size_t nl = buffer.find('\n');
        if (nl != std::string::npos) {
            out = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return true;
        }
        if (fd < 0) throw Unreachable("the connection to the station is closed");
        if (interruptible && interruptFlag) return false;
        struct pollfd p[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        int r = pollIncoming(p, deadline < 0 ? -1 : (int)std::max(0LL, deadline - nowMs()));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return false;
        if (p[1].revents != 0) {
            drainWakePipe();
            if (interruptible && interruptFlag) return false;
        }
        if (p[0].revents == 0) continue;
        char chunk[8192];
        ssize_t n = tls ? tls->read(chunk, sizeof chunk) : recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // Readable, yet only part of a record came: the rest is on its way.
        if (n < 0 && errno == EAGAIN && tls) continue;
        if (n <= 0) {
            close();
            throw Unreachable("the station closed the connection");
        }
        buffer.append(chunk, (size_t)n);
    }
}

Reply Station::reply(const std::function<void(const Line &)> &onLine, bool interruptible) {
    Reply r;
    std::string raw;
    while (true) {
        if (!readLine(raw, -1, interruptible)) throw Interrupted();
        Line l = splitLine(raw);
        r.lines.push_back(l);
        if (l.final()) return r;
        if (onLine) onLine(l);
    }
}

Reply Station::command(const std::string &commandLine,
                       const std::function<void(const Line &)> &onLine) {
    send(commandLine);
    return reply(onLine);
}

void Pipeline::send(const std::string &commandLine, const char *data, size_t length) {
    station.send(commandLine);
    if (length > 0) station.sendData(data, length);
    owed.push_back(commandLine);
    while (owed.size() > window) collectOne();
}

size_t Pipeline::sendFile(const std::string &commandLine, int fileFd, size_t length,
                          const std::function<void(size_t)> &progress) {
    station.send(commandLine);
    size_t got = station.sendFile(fileFd, length, progress);
    // Ctrl-C leaves the data short: the connection is closed next.
    if (interruptFlag) return got;
    static const char zeros[65536] = {};
    for (size_t left = length - got; left > 0;) {
        size_t n = std::min(left, sizeof zeros);
        station.sendData(zeros, n);
        left -= n;
    }
    owed.push_back(commandLine);
    while (owed.size() > window) collectOne();
    return got;
}

void Pipeline::drain() {
    while (!owed.empty()) collectOne();
}

void Pipeline::collectOne() {
    Reply r = station.reply();
    if (!r.ok() && error.empty()) {
        error = r.text();
        errorCommand = owed.front();
    }
    owed.pop_front();
}

}  // namespace bstburn
