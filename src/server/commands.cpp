// The command dispatcher: splitting, decoding, masking, gates and the
// command table of the burning protocol.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/file.h"
#include "base/log.h"
#include "base/socket.h"
#include "base/stream.h"
#include "config/config.h"
#include "server/accounts.h"
#include "server/context.h"
#include "server/names.h"
#include "server/server.h"
#include "store/audio_header.h"
#include "store/session.h"
#include "store/store.h"

namespace {

constexpr int kMaxWords = 5;

bool is(const char *word, const char *name) {
    return strcasecmp(word, name) == 0;
}

std::string stripTrailingSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// "%d" as sscanf reads it, the whole word or a prefix; false when no number.
bool scanInt(const std::string &text, const char *format, int *value) {
    return sscanf(text.c_str(), format, value) == 1;
}

// A data size read like "%d", but one that cannot be negative or overflow:
// a wrapped size would leave the announced data to be read as commands.
bool scanSize(const std::string &text, int *size) {
    const char *p = text.c_str();
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (end == p || errno == ERANGE || v < 0 || v > INT_MAX) return false;
    *size = (int)v;
    return true;
}

struct DirCloser {
    void operator()(DIR *d) const {
        if (d) closedir(d);
    }
};

// The " MP3 123"-style media info of a listed audio file; empty otherwise.
std::string mediaInfo(const std::string &name, const std::string &path) {
    auto endsWith = [&](const char *a, const char *b) {
        size_t n = strlen(a);
        return name.size() >= n && (name.compare(name.size() - n, n, a) == 0 ||
                                    name.compare(name.size() - n, n, b) == 0);
    };
    const char *label = nullptr;
    AudioKind kind;
    AudioInfo info;
    try {
        if (endsWith(".mp3", ".MP3")) {
            label = "MP3";
            kind = AudioKind::MP3;
            readMP3Header(info, path.c_str());
        } else if (endsWith(".ogg", ".OGG")) {
            label = "OGG";
            kind = AudioKind::Ogg;
            readOggHeader(info, path.c_str());
        } else if (endsWith(".wav", ".WAV")) {
            label = "WAV";
            kind = AudioKind::WAV;
            readWAVHeader(info, path.c_str());
        } else {
            return "";
        }
    } catch (Exception *e) {
        delete e;
        return "";
    }
    return std::string(" ") + label + " " + std::to_string(playingSeconds(info, kind));
}

}  // namespace

void resetOptions(BurnOptions &o, int defaultSpeed) {
    int protocol = o.protocol;
    std::string volumeID = o.volumeID;
    bool hasVolumeID = o.hasVolumeID;
    o = BurnOptions();
    o.protocol = protocol;
    o.volumeID = volumeID;
    o.hasVolumeID = hasVolumeID;
    o.closeCD = o.joliet = o.rockRidge = protocol == 1;
    o.speed = defaultSpeed;
}

void Server::requireArgs(int n, int wanted) {
    if (n != wanted) throw new Exception("error in command");
}

void Server::requireLogin() {
    if (!loggedIn()) throw new Exception("Not logged in.");
}

void Server::requireSession() {
    if (currentSession == nullptr) throw new Exception("no open session");
}

Store &Server::requireStore() {
    Store *store = context.store();
    if (store == nullptr) throw new Exception("store not available");
    return *store;
}

void Server::closeSession() {
    delete currentSession;
    currentSession = nullptr;
}

// The data announced by a refused upload still follows on the connection:
// it is read and dropped so that it is not taken for commands.
void Server::dropData(long long size) {
    if (size > 0 && inStream) skipBytes(inStream, size);
}

void Server::notYet() {
    throw new Exception("not available yet");
}

