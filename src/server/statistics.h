// The statistics files of logDir ("connects", "sessions", "CDinfos") and
// the mail to the administrator when a burn job fails.
#pragma once

#include <ctime>
#include <string>

#include "burn/medium.h"

class Config;
struct ServerContext;

// What the "connects" line records of a connection that ends: a copy the
// connection makes of its own fields.
struct ConnectionFacts {
    time_t start = 0;
    std::string userName;
    // The upload bytes the client announced.
    long long bytesReceived = 0;
    // "tcp/12411" or "tls/12443".
    std::string port;
};

// What the lines of a burn job that ends record, copied as the job ends.
struct JobFacts {
    time_t connectionStart = 0;
    time_t sessionStart = 0;
    time_t burnRequest = 0;
    time_t writerStart = 0;
    std::string userName;
    // "user@peer" as the client named itself, for the status history.
    std::string client;
    // The devices' indexes; -1 for none.
    int writer = -1;
    int reader = -1;
    // What the writer last read of the disc, and the medium option.
    MediumState medium;
    int mediumOption = 0;
};

// "%02d:%02d:%02d" of a duration taken as a time of day in UTC: a day or
// more wraps around.
std::string formatDuration(time_t seconds);
// The bytes the last write put on the disc, from the block counts
// cdrecord reported; 0 when it reported none.
long long bytesWritten(const MediumState &medium);

// One "connects" line for a connection that ends.
void writeConnectLine(const Config &config, const ConnectionFacts &connection);
// The end of a burn job: one "sessions" and one "CDinfos" line, a row of
// the status history and, when the result is not "OK" and eMailOnError
// names an address, a mail. kind is "S", "I" or "C".
void sessionEnded(ServerContext &context, const JobFacts &job, const char *kind,
                  const char *result);
void writeCDInfo(const Config &config, const JobFacts &job, const char *result);
