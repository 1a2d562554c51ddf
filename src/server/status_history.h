// The short history of burn sessions that the status pages show, and the
// totals of the sessions that went well: filled from the "sessions" file at
// start-up, one row more whenever a burn job ends.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

class Config;

class Status {
  public:
    static constexpr int kRows = 10;
    // The texts every table cell of the status pages is made of.
    static const char *const cellStart;
    static const char *const cellEnd;
    static const char *const cellColour;

    struct Totals {
        // Number of the last row made; rows read at start-up count too.
        int rowNumber = 0;
        // Since start-up: sessions whose result contains "OK", and their
        // megabytes.
        int okSessions = 0;
        long long okMegabytes = 0;
        // The same, counted from the statistics file at start-up.
        int previousOkSessions = 0;
        long long previousOkMegabytes = 0;
        // Sessions since start-up whose result does not contain "OK".
        int failedSessions = 0;
    };

    // One stored row as it came, for the machine-readable status.
    struct Record {
        int number = 0;
        std::string date, time, user;
        long long size = 0;
        std::string result;
    };

    explicit Status(Config &config);
    Status(const Status &) = delete;
    Status &operator=(const Status &) = delete;

    // Reads the "sessions" file of logDir back into the ring; what it
    // counts becomes the previous totals. A missing file leaves all empty.
    void loadSessionHistory();
    void addSessionRow(const char *date, const char *time, const char *user, long long size,
                       const char *result);

    Totals totals() const;
    // The stored rows (without "<tr>" and "</tr>"), oldest first.
    std::vector<std::string> rows() const;
    // The same rows as their values, oldest first; user is empty when the
    // row was made with showUsers off.
    std::vector<Record> records() const;

  private:
    void addRowLocked(const char *date, const char *time, const char *user, long long size,
                      const char *result);

    Config &config;
    mutable std::mutex statusLock;
    std::deque<std::string> sessionHistory;
    std::deque<Record> sessionRecords;
    Totals counts;
};
