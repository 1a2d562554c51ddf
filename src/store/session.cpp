// Session directories: received files, directories, links and tracks, the
// info file with the session's counts, and the recount of a crashed one.
#include "store/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/exception.h"
#include "base/file.h"
#include "base/log.h"
#include "base/socket.h"
#include "base/stream.h"
#include "config/config.h"
#include "config/config_line.h"
#include "store/audio_converter.h"
#include "store/audio_header.h"
#include "store/store.h"

namespace {

const char *const kInfoFile = "/BSTserver.info";
// Where a file is received: outside every track, named like the info file,
// which the recount and the burn pass over.
const char *const kReceivingFile = "/BSTserver.receiving";
// Where a track is received, for the same reasons.
const char *const kTrackReceivingFile = "/BSTserver.track";
const char *const kOwnPrefix = "BSTserver.";

bool isDirectory(const std::string &path) {
    // lstat: a track that is a link to a directory outside the spool must
    // never be taken for a data track to write into.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void setTimes(const std::string &path, time_t t) {
    struct utimbuf times = {t, t};
    utime(path.c_str(), &times);
}

using DirHandle = std::unique_ptr<DIR, int (*)(DIR *)>;

bool isDots(const char *name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

long long kBytesOf(off_t size) {
    return ((long long)size + 1023) / 1024;
}

// Every regular file below a track counts as a file; links point out of
// the spool and count for nothing.
void countTree(const std::string &path, SessionInfo &info) {
    DirHandle listing(opendir(path.c_str()), closedir);
    if (!listing) return;
    while (struct dirent *e = readdir(listing.get())) {
        if (isDots(e->d_name)) continue;
        std::string entry = path + "/" + e->d_name;
        struct stat st;
        if (lstat(entry.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            info.files++;
            info.sizeInKBytes += kBytesOf(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            countTree(entry, info);
        }
    }
}

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A part of a name that names no directory entry of its own.
bool isEmptyPart(const char *p, size_t len) {
    return len == 0 || (len == 1 && p[0] == '.');
}

}  // namespace

// A block of its own mapping: returned to the system when the copy (or,
// for the small block, the session) ends, never left behind in the
// thread's heap.
class Session::CopyBuffer {
  public:
    explicit CopyBuffer(size_t size) : bytes(size) {
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw new Exception("Session::copy2: out of memory");
        data = static_cast<char *>(p);
    }
    CopyBuffer(const CopyBuffer &) = delete;
    CopyBuffer &operator=(const CopyBuffer &) = delete;
    ~CopyBuffer() { munmap(data, bytes); }
    char *data = nullptr;

  private:
    size_t bytes;
};

bool readSessionInfo(const std::string &dir, SessionInfo &info) {
    FILE *f = fopen((dir + kInfoFile).c_str(), "re");
    if (f == nullptr) return false;
    char line[1024];
    String name, value;
    bool sawSize = false;
    while (fgets(line, sizeof line, f)) {
        splitConfigLine(line, name, value);
        if (name.equalsIgnoreCase("files")) {
            sscanf(value.c_str(), "%d", &info.files);
        } else if (name.equalsIgnoreCase("tracks")) {
            sscanf(value.c_str(), "%d", &info.tracks);
        } else if (name.equalsIgnoreCase("sizeInKBytes")) {
            sscanf(value.c_str(), "%lld", &info.sizeInKBytes);
            sawSize = true;
        }
    }
    fclose(f);
    return sawSize;
}

void countSessionDir(const std::string &dir, SessionInfo &info) {
    info = SessionInfo();
    DirHandle listing(opendir(dir.c_str()), closedir);
    if (!listing) return;
    while (struct dirent *e = readdir(listing.get())) {
        if (isDots(e->d_name) || strncmp(e->d_name, kOwnPrefix, strlen(kOwnPrefix)) == 0) continue;
        int number;
        if (sscanf(e->d_name, "track%d", &number) == 1 && number > info.tracks)
            info.tracks = number;
        std::string entry = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(entry.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            info.sizeInKBytes += kBytesOf(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            countTree(entry, info);
        }
    }
}

bool sessionInfoOf(const std::string &dir, SessionInfo &info) {
    info = SessionInfo();
    if (readSessionInfo(dir, info)) return true;
    struct stat st;
    if (lstat((dir + kInfoFile).c_str(), &st) != 0) {
        // Not (or no longer, or not yet) a session directory.
        info = SessionInfo();
        return false;
    }
    countSessionDir(dir, info);
    return true;
}

void removeLeftovers(const std::string &dir) {
    unlink((dir + kReceivingFile).c_str());
    unlink((dir + kTrackReceivingFile).c_str());
    unlink((dir + kInfoFile + ".new").c_str());
}

Session::Session(Store &s, ServiceWaiter *owner, const char *sessionName, const char *dirPath)
    : store(s), server(owner), name(sessionName), dir(dirPath) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        removeLeftovers(dir);
        SessionInfo info;
        if (!sessionInfoOf(dir, info))
            throw new Exception("internal error: Cannot read sessionInfo.");
        files = info.files;
        tracks = info.tracks;
        sizeInKBytes = info.sizeInKBytes;
        mayHoldLinks = true;
        logger().logRequest("read previous session: files=%d, tracks=%d, size_KB=%lld", files,
                            tracks, sizeInKBytes);
    } else {
        File(dir.c_str()).mkdirs();
        FILE *f = fopen((dir + kInfoFile).c_str(), "we");
        if (f == nullptr) throw new Exception("internal error: Cannot create infofile.");
        fclose(f);
    }
    sessionDir.reset(open(dir.c_str(), kDirFlags));
}

Session::~Session() {
    // The track being received is whole as far as the client sent it; a
    // file still open was never finished.
    try {
        finishTrack();
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        logger().log(1, String::empty + "Session::~Session: track dropped: " + e->message);
    }
    if (openFile) settleOpenFile("session ended");
    writeInfoFile();
    store.unregister(this);
    if (store.config().settings().removeSessions) {
        try {
            store.removeSession(name.c_str());
        } catch (Exception *e) {
            // Another connection opened it in the meantime: it stays.
            std::unique_ptr<Exception> owned(e);
            logger().log(3, String::empty + "Session::~Session: " + e->message);
        }
    }
}

void Session::writeInfoFile() {
    // Replaced whole: a reader (getSessionInfo, a restarted store) never
    // meets a file that is half written.
    char text[128];
    snprintf(text, sizeof text, "sizeInKBytes=%lld\nfiles=%d\ntracks=%d\n", sizeInKBytes, files,
             tracks);
    replaceFile(dir + kInfoFile, text, 0666);
}

std::string Session::receivingPath() const {
    return dir + kReceivingFile;
}

void Session::settleOpenFile(const char *why) {
    std::string shown = currentFileName;
    if (!openFileWhole) {
        discardOpenFile();
        logger().log(2, String::empty + "Session " + name.c_str() + ": " + why +
                            ": incomplete file " + shown.c_str() + " dropped");
        return;
    }
    try {
        putFileEnd(-1, 0);
        logger().log(2, String::empty + "Session " + name.c_str() + ": " + why + ": file " +
                            shown.c_str() + " kept without its end");
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        logger().log(2, String::empty + "Session " + name.c_str() + ": " + why + ": file " +
                            shown.c_str() + " dropped: " + e->message);
    }
}

void Session::discardOpenFile() {
    if (openFile != nullptr) fclose(openFile);
    openFile = nullptr;
    unlink(receivingPath().c_str());
    files--;
    sizeInKBytes -= openFileKBytes;
    store.release(openFileKBytes);
    openFileKBytes = 0;
}

std::string Session::trackReceivingPath() const {
    return dir + kTrackReceivingFile;
}

void Session::newTrack(const char *kind, bool startConverter) {
    forgetDirs();
    finishTrack();
    const char *suffix = "";
    std::unique_ptr<AudioToWAV> converter;
    if (strcasecmp(kind, "image") == 0 || strcasecmp(kind, "iso") == 0) {
        suffix = ".iso";
    } else if (strcasecmp(kind, "wav") == 0 || strcasecmp(kind, "mp3") == 0 ||
               strcasecmp(kind, "ogg") == 0) {
        suffix = ".wav";
        // Started before the number is taken: a converter that cannot
        // start leaves no track behind.
        if (startConverter) converter.reset(startAudioConverter(store.config(), kind));
    }
    // A daemon that died before writing the info file leaves a lower count
    // than the tracks on disk; reusing such a number could write through a
    // linked track into the exported files.
    std::string base;
    do {
        tracks++;
        char entry[64];
        snprintf(entry, sizeof entry, "/track%03d", tracks);
        base = dir + entry;
    } while (exists(base) || exists(base + ".iso") || exists(base + ".wav"));
    currentTrack = base + suffix;
    currentTrackNo = tracks;
    audioConverter = std::move(converter);
}

void Session::storeTrackBlock(const char *data, FILE *out, int length) {
    long long before = sizeInKBytes;
    try {
        copy(data, out, length);
    } catch (Exception *) {
        trackKBytes += sizeInKBytes - before;
        throw;
    }
    trackKBytes += sizeInKBytes - before;
}

void Session::putTrackData(FILE *in, long long length) {
    // The first data of a track this session numbered and nothing else
    // has taken: a linked track, a data track or one walked by a burn is
    // never written into.
    struct stat st;
    if (!receivingTrack && !currentTrack.empty() && currentTrackNo == tracks &&
        lstat(currentTrack.c_str(), &st) != 0 && errno == ENOENT) {
        FILE *f = fopen(trackReceivingPath().c_str(), "we");
        if (f != nullptr) {
            fclose(f);
            receivingTrack = true;
            trackKBytes = 0;
        }
    }
    std::unique_ptr<FILE, int (*)(FILE *)> out(
        receivingTrack ? fopen(trackReceivingPath().c_str(), "ae") : nullptr, fclose);
    if (!out) {
        if (length > 0) skipBytes(in, length);
        if (receivingTrack || audioConverter) dropTrack();
        throw new Exception("cannot store track");
    }
    try {
        if (audioConverter) {
            audioConverter->addInput(in, length);
            const char *block;
            while (int n = audioConverter->pump(&block)) storeTrackBlock(block, out.get(), n);
        } else {
            long long remaining = length;
            long long before = sizeInKBytes;
            try {
                copy2(in, out.get(), remaining);
            } catch (Exception *) {
                trackKBytes += sizeInKBytes - before;
                // The rest of the announced bytes must not be read as commands.
                if (remaining > 0) skipBytes(in, remaining);
                throw;
            }
            trackKBytes += sizeInKBytes - before;
        }
    } catch (Exception *) {
        // What the converter still owes the command is read and dropped;
        // a track with a hole in it would burn as if it were whole.
        if (audioConverter) audioConverter->dropInput();
        out.reset();
        dropTrack();
        throw;
    }
}

void Session::closeAudioTrack() {
    logger().trace("audioToWAV", "Session::closeAudioTrack()");
    if (!audioConverter) {
        logger().log(1, "Session::closeAudioTrack(): audioToWAV == NULL");
        return;
    }
    audioConverter->endInput();
    if (!receivingTrack) {
        // No data ever came: there is no track to finish.
        dropTrack();
        logger().trace("audioToWAV", "Session::closeAudioTrack() end");
        return;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(trackReceivingPath().c_str(), "r+e"), fclose);
    try {
        if (!file) throw new Exception("cannot store track");
        int fd = fileno(file.get());
        lseek(fd, 0, SEEK_END);
        const char *block;
        while (int n = audioConverter->pump(&block)) storeTrackBlock(block, file.get(), n);
        unsigned char header[kWAVHeaderSize];
        makeWAVHeader(header, audioConverter->getDataBytes());
        if (pwrite(fd, header, sizeof header, 0) != (ssize_t)sizeof header)
            throw new Exception("cannot store track");
    } catch (Exception *) {
        file.reset();
        dropTrack();
        logger().trace("audioToWAV", "Session::closeAudioTrack() end");
        throw;
    }
    file.reset();
    audioConverter.reset();
    nameTrack();
    logger().trace("audioToWAV", "Session::closeAudioTrack() end");
}

void Session::nameTrack() {
    if (rename(trackReceivingPath().c_str(), currentTrack.c_str()) != 0) {
        logger().log(3, "Session::nameTrack: rename");
        dropTrack();
        throw new Exception("cannot store track");
    }
    receivingTrack = false;
    trackKBytes = 0;
}

void Session::finishTrack() {
    if (audioConverter) {
        closeAudioTrack();
    } else if (receivingTrack) {
        nameTrack();
    }
}

void Session::dropTrack() {
    audioConverter.reset();
    if (receivingTrack) unlink(trackReceivingPath().c_str());
    receivingTrack = false;
    sizeInKBytes -= trackKBytes;
    store.release(trackKBytes);
    trackKBytes = 0;
    // Nothing ever had this number: the next track takes it, and the walk
    // of a burn finds no gap.
    if (tracks > 0 && tracks == currentTrackNo) tracks--;
    currentTrack.clear();
}

void Session::ensureDataTrack() {
    if (trackDir && trackDirPath == currentTrack) return;
    if (currentTrack.empty() || !isDirectory(currentTrack)) newTrack("dir", true);
}

void Session::forgetDirs() {
    trackDir.reset();
    trackDirPath.clear();
    parentDir.reset();
    parentDirName.clear();
}

void Session::checkLinks(const char *fileName) {
    if ((linkCount == 0 && !mayHoldLinks) || !isDirectory(currentTrack)) return;
    std::string path = currentTrack;
    const char *p = fileName;
    while (*p) {
        const char *end = strchrnul(p, '/');
        if (end > p) {
            path += '/';
            path.append(p, end - p);
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                throw new Exception("file name contains link");
        }
        p = *end ? end + 1 : end;
    }
}

std::string Session::inTrack(const char *fileName) const {
    return currentTrack + "/" + fileName;
}

void Session::putFileStart(const char *fileName) {
    if (openFile) settleOpenFile("next file started");
    forgetDirs();
    ensureDataTrack();
    checkLinks(fileName);
    currentFile = inTrack(fileName);
    while (currentFile.size() > 1 && currentFile.back() == '/') currentFile.pop_back();
    currentFileTrack = currentTrack;
    currentFileName = fileName;
    makeParentDirs(currentFile.c_str());
    store.removeTree(currentFile);
    // The name must be free in a directory now, as opening it used to
    // prove, so that the rename at the end does not fail for the same
    // reasons.
    struct stat st;
    size_t slash = currentFile.rfind('/');
    bool vacant = lstat(currentFile.c_str(), &st) != 0 && errno == ENOENT;
    if (vacant) vacant = isDirectory(currentFile.substr(0, slash));
    if (vacant) openFile = fopen(receivingPath().c_str(), "we");
    if (openFile == nullptr) {
        logger().log(3, "Session::putFileStart: fopen");
        throw new Exception("cannot open file");
    }
    openFileKBytes = 0;
    openFileWhole = true;
    files++;
}

void Session::putFileContinue(FILE *in, int length) {
    if (openFile == nullptr) {
        if (length > 0) skipBytes(in, length);
        logger().log(3, "Session::putFileContinue: no open file");
        throw new Exception("no open file");
    }
    long long remaining = length;
    long long before = sizeInKBytes;
    try {
        copy2(in, openFile, remaining);
    } catch (Exception *) {
        openFileKBytes += sizeInKBytes - before;
        openFileWhole = false;
        // The rest of the announced bytes must not be read as commands.
        if (remaining > 0) skipBytes(in, remaining);
        throw;
    }
    openFileKBytes += sizeInKBytes - before;
}

void Session::copy2(FILE *in, FILE *out, long long &remaining) {
    copy2(in, out ? fileno(out) : -1, remaining);
}

void Session::copy2(FILE *in, int fd, long long &remaining) {
    long long limit = (long long)store.config().settings().maxMBytesPerSession * 1024;
    if ((remaining + 1023) / 1024 + sizeInKBytes > limit) throw new Exception("session to big");
    if (fd == -1) throw new Exception("Session::copy2: fd == -1");
    // The size is known before the first byte: what cannot fit even after
    // every eviction is refused before anything is evicted for it.
    store.admit(remaining);
    if (remaining <= 0) return;
    size_t size = remaining < kBlockSize ? (size_t)remaining : (size_t)kBlockSize;
    std::unique_ptr<CopyBuffer> own;
    char *block;
    if (size <= (size_t)kSmallBlockSize) {
        if (!smallBlock) smallBlock = std::make_unique<CopyBuffer>(kSmallBlockSize);
        block = smallBlock->data;
    } else {
        own = std::make_unique<CopyBuffer>(size);
        block = own->data;
    }
    while (remaining > 0) {
        size_t want = remaining < (long long)size ? (size_t)remaining : size;
        size_t got = fread(block, 1, want, in);
        remaining -= (long long)got;
        if (got < want || got == 0) throw new Exception("unexpected end of inStream");
        sizeInKBytes += (long long)((got + 1023) / 1024);
        store.write(fd, block, (int)got);
    }
}

void Session::copy(const char *data, FILE *out, int length) {
    long long kb = ((long long)length + 1023) / 1024;
    if (sizeInKBytes + kb > (long long)store.config().settings().maxMBytesPerSession * 1024)
        throw new Exception("session to big");
    int fd = out ? fileno(out) : -1;
    if (fd == -1) throw new Exception("Session::copy: fd == -1");
    sizeInKBytes += kb;
    store.write(fd, data, length);
}

void Session::putFileEnd(int mode, time_t time) {
    if (openFile == nullptr) return;
    fclose(openFile);
    openFile = nullptr;
    std::string receiving = receivingPath();
    if (mode >= 0) {
        // Permission bits only: a client does not get to make set-user-id
        // files in the spool.
        chmod(receiving.c_str(), (mode_t)(mode & 0777));
        setTimes(receiving, time);
    }
    // A link made on the way since the file was started would take the
    // rename out of the session.
    std::string path = currentFileTrack;
    bool throughLink = !isDirectory(path);
    for (const char *p = currentFileName.c_str(); *p && !throughLink;) {
        const char *end = strchrnul(p, '/');
        if (*end == 0) break;  // the last part is replaced, never followed
        if (end > p) {
            path += '/';
            path.append(p, end - p);
            struct stat st;
            throughLink = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        }
        p = end + 1;
    }
    if (throughLink) {
        discardOpenFile();
        throw new Exception("file name contains link");
    }
    if (isDirectory(currentFile)) store.removeTree(currentFile);
    if (rename(receiving.c_str(), currentFile.c_str()) != 0) {
        logger().log(3, "Session::putFileEnd: rename");
        discardOpenFile();
        throw new Exception("cannot open file");
    }
    openFileKBytes = 0;
}

void Session::putFile(FILE *in, const char *fileName, int length, int mode, time_t time) {
    bool simple = openFile == nullptr && sessionDir;
    for (const char *p = fileName; simple;) {
        size_t len = strcspn(p, "/");
        simple = !isEmptyPart(p, len);
        if (p[len] == 0) break;
        p += len + 1;
    }
    if (simple) {
        putWholeFile(in, fileName, length, mode, time);
        return;
    }
    try {
        putFileStart(fileName);
    } catch (Exception *) {
        if (length > 0) skipBytes(in, length);
        throw;
    }
    try {
        putFileContinue(in, length);
    } catch (Exception *) {
        // Not all of it arrived: nothing of it may look like the file.
        discardOpenFile();
        throw;
    }
    putFileEnd(mode, time);
}

int Session::parentOf(const std::string &parent) {
    if (parentDir && parentDirName == parent) return parentDir.get();
    parentDir.reset();
    parentDirName.clear();
    UniqueFd at(fcntl(trackDir.get(), F_DUPFD_CLOEXEC, 0));
    for (size_t from = 0; from < parent.size() && at;) {
        size_t slash = parent.find('/', from);
        if (slash == std::string::npos) slash = parent.size();
        std::string part = parent.substr(from, slash - from);
        from = slash + 1;
        int next = openat(at.get(), part.c_str(), kDirFlags);
        if (next < 0 && errno == ENOENT && mkdirat(at.get(), part.c_str(), 0700) == 0)
            next = openat(at.get(), part.c_str(), kDirFlags);
        if (next < 0) {
            // What stands in the way: a link (never followed), or a file.
            struct stat st;
            if (fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                throw new Exception("file name contains link");
            logger().log(3, "Session::putFile: parent directory");
            throw new Exception("cannot open file");
        }
        at.reset(next);
    }
    if (!at) throw new Exception("cannot open file");
    parentDir.reset(at.release());
    parentDirName = parent;
    return parentDir.get();
}

void Session::putWholeFile(FILE *in, const char *fileName, int length, int mode, time_t time) {
    UniqueFd out;
    bool started = false;
    try {
        ensureDataTrack();
        if (!trackDir || trackDirPath != currentTrack) {
            forgetDirs();
            // A data track is made with its first entry.
            trackDir.reset(open(currentTrack.c_str(), kDirFlags));
            if (!trackDir && errno == ENOENT && ::mkdir(currentTrack.c_str(), 0700) == 0)
                trackDir.reset(open(currentTrack.c_str(), kDirFlags));
            if (!trackDir) throw new Exception("cannot open file");
            trackDirPath = currentTrack;
        }
        std::string name = fileName;
        size_t slash = name.rfind('/');
        std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
        int parent = parentOf(slash == std::string::npos ? "" : name.substr(0, slash));
        currentFile = inTrack(fileName);
        currentFileTrack = currentTrack;
        currentFileName = fileName;
        // What has the name goes now, as putFileStart does; a link there is
        // refused, never followed nor removed.
        struct stat st;
        if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) throw new Exception("file name contains link");
            store.removeTree(currentFile);
            if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
                throw new Exception("cannot open file");
        } else if (errno != ENOENT) {
            throw new Exception("cannot open file");
        }
        out.reset(openat(sessionDir.get(), kReceivingFile + 1,
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) {
            logger().log(3, "Session::putFile: open");
            throw new Exception("cannot open file");
        }
        started = true;
        files++;
        openFileKBytes = 0;
        long long remaining = length;
        long long before = sizeInKBytes;
        try {
            copy2(in, out.get(), remaining);
        } catch (Exception *) {
            openFileKBytes += sizeInKBytes - before;
            if (remaining > 0) skipBytes(in, remaining);
            throw;
        }
        openFileKBytes += sizeInKBytes - before;
        if (mode >= 0) {
            // Permission bits only: a client does not get to make
            // set-user-id files in the spool.
            fchmod(out.get(), (mode_t)(mode & 0777));
            struct timespec times[2] = {{time, 0}, {time, 0}};
            futimens(out.get(), times);
        }
        out.reset();
        // Nothing ran since the walk: the parent is the directory it found.
        bool named = renameat(sessionDir.get(), kReceivingFile + 1, parent, leaf.c_str()) == 0;
        if (!named) {
            logger().log(3, "Session::putFile: rename");
            throw new Exception("cannot open file");
        }
        openFileKBytes = 0;
    } catch (Exception *) {
        if (!started) {
            if (length > 0) skipBytes(in, length);
            throw;
        }
        // Not all of it arrived, or it could not be named: nothing of it
        // may look like the file.
        out.reset();
        discardOpenFile();
        throw;
    }
}

void Session::mkdir(const char *dirName, int mode, time_t time) {
    (void)mode;  // directories are always private to the daemon
    forgetDirs();
    ensureDataTrack();
    checkLinks(dirName);
    std::string path = inTrack(dirName);
    File(path.c_str()).mkdirs();
    setTimes(path, time);
}

void Session::linkFile(const char *target, const char *linkName) {
    forgetDirs();
    ensureDataTrack();
    checkLinks(linkName);
    std::string path = inTrack(linkName);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    makeParentDirs(path.c_str());
    if (symlink(target, path.c_str()) != 0) {
        logger().log(3, String::empty + "Session::linkFile: symlink " + path.c_str());
    }
    linkCount++;
}

void Session::linkTrack(const char *source, const char *kind) {
    bool wav = strcasecmp(kind, "wav") == 0;
    bool burnable = false;
    if (wav) {
        AudioInfo info;
        readWAVHeader(info, source);
        burnable = isBurnableWAV(info);
    }
    bool compressed = strcasecmp(kind, "mp3") == 0 || strcasecmp(kind, "ogg") == 0;
    if (!compressed && (!wav || burnable)) {
        newTrack(kind, false);
        if (symlink(source, currentTrack.c_str()) != 0) {
            logger().log(3, String::empty + "Session::linkTrack: symlink " + currentTrack.c_str());
        }
        return;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(source, "re"), fclose);
    if (!f) throw new Exception(String::empty + "Cannot open track " + source + " on the server");
    newTrack(kind, true);
    struct stat st;
    long long size = fstat(fileno(f.get()), &st) == 0 ? (long long)st.st_size : 0;
    putTrackData(f.get(), size);
}

void Session::remove(const char *fileName) {
    forgetDirs();
    ensureDataTrack();
    checkLinks(fileName);
    std::string path = inTrack(fileName);
    makeParentDirs(path.c_str());
    store.removeTree(path);
}

const char *Session::firstTrack() {
    forgetDirs();
    finishTrack();
    currentTrackNo = 0;
    return nextTrack();
}

const char *Session::nextTrack() {
    forgetDirs();
    std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(dir.c_str()), closedir);
    if (!listing) return nullptr;
    while (struct dirent *e = readdir(listing.get())) {
        int number;
        if (sscanf(e->d_name, "track%d", &number) != 1 || number != currentTrackNo + 1) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return nullptr;
        currentTrack = path;
        currentTrackNo++;
        return currentTrack.c_str();
    }
    return nullptr;
}
