// The spool: its session directories, their space accounting, the bound on
// open sessions, and the one path by which session data is written.
#include "store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>

#include "base/exception.h"
#include "base/log.h"
#include "config/config.h"
#include "store/session.h"

namespace {

const char *const kInfoFile = "BSTserver.info";
// Session directory names up to this length are those of earlier versions.
constexpr size_t kShortName = 64;
constexpr size_t kLongestName = NAME_MAX;

struct DirCloser {
    void operator()(DIR *d) const {
        if (d) closedir(d);
    }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The command layer marks the owner of a temporary session (one without
// login) with a leading ':'.
bool isTemporary(const char *name) {
    return name[0] == ':';
}

// Every session belongs to a connection in the session queue, so slots
// beyond its capacity would never be used.
int openSlots(const Config &config) {
    return std::max(
        0, std::min(config.settings().maxOpenSessions, config.settings().maxOpenConnections));
}

bool isDots(const char *name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

char safeChar(char c) {
    return c == '/' || c == '-' ? '_' : c;
}

// The image file name the writer set-up gives writer n, for a configuration
// that has not been through it.
std::string imageFileOf(Config &cfg, int n, const std::string &spool) {
    if (cfg.settings().writers[n].imageFile != nullptr) return cfg.settings().writers[n].imageFile;
    char path[4096];
    snprintf(path, sizeof path, "%s/cdimage%d.iso", spool.c_str(), n);
    return path;
}

}  // namespace

std::string sessionDirName(const char *owner, const char *project) {
    std::string name;
    for (const char *p = owner ? owner : ""; *p; p++) name += safeChar(*p);
    name += '-';
    for (const char *p = project ? project : ""; *p; p++) name += safeChar(*p);
    // The names of old: a session whose name fits keeps its directory.
    if (name.size() <= kShortName) return name;
    if (isTemporary(owner ? owner : "")) {
        // The owner is cut, never the connection's number that follows
        // it: the number is what tells two such sessions apart.
        size_t dash = name.find('-');
        size_t over = name.size() - kShortName;
        if (over < dash) return name.erase(dash - over, over);
        return "";
    }
    // An account's name is whole (it has no "-"), and so is the project:
    // a cut name could be another user's or another project's.
    return name.size() <= kLongestName ? name : "";
}

bool isSessionDir(const std::string &path) {
    struct stat st;
    return stat((path + "/" + kInfoFile).c_str(), &st) == 0;
}

Store::Store(Config &config, const DeviceTable &writerStatus)
    : cfg(config),
      writers(writerStatus),
      spool(orEmpty(config.settings().spoolDir)),
      maxOpen(openSlots(config)),
      activeSessions(openSlots(config), nullptr),
      queue(config.settings().maxOpenConnections) {
    while (spool.size() > 1 && spool.back() == '/') spool.pop_back();

    struct statfs fs;
    if (statfs(spool.c_str(), &fs) != 0) throw new Exception("spoolDir does not exist");
    blockSize = fs.f_bsize > 0 ? (long long)fs.f_bsize : 1;
    reservedBlocks = (long long)cfg.settings().reservedMBytes * 1048576 / blockSize;
    long long maxKB = (long long)cfg.settings().maxMBytesInSpoolDir * 1024;

    if (!cfg.settings().imageOnTheFly) {
        int count = cfg.settings().writers.count < 10 ? cfg.settings().writers.count : 10;
        for (int n = 0; n < count; n++) {
            std::string image = imageFileOf(cfg, n, spool);
            int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) throw new Exception("can't create imageFile");
            ::close(fd);
            struct stat imageSt, spoolSt;
            if (stat(image.c_str(), &imageSt) != 0) throw new Exception("can't stat imageFile");
            if (stat(spool.c_str(), &spoolSt) != 0) throw new Exception("can't stat spoolDir");
            logger().logRequest("imageFileDevice = %d, spoolDirDevice = %d", (int)imageSt.st_dev,
                                (int)spoolSt.st_dev);
            imageOnSpoolDevice[n] = imageSt.st_dev == spoolSt.st_dev;
            if (imageOnSpoolDevice[n])
                maxKB -= (long long)cfg.settings().maxMBytesPerSession * 1024;
        }
    }
    maxSizeKB = maxKB;
    // Other programs (a burn's image, the logs) fill the same file system;
    // a measurement older than a second is not trusted, and below a margin
    // of 64 MB every write looks again, as a full disk comes close.
    lowMargin = (64LL << 20) / blockSize;
    freeBlocks = [this] {
        struct statfs now;
        return statfs(spool.c_str(), &now) == 0 ? (long long)now.f_bavail : -1LL;
    };

    DirHandle dir(opendir(spool.c_str()));
    if (!dir) throw new Exception("spoolDir does not exist");
    long long total = 0;
    int sessions = 0;
    while (struct dirent *e = readdir(dir.get())) {
        if (isDots(e->d_name)) continue;
        std::string path = pathOf(e->d_name);
        struct stat st;
        if (isTemporary(e->d_name) && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // A temporary session of an earlier process: its connection is
            // gone, and connection numbers start again, so a newcomer would
            // be handed a stranger's files.
            logger().log(3, String::empty + "remove(" + path.c_str() + ")");
            removeTree(path);
            continue;
        }
        if (!isSessionDir(path)) continue;
        removeLeftovers(path);
        sessions++;
        total += readSessionSize(path);
    }
    totalSessions = sessions;
    sizeKB = total;
    logger().logRequest("sessionsTotal=%d, sizeInKBytes = %lld, reservedBlocks = %lld", sessions,
                        total, reservedBlocks);
}

long long Store::readSessionSize(const std::string &dir) {
    SessionInfo info;
    sessionInfoOf(dir, info);
    return info.sizeInKBytes;
}

Session *Store::createSession(ServiceWaiter &server, const char *owner, const char *project,
                              bool isNew) {
    std::string name = sessionDirName(owner, project);
    if (name.empty()) throw new Exception("session name too long");
    queue.enter(server.queueNumber());
    try {
        if (server.waitForService(&queue, maxOpen - 1))
            throw new Exception("Waiting for session cancelled.");
        std::lock_guard<std::mutex> guard(lock);
        return createSession3(server, name, isNew);
    } catch (Exception *) {
        queue.leave(server.queueNumber());
        throw;
    }
}

bool Store::isActive(const std::string &name) const {
    for (Session *s : activeSessions) {
        if (s != nullptr && s->getName() == name) return true;
    }
    return false;
}

Session *Store::createSession3(ServiceWaiter &server, const std::string &name, bool isNew) {
    if (isActive(name)) throw new Exception("The session ID is already active.");
    std::string path = pathOf(name);
    bool existed = isSessionDir(path);
    if (existed && isNew) {
        remove(name);
        existed = false;
    }
    if (existed) {
        // The touch makes a reopened session young again for removeOldest.
        time_t now = time(nullptr);
        if (now > 0) {
            struct utimbuf times = {now, now};
            utime(path.c_str(), &times);
        }
    } else {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) throw new Exception("Cannot get session directory.");
    }
    // The slot is looked for first: a Session built without one could not
    // be taken back, since its destructor wants the lock held here.
    size_t slot = 0;
    while (slot < activeSessions.size() && activeSessions[slot] != nullptr) slot++;
    if (slot == activeSessions.size())
        throw new Exception("internal error in Store::createSession3");
    Session *session = new Session(*this, &server, name.c_str(), path.c_str());
    if (!existed) totalSessions++;
    activeSessions[slot] = session;
    active++;
    return session;
}

void Store::removeSession(const char *name) {
    std::lock_guard<std::mutex> guard(lock);
    if (isActive(name)) throw new Exception("Cannot remove an active session.");
    remove(name);
}

void Store::remove(const std::string &name) {
    std::string path = pathOf(name);
    if (isSessionDir(path)) {
        totalSessions--;
        long long size = sizeKB - readSessionSize(path);
        sizeKB = size < 0 ? 0 : size;
    }
    logger().log(3, String::empty + "remove(" + path.c_str() + ")");
    removeTree(path);
    logger().log(3, String::empty + "remove(" + path.c_str() + ")");
}

void Store::removeTree(const std::string &path) {
    waitForQuietWriters();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    {
        DirHandle dir(opendir(path.c_str()));
        if (dir) {
            while (struct dirent *e = readdir(dir.get())) {
                if (!isDots(e->d_name)) removeTree(path + "/" + e->d_name);
            }
        }
    }
    rmdir(path.c_str());
}

void Store::waitForQuietWriters() {
    while (true) {
        int count = cfg.settings().writers.count < DeviceTable::kSize ? cfg.settings().writers.count
                                                                      : DeviceTable::kSize;
        bool starving = false;
        for (int i = 0; i < count; i++) {
            const WriterStatus &w = writers.records[i];
            if (w.state.load() == WriterStatus::kWriting && w.fifo.load() <= 99) starving = true;
        }
        if (!starving) return;
        sleep(1);
    }
}

void Store::write(int fd, const char *data, int length) {
    // The writers' table holds atomics: the pause needs no lock.
    waitForQuietWriters();
    long long blocks = blocksFor(length);
    long long kBytes = length > 0 ? (length - 1) / 1024 + 1 : 0;
    if (!chargeWithoutLock(kBytes, blocks)) {
        std::lock_guard<std::mutex> guard(lock);
        sizeKB += kBytes;
        reserveSpace(blocks);
        inFlightBlocks += blocks;
    }
    struct Landed {
        std::atomic<long long> &inFlight;
        long long blocks;
        ~Landed() { inFlight -= blocks; }
    } landed{inFlightBlocks, blocks};
    int done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n >= 0) {
            done += (int)n;
            continue;
        }
        switch (errno) {
            case EINTR:
                break;
            case EBADF:
                throw new Exception("bad file descriptor");
            case EFBIG:
                throw new Exception("file to big");
            case EIO:
                throw new Exception("hardware error");
            case ENOSPC: {
                // The counters may not show the shortage the disk reports; a
                // retry that freed nothing would spin here for ever.
                std::lock_guard<std::mutex> guard(lock);
                if (!freeSpace()) removeOldest();
                marginBlocks = 0;
                break;
            }
            default:
                throw new Exception("unknown error");
        }
    }
}

