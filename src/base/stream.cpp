// Skipping and waiting on the stdio streams of a connection.
#include "base/stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/tls.h"

// Reads a connection through stdio while the descriptor stays with its owner: cookie streams fetch
// bytes from the plain descriptor or from the TLS session, and closing such a stream closes
// neither. Waiting first looks for bytes already held, in the stream and then in the session, and
// polls the descriptor only when there are none. Skipping goes through the stream's own buffer, so
// it stays in step with other stdio reads.
long long skipBytes(FILE *stream, long long n) {
    char block[16384];
    long long skipped = 0;
    while (n > 0) {
        size_t want = n < (long long)sizeof block ? (size_t)n : sizeof block;
        size_t got = fread(block, 1, want, stream);
        if (got == 0) break;
        skipped += (long long)got;
        n -= (long long)got;
    }
    return skipped;
}

int waitReadable(FILE *stream, int seconds) {
    return waitReadable(stream, fileno(stream), seconds);
}

int waitReadable(FILE *stream, int fd, int seconds, const TlsSession *tls) {
    // What the stream has buffered is already there: the descriptor may
    // never become readable again for it.
    if (stream->_IO_read_ptr < stream->_IO_read_end) return 1;
    if (tls != nullptr && tls->pending() > 0) return 1;
    // The cap keeps the product within an int: 2147483 seconds give 2147483000 ms, one more would
    // overflow. Negative seconds become 0, since poll would wait without limit on them.
    int ms = seconds > 2147483 ? 2147483647 : (seconds < 0 ? 0 : seconds * 1000);
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r;
}

namespace {

ssize_t readDescriptor(void *cookie, char *buffer, size_t size) {
    int fd = (int)(intptr_t)cookie;
    ssize_t n;
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t readTls(void *cookie, char *buffer, size_t size) {
    auto *tls = (TlsSession *)cookie;
    ssize_t n;
    do {
        n = tls->read(buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

int leaveOpen(void *) {
    return 0;
}

}  // namespace

FILE *openReadStream(int fd, TlsSession *tls) {
    if (tls != nullptr) {
        cookie_io_functions_t io = {readTls, nullptr, nullptr, leaveOpen};
        return fopencookie(tls, "r", io);
    }
    cookie_io_functions_t io = {readDescriptor, nullptr, nullptr, leaveOpen};
    return fopencookie((void *)(intptr_t)fd, "r", io);
}
