// cdrdao as a child process whose output lines are parsed as they pass: the
// kind of the master's first track and the progress of a copy.
#pragma once

#include "base/process.h"

class Config;
struct MediumState;

class Cdrdao : public Process {
  public:
    // cdrdaoPath; the medium record, when given, learns whether the master's
    // first track is a data track.
    Cdrdao(Config &config, MediumState *medium);

    // Process::readLine, then the line is parsed.
    const char *readLine(int timeoutSeconds) override;
    // What readLine does with each line.
    void parse(const char *line);

    // The kind of the line parsed last (the numbers are those tests and
    // fuzz checks compare with).
    enum LineKind : int { kOtherLine = 0, kProgress = 1 };
    LineKind lineKind() const { return kind; }
    int writtenMB() const { return written; }
    int totalMB() const { return total; }
    // Buffer fill of the last progress line, percent.
    int bufferFill() const { return fill; }

  private:
    MediumState *medium;
    LineKind kind = kOtherLine;
    int written = 0;
    int total = 0;
    int fill = 100;
};
