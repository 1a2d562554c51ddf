// Runs one external program as a child process: argument vector, pipes on
// its standard input, output and error, line-by-line reading of its output
// with an optional time-out, and collection of its exit status.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

// Hands out the output of a child one line at a time. A line ends at a line
// feed or a carriage return (CR LF counts as one end), and also at a
// backspace: the text before the backspaces is handed out as it stands, and
// the next line is built over it from as many characters back, so that a
// progress counter rewritten in place shows up as one line per update.
class LineReader {
  public:
    static constexpr int bufferSize = 4096;

    // The descriptor stays owned by the caller.
    explicit LineReader(int fd);
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line, valid until the next call, or null once the output has
    // ended. With timeoutSeconds > 0 every wait for more output is bounded
    // and throws an Exception "timeout" when it expires.
    const char *readLine(int timeoutSeconds);
    // True when readLine would hand out a line without reading.
    bool hasPendingLine() const;

  private:
    bool lineReady() const;
    void fill(int timeoutSeconds);
    void consume(int n);
    void dropSwallowedLineFeed();

    int fd;
    char inBuf[bufferSize];
    int filled;
    int scan;
    bool eof;
    // A line end was consumed as the last byte buffered; a line feed that
    // arrives next belongs to it (CR LF split across two reads).
    bool swallowLineFeed;
    char lineBuf[bufferSize + 1];
    int lineLen;
};

class Process {
  public:
    static constexpr int maxArgs = 255;  // entries including the program path
    static constexpr int argBufferSize = 1024;

    explicit Process(const char *path);
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    // A child still running is killed (SIGKILL) and collected.
    virtual ~Process();

    // Appends one argument formatted from format and its values (cut to
    // argBufferSize - 1 characters). Texts that are not formats go through
    // addArgText or a plain "%s".
    void addArg(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void addArgText(const char *text) { addArg("%s", text); }

    // The child's standard input becomes fd instead of a new pipe; start
    // closes it in the parent.
    void setStdinFd(int fd);
    // The child's environment is the daemon's with NAME set to value (a
    // variable of the same name replaced); for a tool that names the program
    // it runs in turn by a variable.
    void setEnv(const char *name, const char *value);
    // With logLevel above 8 every line read goes to the file path (parent
    // directories created), otherwise to the main log at level 5 prefixed
    // by S and the child's pid.
    void setOutputLog(const char *path);
    void logCommand();

    // workDir may be null. Without separateStderr the child's standard error
    // is merged into the lines; with it the lines come from standard error
    // and standard output is left for stdoutFd / readRaw.
    void start(const char *workDir = nullptr, bool separateStderr = false);

    virtual const char *readLine(int timeoutSeconds);
    bool hasPendingLine() const;

    // 0..255 exit status, 1000 + n ended by signal n, 256 wait failed, 257
    // stopped, -1 not started.
    int getResult();
    // start, read every line through readLine, getResult.
    int run();
    // SIGTERM to a running child, then collect it.
    int terminate();

    int stdoutFd() const { return stdoutPipe[0]; }
    int stderrFd() const { return stderrPipe[0]; }
    // The parent's end of the child's standard input; -1 once closed.
    int stdinFd() const { return stdinPipe[1]; }

    // Non-blocking transfer for the audio converters: plain read/write
    // results (-1 with EAGAIN when nothing can be moved now).
    ssize_t readRaw(void *buffer, size_t n);
    ssize_t writeRaw(const void *buffer, size_t n);
    void closeStdin();
    // Blocks until standard output is readable or standard input writable.
    void waitIO();

    pid_t getPid() const { return pid; }
    int getArgc() const { return argc; }
    const char *getArg(int i) const { return i >= 0 && i < argc ? argv[i] : nullptr; }

  private:
    void copyToOutputLog(const char *line);
    void closeOutputLog();
    int collect();

    int argc;
    char *argv[maxArgs + 1];
    // "NAME=value" entries set by setEnv.
    std::vector<std::string> extraEnv;
    pid_t pid;
    int result;
    int stdinPipe[2];
    int stdoutPipe[2];
    int stderrPipe[2];
    LineReader *reader;
    FILE *outputFile;
    bool outputToMainLog;
};
