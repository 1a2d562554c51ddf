// Appends the statistics lines of connections and burn jobs, each file
// under a mutex of its own, and mails the administrator about failures.
#include "server/statistics.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/exception.h"
#include "base/log.h"
#include "burn/medium.h"
#include "burn/options.h"
#include "config/config.h"
#include "server/context.h"
#include "server/mail.h"
#include "server/server.h"
#include "server/status_history.h"

namespace {

// "sessions" is always taken before "CDinfos".
std::mutex connectsLock;
std::mutex sessionsLock;
std::mutex cdInfosLock;

using FileHandle = std::unique_ptr<FILE, int (*)(FILE *)>;

FileHandle openStatistics(const Config &config, const char *name) {
    const char *dir = config.settings().logDir;
    std::string path = std::string(dir ? dir : "") + "/" + name;
    return FileHandle(fopen(path.c_str(), "ae"), fclose);
}

std::string logTime(time_t t) {
    char buffer[64];
    formatTimeLog(t, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

std::string formatDuration(time_t seconds) {
    struct tm tm;
    gmtime_r(&seconds, &tm);
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

long long bytesWritten(const MediumState &medium) {
    if (medium.blocksCurrent <= medium.blocksRemaining) return 0;
    long long blocks = (long long)medium.blocksCurrent - medium.blocksRemaining;
    return blocks * (medium.sectorSize / 512) / 2 * 1024;
}

void writeConnectLine(const Config &config, const ConnectionFacts &connection) {
    // Every connection that ends writes here, thousands a second when
    // clients come and go quickly: one write of the whole line to a file
    // opened for appending, so that the lock is held only for that write
    // and not for opening and closing a stream, which take a lock of the C
    // library's that every stream shares.
    char line[512];
    snprintf(line, sizeof line, "%s %-20s %s %10lld %s\n", logTime(connection.start).c_str(),
             connection.userName.c_str(), formatDuration(time(nullptr) - connection.start).c_str(),
             connection.bytesReceived, connection.port.c_str());
    const char *dir = config.settings().logDir;
    std::string path = std::string(dir ? dir : "") + "/connects";
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    {
        std::lock_guard<std::mutex> lock(connectsLock);
        ssize_t n = write(fd, line, strlen(line));
        (void)n;
    }
    close(fd);
}

void sessionEnded(ServerContext &context, const JobFacts &job, const char *kind,
                  const char *result) {
    std::lock_guard<std::mutex> lock(sessionsLock);
    std::string copy = result;
    for (char &c : copy) {
        if (c == ' ') c = '_';
    }
    long long bytes = bytesWritten(job.medium);
    Config &config = context.config;
    {
        FileHandle f = openStatistics(config, "sessions");
        if (!f) return;
        fprintf(f.get(), "%s %-20s ", logTime(job.connectionStart).c_str(), job.userName.c_str());
        fprintf(f.get(), "%s ", formatDuration(job.burnRequest - job.sessionStart).c_str());
        fprintf(f.get(), "%s ", formatDuration(time(nullptr) - job.writerStart).c_str());
        fprintf(f.get(), "%10lld %s %s\n", bytes, kind, copy.c_str());
    }

    const char *address = config.settings().eMailOnError;
    if (strcasecmp(result, "OK") != 0 && address != nullptr) {
        std::string text =
            logTime(job.connectionStart) + " " + job.userName + " " + kind + " " + result + "\n";
        try {
            sendMail("mail", "CD-Writer-Error", address, text);
        } catch (Exception *e) {
            std::unique_ptr<Exception> owned(e);
            logger().log(1, String::empty + "sessionEnded: " + e->message);
        }
    }

    std::string now = logTime(time(nullptr));
    char user[2048];
    snprintf(user, sizeof user, "%s", job.client.c_str());
    context.status.addSessionRow(now.substr(0, 8).c_str(), now.substr(9, 8).c_str(), user, bytes,
                                 result);
    context.status.countJob(job.writer, strcmp(kind, "C") == 0 ? job.reader : -1, result, bytes);
    writeCDInfo(config, job, copy.c_str());
}

void writeCDInfo(const Config &config, const JobFacts &job, const char *result) {
    std::lock_guard<std::mutex> lock(cdInfosLock);
    FileHandle f = openStatistics(config, "CDinfos");
    if (!f) return;
    const MediumState &m = job.medium;
    // A BD is named as such: its blocks are of a size no CD or DVD has.
    int kind = job.mediumOption;
    const char *type = isBDMedium(kind) ? mediumName(kind) : m.erasable ? "RW" : "R";
    char text[256];
    snprintf(text, sizeof text, "%-4d %4d %4d %14s %2s %6d %6d %6d %2d", m.manufacturerIndex, -1,
             -1, "unknown", type, m.blocksTotal, m.blocksCurrent, m.blocksRemaining, m.writeSpeed);
    fprintf(f.get(), "%s %s\n", text, result);
}
