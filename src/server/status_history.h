// The short history of burn sessions that the status pages show, and the
// totals of the sessions that went well: filled from the "sessions" file at
// start-up, one row more whenever a burn job ends.
#pragma once

#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class Config;

enum class BurnResult { Ok, Failed, Cancelled };

// How a job's result text counts: "OK" is a burn that went well; a
// reservation given up before a disc came (cancelled by the client or timed
// out) is no burn at all; anything else is a burn that failed.
BurnResult burnResultOf(const char *result);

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
        // Sessions since start-up whose result does not contain "OK",
        // apart from the reservations given up (cancelledSessions).
        int failedSessions = 0;
        int cancelledSessions = 0;
    };

    // What one writer (or reader) did since start-up.
    struct DeviceTotals {
        long long ok = 0, failed = 0, cancelled = 0;
        // Bytes of the burns that went well.
        long long bytes = 0;
        // When the last burn that went well ended; 0 before the first.
        time_t lastOk = 0;
    };
    static constexpr int kDevices = 10;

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

    // Counts a job's result for the writer and, for a copy, the reader it
    // used (-1: none); indexes beyond kDevices are not counted.
    void countJob(int writer, int reader, const char *result, long long bytes);
    // kDevices entries each, copies taken under the lock.
    std::vector<DeviceTotals> writerTotals() const;
    std::vector<DeviceTotals> readerTotals() const;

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
    DeviceTotals writers[kDevices];
    DeviceTotals readers[kDevices];
};
