// The statistics files of logDir ("connects", "sessions", "CDinfos") and
// the mail to the administrator when a burn job fails.
#pragma once

#include <ctime>
#include <string>

class Server;
struct MediumState;

// "%02d:%02d:%02d" of a duration taken as a time of day in UTC: a day or
// more wraps around.
std::string formatDuration(time_t seconds);
// The bytes the last write put on the disc, from the block counts
// cdrecord reported; 0 when it reported none.
long long bytesWritten(const MediumState &medium);

// One "connects" line for a connection that ends.
void writeConnectLine(Server &server);
// The end of a burn job: one "sessions" and one "CDinfos" line, a row of
// the status history and, when the result is not "OK" and eMailOnError
// names an address, a mail. kind is "S", "I" or "C".
void sessionEnded(Server &server, const char *kind, const char *result);
void writeCDInfo(Server &server, const char *result);
