// The six table fragments of the status page, built from what the running
// daemon's connections, writers, readers and store are doing right now.
#pragma once

#include <string>

#include "web/pages.h"

class Config;
struct ServerContext;
struct WriterStatus;

class StatusPageTables final : public StatusTables {
  public:
    StatusPageTables(Config &config, ServerContext &server);

    std::string writersTable() override;
    std::string readersTable() override;
    std::string connectionsTable() override;
    std::string sessionsTable() override;
    std::string storeTable() override;
    std::string statisticsTable() override;
    std::string statusJson() override;
    std::string metrics() override;

    // "user@peer" of the connection that holds the record, or empty when
    // none does or the owners are not to be shown.
    std::string ownerOf(const WriterStatus &record) const;
    // Seconds until a reservation expires, 0 once it has.
    static long secondsLeft(const WriterStatus &record);

  private:
    Config &config;
    ServerContext &server;
};