void Server::execute() {
    openCommands++;
    Config &cfg = context.config;

    std::string words[kMaxWords];
    int count = 0;
    const char *p = lineStr;
    while (count < kMaxWords) {
        while (*p == ' ') p++;
        if (*p == 0) break;
        size_t len = strcspn(p, " ");
        words[count++].assign(p, len);
        p += len;
    }
    int n = count > 0 ? count - 1 : 0;
    bool useUTF8 = cfg.getActiveBoolean("useUTF8");
    for (int i = 1; i < count; i++) words[i] = decodeArgument(words[i], options.protocol, useUTF8);

    const char *command = count > 0 ? words[0].c_str() : "";
    if (is(command, "changePassword") && n >= 1) words[1] = maskPassword(words[1].c_str());
    if (is(command, "login") && n >= 2) words[2] = maskPassword(words[2].c_str());

    // The line as logged and saved holds only the masked form; the bytes
    // behind it are cleared so that nothing of the clear line survives.
    std::string rebuilt;
    for (int i = 0; i < count; i++) {
        if (i > 0) rebuilt += ' ';
        rebuilt += words[i];
    }
    if (rebuilt.size() > sizeof lineStr - 1) rebuilt.resize(sizeof lineStr - 1);
    memset(lineStr, 0, sizeof lineStr);
    memcpy(lineStr, rebuilt.data(), rebuilt.size());

    int level = (strncasecmp(command, "putFile", 7) == 0 || is(command, "mkdir")) ? 4 : 3;
    logger().log(level, String::empty + "command: <" + lineStr + ">");

    if (!loggedIn() && !cfg.anonymousUse) {
        static const char *const open[] = {"client", "login", "newAccount", "setProtocol",
                                           "system", "user",  "vm"};
        bool passes = false;
        for (const char *o : open) passes = passes || is(command, o);
        if (!passes) throw new Exception("Anonymous use is not permitted.");
    }

    if (projectFile) {
        static const char *const recorded[] = {"add", "mkdir", "mv", "rm", "type"};
        for (const char *r : recorded) {
            if (is(command, r)) {
                fprintf(projectFile, "%s\n", lineStr);
                fflush(projectFile);
                replyOK("%s", "");
                return;
            }
        }
        if (!is(command, "list")) {
            fclose(projectFile);
            projectFile = nullptr;
        }
    }

    if (count == 0) throw new Exception("empty command");
    dispatch(command, n, words + 1);
}

