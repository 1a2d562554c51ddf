// Signal handling of the daemon. The asynchronous signals (SIGHUP, SIGTERM)
// are blocked in every thread and taken by one thread with sigwait, so that
// their log lines and the log reopen run as ordinary code and never wait on
// a lock an interrupted thread holds. SIGPIPE and the fatal signals arrive
// at the thread that caused them; their handlers only do async-signal-safe
// work.
#pragma once

#include <sys/types.h>

class Log;

// Blocks the signals the signal thread waits for in the calling thread and
// in every thread it creates afterwards. Call before any thread starts.
void blockServiceSignals();

// Installs the handlers and starts the signal thread. mainPid is the process
// id recorded after the fork. Throws when the thread cannot be started.
void installSignalHandlers(Log &log, pid_t mainPid);
