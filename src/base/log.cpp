// The process-wide log: level and topic filters, folding of repeated lines,
// reopening for rotation.
#include "base/log.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
constexpr int kFormatBuffer = 1024;
const char *const kDefaultLogDir = "/var/log/BSTserver";

int threadNumber() {
    return (int)(syscall(SYS_gettid) % 100000);
}

void timeOfDay(struct tm *out) {
    time_t now = time(nullptr);
    localtime_r(&now, out);
}

std::atomic<Log *> installed{nullptr};

// Whether standard error is the stream the service manager connected to the
// journal: JOURNAL_STREAM holds its "device:inode", and a descriptor passed
// on to something else (a shell redirect) no longer matches.
bool stderrIsJournal() {
    const char *stream = getenv("JOURNAL_STREAM");
    struct stat st;
    if (stream == nullptr || fstat(2, &st) != 0) return false;
    unsigned long long dev = 0, ino = 0;
    if (sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    return dev == (unsigned long long)st.st_dev && ino == (unsigned long long)st.st_ino;
}

// The syslog priority of a level: the levels every installation logs are
// notices, the next informational, the rest debugging.
int priorityOf(int level) {
    return level <= 1 ? 5 : level == 2 ? 6 : 7;
}
}  // namespace

Log::Log()
    : repeatCount(0),
      file(nullptr),
      toStdout(false),
      // Not yet open: a fatal signal's line must not go to descriptor 0.
      fd(-1),
      levelSetting(nullptr),
      debugSetting(nullptr),
      dirSetting(nullptr) {}

Log::~Log() {
    close();
}

Log &Log::global() {
    Log *l = installed.load(std::memory_order_acquire);
    if (l) return *l;
    // Until the daemon installs its log every line is discarded.
    static Log *silent = new Log();
    return *silent;
}

void Log::install(Log *log) {
    installed.store(log, std::memory_order_release);
}

void Log::bindSettings(const std::atomic<int> *logLevel,
                       const std::atomic<const char *> *debugTopics,
                       const std::atomic<const char *> *logDir) {
    levelSetting = logLevel;
    debugSetting = debugTopics;
    dirSetting = logDir;
}

int Log::level() const {
    return levelSetting ? levelSetting->load(std::memory_order_relaxed) : 1;
}

const char *Log::logDir() const {
    const char *d = dirSetting ? dirSetting->load(std::memory_order_acquire) : nullptr;
    return d ? d : kDefaultLogDir;
}

bool Log::wantsTopic(const char *topic) const {
    return level() > 8 || topicListed(topic);
}

bool Log::topicListed(const char *topic) const {
    const char *topics = debugSetting ? debugSetting->load(std::memory_order_acquire) : nullptr;
    return topics && topic && strstr(topics, topic) != nullptr;
}

void Log::log(int level, String *message) {
    if (this->level() < level) {
        String::free(message);
        return;
    }
    write(level, message);
}

void Log::log(int level, const char *text) {
    if (this->level() < level) return;
    write(level, String::empty + text);
}

void Log::error(String *message) {
    write(1, message, 3);
}

void Log::writeFormatted(int level, const char *format, va_list ap) {
    char buf[kFormatBuffer];
    vsnprintf(buf, sizeof buf, format, ap);
    write(level, String::empty + buf);
}

void Log::logRequest(const char *format, ...) {
    if (level() <= 2) return;
    va_list ap;
    va_start(ap, format);
    writeFormatted(3, format, ap);
    va_end(ap);
}

void Log::logVerbose(const char *format, ...) {
    if (level() <= 3) return;
    va_list ap;
    va_start(ap, format);
    writeFormatted(4, format, ap);
    va_end(ap);
}

void Log::debug(const char *topic, String *message) {
    if (!wantsTopic(topic)) {
        String::free(message);
        return;
    }
    String *line = String::empty + topic + " " + message;
    String::free(message);
    write(9, line);
}

void Log::trace(const char *topic, const char *format, ...) {
    if (!wantsTopic(topic)) return;
    char buf[kFormatBuffer];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    struct tm t;
    timeOfDay(&t);
    std::lock_guard<std::mutex> lock(mutex);
    if (!file) return;
    fprintf(file, "%02d%02d%02d T%05d L* %s\n", t.tm_hour, t.tm_min, t.tm_sec, threadNumber(), buf);
    // Under the mutex: a reopen may close the stream the moment it is free.
    fflush(file);
}

void Log::write(int level, String *message, int priority) {
    // Newlines become "<br>" so that every message stays one line.
    String text;
    if (message) {
        StringBuffer &in = message->getBuffer();
        StringBuffer &out = text.getBuffer();
        for (int i = 0; i < in.length(); i++) {
            char c = (char)in.charAt(i);
            if (c == '\n') {
                out.append("<br>");
            } else {
                out.append(c);
            }
        }
    } else {
        text = "<null>";
    }
    String::free(message);
    const char *line = text.c_str();

    struct tm t;
    timeOfDay(&t);
    std::lock_guard<std::mutex> lock(mutex);
    if (!file) return;
    if (lastLine == line) {
        repeatCount++;
        return;
    }
    if (repeatCount > 0) {
        fprintf(file, "repeated %d times\n", repeatCount);
        repeatCount = 0;
    }
    fprintf(file, "%02d%02d%02d T%05d L%d %s\n", t.tm_hour, t.tm_min, t.tm_sec, threadNumber(),
            level, line);
    lastLine = line;
    if (toJournal) {
        // One write per line: the journal takes each as one entry, and
        // the time and thread are its own fields there.
        std::string entry =
            "<" + std::to_string(priority >= 0 ? priority : priorityOf(level)) + ">" + line + "\n";
        ssize_t n = ::write(2, entry.data(), entry.size());
        (void)n;
    }
    // Under the mutex: a reopen may close the stream the moment it is free.
    fflush(file);
}

String Log::filePath() const {
    String p;
    p + logDir() + "/" + "log";
    StringBuffer &b = p.getBuffer();
    while (b.length() > 1 && b.charAt(b.length() - 1) == '/') b.remove(b.length() - 1, b.length());
    return p;
}

void Log::open(bool stdoutMode) {
    std::lock_guard<std::mutex> lock(mutex);
    if (file && !toStdout) fclose(file);
    toStdout = stdoutMode;
    // With --stdout the lines reach standard output already.
    toJournal = !stdoutMode && stderrIsJournal();
    if (stdoutMode) {
        file = stdout;
        fd.store(fileno(stdout));
        return;
    }
    String path = filePath();
    file = fopen(path.c_str(), "ae");
    fd.store(file ? fileno(file) : -1);
}

void Log::reopen() {
    std::lock_guard<std::mutex> lock(mutex);
    if (file == nullptr || toStdout) return;
    fd.store(-1);
    fclose(file);
    String path = filePath();
    file = fopen(path.c_str(), "ae");
    fd.store(file ? fileno(file) : -1);
}

void Log::close() {
    std::lock_guard<std::mutex> lock(mutex);
    fd.store(-1);
    if (file && !toStdout) fclose(file);
    file = nullptr;
}
