// The spool directory: one directory per session, the kilobytes they hold,
// the bound on open sessions, and the single path through which session
// data reaches the disk.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/queue.h"

class Config;
class Session;

// owner and project with '/' and '-' made '_', joined by '-'. A name longer
// than 64 is kept whole up to the longest directory name, but for a
// temporary owner (":..."), which is cut in front of its "-"; "" when the
// name cannot be made without cutting what tells sessions apart.
std::string sessionDirName(const char *owner, const char *project);
// A directory is a session directory exactly when it holds an info file.
bool isSessionDir(const std::string &path);

class Store {
  public:
    // Scans the spool; throws when it cannot be used. writerStatus is the
    // table whose writing writers pause all spool activity.
    Store(Config &config, const DeviceTable &writerStatus);
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Queues behind the open sessions, then opens (isNew false) or creates
    // the session. The caller owns the result.
    Session *createSession(ServiceWaiter &server, const char *owner, const char *project,
                           bool isNew);
    void removeSession(const char *name);
    // Project parts of the owner's session directories, at most max.
    int listSessions(const char *owner, std::vector<std::string> &names, int max);
    // The counts of an info file, or of the directory where a crash left
    // the file empty; zeros where there is no session.
    void getSessionInfo(const char *owner, const char *project, int &files, int &tracks,
                        long long &sizeInKBytes);
    void unregister(Session *session);
    // Charges and checks the space under the lock, then writes without it,
    // so that the sessions' writes reach the disk side by side.
    void write(int fd, const char *data, int length);
    // Refuses ("out of disk space") an upload of this size that would not
    // fit even after every eviction the store may make, before anything
    // is evicted for it.
    void admit(long long bytes);
    // Kilobytes that write charged for data deleted again.
    void release(long long kBytes);

    // Deletes path; links are removed, never followed.
    void removeTree(const std::string &path);
    void waitForQuietWriters();

    int sessionsTotal() const { return totalSessions.load(); }
    long long sizeInKBytes() const { return sizeKB.load(); }
    long long maxSizeInKBytes() const { return maxSizeKB; }
    int activeCount() const { return active.load(); }
    const std::string &spoolPath() const { return spool; }
    // Where the blocks free to unprivileged users come from (statfs of the
    // spool unless replaced); a negative count means unknown, taken as none.
    void setFreeBlocksSource(std::function<long long()> source);
    // Below this many blocks of accounted margin the file system is asked
    // again before every write.
    long long lowMarginBlocks() const { return lowMargin; }
    Config &config() const { return cfg; }
    ServiceQueue &sessionQueue() { return queue; }

  private:
    Session *createSession3(ServiceWaiter &server, const std::string &name, bool isNew);
    bool isActive(const std::string &name) const;
    void remove(const std::string &name);
    // True when it removed something. Leaves the margin freshly measured.
    bool freeSpace();
    // Takes blocks out of the margin, measuring it again first when it
    // runs low, is old, or the spool is over its limit.
    void reserveSpace(long long blocks);
    long long imageReserveBlocks();
    long long blocksFor(long long bytes) const;
    void removeOldest();
    long long readSessionSize(const std::string &dir);
    std::string pathOf(const std::string &name) const { return spool + "/" + name; }

    std::mutex lock;
    Config &cfg;
    const DeviceTable &writers;
    std::string spool;
    int maxOpen;
    std::atomic<int> active{0};
    std::atomic<int> totalSessions{0};
    std::vector<Session *> activeSessions;
    ServiceQueue queue;
    long long blockSize = 0;
    long long reservedBlocks = 0;
    long long maxSizeKB = 0;
    std::atomic<long long> sizeKB{0};
    std::function<long long()> freeBlocks;
    // Blocks free beyond what must stay free, as last measured, less what
    // was charged since; writes charged but not yet finished are in flight
    // and not yet seen by the file system.
    // A write takes its blocks from the margin without the lock while the
    // measurement is fresh and the margin stays above its low mark; the lock
    // is for measuring, and for everything once the margin runs low.
    std::atomic<long long> marginBlocks{0};
    long long lowMargin = 0;
    std::atomic<long long> inFlightBlocks{0};
    // Of the steady clock, in nanoseconds; 0 when never measured.
    std::atomic<long long> measuredAtNs{0};
    // Measured less than a second ago.
    bool measurementFresh() const;
    bool chargeWithoutLock(long long kBytes, long long blocks);
    bool imageOnSpoolDevice[10] = {};
};
