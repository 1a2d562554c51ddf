// Helpers for the stdio streams a connection reads its commands and uploads
// from.
#pragma once

#include <cstdio>

class TlsSession;

// Reads and discards n bytes, fewer at end of file; returns the number skipped.
long long skipBytes(FILE *stream, long long n);
// Positive when the stream holds buffered input or its descriptor is
// readable, 0 after the time-out, -1 on error.
int waitReadable(FILE *stream, int seconds);
// The same for a stream that reads fd without being its file (one made by
// openReadStream has none); tls, when the stream reads through it, may hold
// decrypted bytes that polling fd cannot see.
int waitReadable(FILE *stream, int fd, int seconds, const TlsSession *tls = nullptr);

// A buffered read stream on fd that takes no descriptor of its own: closing
// it leaves fd open to its owner. A connection that kept a duplicate for its
// stream would hold two descriptors where one does. Null when out of memory.
// With tls (which must outlive the stream) the stream reads decrypted bytes
// through it.
FILE *openReadStream(int fd, TlsSession *tls = nullptr);
