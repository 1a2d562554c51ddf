// cdrecord as a child process whose every output line is parsed as it
// passes: progress, facts about the medium, and the causes of failures.
#pragma once

#include <optional>

#include "base/process.h"

class Config;
struct MediumState;

// What the last execution of one SCSI command reported.
struct CdbRecord {
    static constexpr int kTextMax = 45;
    int senseKey = -1;
    int senseCode = 0;
    int qualifier = 0;
    char text[kTextMax + 1] = "";
    bool hasText = false;
    // Executions that finished without any sense data.
    int okCount = 0;
};

class Cdrecord : public Process {
  public:
    static constexpr int kTestUnitReady = 0;
    // Blocks that a session on a disc that has none costs beyond its data
    // (lead-in and lead-out), and what a further session costs.
    static constexpr int kFirstSessionOverhead = 11250;
    static constexpr int kLaterSessionOverhead = 6750;

    // cdrecordPath with "dev=" and the writer's device text. The medium
    // record, when given, gets what the output says about the disc.
    Cdrecord(Config &config, int writerIndex, MediumState *medium);
    // cdrecordPath with "dev=" and a device text of its own (a reader's).
    Cdrecord(Config &config, const char *device);

    // Process::readLine, then the line is parsed; may throw the parser's
    // causes ("can't read first writable address", "may not fit",
    // "restartWithoutMulti", "Hardware error. Try again!", "Trying to use
    // high speed medium on low speed writer.").
    const char *readLine(int timeoutSeconds) override;
    // What readLine does with each line.
    void parse(const char *line);

    // The cause of a failure, or null: the text of the first command that
    // failed, "may not fit", or "perhaps a DVD+RW". Valid while the object
    // lives.
    const char *errorText() const;
    void getProgress(int &writtenMB, int &totalMB) const;

    // What TEST UNIT READY reported.
    bool unitReadyPassed() const;
    bool noMedium() const;
    bool noMediumTrayClosed() const;
    bool becomingReady() const;

    // The kind of the line parsed last (the numbers are those tests and
    // fuzz checks compare with).
    enum LineKind : int { kOtherLine = 0, kBlockCounts = 1, kTrackProgress = 2 };
    LineKind lineKind() const { return kind; }
    int fifo() const { return fifoLevel; }
    // Set when overburning: the warning that the data may not fit is then
    // no reason to stop.
    bool ignoreMayNotFit = false;

    const CdbRecord &command(int opcode) const { return commands[opcode & 0xFF]; }
    int firstFailedCdb() const { return firstFailed; }
    int lastFailedCdb() const { return lastFailed; }
    bool mayNotFit() const { return mayNotFitSeen; }

  private:
    // The rows of the parser and their handlers (cdrecord.cpp).
    struct Rows;
    CdbRecord commands[256];
    int currentCdb = -1;
    int firstFailed = -1;
    int lastFailed = -1;
    int senseKey = 0;
    bool mayNotFitSeen = false;
    LineKind kind = kOtherLine;
    // More megabytes than any disc holds.
    static constexpr int kMostMB = 1 << 20;
    MediumState *medium;
    int fifoLevel = 100;
    int completedMB = 0;
    int currentTrackMB = 0;
    int totalMB = 0;
    // The track whose last progress line has been counted: a repeated
    // final line must not count it twice.
    int completedTrack = 0;
};

// Every blank- or tab-separated word of text becomes one argument, as it
// stands.
void addWords(Process &process, const char *text);