void Server::dispatch(const char *c, int n, std::string *a) {
    Config &cfg = context.config;
    if (is(c, "blank")) {
        notYet();
    } else if (is(c, "burnCopy")) {
        if (!cfg.copySupport || cfg.readerCount == 0) throw new Exception("not supported");
        notYet();
    } else if (is(c, "burnSession")) {
        requireSession();
        if (strstr(lineStr, "multi")) options.closeCD = false;
        if (strstr(lineStr, "offline")) options.burnOffline = true;
        if (n == 1 && is(a[0].c_str(), "--reserveWriterOffline")) {
            replyOK("reserving and burning offline");
            silent = true;
            options.burnOffline = true;
        }
        // The session is closed after the job, whether it succeeded or not.
        closeSession();
        notYet();
    } else if (is(c, "changePassword")) {
        requireArgs(n, 1);
        requireLogin();
        Accounts *accounts = context.accounts();
        if (!accounts) throw new Exception("no accounts available");
        accounts->changePassword(userName.c_str(), a[0].c_str());
        replyOK("%s", "");
    } else if (is(c, "client")) {
        replyOK("%s", "");
    } else if (is(c, "closeSession")) {
        closeSession();
        replyOK("%s", "");
    } else if (is(c, "getSessionInfo")) {
        if (n != 1) throw new Exception(String::empty + "in command " + c);
        int files, tracks;
        long long kbytes;
        requireStore().getSessionInfo(userName.c_str(), a[0].c_str(), files, tracks, kbytes);
        sendLine("HINT", "files %d", files);
        sendLine("HINT", "tracks %d", tracks);
        replyOK("%s", "");
    } else if (is(c, "linkFile")) {
        requireArgs(n, 2);
        requireSession();
        checkName(a[0].c_str());
        checkName(a[1].c_str());
        linkFile(a[0], a[1]);
    } else if (is(c, "linkTrack")) {
        requireArgs(n, 2);
        requireSession();
        checkName(a[0].c_str());
        linkTrack(a[0], a[1]);
    } else if (is(c, "list")) {
        requireArgs(n, 1);
        checkName(a[0].c_str());
        listDirectory(a[0]);
    } else if (is(c, "listProjects")) {
        requireArgs(n, 0);
        listProjects();
    } else if (is(c, "listSessions")) {
        std::vector<std::string> names;
        requireStore().listSessions(userName.c_str(), names, 100);
        for (const std::string &name : names) sendLine("HINT", "%s", name.c_str());
        replyOK("%s", "");
    } else if (is(c, "loadProject")) {
        requireArgs(n, 1);
        requireLogin();
        checkName(a[0].c_str());
        loadProject(a[0]);
    } else if (is(c, "login")) {
        requireArgs(n, 2);
        login(a[0], a[1]);
    } else if (is(c, "mkdir")) {
        requireArgs(n, 3);
        requireSession();
        checkName(a[0].c_str());
        int mode, mtime;
        if (!scanInt(a[1], "%o", &mode) || !scanInt(a[2], "%d", &mtime))
            throw new Exception("error in command");
        currentSession->mkdir(a[0].c_str(), mode, mtime);
        replyOK("directory created");
    } else if (is(c, "newAccount")) {
        requireArgs(n, 2);
        Accounts *accounts = context.accounts();
        if (!accounts) throw new Exception("no accounts available");
        accounts->newAccount(a[0].c_str(), a[1].c_str());
        replyOK("added");
    } else if (is(c, "newSession") || is(c, "openSession")) {
        if (n > 1) throw new Exception("error in command");
        openSession(n, a, is(c, "newSession"));
    } else if (is(c, "noop")) {
        replyOK("%s", "");
    } else if (is(c, "putFile")) {
        requireArgs(n, 4);
        int size, mode, mtime;
        if (!scanSize(a[1], &size) || !scanInt(a[2], "%o", &mode) || !scanInt(a[3], "%d", &mtime))
            throw new Exception("error in command");
        bytesReceived += size;
        try {
            requireSession();
            checkName(a[0].c_str());
        } catch (Exception *) {
            dropData(size);
            throw;
        }
        currentSession->putFile(inStream, a[0].c_str(), size, mode, mtime);
        replyOK("file stored");
    } else if (is(c, "putFileContinue")) {
        requireArgs(n, 1);
        int size;
        if (!scanSize(a[0], &size)) throw new Exception("error in command");
        bytesReceived += size;
        if (currentSession == nullptr) dropData(size);
        requireSession();
        currentSession->putFileContinue(inStream, size);
        replyOK("file continued");
    } else if (is(c, "putFileEnd")) {
        requireArgs(n, 2);
        int mode, mtime;
        if (!scanInt(a[0], "%o", &mode) || !scanInt(a[1], "%d", &mtime))
            throw new Exception("error in command");
        requireSession();
        currentSession->putFileEnd(mode, mtime);
        replyOK("file closed");
    } else if (is(c, "putFileStart")) {
        requireArgs(n, 1);
        requireSession();
        checkName(a[0].c_str());
        currentSession->putFileStart(a[0].c_str());
        replyOK("file created");
    } else if (is(c, "putTrack")) {
        requireArgs(n, 2);
        int size;
        if (!scanSize(a[1], &size)) throw new Exception("error in command");
        bytesReceived += size;
        dropData(size);
        requireSession();
        const char *kind = a[0].c_str();
        bool audio = is(kind, "wav") || is(kind, "mp3") || is(kind, "ogg");
        if (audio && !cfg.getActiveBoolean("audioCDSupport"))
            throw new Exception("no audio CD support");
        notYet();
    } else if (is(c, "quit")) {
        logger().log(3, "connection terminated by client");
        replyOK("%s", "");
        quitRequested = true;
    } else if (is(c, "remove")) {
        requireArgs(n, 1);
        requireSession();
        checkName(a[0].c_str());
        currentSession->remove(a[0].c_str());
        replyOK("file removed");
    } else if (is(c, "resetOptions")) {
        resetOptions(options, cfg.defaultSpeed);
        replyOK("%s", "");
    } else if (is(c, "saveProject")) {
        requireArgs(n, 1);
        requireLogin();
        checkName(a[0].c_str());
        saveProject(a[0]);
    } else if (is(c, "setBlankTOC")) {
        options.blankTOC = true;
        replyOK("%s", "");
    } else if (is(c, "setBootImage")) {
        if (n != 1) throw new Exception("setBootImage <filename>");
        checkName(a[0].c_str());
        size_t start = a[0].find_first_not_of('/');
        options.bootImage = start == std::string::npos ? "" : a[0].substr(start);
        options.hasBootImage = true;
        replyOK("%s", "");
    } else if (is(c, "setBurnOffline")) {
        options.burnOffline = true;
        replyOK("%s", "");
    } else if (is(c, "setCloseCD")) {
        options.closeCD = true;
        replyOK("%s", "");
    } else if (is(c, "setCopies")) {
        int copies;
        if (n == 1 && scanInt(a[0], "%d", &copies) && copies >= 1 && copies <= cfg.maxCopies) {
            options.copies = copies;
            replyOK("%s", "");
        } else {
            replyERR("missing or invalid argument");
        }
    } else if (is(c, "setDAO")) {
        options.dao = true;
        replyOK("%s", "");
    } else if (is(c, "setDVDVideo")) {
        options.dvdVideo = true;
        replyOK("%s", "");
    } else if (is(c, "setFormat")) {
        options.format = true;
        replyOK("%s", "");
    } else if (is(c, "setHFS")) {
        options.hfs = true;
        replyOK("%s", "");
    } else if (is(c, "setHideContents")) {
        options.hideContents = true;
        replyOK("%s", "");
    } else if (is(c, "setJoliet")) {
        options.joliet = true;
        replyOK("%s", "");
    } else if (is(c, "setLaserOff")) {
        options.laserOff = true;
        replyOK("%s", "");
    } else if (is(c, "setMedium")) {
        if (n != 1) throw new Exception("setMedium [CD-R | DVD+RW | DVD+R]");
        if (is(a[0].c_str(), "DVD+RW")) {
            checkDVDWriter();
            options.medium = kMediumDVDplusRW;
        } else if (is(a[0].c_str(), "DVD+R")) {
            checkDVDWriter();
            options.medium = kMediumDVDplusR;
        } else {
            options.medium = kMediumCDR;
        }
        replyOK("%s", "");
    } else if (is(c, "setOverburn")) {
        options.overburn = true;
        replyOK("%s", "");
    } else if (is(c, "setProtocol")) {
        int protocol;
        char rest;
        if (n != 1 || sscanf(a[0].c_str(), "%d%c", &protocol, &rest) != 1)
            throw new Exception("invalid");
        options.protocol = protocol;
        if (protocol > 1) showCdrecord = showMkisofs = true;
        replyOK("%s", "");
    } else if (is(c, "setRockRidge")) {
        options.rockRidge = true;
        replyOK("%s", "");
    } else if (is(c, "setShowCdrecord")) {
        showCdrecord = true;
        replyOK("%s", "");
    } else if (is(c, "setShowMkisofs")) {
        showMkisofs = true;
        replyOK("%s", "");
    } else if (is(c, "setSpeed")) {
        int speed;
        if (n == 1 && scanInt(a[0], "%d", &speed) && speed >= 1 && speed <= 50) {
            options.speed = speed < cfg.maxSpeed ? speed : cfg.maxSpeed;
            replyOK("%s", "");
        } else {
            replyERR("missing or invalid argument");
        }
    } else if (is(c, "setVerify")) {
        if (!cfg.verify) {
            replyERR("not supported");
        } else {
            options.verify = true;
            replyOK("%s", "");
        }
    } else if (is(c, "setVolumeID")) {
        if (n != 1) throw new Exception("setVolumeID <ID>");
        options.volumeID = a[0].substr(0, 32);
        options.hasVolumeID = true;
        replyOK("%s", "");
    } else if (is(c, "system")) {
        if (n >= 1) clientSystemName = a[0].c_str();
        if (n >= 2) clientSystemVersion = a[1].c_str();
        replyOK("%s", "");
    } else if (is(c, "user")) {
        setUser(n, a);
    } else if (is(c, "vm")) {
        replyOK("%s", "");
    } else if (is(c, "setWarnIfNotEmpty")) {
        options.warnIfNotEmpty = true;
        replyOK("%s", "");
    } else {
        saveLineStr();
        throw new Exception("unknown command");
    }
}

