// Skipping and waiting on the stdio streams of a connection.
#include "base/stream.h"

#include <poll.h>

#include <cerrno>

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
    // What the stream has buffered is already there: the descriptor may
    // never become readable again for it.
    if (stream->_IO_read_ptr < stream->_IO_read_end) return 1;
    int ms = seconds > 2147483 ? 2147483647 : (seconds < 0 ? 0 : seconds * 1000);
    struct pollfd p = {fileno(stream), POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r;
}
