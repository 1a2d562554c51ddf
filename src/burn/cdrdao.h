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

    // 1 after a progress line, else 0.
    int lineKind() const { return kind; }
    int writtenMB() const { return written; }
    int totalMB() const { return total; }
    // Buffer fill of the last progress line, percent.
    int bufferFill() const { return fill; }

  private:
    MediumState *medium;
    int kind = 0;
    int written = 0;
    int total = 0;
    int fill = 100;
};