void Server::checkDVDWriter() {}

void Server::login(const std::string &user, const std::string &maskedPassword) {
    if (options.protocol > 2) {
        Accounts *accounts = context.accounts();
        if (!accounts) throw new Exception("Unknown user.");
        accounts->login(user.c_str(), maskedPassword.c_str());
        userName = user.c_str();
        passwordHash = maskedPassword.c_str();
    }
    replyOK("LOGIN completed");
}

void Server::setUser(int n, std::string *a) {
    if (n >= 1 && !is(a[0].c_str(), "noID")) clientUserId = a[0].c_str();
    if (n >= 2) clientUserName = a[1].c_str();
    if (userName.equals("unknown")) {
        std::string id = clientUserId.c_str();
        std::string name = std::string(clientSystemName.c_str()) + "-";
        if (id != "unknown") name += id + "-";
        name += clientUserName.c_str();
        if (name.size() > 1023) name.resize(1023);
        for (char &ch : name) {
            if (ch == '/') ch = '_';
        }
        userName = name.c_str();
    }
    replyOK("%s", "");
}

void Server::listDirectory(const std::string &directory) {
    Config &cfg = context.config;
    std::string path =
        stripTrailingSlashes(std::string(cfg.getActiveText("exportDir")) + "/" + directory);
    std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
    if (!dir) throw new Exception("not a directory");
    while (struct dirent *e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = path + "/" + name;
        struct stat st;
        bool isDir = false;
        long long size = 0;
        if (stat(full.c_str(), &st) == 0) {
            isDir = S_ISDIR(st.st_mode);
            size = st.st_size;
        }
        const char *type = isDir ? "d" : "f";
        std::string info = isDir ? "" : mediaInfo(name, full);
        sendLine("HINT", "%s %lld %s%s", type, size, encodeName(name).c_str(), info.c_str());
    }
    replyOK("list done");
}

