// The process-wide text log: one line per message with time, thread number
// and level; identical consecutive messages folded into a repetition count.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/string.h"

class Log {
  public:
    Log();
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;
    ~Log();

    // Where the level, the debug topics and the log directory are read on
    // every call. The configuration binds what it publishes here; without a
    // binding the defaults (level 1, no topics, /var/log/BSTserver) hold.
    // The texts must stay allocated while the log may read them.
    void bindSettings(const std::atomic<int> *logLevel,
                      const std::atomic<const char *> *debugTopics,
                      const std::atomic<const char *> *logDir);

    // Takes over the message (deleting it when it is a temporary) whether or
    // not it is written.
    void log(int level, String *message);
    void log(int level, StringPtr message) { log(level, static_cast<String *>(message)); }
    void log(int level, const char *text);
    // A line at level 1 that the journal files as an error (priority err),
    // so that "journalctl -p err" finds it; in the log file it is a level 1
    // line like any other.
    void error(String *message);
    void error(StringPtr message) { error(static_cast<String *>(message)); }
    void logRequest(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void logVerbose(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void debug(const char *topic, String *message);
    void debug(const char *topic, StringPtr message) {
        debug(topic, static_cast<String *>(message));
    }
    void trace(const char *topic, const char *format, ...) __attribute__((format(printf, 3, 4)));
    bool wantsTopic(const char *topic) const;
    // True only when the debug setting itself names the topic, whatever the level.
    bool topicListed(const char *topic) const;

    void open(bool toStdout);
    // Closes and opens the log file again (after a rotation moved it), under
    // the mutex; the signal thread calls it, never a signal handler.
    void reopen();
    void close();

    int level() const;
    // The descriptor lines go to, or -1; readable from a signal handler.
    int descriptor() const { return fd.load(std::memory_order_relaxed); }
    const char *logDir() const;
    // The composed path of the file "log" in the log directory.
    String filePath() const;

    // The log every part of the server writes to. Tests may install their own.
    static Log &global();
    static void install(Log *log);

  private:
    // priority: the syslog priority of the journal's copy, -1 for the one
    // the level stands for.
    void write(int level, String *text, int priority = -1);
    void writeFormatted(int level, const char *format, va_list ap);

    std::mutex mutex;
    int repeatCount;
    // Kept outside the String class on purpose: building a String under the
    // mutex could trigger the buffer warning, which logs, which would deadlock.
    std::string lastLine;
    FILE *file;
    bool toStdout;
    std::atomic<int> fd;
    // Standard error is the journal's stream (JOURNAL_STREAM names it):
    // every line written goes there too, with its priority as "<N>".
    bool toJournal = false;

    const std::atomic<int> *levelSetting;
    const std::atomic<const char *> *debugSetting;
    const std::atomic<const char *> *dirSetting;
};

inline Log &logger() {
    return Log::global();
}