namespace {

constexpr long long kMeasurementLifeNs = 1000000000LL;

long long steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool Store::measurementFresh() const {
    long long measured = measuredAtNs.load();
    return measured != 0 && steadyNs() - measured < kMeasurementLifeNs;
}

// Eight uploads taking the store's lock for every block queued behind
// whichever of them the scheduler had just stopped while it held the lock:
// a fifth of their waits. A block the fresh margin covers with room to
// spare needs no lock. Charges racing a new measurement may be counted
// twice (the margin comes out smaller, and is measured again sooner) or,
// for a block between its charge and the measurement, not at all: one
// block against a low mark of 64 MB.
bool Store::chargeWithoutLock(long long kBytes, long long blocks) {
    if (!measurementFresh()) return false;
    if (sizeKB.load() + kBytes > maxSizeKB) return false;
    inFlightBlocks += blocks;
    long long margin = marginBlocks.load();
    do {
        if (margin - blocks < lowMargin) {
            inFlightBlocks -= blocks;
            return false;
        }
    } while (!marginBlocks.compare_exchange_weak(margin, margin - blocks));
    sizeKB += kBytes;
    return true;
}

void Store::admit(long long bytes) {
    if (bytes <= 0) return;
    long long kBytes = (bytes - 1) / 1024 + 1;
    long long blocks = blocksFor(bytes);
    if (measurementFresh() && sizeKB.load() + kBytes <= maxSizeKB && marginBlocks.load() >= blocks)
        return;
    std::lock_guard<std::mutex> guard(lock);
    // What every eviction the store may make would give back: the sessions
    // nobody has open.
    long long evictableKBytes = 0;
    long long evictableBlocks = 0;
    DirHandle dir(opendir(spool.c_str()));
    if (!dir) throw new Exception("can't open spoolDir");
    while (struct dirent *e = readdir(dir.get())) {
        if (isDots(e->d_name) || isActive(e->d_name)) continue;
        std::string path = pathOf(e->d_name);
        if (!isSessionDir(path)) continue;
        long long size = readSessionSize(path);
        evictableKBytes += size;
        evictableBlocks += blocksFor(size * 1024);
    }
    dir.reset();
    long long free = freeBlocks();
    if (free < 0) free = 0;
    free -= inFlightBlocks.load() + reservedBlocks + imageReserveBlocks();
    if (sizeKB.load() + kBytes > maxSizeKB + evictableKBytes || free + evictableBlocks < blocks) {
        logger().logVerbose("admit: %lld bytes refused, %lld KB stored, %lld KB evictable", bytes,
                            sizeKB.load(), evictableKBytes);
        throw new Exception("out of disk space");
    }
}

void Store::setFreeBlocksSource(std::function<long long()> source) {
    std::lock_guard<std::mutex> guard(lock);
    freeBlocks = std::move(source);
    measuredAtNs = 0;
}

void Store::reserveSpace(long long blocks) {
    if (!measurementFresh() || sizeKB > maxSizeKB || marginBlocks - blocks < lowMargin) freeSpace();
    marginBlocks -= blocks;
}

void Store::release(long long kBytes) {
    std::lock_guard<std::mutex> guard(lock);
    long long size = sizeKB - kBytes;
    sizeKB = size < 0 ? 0 : size;
}

long long Store::blocksFor(long long bytes) const {
    return bytes <= 0 ? 0 : (bytes - 1) / blockSize + 1;
}

long long Store::imageReserveBlocks() {
    if (cfg.settings().imageOnTheFly) return 0;
    long long blocks = 0;
    int count = cfg.settings().writers.count < 10 ? cfg.settings().writers.count : 10;
    for (int n = 0; n < count; n++) {
        if (!imageOnSpoolDevice[n]) continue;
        blocks += blocksFor((long long)cfg.settings().maxMBytesPerSession * 1048576);
        struct stat st;
        if (stat(imageFileOf(cfg, n, spool).c_str(), &st) == 0) blocks -= blocksFor(st.st_size);
    }
    return blocks;
}

bool Store::freeSpace() {
    bool removed = false;
    while (true) {
        long long free = freeBlocks();
        if (free < 0) free = 0;
        // Data charged but still on its way to the disk is not in the
        // count yet.
        free -= inFlightBlocks.load();
        long long needed = reservedBlocks + imageReserveBlocks();
        if (free > needed && sizeKB <= maxSizeKB) {
            marginBlocks = free - needed;
            measuredAtNs = steadyNs();
            return removed;
        }
        logger().logVerbose("freeSpace: free = %lld, reserved = %lld", free, needed);
        if (sizeKB > maxSizeKB) {
            logger().logVerbose("sizeInKBytes = %lld, maxSizeInKBytes = %lld", sizeKB.load(),
                                maxSizeKB);
        }
        removeOldest();
        removed = true;
    }
}

void Store::removeOldest() {
    DirHandle dir(opendir(spool.c_str()));
    if (!dir) throw new Exception("can't open spoolDir");
    std::string oldest;
    time_t oldestTime = 0;
    while (struct dirent *e = readdir(dir.get())) {
        if (isDots(e->d_name) || isActive(e->d_name)) continue;
        std::string path = pathOf(e->d_name);
        struct stat st;
        if (!isSessionDir(path) || stat(path.c_str(), &st) != 0) continue;
        if (oldest.empty() || st.st_mtime < oldestTime) {
            oldest = e->d_name;
            oldestTime = st.st_mtime;
        }
    }
    dir.reset();
    if (oldest.empty()) throw new Exception("out of disk space");
    remove(oldest);
}

void Store::unregister(Session *session) {
    {
        std::lock_guard<std::mutex> guard(lock);
        bool found = false;
        for (Session *&slot : activeSessions) {
            if (slot == session) {
                slot = nullptr;
                active--;
                found = true;
                break;
            }
        }
        if (!found) logger().log(3, "internal error in Store::unregister");
    }
    if (session->getServer() != nullptr) queue.leave(session->getServer()->queueNumber());
}

int Store::listSessions(const char *owner, std::vector<std::string> &names, int max) {
    std::string prefix = sessionDirName(owner, "");
    if (prefix.empty()) return 0;
    DirHandle dir(opendir(spool.c_str()));
    if (!dir) throw new Exception("can't open spoolDir");
    int count = 0;
    while (count < max) {
        struct dirent *e = readdir(dir.get());
        if (e == nullptr) break;
        if (isDots(e->d_name)) continue;
        std::string entry = e->d_name;
        if (entry.compare(0, prefix.size(), prefix) != 0) continue;
        names.push_back(entry.substr(prefix.size()));
        count++;
    }
    return count;
}

void Store::getSessionInfo(const char *owner, const char *project, int &files, int &tracks,
                           long long &sizeInKBytes) {
    files = tracks = 0;
    sizeInKBytes = 0;
    std::string name = sessionDirName(owner, project);
    if (name.empty()) return;
    std::string path = pathOf(name);
    logger().log(3, String::empty + "dir = " + path.c_str());
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    // No lock: the session may be in the middle of being replaced, and a
    // directory without its info file is then no session yet.
    SessionInfo info;
    sessionInfoOf(path, info);
    files = info.files;
    tracks = info.tracks;
    sizeInKBytes = info.sizeInKBytes;
}