void Server::listProjects() {
    Config &cfg = context.config;
    std::string dirPath =
        stripTrailingSlashes(std::string(cfg.homeDir ? cfg.homeDir : "") + "/" + userName.c_str());
    std::unique_ptr<DIR, DirCloser> dir(opendir(dirPath.c_str()));
    if (!dir) throw new Exception(String::empty + "Cannot open the directory " + dirPath.c_str());
    while (struct dirent *e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        int files = 0, tracks = 0;
        long long kbytes = 0;
        if (Store *store = context.store())
            store->getSessionInfo(userName.c_str(), name.c_str(), files, tracks, kbytes);
        struct stat st;
        if (stat((dirPath + "/" + name).c_str(), &st) == 0) {
            sendLine("HINT", "%s %d %d %lld %d", encodeName(name).c_str(), files, tracks, kbytes,
                     (int)st.st_mtime);
        }
    }
    replyOK("%s", "");
}

std::string Server::projectPath(const std::string &name) {
    Config &cfg = context.config;
    char path[1024];
    snprintf(path, sizeof path, "%s/%s/%s", cfg.homeDir ? cfg.homeDir : "", userName.c_str(),
             name.c_str());
    return path;
}

void Server::saveProject(const std::string &name) {
    if (projectFile) fclose(projectFile);
    projectFile = nullptr;
    std::string path = projectPath(name);
    makeParentDirs(path.c_str());
    projectFile = fopen(path.c_str(), "we");
    if (!projectFile) throw new Exception(String::empty + "Cannot open " + path.c_str());
    logger().logRequest("project %s started", path.c_str());
    replyOK("%s", "");
}

