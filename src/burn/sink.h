// Where the drivers send the lines meant for the client, and where they
// keep the output of the tools they run. The protocol session implements
// it; the drivers know nothing else of the session.
#pragma once

#include <cstddef>

class LineSink {
  public:
    // One intermediate line: a tag ("HINT", "INFO", "CDRECORD", "MKISOFS")
    // and a text without a line end. The sink decides whether the client
    // wants it.
    virtual void toClient(const char *tag, const char *text) = 0;
    // The path for the output of the next tool run.
    virtual void childLogPath(char *buffer, size_t size) = 0;

  protected:
    ~LineSink() = default;
};

// Formats a line and hands it to the sink.
void sendLine(LineSink &sink, const char *tag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
