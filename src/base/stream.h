// Helpers for the stdio streams a connection reads its commands and uploads
// from.
#pragma once

#include <cstdio>

// Reads and discards n bytes, fewer at end of file; returns the number skipped.
long long skipBytes(FILE *stream, long long n);
// Positive when the stream holds buffered input or its descriptor is
// readable, 0 after the time-out, -1 on error.
int waitReadable(FILE *stream, int seconds);
