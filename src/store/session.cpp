#include "store/session.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <memory>

#include "base/exception.h"
#include "base/file.h"
#include "base/log.h"
#include "base/socket.h"
#include "base/stream.h"
#include "config/config.h"
#include "config/config_line.h"
#include "store/audio_header.h"
#include "store/store.h"

namespace {

const char *const kInfoFile = "/BSTserver.info";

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

}  // namespace

bool readSessionInfo(const std::string &dir, SessionInfo &info) {
    FILE *f = fopen((dir + kInfoFile).c_str(), "re");
    if (f == nullptr) return false;
    char line[1024];
    String name, value;
    while (fgets(line, sizeof line, f)) {
        splitConfigLine(line, name, value);
        if (name.equalsIgnoreCase("files")) {
            sscanf(value.c_str(), "%d", &info.files);
        } else if (name.equalsIgnoreCase("tracks")) {
            sscanf(value.c_str(), "%d", &info.tracks);
        } else if (name.equalsIgnoreCase("sizeInKBytes")) {
            sscanf(value.c_str(), "%lld", &info.sizeInKBytes);
        }
    }
    fclose(f);
    return true;
}

Session::Session(Store &s, ServiceWaiter *owner, const char *sessionName, const char *dirPath)
    : store(s), server(owner), name(sessionName), dir(dirPath) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        SessionInfo info;
        if (!readSessionInfo(dir, info))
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
}

Session::~Session() {
    if (openFile) putFileEnd(-1, 0);
    writeInfoFile();
    store.unregister(this);
    if (store.config().removeSessions) {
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
    FILE *f = fopen((dir + kInfoFile).c_str(), "we");
    if (f == nullptr) return;
    fprintf(f, "sizeInKBytes=%lld\n", sizeInKBytes);
    fprintf(f, "files=%d\n", files);
    fprintf(f, "tracks=%d\n", tracks);
    fclose(f);
}

void Session::newTrack(const char *kind, bool startConverter) {
    (void)startConverter;  // audio conversion starts its converter here
    const char *suffix = "";
    if (strcasecmp(kind, "image") == 0 || strcasecmp(kind, "iso") == 0) {
        suffix = ".iso";
    } else if (strcasecmp(kind, "wav") == 0 || strcasecmp(kind, "mp3") == 0 ||
               strcasecmp(kind, "ogg") == 0) {
        suffix = ".wav";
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
}

void Session::ensureDataTrack() {
    if (!currentTrack.empty() && isDirectory(currentTrack)) return;
    newTrack("dir", true);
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
    if (openFile) putFileEnd(-1, 0);
    ensureDataTrack();
    checkLinks(fileName);
    currentFile = inTrack(fileName);
    while (currentFile.size() > 1 && currentFile.back() == '/') currentFile.pop_back();
    makeParentDirs(currentFile.c_str());
    store.removeTree(currentFile);
    openFile = fopen(currentFile.c_str(), "we");
    if (openFile == nullptr) {
        logger().log(3, "Session::putFileStart: fopen");
        throw new Exception("cannot open file");
    }
    files++;
}

void Session::putFileContinue(FILE *in, int length) {
    if (openFile == nullptr) {
        if (length > 0) skipBytes(in, length);
        logger().log(3, "Session::putFileContinue: no open file");
        throw new Exception("no open file");
    }
    long long remaining = length;
    try {
        copy2(in, openFile, remaining);
    } catch (Exception *) {
        // The rest of the announced bytes must not be read as commands.
        if (remaining > 0) skipBytes(in, remaining);
        throw;
    }
}

void Session::copy2(FILE *in, FILE *out, long long &remaining) {
    long long limit = (long long)store.config().maxMBytesPerSession * 1024;
    if ((remaining + 1023) / 1024 + sizeInKBytes > limit) throw new Exception("session to big");
    int fd = out ? fileno(out) : -1;
    if (fd == -1) throw new Exception("Session::copy2: fd == -1");
    char block[kBlockSize];
    while (remaining > 0) {
        size_t want = remaining < kBlockSize ? (size_t)remaining : (size_t)kBlockSize;
        size_t got = fread(block, 1, want, in);
        remaining -= (long long)got;
        if (got < want || got == 0) throw new Exception("unexpected end of inStream");
        sizeInKBytes += (long long)((got + 1023) / 1024);
        store.write(fd, block, (int)got);
    }
}

void Session::copy(const char *data, FILE *out, int length) {
    long long kb = ((long long)length + 1023) / 1024;
    if (sizeInKBytes + kb > (long long)store.config().maxMBytesPerSession * 1024)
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
    if (mode >= 0) {
        // Permission bits only: a client does not get to make set-user-id
        // files in the spool.
        chmod(currentFile.c_str(), (mode_t)(mode & 0777));
        setTimes(currentFile, time);
    }
}

void Session::putFile(FILE *in, const char *fileName, int length, int mode, time_t time) {
    try {
        putFileStart(fileName);
    } catch (Exception *) {
        if (length > 0) skipBytes(in, length);
        throw;
    }
    try {
        putFileContinue(in, length);
    } catch (Exception *) {
        putFileEnd(mode, time);
        throw;
    }
    putFileEnd(mode, time);
}

void Session::mkdir(const char *dirName, int mode, time_t time) {
    (void)mode;  // directories are always private to the daemon
    ensureDataTrack();
    checkLinks(dirName);
    std::string path = inTrack(dirName);
    File(path.c_str()).mkdirs();
    setTimes(path, time);
}

void Session::linkFile(const char *target, const char *linkName) {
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
    FILE *f = fopen(source, "re");
    if (f == nullptr)
        throw new Exception(String::empty + "Cannot open track " + source + " on the server");
    fclose(f);
    // Converted tracks need the audio converters.
    throw new Exception("not available yet");
}

void Session::remove(const char *fileName) {
    ensureDataTrack();
    checkLinks(fileName);
    std::string path = inTrack(fileName);
    makeParentDirs(path.c_str());
    store.removeTree(path);
}

const char *Session::firstTrack() {
    currentTrackNo = 0;
    return nextTrack();
}

const char *Session::nextTrack() {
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