void Server::loadProject(const std::string &name) {
    if (projectFile) fclose(projectFile);
    projectFile = nullptr;
    std::string path = projectPath(name);
    FILE *f = fopen(path.c_str(), "re");
    if (!f) throw new Exception(String::empty + "Cannot open " + path.c_str());
    char piece[1024];
    while (fgets(piece, sizeof piece, f)) sendLine("HINT", "%s", piece);
    fclose(f);
    replyOK("%s", "");
}

void Server::openSession(int n, std::string *a, bool isNew) {
    Store &store = requireStore();
    char number[16];
    snprintf(number, sizeof number, "%04d", connectionNumber);
    std::string name = n == 1 ? a[0] : number;
    std::string owner = userName.c_str();
    if (!loggedIn()) {
        owner = ":" + owner;
        name = number;
    }
    closeSession();
    currentSession = store.createSession(*this, owner.c_str(), name.c_str(), isNew);
    const std::string &opened = currentSession->getName();
    if (!registeredSessionName.empty() && registeredSessionName != opened) {
        try {
            store.removeSession(registeredSessionName.c_str());
        } catch (Exception *e) {
            // Taken over by another connection in the meantime: it stays,
            // and the session just opened is still this command's result.
            std::unique_ptr<Exception> owned(e);
            logger().log(3, String::empty + "Server::openSession: " + e->message);
        }
        registeredSessionName.clear();
    }
    if (!loggedIn() || n == 0) registeredSessionName = opened;
    if (!isNew) {
        sendLine("HINT", "files %d", currentSession->files);
        sendLine("HINT", "tracks %d", currentSession->tracks);
    }
    resetOptions(options, context.config.defaultSpeed);
    if (n == 0) {
        char stamp[32];
        formatTimeName(time(nullptr), stamp, sizeof stamp);
        options.volumeID = stamp;
    } else {
        options.volumeID = name.substr(0, 32);
    }
    options.hasVolumeID = true;
    replyOK("%s", "");
    sessionStartTime = time(nullptr);
}

void Server::linkFile(const std::string &source, const std::string &target) {
    Config &cfg = context.config;
    struct stat st;
    std::string path =
        stripTrailingSlashes(std::string(cfg.getActiveText("exportDir")) + "/" + source);
    if (stat(path.c_str(), &st) != 0) {
        // A private copy: the shared default text is not to be touched by
        // several connection threads at once.
        String fallback(cfg.getDefaultValue("exportDir"));
        path = stripTrailingSlashes(std::string(fallback.c_str()) + "/" + source);
        if (stat(path.c_str(), &st) != 0)
            throw new Exception(String::empty + "File " + source.c_str() +
                                " does not exist on the server");
    }
    currentSession->linkFile(path.c_str(), target.c_str());
    replyOK("file linked");
}

void Server::linkTrack(const std::string &source, const std::string &kind) {
    std::string path = std::string(context.config.getActiveText("exportDir")) + "/" + source;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw new Exception(String::empty + "Track " + source.c_str() +
                            " does not exist on the server");
    currentSession->linkTrack(path.c_str(), kind.c_str());
    replyOK("track linked");
}
