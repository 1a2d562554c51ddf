// The six table fragments of the status page, built from what the running
// daemon's connections, writers, readers and store are doing right now.
#pragma once

#include <string>
#include <vector>

#include "base/job_book.h"
#include "web/pages.h"

class Config;
struct ServerContext;
struct DeviceSnapshot;

// Values as a person reads them on the page. What they return is HTML with
// the decimal point as the message key "." (a message file without it
// leaves the point).
// "0.2": one decimal.
std::string oneDecimal(double value);
// "512 B", "1.4 MB", "142 MB", "3.2 GB": units of 1024, three figures at most.
std::string humanSize(long long bytes);
// A stored date, YYYYMMDD, as YYYY-MM-DD; anything else as it came.
std::string humanDate(const std::string &date);
// A stored local time of day (HH:MM:SS) of that date with the zone in force
// then: "14:03:12 CET"; anything else as it came.
std::string humanTime(const std::string &date, const std::string &time);
// The same moment in ISO 8601 with its offset, "2026-12-21T14:03:12+01:00",
// for programs; empty when date or time is not in the stored form.
std::string isoTime(const std::string &date, const std::string &time);

class StatusPageTables final : public StatusTables {
  public:
    StatusPageTables(Config &config, ServerContext &server);

    std::string writersTable() override;
    std::string readersTable() override;
    std::string connectionsTable() override;
    std::string sessionsTable() override;
    std::string storeTable() override;
    std::string statisticsTable() override;
    std::string queueTable() override;
    std::string statusJson() override;
    std::string jobSection(int job) override;
    std::string jobJson(int job) override;
    std::string metrics() override;

    // One place in the line for a writer or a reader.
    struct QueuePlace {
        const char *device;  // "writer" or "reader"
        int place;           // from 1
        bool served;         // holds or is reserving one of the devices
        std::string user;    // empty when the users are not to be shown
    };
    // The writers' line, then the readers' (with copySupport).
    std::vector<QueuePlace> queue();

    // "user@peer" of the connection that holds the device, or empty when
    // none does or the owners are not to be shown.
    std::string ownerOf(const DeviceSnapshot &device) const;
    // Seconds until a reservation expires, 0 once it has.
    static long secondsLeft(const DeviceSnapshot &device);
    // Whether writer i said in its inquiry that it writes BD.
    bool writesBD(int i) const;

    // What a job's page shows: a copy of its entry and, while it holds its
    // writer, the writer's figures, read without touching the connection.
    struct JobFacts {
        bool known = false;
        JobBook::Job job;
        // "waiting", a writer state word (reserved, writing...), "ending"
        // (its writer let go, the end not yet written) or "ended".
        std::string state;
        int place = 0;  // in the writers' line while waiting, from 1
        int percent = 0;
        int fifo = 0;
        long secondsLeft = 0;
    };
    JobFacts jobFacts(int number);

  private:
    Config &config;
    ServerContext &server;
};
