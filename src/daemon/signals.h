// Signal handling of the daemon. The asynchronous signals (SIGHUP, SIGTERM,
// SIGINT) are blocked in every thread and taken by one thread with sigwait,
// so that their log lines and the log reopen run as ordinary code and never
// wait on a lock an interrupted thread holds. SIGPIPE and the fatal signals arrive
// at the thread that caused them; their handlers only do async-signal-safe
// work.
#pragma once

#include <sys/types.h>

#include <functional>

class Log;

// Installs the handlers and starts the signal thread. mainPid is the process
// id recorded after the fork. Started first thing after the fork, so that
// SIGTERM and SIGINT end start-up at any step (a port still taken, a tool
// check that hangs); a stop before the log is open opens it, to stdout with
// logToStdout. Throws when the thread cannot be started.
void installSignalHandlers(Log &log, pid_t mainPid, bool logToStdout);
// Runs hook in the signal thread at every SIGHUP, after the log is
// reopened: what else the administrator renews in place (the encrypted
// port's certificate) is read again then. Set before the first SIGHUP can
// matter, once.
void setHangupHook(std::function<void()> hook);
